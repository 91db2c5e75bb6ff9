// Queries started ahead when memory runs out while they are started: this
// program's operator new fails on demand, on the calling thread only.
#include <stdlib.h>
#include <sys/mman.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_kit.h"
#include "ldpath/ldpath_internal.h"

#if defined(__GNUC__) && !defined(__clang__)
// The replacement below is malloc and free underneath; g++ sees free() called
// on what new returned once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
thread_local long t_allocations_left = -1;  // -1: none fails
thread_local bool t_failed = false;
}  // namespace

void *operator new(size_t size) {
  if (t_allocations_left == 0) {
    t_allocations_left = -1;
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_allocations_left > 0) --t_allocations_left;
  if (void *p = malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

namespace {

const inst::ldpath::AheadQuery kListAll = {
    "every package",
    [](const std::vector<std::string> &, const char *, std::string_view) -> std::optional<std::vector<std::string>> {
      return std::vector<std::string>{"rpm", "-qa"};
    }};

// Each allocation of starting a query and a listing ahead fails in turn: the
// start gives up (the exception reaches the call's boundary, or the work is
// left to be done when asked for), no started thread is left without its
// record, and the query still answers in the scope.
TEST(QueriesAheadTest, RunningOutOfMemoryWhileStartingLeavesNoThreadBehind) {
  REQUIRE_INSTALL_KIT();
  const inst::ldpath::AheadAsk query(kListAll, {}, nullptr);
  bool failed = true;
  for (long n = 0; failed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    inst::ldpath::QueriesAhead scope;
    t_failed = false;
    t_allocations_left = n;
    try {
      query.Start();
      inst::ldpath::StartFactsAhead(inst::ldpath::kSortFacts, nullptr);
    } catch (const std::bad_alloc &) {
    }
    t_allocations_left = -1;
    failed = t_failed;
    const inst::UniqueFd out(memfd_create("out", MFD_CLOEXEC));
    ASSERT_TRUE(out.valid());
    EXPECT_TRUE(query.RunInto(out.get()));
    EXPECT_NE(inst::ldpath::InstalledFacts(inst::ldpath::kSortFacts, nullptr), nullptr);
  }
}

}  // namespace
