// Walks over a file's segments in carousel order (wrapping from the last
// segment to 0) that ask the lead for runs of missing segments, one repair
// request per run of consecutive segments.
#include "data_recv_internal.h"

namespace pkgdist::data_recv {
namespace {

// Collects consecutive segments and sends one request when the run ends.
class RunSender {
 public:
  RunSender(FILE_RECV_DB *e, uint64_t now, bool touch_last_time) : e_(e), now_(now), touch_(touch_last_time) {}
  ~RunSender() { Close(); }
  void Add(uint32_t i) {
    if (count_++ == 0) start_ = i;
  }
  void Close() {
    if (count_ == 0) return;
    (void)pkgdist_data_send_req_single(e_->file_id, start_, count_);
    count_ = 0;
    e_->miss_time = now_;
    if (touch_) e_->last_time = now_;
    if (pkgdist_drt_gauge_histogram_hdl != nullptr) e_->req_stamp = Now();
  }

 private:
  FILE_RECV_DB *e_;
  uint64_t now_;
  bool touch_;
  uint32_t start_ = 0;
  uint32_t count_ = 0;
};

uint32_t NextOf(const FILE_RECV_DB *e, uint32_t i) { return i + 1 == e->segment_cnt ? 0 : i + 1; }

}  // namespace

void RequestGap(FILE_RECV_DB *e, uint32_t from, uint32_t until, uint64_t now) {
  RunSender runs(e, now, false);
  for (uint32_t i = from; i != until; i = NextOf(e, i)) {
    if (!pkgdist_is_segment_set(e, i) && !pkgdist_is_miss_set(e, i)) {
      pkgdist_set_miss(e, i);
      runs.Add(i);
    } else {
      runs.Close();
    }
  }
}

void RequestMarkedAgain(FILE_RECV_DB *e, uint64_t now) {
  RunSender runs(e, now, false);
  const uint32_t first = e->first_segment;
  for (uint32_t i = NextOf(e, first);; i = NextOf(e, i)) {
    const bool missing = pkgdist_is_miss_set(e, i);
    const bool stored = pkgdist_is_segment_set(e, i);
    if (missing && stored) pkgdist_clr_miss(e, i);
    if (missing && !stored) {
      runs.Add(i);
    } else {
      runs.Close();
    }
    if (i == first) break;
  }
}

void RequestEverythingMissing(FILE_RECV_DB *e, uint64_t now) {
  RunSender runs(e, now, true);
  const uint32_t first = e->first_segment;
  for (uint32_t i = NextOf(e, first);; i = NextOf(e, i)) {
    if (!pkgdist_is_segment_set(e, i)) {
      pkgdist_set_miss(e, i);
      runs.Add(i);
    } else {
      runs.Close();
    }
    if (i == first) break;
  }
}

}  // namespace pkgdist::data_recv
