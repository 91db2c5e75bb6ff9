/*
 * Checks the wildcard matcher and the search for SMU names that carry several full names. The
 * matcher runs through tables of pattern, name and expected flag. The search is tried on small
 * lists written by hand, then on random lists against a slow reference that compares every pair of
 * entries. Mappings that the search returns are freed with the count that came with them.
 */
#include <stdlib.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "inst_pkg_fmt.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "swprofile/swprofile_test_support.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

using ::testing::HasSubstr;

using PatternTest = inst_test::SwprofileTest;

// Each head's name and its chain.
std::vector<Texts> Mapping(inst_one_to_n_mapping *heads, uint32_t count) {
  // The head's name is element 0 and its nodes follow, so {"A", "a1", "a2"} stands for one head
  // with two nodes.
  std::vector<Texts> out;
  for (uint32_t i = 0; i < count; ++i) {
    Texts t{heads[i].name};
    for (auto *n = heads[i].next; n != nullptr; n = n->next) t.push_back(n->name);
    out.push_back(t);
  }
  return out;
}

// The rows pin down the translation into a regular expression. '?' becomes ".?" and so also
// accepts no character at all: "ab?d" takes "abd". '.' and '+' keep their regex meaning, so "a.c"
// takes "abc". The added ^ and $ tie the pattern to the whole name, which is why "abc" refuses
// "abcd".
TEST_F(PatternTest, WildcardsTable) {
  const struct {
    const char *pattern, *name;
    uint8_t want;
  } cases[] = {
      {"abc*", "abc", 1},
      {"abc*", "abcdef", 1},
      {"abc*", "xabc", 0},
      {"ab?d", "abd", 1},
      {"ab?d", "abxd", 1},
      {"ab?d", "abxyd", 0},
      {"a.c", "abc", 1},
      {"a.c", "a.c", 1},
      {"a+", "aaa", 1},
      {"abc", "abcd", 0},
      {"*", "", 1},
      {"x[0-9]", "x7", 1},
      {"pkg-*-r7*", "pkg-core-r7.1", 1},
      {"pkg-*-r7*", "pkg-core-r8", 0},
  };
  for (const auto &c : cases) {
    // A miss doesn't write the flag, so the 0 expected in some rows is this start value.
    uint8_t match = 0;
    EXPECT_EQ(instcomm_pattern_match(c.name, c.pattern, &match), 0u) << c.pattern;
    EXPECT_EQ(match, c.want) << c.pattern << " vs " << c.name;
  }
  EXPECT_THAT(Log(), HasSubstr("Recomputed pattern is: ^abc.*$\n"));
  EXPECT_THAT(Log(), HasSubstr("Recomputed pattern is: ^ab.?d$\n"));
  EXPECT_THAT(Log(), HasSubstr("Match pkg_name abcdef pattern abc*\n"));
  EXPECT_THAT(Log(), HasSubstr("NO Match pkg_name abxyd pattern ab?d\n"));
}

TEST_F(PatternTest, NoMatchLeavesTheFlagAndBadPatternsFail) {
  // 7 is a value the matcher doesn't write, so it shows that a miss and a failed compile both
  // leave the flag alone. Callers must set it before the call.
  uint8_t match = 7;
  EXPECT_EQ(instcomm_pattern_match("abc", "x*", &match), 0u);
  EXPECT_EQ(match, 7);
  // The bracket is not closed, so regcomp refuses the expression.
  EXPECT_EQ(instcomm_pattern_match("abc", "a[bc", &match), kFailed);
  EXPECT_EQ(match, 7);
  EXPECT_THAT(Log(), HasSubstr("Could not compile regex: "));
  EXPECT_EQ(instcomm_pattern_match(nullptr, "a", &match), kInvalid);
  EXPECT_EQ(instcomm_pattern_match("a", nullptr, &match), kInvalid);
  EXPECT_THAT(Log(), HasSubstr("Unexpected NULL pointer _PTR_ found in instcomm_pattern_match:"));
}

