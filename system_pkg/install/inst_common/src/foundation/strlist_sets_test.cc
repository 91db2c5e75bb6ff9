/*
 * Checks the set operations on string lists in two ways: against small tables of expected results,
 * and against slow nested-loop models that must give the same entries in the same order. List
 * gives an operation heap memory that it may free or reallocate, while Words lends it strings that
 * stay with the test. The fixture empties the install log before each test, because many checks
 * read the messages an operation wrote. The comparison helper runs four operations on one pair of
 * lists, first with chosen edge cases and then with random pairs.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "install_log.h"
#include "testkit/file_text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "inst_strlist.h"
#include "instcomm_status.h"
#include "private_mounts.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Texts = std::vector<std::string>;

const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

// A heap list as callers hold it.
struct List {
  // An empty list stays a null array with count 0, the state in which instcomm_add_to_list must
  // allocate the first array itself.
  explicit List(const Texts &entries) : count(static_cast<uint32_t>(entries.size())) {
    if (entries.empty()) return;
    // The array and its strings come from the malloc family because the operations free single
    // entries and may realloc or free the array. There is no slot behind the last entry.
    items = static_cast<char **>(calloc(entries.size(), sizeof(char *)));
    for (size_t i = 0; i < entries.size(); ++i) items[i] = strdup(entries[i].c_str());
  }
  // Reads count and items as the operation left them, so a grown, shortened or freed list is
  // released in its current state. Dropped entries were already freed by the operation.
  ~List() { inst_free_string_list(count, &items); }
  Texts texts() const {
    Texts out;
    // A null slot gets a visible text, so a test can raise count and look at the slots behind the
    // kept entries.
    for (uint32_t i = 0; i < count; ++i) out.push_back(items[i] != nullptr ? items[i] : "<NULL>");
    return out;
  }
  char **items = nullptr;
  uint32_t count = 0;
};

// The C view of words the test keeps.
struct Words {
  // The pointers aim into the strings of this object's own vector, so they are taken only after
  // words has its final contents. A copied Words would still point into the original.
  explicit Words(Texts v) : words(std::move(v)) {
    for (auto &w : words) ptrs.push_back(w.data());
    // Keeps get() non-null even without words. The operations refuse a null array before or
    // regardless of its count, and data() of an empty vector may be null. count() leaves this slot
    // out.
    ptrs.push_back(nullptr);
  }
  char **get() { return ptrs.data(); }
  uint32_t count() const { return static_cast<uint32_t>(words.size()); }
  // Reads through ptrs, which a sort reorders, and not through words, which keeps the order given
  // at construction.
  Texts now() const {
    Texts out;
    for (size_t i = 0; i < words.size(); ++i) out.push_back(ptrs[i]);
    return out;
  }
  Texts words;
  std::vector<char *> ptrs;
};

class SetOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // the operations write the install log
    // Log checks search the whole text, so lines left by an earlier test could satisfy them or
    // upset a line count.
    std::filesystem::remove_all(instcomm::install_log::kDir);
  }
  std::string Log() { return inst_test::InstallLogText(); }
};

// An added string is skipped when an entry from before the call starts with it; the reverse does
// not count. Adding b to a, b-1 is therefore skipped, while adding a-1 to a goes through.
TEST_F(SetOpsTest, AddSkipsEntriesThatAPresentEntryBeginsWith) {
  const struct {
    Texts list, add, want;
  } cases[] = {
      {{"a", "b-1"}, {"b", "c"}, {"a", "b-1", "c"}},  // b-1 begins with b
      {{"a"}, {"a-1"}, {"a", "a-1"}},                 // a does not begin with a-1
      {{"q"}, {"x", "x"}, {"q", "x", "x"}},           // added strings are not compared with each other
      {{}, {"n"}, {"n"}},                             // a NULL array is an empty list
  };
  for (const auto &c : cases) {
    List list(c.list);
    Words add(c.add);
    EXPECT_EQ(instcomm_add_to_list(&list.items, &list.count, add.get(), add.count()), 0u);
    EXPECT_EQ(list.texts(), c.want);
  }
  // The message names the entry already in the list, b-1, and not the string b that was to be
  // added.
  EXPECT_THAT(Log(), HasSubstr("DEBUG: skipped adding duplicate package b-1\n"));
  EXPECT_THAT(Log(), HasSubstr("DEBUG: adding c to the list\n"));
}

TEST_F(SetOpsTest, AddNothingOrNullArguments) {
  List list({"a"});
  Words none({});
  // The array pointer is non-null here, so the call passes the null checks and reaches the branch
  // for a zero count, which succeeds.
  EXPECT_EQ(instcomm_add_to_list(&list.items, &list.count, none.get(), 0), 0u);
  EXPECT_THAT(Log(), HasSubstr("INFO: instcomm_add_to_list to_add_list count is 0\n"));
  // Each call has one null argument and is refused before an entry is read, so the claimed count
  // of 1 over an empty Words does no harm.
  EXPECT_EQ(instcomm_add_to_list(nullptr, &list.count, none.get(), 1), kInvalid);
  EXPECT_EQ(instcomm_add_to_list(&list.items, nullptr, none.get(), 1), kInvalid);
  EXPECT_EQ(instcomm_add_to_list(&list.items, &list.count, nullptr, 1), kInvalid);
  EXPECT_EQ(list.texts(), Texts{"a"});
}

// Each string to remove uses up one equal entry, counted from the front. Removing b from a, b, c,
// b drops the second slot and keeps the last b; with c given twice against a single c, the second
// finds nothing and is ignored.
TEST_F(SetOpsTest, RemoveDropsTheFirstEqualEntryPerString) {
  const struct {
    Texts list, remove, want;
  } cases[] = {
      {{"a", "b", "c", "b"}, {"b"}, {"a", "c", "b"}},
      {{"a", "b", "c"}, {"z"}, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"c", "c"}, {"a", "b"}},
      {{"ab", "a"}, {"a"}, {"ab"}},  // whole entries, not prefixes
  };
  for (const auto &c : cases) {
    List list(c.list);
    Words remove(c.remove);
    EXPECT_EQ(instcomm_remove_from_list(&list.items, &list.count, remove.get(), remove.count()), 0u);
    EXPECT_EQ(list.texts(), c.want);
  }
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Printing original list\n"));
  // Numbers start at 1, and only the first case has a fourth entry, so this line comes from its
  // original list.
  EXPECT_THAT(Log(), HasSubstr("  4. b\n"));
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Printing list to delete\n"));
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Printing original list after removal\n"));
}

// When the last entry goes, the operation frees the array too and nulls the caller's pointer, so
// the List destructor must not meet the old address.
TEST_F(SetOpsTest, RemoveEverythingFreesTheArray) {
  List list({"a", "b", "c"});
  Words remove({"c", "a", "b"});
  EXPECT_EQ(instcomm_remove_from_list(&list.items, &list.count, remove.get(), remove.count()), 0u);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(instcomm_remove_from_list(&list.items, &list.count, nullptr, 1), kInvalid);
  // The expected text stops at the colon because a source line number follows, which moves with
  // edits to the operation.
  EXPECT_THAT(Log(), HasSubstr("Unexpected NULL pointer _PTR_ found in instcomm_remove_from_list:"));
}

// Both arrays are sorted and walked together. In the third case a, b, b, d, e meets a, b, e, x: a,
// one b and e are matched, the second b and d are smaller than e and move to the front, so two
// entries remain and three slots become null.
TEST_F(SetOpsTest, OptimizedRemoveSortsAndLeavesNullSlots) {
  {
    List list({"c", "b", "a"});
    Words remove({"b"});
    EXPECT_EQ(instcomm_remove_from_list_optimized(list.items, &list.count, remove.get(), 1), 0u);
    EXPECT_EQ(list.texts(), (Texts{"a", "c"}));
    EXPECT_EQ(list.items[2], nullptr);
  }
  {
    List list({"c", "b", "a"});
    Words remove({"z"});
    EXPECT_EQ(instcomm_remove_from_list_optimized(list.items, &list.count, remove.get(), 1), 0u);
    EXPECT_EQ(list.texts(), (Texts{"a", "b", "c"}));
  }
  {
    List list({"d", "b", "b", "a", "e"});
    Words remove({"e", "b", "x", "a"});
    EXPECT_EQ(instcomm_remove_from_list_optimized(list.items, &list.count, remove.get(), remove.count()), 0u);
    EXPECT_EQ(list.texts(), (Texts{"b", "d"}));            // one b per string to remove
    EXPECT_EQ(remove.now(), (Texts{"a", "b", "e", "x"}));  // the caller's array is left sorted
    list.count = 5;                                        // the freed slots are NULL
    EXPECT_EQ(list.texts(), (Texts{"b", "d", "<NULL>", "<NULL>", "<NULL>"}));
    // Back to the two live entries, the count the operation itself had left.
    list.count = 2;
  }
  EXPECT_THAT(Log(), HasSubstr("Get name : a a : res: 0\n"));
  EXPECT_THAT(Log(), HasSubstr("PRE : Index value is"));
  EXPECT_THAT(Log(), HasSubstr("Index value is 2\n"));
  uint32_t zero = 0;
  EXPECT_EQ(instcomm_remove_from_list_optimized(nullptr, &zero, nullptr, 1), 0u);  // empty list first
  uint32_t one = 1;
  // With a count of 1 the early return no longer applies, and the same null pointers are refused.
  EXPECT_EQ(instcomm_remove_from_list_optimized(nullptr, &one, nullptr, 1), kInvalid);
}

// Descending order puts equal entries side by side. b, a, b, c becomes c, b, b, a; a then changes
// places with the second b, which is freed from the last slot, leaving a count of 3.
TEST_F(SetOpsTest, RemoveDuplicatesKeepsEachOnceDescending) {
  const struct {
    Texts list, want;
  } cases[] = {
      {{"b", "a", "b", "c"}, {"c", "b", "a"}},
      {{"x", "x", "x"}, {"x"}},
      {{"a"}, {"a"}},
  };
  for (const auto &c : cases) {
    List list(c.list);
    // The call lowers count but leaves the array at its size, so the old count is needed to check
    // that the slots behind the kept entries are null.
    const uint32_t slots = list.count;
    remove_duplicates_from_list(list.items, &list.count);
    EXPECT_EQ(list.texts(), c.want);
    for (uint32_t i = list.count; i < slots; ++i) EXPECT_EQ(list.items[i], nullptr);
  }
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Index value is 3\n"));
  uint32_t n = 0;
  // There is no status to compare; these calls only have to return without touching the null
  // pointers.
  remove_duplicates_from_list(nullptr, &n);
  remove_duplicates_from_list(nullptr, nullptr);
}

TEST_F(SetOpsTest, MatchListsGivesPointersIntoListOne) {
  List one({"a", "b", "c"});
  List two({"b"});
  char **result = nullptr;
  // The operation cannot produce a negative count, so -7 tells an untouched output from a written
  // zero.
  int32_t n = -7;
  ASSERT_EQ(instcomm_match_lists(&one.items, 3, &two.items, 1, &result, &n), 0);
  ASSERT_EQ(n, 2);
  // Compares addresses, not texts: the result borrows the strings of list one. Only the result
  // array is freed below, and the strings stay with their List.
  EXPECT_EQ(result[0], one.items[0]);
  EXPECT_EQ(result[1], one.items[2]);
  free(result);
  EXPECT_THAT(Log(), HasSubstr("INFO: Mismatch rpm  a\n"));

  List all({"c", "b", "a"});
  result = nullptr;
  n = -7;
  // Every entry is found in the second list, so the operation drops its own array and returns
  // success without setting either output.
  EXPECT_EQ(instcomm_match_lists(&one.items, 3, &all.items, 3, &result, &n), 0);
  EXPECT_EQ(result, nullptr);  // nothing written
  EXPECT_EQ(n, -7);
}

// Repeats multiply. For a, b against b, b, c, the a adds 0 and the b adds 2, one for each equal
// entry of the second list.
TEST_F(SetOpsTest, CountOfCommonEntriesCountsEveryPair) {
  const struct {
    Texts one, two;
    uint32_t want;
  } cases[] = {
      {{"a", "a"}, {"a"}, 2},
      {{}, {"a"}, 0},
      {{"a", "b"}, {"b", "b", "c"}, 2},
      {{"x"}, {"y"}, 0},
  };
  for (const auto &c : cases) {
    Words one(c.one), two(c.two);
    uint32_t found = 99;
    EXPECT_EQ(find_list1_in_list2_count(one.get(), one.count(), two.get(), two.count(), &found), 0u);
    EXPECT_EQ(found, c.want);
  }
  Words one({"a"});
  uint32_t found = 99;
  // A null list is refused even with a count of 0, and the output keeps its old value.
  EXPECT_EQ(find_list1_in_list2_count(one.get(), 1, nullptr, 0, &found), kInvalid);
  EXPECT_EQ(found, 99u);
  EXPECT_THAT(Log(), HasSubstr("Finding b in b"));
}

// The lists hold numbers 0 to 299 and 150 to 449, so 150 to 299 are common and the count is 150.
// One message per pair would come to 90,000, against the 300 expected.
TEST_F(SetOpsTest, CountOfLargeListsWritesALinePerEntryNotPerPair) {
  Texts a, b;
  for (int i = 0; i < 300; ++i) {
    a.push_back("pkg-" + std::to_string(i));
    b.push_back("pkg-" + std::to_string(i + 150));
  }
  Words one(a), two(b);
  uint32_t found = 0;
  EXPECT_EQ(find_list1_in_list2_count(one.get(), one.count(), two.get(), two.count(), &found), 0u);
  EXPECT_EQ(found, 150u);
  const std::string log = Log();
  size_t lines = 0;
  // Counts occurrences of the message and not line ends, since its format string has no newline.
  for (size_t at = log.find("Finding "); at != std::string::npos; at = log.find("Finding ", at + 1)) ++lines;
  EXPECT_EQ(lines, 300u);
}

// What the operations gave when they scanned the whole list once per entry;
// the faster ones must give the same entries in the same order.
namespace plain {

struct Added {
  Texts list, log;  // log: the "DEBUG: " lines, in order
};

Added Add(Texts list, const Texts &add) {
  Added out;
  // Fixed before the loop, so strings appended below are not compared with later ones, as in the
  // operation.
  const size_t old_count = list.size();
  for (const auto &a : add) {
    const std::string *duplicate = nullptr;
    for (size_t k = 0; k < old_count && duplicate == nullptr; ++k) {
      // The search ends at the first match in list order. The pointer stays valid because the list
      // grows only when no duplicate was found.
      if (list[k].starts_with(a)) duplicate = &list[k];
    }
    if (duplicate != nullptr) {
      out.log.push_back("skipped adding duplicate package " + *duplicate);
      continue;
    }
    out.log.push_back("adding " + a + " to the list");
    list.push_back(a);
  }
  out.list = list;
  return out;
}

Texts Remove(Texts list, const Texts &remove) {
  for (const auto &r : remove) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it != r) continue;
      list.erase(it);
      // Limits each string to one removal, and also leaves the loop before the iterator
      // invalidated by erase is used again.
      break;
    }
  }
  return list;
}

// Places in one of the entries that two lacks.
std::vector<size_t> Missing(const Texts &one, const Texts &two) {
  std::vector<size_t> out;
  for (size_t i = 0; i < one.size(); ++i) {
    bool present = false;
    for (const auto &t : two) present = present || t == one[i];
    if (!present) out.push_back(i);
  }
  return out;
}

uint32_t Pairs(const Texts &one, const Texts &two) {
  uint32_t n = 0;
  for (const auto &a : one) {
    // Adds 1 per equal pair: a, a against a, b, a gives 4.
    for (const auto &b : two) n += a == b;
  }
  return n;
}

}  // namespace plain

// The "DEBUG: " lines of the install log, without their prefix.
Texts DebugLines(const std::string &log) {
  Texts out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The prefix is 7 characters long. It is searched for within the line, so text in front of it
    // does not matter.
    if (const size_t at = line.find("DEBUG: "); at != std::string::npos) out.push_back(line.substr(at + 7));
  }
  return out;
}

// Runs the add, remove, difference and count on one, two against the plain
// scans, the add's log lines included.
void ExpectSameAsPlainScans(const Texts &one, const Texts &two) {
  SCOPED_TRACE(::testing::PrintToString(one) + " / " + ::testing::PrintToString(two));
  {
    // The log must hold only the add's lines when it is read below; the remove in the next block
    // writes DEBUG lines of its own.
    std::filesystem::remove_all(instcomm::install_log::kDir);
    List list(one);
    Words add(two);
    const plain::Added want = plain::Add(one, two);
    EXPECT_EQ(instcomm_add_to_list(&list.items, &list.count, add.get(), add.count()), 0u);
    EXPECT_EQ(list.texts(), want.list);
    EXPECT_EQ(DebugLines(inst_test::InstallLogText()), want.log);
  }
  {
    List list(one);
    Words remove(two);
    EXPECT_EQ(instcomm_remove_from_list(&list.items, &list.count, remove.get(), remove.count()), 0u);
    EXPECT_EQ(list.texts(), plain::Remove(one, two));
    if (list.count == 0) {
      EXPECT_EQ(list.items, nullptr);
    }
  }
  {
    List l1(one), l2(two);
    char **result = nullptr;
    int32_t n = -7;
    const std::vector<size_t> want = plain::Missing(one, two);
    ASSERT_EQ(instcomm_match_lists(&l1.items, static_cast<int32_t>(l1.count), &l2.items, static_cast<int32_t>(l2.count),
                                   &result, &n),
              0);
    if (want.empty()) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(n, -7);
    } else {
      ASSERT_EQ(n, static_cast<int32_t>(want.size()));
      // Equal texts at different places have different addresses, so this also proves the order
      // among repeats.
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(result[i], l1.items[want[i]]) << i;
    }
    // When nothing was missing, result is still null and free does nothing.
    free(result);
  }
  {
    Words w1(one), w2(two);
    uint32_t found = 99;
    EXPECT_EQ(find_list1_in_list2_count(w1.get(), w1.count(), w2.get(), w2.count(), &found), 0u);
    EXPECT_EQ(found, plain::Pairs(one, two));
  }
}

TEST_F(SetOpsTest, SameResultsAsThePlainScans) {
  // Adding pkg to pkg-1.0, pkg, pkg-1 must report pkg-1.0, the first match in list order, although
  // pkg sorts first. An empty string added to a list with entries is skipped as a duplicate of the
  // first one.
  const struct {
    Texts one, two;
  } cases[] = {
      {{"b", "a", "b", "a", "c"}, {"a", "b", "a", "z"}},      // duplicates on both sides, order kept
      {{"pkg-1.0", "pkg", "pkg-1"}, {"pkg", "pkg-1", "pk"}},  // prefixes: first beginning in list order
      {{"x", "", "y", ""}, {"", "", ""}},                     // empty entries (an empty text begins every entry)
      {{"", "a"}, {"x"}},                                     //
      {{"Abc", "abc", "ABC"}, {"abc", "ABC", "aBc", "ab"}},   // case counts
      {{"\xc3\xa9t\xc3\xa9", "\xff", "e"}, {"\xc3", "\xff", "\xc3\xa9t\xc3\xa9"}},  // bytes past 0x7f
      {{}, {"a", "a"}},
      {{"a", "a"}, {}},
      {{}, {}},
  };
  // Both directions are run because add, remove and difference give different results when the
  // lists change places.
  for (const auto &c : cases) {
    ExpectSameAsPlainScans(c.one, c.two);
    ExpectSameAsPlainScans(c.two, c.one);
  }
  // Random lists over a small set of texts, so that repeats, prefixes and
  // case pairs come up often.
  const Texts pool = {"", "a", "A", "ab", "a-1", "a-1.0", "a-10", "b", "B", "\xc3\xa9", "\xff", "a\xff"};
  // A fixed seed repeats the same lists from run to run of one build, so a failure can be
  // reproduced.
  std::mt19937 gen(41);
  auto random_list = [&] {
    // Round brackets make this a length, 0 to 9 empty strings, which the loop then fills from the
    // pool. Empty lists come up this way too.
    Texts out(std::uniform_int_distribution<size_t>(0, 9)(gen));
    for (auto &t : out) t = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(gen)];
    return out;
  };
  // Stops at the first pair that fails, so its trace is not followed by hundreds more.
  for (int i = 0; i < 300 && !HasFailure(); ++i) ExpectSameAsPlainScans(random_list(), random_list());
}

// Needs no fixture, as the sorts write no log. A count of 0 or -1 must return at once: cast to
// size_t, -1 would become a huge length.
TEST(SortTest, AscendingAndDescending) {
  Words w({"b", "a", "c"});
  sort_ascending(w.get(), 3);
  EXPECT_EQ(w.now(), (Texts{"a", "b", "c"}));
  sort_descending(w.get(), 3);
  EXPECT_EQ(w.now(), (Texts{"c", "b", "a"}));
  sort_ascending(w.get(), 0);
  sort_descending(w.get(), -1);
  EXPECT_EQ(w.now(), (Texts{"c", "b", "a"}));
}

}  // namespace
