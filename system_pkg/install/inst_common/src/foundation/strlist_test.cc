/*
 * Checks the basic operations on string and number lists: deep copying, merging, freeing and
 * printing, and the freeing of linked name mappings. MakeList builds heap input that may hold null
 * entries, and Texts turns a result into comparable strings with nulls made visible. Several tests
 * preset their outputs with marker values, which show whether a refused call cleared an output or
 * left it alone.
 */
#include "inst_strlist.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "instcomm_status.h"

namespace {

// The status is a literal here, so a change in the value the functions return fails these tests.
const uint64_t kInvalid = 0x40101278CA100803ull;

// A heap list as the install code holds it (NULL entries kept).
char** MakeList(const std::vector<const char*>& entries) {
  // The extra slot keeps the pointer non-null for an empty list. The merge test depends on this,
  // because a merge refuses a null list even when its count is 0.
  char** list = static_cast<char**>(calloc(entries.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < entries.size(); ++i) list[i] = entries[i] ? strdup(entries[i]) : nullptr;
  return list;
}

std::vector<std::string> Texts(char** list, uint32_t n) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(list[i] ? list[i] : "<NULL>");
  return out;
}

TEST(StringList, DuplicateIsDeepAndKeepsNullEntries) {
  char** src = MakeList({"alpha", nullptr, "gamma"});
  char** copy = nullptr;
  ASSERT_EQ(inst_dup_string_list(3, src, &copy, nullptr), 0u);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Texts(copy, 3), (std::vector<std::string>{"alpha", "<NULL>", "gamma"}));
  // Compares addresses: equal pointers would mean shared strings, and the two frees below would
  // then release them twice.
  EXPECT_NE(copy[0], src[0]);
  EXPECT_NE(copy[2], src[2]);
  inst_free_string_list(3, &src);
  inst_free_string_list(3, &copy);
  EXPECT_EQ(copy, nullptr);
}

TEST(StringList, DuplicateArgumentRules) {
  // A non-null marker that is never dereferenced. Finding null afterwards proves that the call
  // wrote the output.
  char** out = reinterpret_cast<char**>(0x1);
  EXPECT_EQ(inst_dup_string_list(0, nullptr, &out, nullptr), 0u);  // empty list, nothing allocated
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(inst_dup_string_list(0, nullptr, nullptr, nullptr), kInvalid);
  out = reinterpret_cast<char**>(0x1);
  EXPECT_EQ(inst_dup_string_list(2, nullptr, &out, nullptr), kInvalid);
  // A refused duplicate still clears its output, unlike a refused merge, which leaves it as it
  // was.
  EXPECT_EQ(out, nullptr);
  char* err = nullptr;
  char** src = MakeList({"x"});
  EXPECT_EQ(inst_dup_string_list(1, src, &out, &err), 0u);
  EXPECT_EQ(err, nullptr);  // accepted, never written
  inst_free_string_list(1, &out);
  inst_free_string_list(1, &src);
}