TEST_F(PatternTest, LongPatternsAreNotCut) {
  std::string name(600, 'a');
  // 599 letters and an optional one accept the 600-letter name. With "b" added the name has 601
  // characters and must fail at the end anchor.
  std::string pattern = std::string(599, 'a') + "?";
  uint8_t match = 0;
  EXPECT_EQ(instcomm_pattern_match(name.c_str(), pattern.c_str(), &match), 0u);
  EXPECT_EQ(match, 1);
  // Without this reset the 1 from the first call would survive the miss.
  match = 0;
  EXPECT_EQ(instcomm_pattern_match((name + "b").c_str(), pattern.c_str(), &match), 0u);
  EXPECT_EQ(match, 0);
}

// In the new format "foo-1.0-1.x86_64" is matched as "foo-1.0-1", so a pattern that spells out the
// architecture misses. In the old format the whole name is matched and the results swap.
TEST_F(PatternTest, NewFormatMatchesWithoutTheArchitecture) {
  const struct {
    int new_fmt;
    const char *pattern;
    uint8_t want;
  } cases[] = {
      {1, "foo-1.0-1", 1},        {1, "foo-*", 1},
      {1, "foo-1.0-1.x86_64", 0},  // the suffix is not part of the text matched
      {0, "foo-1.0-1", 0},        {0, "foo-1.0-1.x86_64", 1},
  };
  for (const auto &c : cases) {
    // The matcher reads this global on each call. The last rows leave it at 0, the old format.
    g_inst_pkg_fmt_info.new_fmt = static_cast<uint8_t>(c.new_fmt);
    uint8_t match = 0;
    EXPECT_EQ(instcomm_pattern_match("foo-1.0-1.x86_64", c.pattern, &match), 0u);
    EXPECT_EQ(match, c.want) << c.new_fmt << " " << c.pattern;
  }
}

// A stands twice in the second list and gets a head with both full names; B stands once and gets
// none. The first list's A gets a head because the second list holds that name.
TEST_F(PatternTest, MultipleVersionSmus) {
  Args names2({"A", "B", "A"}), full2({"a1", "b1", "a2"});
  Args names1({"A"}), full1({"a0"});
  inst_one_to_n_mapping *m1 = nullptr, *m2 = nullptr;
  // 99 can't be a real count for these lists, so it shows that the counts are written.
  uint32_t n1 = 99, n2 = 99;
  ASSERT_EQ(instcomm_check_for_multiple_version_smu(names1.get(), 1, full1.get(), names2.get(), 3, full2.get(), &m1,
                                                    &n1, &m2, &n2),
            0u);
  EXPECT_EQ(Mapping(m2, n2), (std::vector<Texts>{{"A", "a1", "a2"}}));
  EXPECT_EQ(Mapping(m1, n1), (std::vector<Texts>{{"A", "a0"}}));
  // Because nothing is copied, the lists must live at least as long as the mapping.
  EXPECT_EQ(m2[0].name, names2.get()[0]);  // pointers into the caller's lists
  inst_free_one_to_n_mapping_td_list(n1, &m1);
  inst_free_one_to_n_mapping_td_list(n2, &m2);
}

