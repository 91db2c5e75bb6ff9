#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation_test_util.h"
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
  explicit List(const Texts &entries) : count(static_cast<uint32_t>(entries.size())) {
    if (entries.empty()) return;
    items = static_cast<char **>(calloc(entries.size(), sizeof(char *)));
    for (size_t i = 0; i < entries.size(); ++i) items[i] = strdup(entries[i].c_str());
  }
  ~List() { inst_free_string_list(count, &items); }
  Texts texts() const {
    Texts out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(items[i] != nullptr ? items[i] : "<NULL>");
    return out;
  }
  char **items = nullptr;
  uint32_t count = 0;
};

// The C view of words the test keeps.
struct Words {
  explicit Words(Texts v) : words(std::move(v)) {
    for (auto &w : words) ptrs.push_back(w.data());
    ptrs.push_back(nullptr);
  }
  char **get() { return ptrs.data(); }
  uint32_t count() const { return static_cast<uint32_t>(words.size()); }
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
    std::filesystem::remove_all(instcomm::install_log::kDir);
  }
  std::string Log() { return inst_test::InstallLogText(); }
};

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
  EXPECT_THAT(Log(), HasSubstr("DEBUG: skipped adding duplicate package b-1\n"));
  EXPECT_THAT(Log(), HasSubstr("DEBUG: adding c to the list\n"));
}

TEST_F(SetOpsTest, AddNothingOrNullArguments) {
  List list({"a"});
  Words none({});
  EXPECT_EQ(instcomm_add_to_list(&list.items, &list.count, none.get(), 0), 0u);
  EXPECT_THAT(Log(), HasSubstr("INFO: instcomm_add_to_list to_add_list count is 0\n"));
  EXPECT_EQ(instcomm_add_to_list(nullptr, &list.count, none.get(), 1), kInvalid);
  EXPECT_EQ(instcomm_add_to_list(&list.items, nullptr, none.get(), 1), kInvalid);
  EXPECT_EQ(instcomm_add_to_list(&list.items, &list.count, nullptr, 1), kInvalid);
  EXPECT_EQ(list.texts(), Texts{"a"});
}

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
  EXPECT_THAT(Log(), HasSubstr("  4. b\n"));
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Printing list to delete\n"));
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Printing original list after removal\n"));
}

TEST_F(SetOpsTest, RemoveEverythingFreesTheArray) {
  List list({"a", "b", "c"});
  Words remove({"c", "a", "b"});
  EXPECT_EQ(instcomm_remove_from_list(&list.items, &list.count, remove.get(), remove.count()), 0u);
  EXPECT_EQ(list.items, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(instcomm_remove_from_list(&list.items, &list.count, nullptr, 1), kInvalid);
  EXPECT_THAT(Log(), HasSubstr("Unexpected NULL pointer _PTR_ found in instcomm_remove_from_list:"));
}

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
    list.count = 2;
  }
  EXPECT_THAT(Log(), HasSubstr("Get name : a a : res: 0\n"));
  EXPECT_THAT(Log(), HasSubstr("PRE : Index value is"));
  EXPECT_THAT(Log(), HasSubstr("Index value is 2\n"));
  uint32_t zero = 0;
  EXPECT_EQ(instcomm_remove_from_list_optimized(nullptr, &zero, nullptr, 1), 0u);  // empty list first
  uint32_t one = 1;
  EXPECT_EQ(instcomm_remove_from_list_optimized(nullptr, &one, nullptr, 1), kInvalid);
}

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
    const uint32_t slots = list.count;
    remove_duplicates_from_list(list.items, &list.count);
    EXPECT_EQ(list.texts(), c.want);
    for (uint32_t i = list.count; i < slots; ++i) EXPECT_EQ(list.items[i], nullptr);
  }
  EXPECT_THAT(Log(), HasSubstr("DEBUG: Index value is 3\n"));
  uint32_t n = 0;
  remove_duplicates_from_list(nullptr, &n);
  remove_duplicates_from_list(nullptr, nullptr);
}

TEST_F(SetOpsTest, MatchListsGivesPointersIntoListOne) {
  List one({"a", "b", "c"});
  List two({"b"});
  char **result = nullptr;
  int32_t n = -7;
  ASSERT_EQ(instcomm_match_lists(&one.items, 3, &two.items, 1, &result, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(result[0], one.items[0]);
  EXPECT_EQ(result[1], one.items[2]);
  free(result);
  EXPECT_THAT(Log(), HasSubstr("INFO: Mismatch rpm  a\n"));

  List all({"c", "b", "a"});
  result = nullptr;
  n = -7;
  EXPECT_EQ(instcomm_match_lists(&one.items, 3, &all.items, 3, &result, &n), 0);
  EXPECT_EQ(result, nullptr);  // nothing written
  EXPECT_EQ(n, -7);
}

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
  EXPECT_EQ(find_list1_in_list2_count(one.get(), 1, nullptr, 0, &found), kInvalid);
  EXPECT_EQ(found, 99u);
  EXPECT_THAT(Log(), HasSubstr("Finding b in b"));
}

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
  for (size_t at = log.find("Finding "); at != std::string::npos; at = log.find("Finding ", at + 1)) ++lines;
  EXPECT_EQ(lines, 300u);
}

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
