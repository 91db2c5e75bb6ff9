// Walks over a file's segments in carousel order (wrapping from the last
// segment to 0) that ask the lead for runs of missing segments, one repair
// request per run of consecutive segments, and keeps the runs asked for until
// their answers go by.
#include <deque>
#include <vector>

#include "data_recv_internal.h"

namespace {

// One repair request: `count` segments from `start` in carousel order, the
// `seq`th request of the file. `first` is the seq of the first request for
// these segments, and `early` how often RepairCame has asked for them since.
struct AskedRun {
  uint32_t start;
  uint32_t count;
  uint64_t seq;
  uint64_t first;
  uint32_t early;
};

}  // namespace

struct pkgdist_asked_runs {
  std::deque<AskedRun> runs;  // by seq
  uint64_t next_seq = 0;
};

namespace pkgdist::data_recv {
namespace {

uint32_t NextOf(const FILE_RECV_DB *e, uint32_t i) { return i + 1 == e->segment_cnt ? 0 : i + 1; }

// Place of `segment` in `run`, or run.count when it is not in it.
uint32_t PlaceIn(const FILE_RECV_DB *e, const AskedRun &run, uint32_t segment) {
  const uint32_t off = segment >= run.start ? segment - run.start : segment + (e->segment_cnt - run.start);
  return off < run.count ? off : run.count;
}

// Collects consecutive segments and sends one request when the run ends.
class RunSender {
 public:
  RunSender(FILE_RECV_DB *e, uint64_t now, bool touch_last_time) : e_(e), now_(now), touch_(touch_last_time) {}
  // Asks again for segments of a request whose answer went by.
  RunSender(FILE_RECV_DB *e, uint64_t now, const AskedRun &passed)
      : e_(e), now_(now), touch_(false), again_(true), first_(passed.first), early_(passed.early + 1) {}
  ~RunSender() { Close(); }
  void Add(uint32_t i) {
    if (count_++ == 0) start_ = i;
  }
  void Close() {
    if (count_ == 0) return;
    (void)pkgdist_data_send_req_single(e_->file_id, start_, count_);
    if (e_->asked == nullptr) e_->asked = new pkgdist_asked_runs;
    const uint64_t seq = e_->asked->next_seq++;
    e_->asked->runs.push_back({start_, count_, seq, again_ ? first_ : seq, early_});
    count_ = 0;
    e_->miss_time = now_;
    if (touch_) e_->last_time = now_;
    if (pkgdist_drt_gauge_histogram_hdl != nullptr) e_->req_stamp = Now();
  }

 private:
  FILE_RECV_DB *e_;
  uint64_t now_;
  bool touch_;
  bool again_ = false;
  uint64_t first_ = 0;
  uint32_t early_ = 0;
  uint32_t start_ = 0;
  uint32_t count_ = 0;
};

}  // namespace

void ForgetAsked(FILE_RECV_DB *e) {
  delete e->asked;
  e->asked = nullptr;
}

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
  ForgetAsked(e);  // every segment still missing is asked for below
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

void RequestEverythingMissing(FILE_RECV_DB *e, uint64_t now, bool touch_last_time) {
  ForgetAsked(e);
  RunSender runs(e, now, touch_last_time);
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

void RepairCame(FILE_RECV_DB *e, uint32_t segment, uint64_t now) {
  if (e->asked == nullptr) return;
  std::deque<AskedRun> &runs = e->asked->runs;
  size_t k = 0;
  uint32_t place = 0;
  for (; k < runs.size(); ++k) {
    place = PlaceIn(e, runs[k], segment);
    if (place < runs[k].count) break;
  }
  if (k == runs.size()) return;
  // Whichever request for the segment this answers, the first one was sent
  // no later: every request sent before that one, and what came before the
  // segment in its own request, was answered before it. Nothing asked for
  // after the first request is judged by an answer that may be the first's.
  const uint64_t limit = runs[k].first;
  size_t m = 0;
  while (m < k && runs[m].seq < limit) ++m;
  std::vector<AskedRun> passed(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(m));
  if (place != 0) passed.push_back({runs[k].start, place, runs[k].seq, runs[k].first, runs[k].early});
  runs[k].start = NextOf(e, segment);
  runs[k].count -= place + 1;
  if (runs[k].count == 0) runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(k));
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(m));
  for (const AskedRun &run : passed) {
    if (run.early >= G_data_rto.max_retries) continue;  // left to the time-out
    RunSender again(e, now, run);
    uint32_t i = run.start;
    for (uint32_t n = 0; n < run.count; ++n, i = NextOf(e, i)) {
      if (!pkgdist_is_segment_set(e, i)) {
        again.Add(i);
      } else {
        again.Close();
      }
    }
  }
}

}  // namespace pkgdist::data_recv