TEST_F(PatternTest, MultipleVersionSmusTable) {
  const struct {
    Texts names1, full1, names2, full2;
    std::vector<Texts> want1, want2;
  } cases[] = {
      // No repeats, nothing shared.
      {{"X"}, {"x0"}, {"A", "B"}, {"a1", "b1"}, {}, {}},
      // Three of a name: one head, three nodes in list order.
      {{}, {}, {"A", "A", "A"}, {"a1", "a2", "a3"}, {}, {{"A", "a1", "a2", "a3"}}},
      // A name of the first list twice in the second: one node per full name.
      {{"A", "A", "B"}, {"a0", "a9", "b0"}, {"A", "A"}, {"a1", "a2"}, {{"A", "a0", "a9"}}, {{"A", "a1", "a2"}}},
      // The same full name twice in the second list's chain only once.
      {{}, {}, {"A", "A", "A"}, {"a1", "a2", "a2"}, {}, {{"A", "a1", "a2"}}},
  };
  for (const auto &c : cases) {
    Args n1(c.names1), f1(c.full1), n2(c.names2), f2(c.full2);
    inst_one_to_n_mapping *m1 = nullptr, *m2 = nullptr;
    uint32_t c1 = 99, c2 = 99;
    ASSERT_EQ(instcomm_check_for_multiple_version_smu(n1.get(), n1.count(), f1.get(), n2.get(), n2.count(), f2.get(),
                                                      &m1, &c1, &m2, &c2),
              0u);
    EXPECT_EQ(Mapping(m1, c1), c.want1);
    EXPECT_EQ(Mapping(m2, c2), c.want2);
    // With no heads the function returns a null pointer, not an empty array.
    if (c1 == 0) {
      EXPECT_EQ(m1, nullptr);
    }
    if (c2 == 0) {
      EXPECT_EQ(m2, nullptr);
    }
    inst_free_one_to_n_mapping_td_list(c1, &m1);
    inst_free_one_to_n_mapping_td_list(c2, &m2);
  }
}

// What the check gave when it compared every pair of entries: each head's
// name and its chain, as the pointers handed in.
using Chains = std::vector<std::vector<const char *>>;

// The first two full names of a repeated name go in as they are, even when equal; later ones go in
// only when their text is new. So full names a1, a1, a1 give two nodes. The function under test
// has to keep this rule.
void PlainMultipleVersionSmu(char **names1, uint32_t count1, char **full1, char **names2, uint32_t count2, char **full2,
                             Chains *m1, Chains *m2) {
  auto find = [](Chains &heads, const char *name) -> std::vector<const char *> * {
    for (auto &h : heads) {
      if (strcmp(h[0], name) == 0) return &h;
    }
    return nullptr;
  };
  auto append_unique = [](std::vector<const char *> &h, const char *full) {
    // Starts at 1 because element 0 is the head's name. That name can equal a full name, as "" is
    // in both pools of the random test, and must not count as a duplicate.
    for (size_t i = 1; i < h.size(); ++i) {
      if (strcmp(h[i], full) == 0) return;
    }
    h.push_back(full);
  };
  for (uint32_t i = 0; i < count2; ++i) {
    for (uint32_t k = i + 1; k < count2; ++k) {
      if (strcmp(names2[i], names2[k]) != 0) continue;
      // Three equal names give the pairs (0,1), (0,2) and (1,2). The first makes the head, the
      // second adds the third full name, and the last finds it already there.
      if (auto *h = find(*m2, names2[i]); h != nullptr) {
        append_unique(*h, full2[k]);
      } else {
        m2->push_back({names2[i], full2[i], full2[k]});
      }
    }
  }
  for (uint32_t l = 0; l < count1; ++l) {
    // A name that occurs several times in the second list comes by here once for each, and
    // append_unique keeps the repeats out.
    for (uint32_t m = 0; m < count2; ++m) {
      if (strcmp(names1[l], names2[m]) != 0) continue;
      auto *h = find(*m1, names1[l]);
      if (h == nullptr) {
        m1->push_back({names1[l]});
        h = &m1->back();
      }
      append_unique(*h, full1[l]);
    }
  }
}

// Holds the raw pointers, so comparing two Chains compares addresses. Of two equal texts the
// function must therefore keep the same one as the reference, not just an equal one.
Chains Pointers(inst_one_to_n_mapping *heads, uint32_t count) {
  Chains out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back({heads[i].name});
    for (auto *n = heads[i].next; n != nullptr; n = n->next) out.back().push_back(n->name);
  }
  return out;
}

