/*
 * Checks RoundsWait against a table of products on both sides of 2^64, where the result must
 * change from the exact product to UINT64_MAX.
 */
#include "pkgdist_wait.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMax = UINT64_MAX;
// Twice this is 2^64, the first value that does not fit in 64 bits; twice kHalf - 1 is 2^64 - 2
// and still fits.
constexpr uint64_t kHalf = uint64_t{1} << 63;

TEST(RoundsWait, HeldAtTheLargestWaitNearTheTop) {
  const struct {
    uint64_t rounds, timeout, want;
  } cases[] = {
      {1, 500000000, 500000000},
      {3, 500000000, 1500000000},
      {0, kMax, 0},
      {1, 0, 0},
      {1, kMax, kMax},
      {1, kHalf, kHalf},
      {2, kHalf, kMax},  // the product is 2^64: not 0
      {3, kHalf, kMax},
      {2, kHalf - 1, kMax - 1},
      {2, kHalf + 1, kMax},
      {4294967296, 4294967295, 18446744069414584320u},  // 2^64 - 2^32
      {4294967296, 4294967296, kMax},                   // 2^64
      {4294967297, 4294967295, kMax},                   // exactly 2^64 - 1: fits
      {kMax, 1, kMax},
      {kMax, 2, kMax},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(pkgdist::RoundsWait(c.rounds, c.timeout), c.want) << c.rounds << " x " << c.timeout;
  }
}

}  // namespace