TEST(NumberList, CopyAndArgumentRules) {
  const uint32_t src[] = {7, 0, 0xFFFFFFFF};
  uint32_t* out = nullptr;
  ASSERT_EQ(inst_dup_uint32_list(3, src, &out), 0u);
  // A bytewise comparison is enough for plain numbers, and 0 and the largest 32-bit value must
  // come through like others.
  EXPECT_EQ(memcmp(out, src, sizeof src), 0);
  free(out);
  out = reinterpret_cast<uint32_t*>(0x1);
  EXPECT_EQ(inst_dup_uint32_list(0, nullptr, &out), 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(inst_dup_uint32_list(1, src, nullptr), kInvalid);
  EXPECT_EQ(inst_dup_uint32_list(1, nullptr, &out), kInvalid);
}

TEST(StringList, MergeCopiesBothInOrder) {
  char** a = MakeList({"a1", nullptr});
  char** b = MakeList({});
  char** c = MakeList({"c1", "c2"});
  uint32_t n = 99;
  char** out = nullptr;
  ASSERT_EQ(inst_merge_2_string_lists(2, a, 0, b, &n, &out), 0u);  // a list of 2 and a list of 0
  // A null entry takes up a place in the count as in the array: two slots, one of them null.
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(Texts(out, n), (std::vector<std::string>{"a1", "<NULL>"}));
  inst_free_string_list(n, &out);
  ASSERT_EQ(inst_merge_2_string_lists(2, a, 2, c, &n, &out), 0u);
  EXPECT_EQ(Texts(out, n), (std::vector<std::string>{"a1", "<NULL>", "c1", "c2"}));
  // The second list's strings are copied as well, so freeing the result leaves c intact.
  EXPECT_NE(out[2], c[0]);
  inst_free_string_list(n, &out);
  inst_free_string_list(2, &a);
  inst_free_string_list(0, &b);
  inst_free_string_list(2, &c);
}

TEST(StringList, MergeRefusesNullPointersWhateverTheCountsAndLeavesOutputs) {
  char** a = MakeList({"a"});
  uint32_t n = 77;
  char** out = reinterpret_cast<char**>(0x1);
  EXPECT_EQ(inst_merge_2_string_lists(1, a, 0, nullptr, &n, &out), kInvalid);
  EXPECT_EQ(inst_merge_2_string_lists(0, nullptr, 1, a, &n, &out), kInvalid);
  EXPECT_EQ(inst_merge_2_string_lists(1, a, 1, a, nullptr, &out), kInvalid);
  EXPECT_EQ(inst_merge_2_string_lists(1, a, 1, a, &n, nullptr), kInvalid);
  // Counts whose sum does not fit the 32-bit count are refused before any read.
  EXPECT_EQ(inst_merge_2_string_lists(0xFFFFFFFF, a, 1, a, &n, &out), kInvalid);
  // Both markers survive the refusals, including the one where 0xFFFFFFFF + 1 would wrap to 0 in
  // 32 bits.
  EXPECT_EQ(n, 77u);
  EXPECT_EQ(out, reinterpret_cast<char**>(0x1));
  inst_free_string_list(1, &a);
}

// The function takes the address of the caller's pointer so that it can null it. A repeated call
// then finds nothing to free, and a null address is accepted too.
TEST(StringList, FreeClearsTheCallersPointerAndIsThenHarmless) {
  char** list = MakeList({"x", nullptr, "z"});
  inst_free_string_list(3, &list);
  EXPECT_EQ(list, nullptr);
  inst_free_string_list(3, &list);
  inst_free_string_list(3, nullptr);
}

TEST(MappingList, FreesChainsButNotNames) {
  char** names = MakeList({"base", "smu1", "smu2", "other"});
  auto* heads = static_cast<inst_one_to_n_mapping*>(calloc(2, sizeof(inst_one_to_n_mapping)));
  heads[0].name = names[0];
  // Holds the address of the next field to fill, so a node is appended the same way behind the
  // head and behind a later node. The result is base, smu1, smu2; the second head has no chain.
  inst_one_to_n_mapping** link = &heads[0].next;
  for (int i = 1; i <= 2; ++i) {
    *link = static_cast<inst_one_to_n_mapping*>(calloc(1, sizeof(inst_one_to_n_mapping)));
    (*link)->name = names[i];
    link = &(*link)->next;
  }
  heads[1].name = names[3];
  inst_one_to_n_mapping* keep = heads;
  inst_free_one_to_n_mapping_td_list(2, &heads);
  // Only the pointer value is compared; what it points to is not read after the call.
  EXPECT_EQ(heads, keep);          // left for the caller to clear
  EXPECT_STREQ(names[1], "smu1");  // names belong to their own list
  inst_free_string_list(4, &names);
  inst_free_one_to_n_mapping_td_list(2, nullptr);
  inst_one_to_n_mapping* none = nullptr;
  inst_free_one_to_n_mapping_td_list(2, &none);
}

struct PrintCase {
  const char* what;
  std::vector<const char*> entries;
  // Bytes in the buffer, with the terminating zero included.
  uint32_t size;
  const char* expect;
};

// Each entry is followed by a comma, and one that does not fit is replaced by dots. alpha, takes 6
// bytes, so with three dots and the zero it fills a size of 10. abc, needs 5 bytes with its zero,
// so at size 4 only the dots remain, and smaller sizes cut the dots themselves.
TEST(PrintList, RendersCommaListOrDotsWithinTheBuffer) {
  const PrintCase cases[] = {
      {"fits", {"a", "b", "c"}, 512, "a,b,c,"},
      {"NULL entry", {"a", nullptr, "b"}, 512, "a,(nil),b,"},
      {"empty list", {}, 512, ""},
      {"second entry cut", {"alpha", "beta"}, 10, "alpha,..."},
      {"exact fit", {"abc"}, 5, "abc,"},
      {"one short", {"abc"}, 4, "..."},
      {"three bytes", {"abcdef"}, 3, ".."},
      {"two bytes", {"abcdef"}, 2, "."},
      {"one byte", {"abcdef"}, 1, ""},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.what);
    char** list = MakeList(c.entries);
    // Guard bytes on both sides catch a write outside the size bytes.
    std::vector<char> mem(c.size + 32, '#');
    // Leaves 16 guard bytes in front; the 32 added to the size above leave another 16 behind.
    char* buf = mem.data() + 16;
    inst_print_list(buf, c.size, list, static_cast<uint32_t>(c.entries.size()));
    EXPECT_STREQ(buf, c.expect);
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(mem[i], '#') << "before the buffer at " << i;
      EXPECT_EQ(mem[16 + c.size + i], '#') << "after the buffer at " << i;
    }
    inst_free_string_list(static_cast<uint32_t>(c.entries.size()), &list);
  }
  // With size 0 there is no room even for a terminating zero, so the buffer must keep its text.
  char untouched[4] = "xyz";
  inst_print_list(untouched, 0, nullptr, 0);
  EXPECT_STREQ(untouched, "xyz");
}

}  // namespace