// Repeated names and full names, empty texts, case pairs, in random orders;
// chains short and long (past the length where they are searched by a scan).
TEST_F(PatternTest, MultipleVersionSmusSameAsComparingEveryPair) {
  const Texts names = {"A", "a", "B", "", "A-1"};
  // Five names and 18 full names for up to 60 entries make duplicates common and still let chains
  // grow past 8 nodes, where the search changes from a scan to a set.
  Texts fulls = {"A1", ""};
  for (int i = 0; i < 16; ++i) fulls.push_back("a" + std::to_string(i));
  // The fixed seed gives the same lists on each run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 gen(41);
  auto pick = [&](const Texts &pool, size_t n) {
    Texts out(n);
    for (auto &t : out) t = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(gen)];
    return out;
  };
  for (int round = 0; round < 400 && !HasFailure(); ++round) {
    const size_t c1 = std::uniform_int_distribution<size_t>(0, 40)(gen);
    // At least 1, because an empty second list leaves the outputs unwritten and Pointers would
    // then walk 99 heads from a null array.
    const size_t c2 = std::uniform_int_distribution<size_t>(1, 60)(gen);
    Args n1(pick(names, c1)), f1(pick(fulls, c1)), n2(pick(names, c2)), f2(pick(fulls, c2));
    SCOPED_TRACE(::testing::PrintToString(n1.words) + ::testing::PrintToString(f1.words) +
                 ::testing::PrintToString(n2.words) + ::testing::PrintToString(f2.words));
    Chains want1, want2;
    PlainMultipleVersionSmu(n1.get(), n1.count(), f1.get(), n2.get(), n2.count(), f2.get(), &want1, &want2);
    inst_one_to_n_mapping *m1 = nullptr, *m2 = nullptr;
    uint32_t k1 = 99, k2 = 99;
    ASSERT_EQ(instcomm_check_for_multiple_version_smu(n1.get(), n1.count(), f1.get(), n2.get(), n2.count(), f2.get(),
                                                      &m1, &k1, &m2, &k2),
              0u);
    EXPECT_EQ(Pointers(m1, k1), want1);
    EXPECT_EQ(Pointers(m2, k2), want2);
    inst_free_one_to_n_mapping_td_list(k1, &m1);
    inst_free_one_to_n_mapping_td_list(k2, &m2);
  }
}

TEST_F(PatternTest, MultipleVersionSmusArguments) {
  Args n({"A"});
  // A made-up address: these calls return before they use it, and it must not be followed or
  // freed.
  inst_one_to_n_mapping *m1 = reinterpret_cast<inst_one_to_n_mapping *>(0x1), *m2 = m1;
  uint32_t c1 = 99, c2 = 99;
  // An empty second list is a success that writes no output. A caller that reads or frees the
  // mappings afterwards must have set them beforehand.
  EXPECT_EQ(instcomm_check_for_multiple_version_smu(n.get(), 1, n.get(), nullptr, 0, nullptr, &m1, &c1, &m2, &c2), 0u);
  EXPECT_THAT(Log(), HasSubstr("input SMU cnt is 0\n"));
  EXPECT_EQ(c1, 99u);  // outputs untouched
  EXPECT_EQ(c2, 99u);
  // A null list is refused once its count is not 0; the call above passed null with count 0 and
  // was accepted.
  EXPECT_EQ(instcomm_check_for_multiple_version_smu(nullptr, 1, n.get(), n.get(), 1, n.get(), &m1, &c1, &m2, &c2),
            kInvalid);
  EXPECT_EQ(instcomm_check_for_multiple_version_smu(n.get(), 1, n.get(), nullptr, 1, n.get(), &m1, &c1, &m2, &c2),
            kInvalid);
  EXPECT_EQ(instcomm_check_for_multiple_version_smu(n.get(), 1, n.get(), n.get(), 1, n.get(), nullptr, &c1, &m2, &c2),
            kInvalid);
  EXPECT_EQ(instcomm_check_for_multiple_version_smu(n.get(), 1, n.get(), n.get(), 1, n.get(), &m1, &c1, nullptr, &c2),
            kInvalid);
}

}  // namespace
}  // namespace inst_test
