// One SEGMENT datagram of the lead's carousel on DATA_FILE: stored at its
// place, gaps this receiver skipped asked for at once, the file placed when
// its last segment is in.
#include <stdlib.h>
#include <string.h>

#include "data_recv_internal.h"
#include "pkgdist_trace.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

uint32_t Expected(const FILE_RECV_DB *e) { return e->last_segment + 1 == e->segment_cnt ? 0 : e->last_segment + 1; }

void RepairArrived(FILE_RECV_DB *e, uint32_t segment, bool resend, uint64_t now) {
  pkgdist_clr_miss(e, segment);
  Time(kMissSegTime, e->req_stamp);
  e->miss_time = now;
  if (resend) RepairCame(e, segment, now);
}

// Moves last_segment on to a segment that came early, keeping it the furthest
// point reached from first_segment in carousel order.
void Advance(FILE_RECV_DB *e, uint32_t segment) {
  if (e->last_segment >= e->first_segment) {
    if (segment < e->first_segment || segment > e->last_segment) e->last_segment = segment;
  } else if (segment > e->last_segment) {
    e->last_segment = segment;
  }
}

// The segments after the furthest one the carousel brought, up to where this
// receiver's cycle began, were lost with nothing later to show it. Once the
// repairs going by show that the carousel has ended, they are asked for at
// once rather than after the quiet wait. A long tail (a receiver that joined
// late) is left to the other rules. False while it is too early to tell.
bool AskForLostTail(FILE_RECV_DB *e, uint64_t now) {
  if (now - e->carousel_time < CarouselGoneTime()) return false;
  if (e->segment_rcvd != 0 && e->segment_rcvd < e->segment_cnt) {
    const uint32_t from = Expected(e);
    const uint32_t tail = (e->first_segment + e->segment_cnt - from) % e->segment_cnt;
    if (tail != 0 && tail < kStallRepairLimit) RequestGap(e, from, e->first_segment, now);
  }
  return true;
}

}  // namespace

extern "C" void pkgdist_data_process_file_segment(const uint8_t *body, size_t len) {
  pkgdist_data_send_segment m;
  memset(&m, 0, sizeof m);
  const int rc = marsh_pkgdist_data_send_segment_decode_ext(&m, body, len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data send segment msg decode failed: %d\n", rc);
    Count(kMcBadPktRecv);
    marsh_pkgdist_data_send_segment_free_ext(&m, free, nullptr, 0);
    return;
  }
  const uint32_t segment = m.segment;
  const bool resend = pkgdist_data_send_segment_has_resend(&m);
  const uint64_t now = Now();

  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  auto *e = m.file_id != 0 ? static_cast<FILE_RECV_DB *>(pkgdist_db_find_id(&G_file_recv_db, m.file_id)) : nullptr;
  if (e == nullptr) {
    Count(kFileNotFound);
    lock.Unlock();
    marsh_pkgdist_data_send_segment_free_ext(&m, free, nullptr, 0);
    return;
  }
  bool finished = false;
  bool check_tail = false;
  uint64_t status = 0;
  do {
    if (segment >= e->segment_cnt) {
      PD_ERR("ERR:%s: data send segment num %d is too large, file %s num segments %d\n", segment, e->name,
             e->segment_cnt);
      Count(kFileSegTooBig);
      break;
    }
    // The place of every byte follows from the FILE INFO: a segment of another
    // length would leave a hole or run past the end.
    if (m.data_len != data::SegmentLength(e->size, segment)) {
      PD_ERR("ERR:%s: data send segment %d of file %s carries %zu bytes, expected %u\n", segment, e->name,
             static_cast<size_t>(m.data_len), data::SegmentLength(e->size, segment));
      Count(kMcBadPktRecv);
      break;
    }
    const uint32_t offset = e->segment_size * segment;
    e->last_time = now;
    e->retries = 0;
    if (!resend) {
      e->carousel_time = now;
      e->repairs_since_carousel = 0;
    } else {
      check_tail = ++e->repairs_since_carousel >= kCarouselGoneRepairs;
    }
    if (pkgdist_is_segment_set(e, segment)) {
      // The carousel sends each segment once a cycle: one it sent before
      // means it has come round again.
      if (!resend) e->pass_again = 1;
      Count(kFileSegDup);
      break;
    }
    uint32_t expected;
    if (e->fd != -1 || (e->is_symlink && e->wb_buf != nullptr)) {
      expected = Expected(e);
    } else {
      status = e->is_symlink ? StartLinkTarget(e) : pkgdist_file_open_storage(e);
      if (status != 0) {
        finished = true;
        break;
      }
      e->first_segment = e->last_segment = segment;
      expected = segment;
    }
    const auto length = static_cast<uint32_t>(m.data_len);
    if (e->is_symlink) {
      memcpy(e->wb_buf + offset, m.data, length);
    } else if (e->in_memory) {
      pkgdist_file_copy_data(e, offset, length, m.data);
    } else {
      status = pkgdist_file_gather_data(e, offset, length, m.data);
    }
    if (status != 0) {
      finished = true;
      break;
    }
    pkgdist_set_segment(e, segment);
    e->quiet_asks = 0;
    Count(resend ? kMcSingleSeg : kMcSegment);
    if (e->segment_rcvd % 10000 == 0) {
      PD_INFO(2, "DATA File '%s' Rx %d%% done\n", e->name,
              static_cast<int>(static_cast<uint64_t>(e->segment_rcvd) * 100 / e->segment_cnt));
    }

    if (segment == expected) {
      e->last_segment = segment;
      if (pkgdist_is_miss_set(e, segment)) RepairArrived(e, segment, resend, now);
    } else if (pkgdist_is_miss_set(e, segment)) {
      RepairArrived(e, segment, resend, now);
    } else if (!resend) {
      PD_INFO(1, "DATA Out of Seq Segment Received - New Seg %d Last %d First %d\n", segment, e->last_segment,
              e->first_segment);
      Count(kMcOutOfSeqRcv);
      Advance(e, segment);
      if (e->last_segment == segment) RequestGap(e, expected, segment, now);
    }

    if (pkgdist_all_segments_set(e) && e->wait_file_info == 0) {
      status = pkgdist_data_file_rename(e);
      finished = true;
    }
  } while (false);

  if (check_tail && !finished && AskForLostTail(e, now)) e->repairs_since_carousel = 0;
  if (finished) TakeOut(e);
  lock.Unlock();
  marsh_pkgdist_data_send_segment_free_ext(&m, free, nullptr, 0);
  if (finished) FinishEntry(status, e);
}
