// Updates of the receiver's statistics cells; every update is skipped while
// its table is not registered.
#include "data_recv_internal.h"
#include "instcomm_stats.h"
#include "platform/gauge.h"

namespace pkgdist::data_recv {

void Count(DrtCounter row) { instcomm_counter_bump(pkgdist_drt_gauge_counter_hdl, row); }
void Count(DrsCounter row) { instcomm_counter_bump(pkgdist_drs_gauge_counter_hdl, row); }

// A start of 0 is what Stamp gives when the table was not registered, so an interval begun before
// registration is dropped rather than measured from zero.
void Time(DrtHistogram row, uint64_t start) {
  uint32_t *block = pkgdist_drt_gauge_histogram_hdl;
  if (block == nullptr || start == 0) return;
  const uint32_t k = instcomm_histogram_bucket(start, Now());
  (void)atomic_counter_add(&block[row * INSTCOMM_HISTOGRAM_ROW_WORDS + k], 1);
}

void Time(DrsHistogram row, uint64_t start) {
  uint32_t *block = pkgdist_drs_gauge_histogram_hdl;
  if (block == nullptr || start == 0) return;
  const uint32_t k = instcomm_histogram_bucket(start, Now());
  (void)atomic_counter_add(&block[row * INSTCOMM_HISTOGRAM_ROW_WORDS + k], 1);
}

// Reads the clock only when the table is there to take the result; hand the value to Time with the
// same row.
uint64_t Stamp(DrtHistogram) { return pkgdist_drt_gauge_histogram_hdl != nullptr ? Now() : 0; }
uint64_t Stamp(DrsHistogram) { return pkgdist_drs_gauge_histogram_hdl != nullptr ? Now() : 0; }

// The current length follows every call while the mark only rises: from a mark of 0, lengths 3, 7,
// 5 leave 5 as current and 7 as mark, stamped when 7 was reached. Reaching 7 again keeps the
// earlier time.
void SetQueueWatermark(uint32_t length) {
  if (pkgdist_drt_gauge_watermark_hdl == nullptr) return;
  auto *w = reinterpret_cast<gauge_watermark *>(pkgdist_drt_gauge_watermark_hdl);
  w->cur = length;
  if (length > w->mark) {
    w->mark = length;
    w->mark_time = Now();
  }
}

}  // namespace pkgdist::data_recv
