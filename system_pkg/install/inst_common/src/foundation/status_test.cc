/*
 * Pins down the numeric contracts of status codes, domain names, histogram buckets and shared
 * counters by comparing them with literal values. Status values are built by function and by macro
 * and then taken apart again, so both directions must agree. The counter tests work on plain
 * uint32_t cells and arrays owned by the test, which shows where in a table a row begins and that
 * a null table is accepted.
 */
#include <errno.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"

namespace {

// built comes from the function under test and exact is a written-out literal, so an error shared
// by the functions and macros would still show.
struct StatusCase {
  const char* what;
  uint64_t built;
  uint32_t kind;
  uint32_t number;
  uint64_t exact;
};

TEST(StatusCode, KindAndNumberGiveTheExactValueAndBack) {
  const StatusCase cases[] = {
      {"failed", instcomm_status_error(INSTCOMM_E_FAILED), INSTCOMM_KIND_ERROR, 0x801, 0x40101278CA100801ull},
      {"no memory", instcomm_status_error(INSTCOMM_E_NOMEM), INSTCOMM_KIND_ERROR, 0x802, 0x40101278CA100802ull},
      {"invalid", instcomm_status_error(INSTCOMM_E_INVALID), INSTCOMM_KIND_ERROR, 0x803, 0x40101278CA100803ull},
      {"open", instcomm_status_error(INSTCOMM_E_OPEN), INSTCOMM_KIND_ERROR, 0x805, 0x40101278CA100805ull},
      {"trace open", instcomm_status_error(INSTCOMM_E_TRACE_OPEN), INSTCOMM_KIND_ERROR, 0x811, 0x40101278CA100811ull},
      {"trace enable", instcomm_status_error(INSTCOMM_E_TRACE_ENABLE), INSTCOMM_KIND_ERROR, 0x812,
       0x40101278CA100812ull},
      {"access", instcomm_status_error(INSTCOMM_E_ACCESS), INSTCOMM_KIND_ERROR, 0x815, 0x40101278CA100815ull},
      {"low space", instcomm_status_error(INSTCOMM_E_LOW_SPACE), INSTCOMM_KIND_ERROR, 0x82d, 0x40101278CA10082Dull},
      {"distribution warning", instcomm_status_warning(0x800 + 1014), INSTCOMM_KIND_WARNING, 0xBF6,
       0x30101278CA100BF6ull},
      {"distribution error", instcomm_status_error(0x800 + 1000), INSTCOMM_KIND_ERROR, 0xBE8, 0x40101278CA100BE8ull},
      {"errno ETIMEDOUT", instcomm_status_errno(ETIMEDOUT), INSTCOMM_KIND_ERRNO, 110, 0x40001278CA10006Eull},
      {"errno ENOENT", instcomm_status_errno(ENOENT), INSTCOMM_KIND_ERRNO, 2, 0x40001278CA100002ull},
      {"errno 0x801 keeps 11 bits", instcomm_status_errno(0x801), INSTCOMM_KIND_ERRNO, 0x001, 0x40001278CA100001ull},
      {"errno 0xFFFF keeps 11 bits", instcomm_status_errno(0xFFFF), INSTCOMM_KIND_ERRNO, 0x7FF, 0x40001278CA1007FFull},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.built, c.exact);
    EXPECT_EQ(INSTCOMM_STATUS(c.kind, c.number), c.exact);
    EXPECT_EQ(INSTCOMM_STATUS_KIND(c.exact), c.kind);
    // Bits 20 to 31 hold the component, the same 0xCA1 for errors, warnings and errno values.
    EXPECT_EQ((c.exact >> 20) & 0xFFF, 0xCA1u);
    EXPECT_EQ(INSTCOMM_STATUS_NUMBER(c.exact), c.number);
    // The low 11 bits alone do not tell the kinds apart: error 0x801 and errno 1 both give 1.
    EXPECT_EQ(INSTCOMM_STATUS_LOW11(c.exact), c.number & 0x7FF);
  }
  EXPECT_EQ(INSTCOMM_ERROR(INSTCOMM_E_IMAGE_VERSION) & 0x7FF, 0x1Du);  // how callers recognise 0x81D
  EXPECT_EQ(INSTCOMM_WARNING(0xBF6), 0x30101278CA100BF6ull);
}

// 3233 is 0xCA1. An id of 0x1CA1 would give the same component, as its bit 12 is shifted out of
// the 32-bit value.
TEST(StatusCode, ComponentKeepsOnlyTheLowTwelveBitsOfTheModuleId) {
  EXPECT_EQ(error_module_id(), 3233u);
  // The component is (id << 20) in 32-bit arithmetic.
  EXPECT_EQ(static_cast<uint32_t>(0x1CA1u << 20), 0xCA100000u);
}

TEST(VmKind, NamesAndUnknown) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "unknown"}, {1, "Host"},    {2, "Admin"},
      {3, "YKV"},     {4, "LC YKV"},  {5, "Service VM"},
      {6, "ZEB"},     {7, "unknown"}, {0xFFFFFFFF, "unknown"},
  };
  // The table goes one below and one above the named range 1 to 6, and 0xFFFFFFFF would show an
  // index taken as signed.
  for (const auto& [kind, name] : cases) EXPECT_STREQ(inst_ldpath_domain_name(kind), name) << kind;
}

// Bucket 0 takes differences below 10,000, each later one covers a power of ten, and bucket 7
// takes everything from 10,000,000,000 up. So 999,999 falls in 2 and 1,000,000 in 3.
TEST(Histogram, BucketLimitsInEitherOrder) {
  const std::pair<uint64_t, uint32_t> cases[] = {
      {0, 0},          {9999, 0},          {10000, 1},          {99999, 1},      {100000, 2},    {999999, 2},
      {1000000, 3},    {9999999, 3},       {10000000, 4},       {99999999, 4},   {100000000, 5}, {999999999, 5},
      {1000000000, 6}, {9999999999ull, 6}, {10000000000ull, 7}, {UINT64_MAX, 7},
  };
  const uint64_t base = 5000;
  for (const auto& [t, bucket] : cases) {
    EXPECT_EQ(instcomm_histogram_bucket(0, t), bucket) << t;
    EXPECT_EQ(instcomm_histogram_bucket(t, 0), bucket) << t;
    // Only the distance between the stamps may count, so each pair is tried again away from zero.
    // The guard leaves out UINT64_MAX, where base + t would wrap.
    if (t <= UINT64_MAX - base) {
      EXPECT_EQ(instcomm_histogram_bucket(base + t, base), bucket) << t;
    }
  }
}

// The result is the value before the addition, as with a fetch-and-add. Adding 1 to 0xFFFFFFFF
// stores 0, and the negative amount takes 5 down to 3.
TEST(Counter, AddReturnsTheValueBeforeAndWraps) {
  uint32_t cell = 0xFFFFFFFFu;
  EXPECT_EQ(atomic_counter_add(&cell, 1), 0xFFFFFFFFu);
  EXPECT_EQ(cell, 0u);
  EXPECT_EQ(atomic_counter_add(&cell, 5), 0u);
  EXPECT_EQ(atomic_counter_add(&cell, -2), 5u);
  EXPECT_EQ(cell, 3u);
}

// Eight threads add 10,000 each to one cell; a separate load and store would lose some of the
// 80,000. The cell is read only after all joins.
TEST(Counter, ConcurrentAddsAreNotLost) {
  uint32_t cell = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cell] {
      for (int i = 0; i < 10000; ++i) atomic_counter_add(&cell, 1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cell, 80000u);
}

TEST(Counter, RowsOfCountersAndHistogramsAndNullBlocks) {
  uint32_t counters[2 * INSTCOMM_COUNTER_ROW_WORDS] = {};
  instcomm_counter_bump(counters, 1);
  instcomm_counter_bump(counters, 1);
  EXPECT_EQ(counters[5], 2u);
  EXPECT_EQ(counters[0], 0u);
  instcomm_counter_bump(nullptr, 1);  // a table that is not registered is skipped

  uint32_t hist[2 * INSTCOMM_HISTOGRAM_ROW_WORDS] = {};
  instcomm_histogram_record(hist, 1, tick_get_stamp_fast());
  // The time since the stamp varies from run to run, so the bucket is not fixed. The test asks
  // only that row 1, starting at word 8, gained one count and row 0 none.
  uint32_t sum = 0;
  for (unsigned k = 0; k < INSTCOMM_HISTOGRAM_ROW_WORDS; ++k) {
    EXPECT_EQ(hist[k], 0u);
    sum += hist[8 + k];
  }
  EXPECT_EQ(sum, 1u);
  instcomm_histogram_record(nullptr, 1, 0);
}

}  // namespace
