// Reception of the lead's control messages: the card-class filter, sequence
// bookkeeping with placeholders and NACKs for missing sequences, reassembly,
// delivery (class 1 to data receive on this thread, others to the clients'
// loops), the ACK, and the cumulative multicast acknowledgement.
//
// Besides the table the receiver keeps, per stream, which recent sequences it
// completed (so no copy is delivered twice and a sequence that was given up is
// taken anew when it comes again), and the multicast sequences it gave up or
// skipped, held back from the cumulative acknowledgement until the lead can no
// longer be resending them.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "ctrl_recv_internal.h"
#include "pkgdist_card_class.h"
#include "pkgdist_reasm.h"
#include "pkgdist_segment.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wait.h"
#include "pkgdist_wire.h"

namespace pkgdist::recv {
namespace {

enum : uint8_t { kMc = 0, kUc = 1 };

// Which of the last kDoneWindow sequences of a stream were completed here.
struct DoneWindow {
  uint32_t top = 0;  // highest completed sequence; bits cover (top - kDoneWindow, top]
  bool any = false;
  uint64_t bits[kDoneWindow / 64] = {};

  bool IsDone(uint32_t seq) const {
    if (!any || seq > top || top - seq >= kDoneWindow) return false;
    return (bits[(seq % kDoneWindow) / 64] >> (seq % 64)) & 1;
  }
  // True when seq is too far below the window to tell.
  bool TooOld(uint32_t seq) const { return any && seq <= top && top - seq >= kDoneWindow; }
  void Mark(uint32_t seq) {
    if (!any || seq > top) {
      if (!any || seq - top >= kDoneWindow) {
        memset(bits, 0, sizeof bits);
      } else {
        for (uint32_t s = top + 1; s != seq; ++s) bits[(s % kDoneWindow) / 64] &= ~(uint64_t{1} << (s % 64));
      }
      top = seq;
      any = true;
    } else if (top - seq >= kDoneWindow) {
      return;
    }
    bits[(seq % kDoneWindow) / 64] |= uint64_t{1} << (seq % 64);
  }
};

// Multicast sequences [first, last] held back from the acknowledgement until.
struct Hold {
  uint32_t first;
  uint32_t last;
  uint64_t until;
};

// Guarded by the reception table's lock.
DoneWindow g_done[2];
std::vector<Hold> &g_holds = *new std::vector<Hold>;  // CTRL_RX may outlive static destruction
bool g_mc_known = false;
ReasmBuffers g_reasm;  // buffers held by all entries
std::atomic<pthread_t> g_rx_owner{};
std::atomic<bool> g_rx_owned{false};

struct Match {
  uint32_t sequence;
  uint8_t kind;
};
uint8_t KindMatch(const void *entry, const void *key) {
  const auto *e = static_cast<const CTRL_RECV_RX_MSG *>(entry);
  const auto *k = static_cast<const Match *>(key);
  return e->sequence == k->sequence && e->kind == k->kind;
}

CTRL_RECV_RX_MSG *Lookup(uint32_t seq, uint8_t kind) {
  Match key{seq, kind};
  return static_cast<CTRL_RECV_RX_MSG *>(pkgdist_db_find(&G_ctrl_recv_rx_msg_db, KindMatch, &key));
}

void Drop(CTRL_RECV_RX_MSG *e) {
  pkgdist_db_remove(&G_ctrl_recv_rx_msg_db, e);
  pkgdist_ctrl_recv_rx_msg_db_free(e);
}

CTRL_RECV_RX_MSG *NewEntry(uint32_t seq, uint8_t kind) {
  if (G_ctrl_recv_rx_msg_db.count >= kMaxRxEntries) return nullptr;
  auto *e = static_cast<CTRL_RECV_RX_MSG *>(calloc(1, sizeof(CTRL_RECV_RX_MSG)));
  if (e == nullptr) return nullptr;
  e->sequence = seq;
  e->kind = kind;
  e->stamp = Now();
  return e;
}

void FillFromBody(CTRL_RECV_RX_MSG *e, const pkgdist_ctrl_msg &body) {
  e->msg_class = body.msg_class;
  e->total_size = body.total_size;
  e->segment_size = body.segment_size;
  e->seg_count = SegmentCount(body.total_size, body.segment_size);
}

const char *KindName(bool unicast) { return unicast ? "UC" : "MC"; }
void BadPacket(bool unicast) { CountCrt(unicast ? kUcBadPktRecv : kMcBadPktRecv); }
void DupDrop(bool unicast) { CountCrt(unicast ? kUcDupDropRcv : kMcDupDropRcv); }

bool InDestList(const pkgdist_ctrl_msg &body) {
  for (uint32_t i = 0; i < body.dest_ids_count; ++i) {
    if (body.dest_ids[i] == G_my_node_ip) return true;
  }
  return false;
}

bool ForThisCard(const pkgdist_ctrl_msg_hdr &hdr, const pkgdist_ctrl_msg &body) {
  return CardClassMatch(hdr.card_class, G_my_card_class, InDestList(body));
}

// Lets sequence s pass the holds that cover it: it completed after all.
void ReleaseHold(uint32_t s) {
  std::vector<Hold> kept;
  for (const Hold &h : g_holds) {
    if (s < h.first || s > h.last) {
      kept.push_back(h);
      continue;
    }
    if (h.first < s) kept.push_back({h.first, s - 1, h.until});
    if (s < h.last) kept.push_back({s + 1, h.last, h.until});
  }
  g_holds.swap(kept);
}

void SendNack(uint8_t kind, uint32_t seq, bool has_segment, uint32_t segment, uint64_t *status) {
  const uint64_t st = pkgdist_ctrl_recv_ack_send(0, seq, has_segment ? 1 : 0, segment, kind == kUc ? 1 : 0,
                                                 G_ctrl_mc_last_ack_sequence);
  if (status != nullptr) *status = st;
}

struct BodyGuard {
  pkgdist_ctrl_msg *body;
  ~BodyGuard() { marsh_pkgdist_ctrl_msg_free_ext(body, free, nullptr, nullptr, nullptr); }
};

}  // namespace

bool McStateKnown() { return g_mc_known; }

void SetMcState(uint32_t last, uint32_t ack) {
  G_ctrl_mc_last_sequence = last;
  G_ctrl_mc_last_ack_sequence = ack;
  g_mc_known = true;
}

void ForgetReception() {
  while (G_ctrl_recv_rx_msg_db.first != nullptr) Drop(static_cast<CTRL_RECV_RX_MSG *>(G_ctrl_recv_rx_msg_db.first));
  g_done[kMc] = DoneWindow{};
  g_done[kUc] = DoneWindow{};
  g_holds.clear();
  g_mc_known = false;
  g_reasm.Reset();
}

uint32_t FillGap(bool unicast, uint32_t first, uint32_t last_missing, uint64_t *status) {
  const uint8_t kind = unicast ? kUc : kMc;
  if (last_missing - first >= kMaxGapFill) {
    // Only the newest sequences get placeholders. For multicast the older ones
    // are held back from the acknowledgement, so the lead ends them as not
    // received here instead of taking them as received.
    const uint32_t skip_to = last_missing - kMaxGapFill + 1;
    if (!unicast) g_holds.push_back({first, skip_to - 1, LeadResendEnd(Now())});
    first = skip_to;
  }
  for (uint32_t k = first;; ++k) {
    if (Lookup(k, kind) == nullptr) {
      CTRL_RECV_RX_MSG *ph = NewEntry(k, kind);
      if (ph == nullptr) {
        if (unicast) {
          PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_UC_OOS_MSG failed\n", sizeof(CTRL_RECV_RX_MSG));
        } else {
          PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_MC_OOS_MSG failed\n", sizeof(CTRL_RECV_RX_MSG));
        }
        if (status != nullptr) *status = PKGDIST_ERR_NOMEM;
        return k - 1;  // k stays missing: the next gap finds it again
      }
      ph->nack_count = 1;
      CountCrs(unicast ? kRxOosAddUc : kRxOosAddMc);
      pkgdist_db_append(&G_ctrl_recv_rx_msg_db, ph);
      SendNack(kind, k, false, 0, status);
    }
    if (k == last_missing) break;
  }
  return last_missing;
}

void AdvanceAck() {
  if (!g_mc_known) return;
  const uint64_t now = Now();
  std::erase_if(g_holds, [now](const Hold &h) { return h.until <= now; });
  const uint32_t ack = G_ctrl_mc_last_ack_sequence;
  uint32_t stop = G_ctrl_mc_last_sequence;
  if (stop <= ack) return;
  // The acknowledgement passes every sequence up to the first one still under
  // reception or held back.
  for (auto *e = static_cast<CTRL_RECV_RX_MSG *>(G_ctrl_recv_rx_msg_db.first); e != nullptr; e = e->next) {
    if (e->kind == kMc && e->sequence > ack && e->sequence - 1 < stop) stop = e->sequence - 1;
  }
  for (const Hold &h : g_holds) {
    if (h.last <= ack) continue;
    const uint32_t block = h.first > ack ? h.first : ack + 1;
    if (block - 1 < stop) stop = block - 1;
  }
  G_ctrl_mc_last_ack_sequence = stop;
}

void ReceptionScan() {
  RxLock lock;
  CTRL_RECV_RX_MSG *next;
  for (auto *e = static_cast<CTRL_RECV_RX_MSG *>(G_ctrl_recv_rx_msg_db.first); e != nullptr; e = next) {
    next = e->next;
    const uint64_t now = Now();
    if (now - e->stamp < pkgdist::RoundsWait(uint64_t{e->nack_count} + 1, G_ctrl_rto.nack_timeout)) continue;
    const bool unicast = e->kind == kUc;
    if (e->nack_count >= G_ctrl_rto.max_retries) {
      PD_INFO(1, "CTRL %s Nack Max Reached - Sequence %d - removing\n", KindName(unicast), e->sequence);
      CountCrt(unicast ? kUcMsgMaxRtry : kMcMsgMaxRtry);
      CountCrs(unicast ? kRxDeleteUcMs : kRxDeleteMcMs);
      // Not completed: a later resend is taken anew, and the lead is not told
      // it arrived while it may still be resending it.
      if (!unicast) g_holds.push_back({e->sequence, e->sequence, LeadResendEnd(now)});
      Drop(e);
      continue;
    }
    PD_INFO(2, "CTRL %s Msg Segment Timeout - Sequence %d - sending nack\n", KindName(unicast), e->sequence);
    CountCrt(unicast ? kUcMsgTimeout : kMcMsgTimeout);
    if (e->seg_count != 0 && e->bitmap != nullptr) {
      for (uint32_t s = 0; s < e->seg_count; ++s) {
        if (!pkgdist_ctrl_recv_is_segment_set(e, s)) SendNack(e->kind, e->sequence, true, s, nullptr);
      }
    } else {
      SendNack(e->kind, e->sequence, false, 0, nullptr);
    }
    e->nack_count++;
    e->stamp = Now();
  }
  AdvanceAck();
}

bool RxLockHeldByMe() { return g_rx_owned.load() && pthread_equal(g_rx_owner.load(), pthread_self()); }

}  // namespace pkgdist::recv

using namespace pkgdist;
using namespace pkgdist::recv;

extern "C" {

void pkgdist_ctrl_recv_process_ctrl_msg(const struct pkgdist_ctrl_msg_hdr *hdr, const void *body_buf, size_t body_len,
                                        bool unicast) {
  if (LeadCheck(hdr, false, unicast)) {
    CountCrt(kMcLeadFoDrop);
    return;
  }
  const uint8_t kind = unicast ? kUc : kMc;
  const char *sock = unicast ? "uc" : "mc";
  RxLock lock;
  const uint32_t seq = hdr->sequence;
  const uint32_t segment = hdr->segment;

  pkgdist_ctrl_msg body;
  memset(&body, 0, sizeof body);
  BodyGuard guard{&body};
  const int rc = marsh_pkgdist_ctrl_msg_decode_ext(&body, static_cast<const uint8_t *>(body_buf), body_len, malloc,
                                                   nullptr, nullptr, nullptr);
  if (rc < 0) {
    PD_ERR("ERR:%s: ctrl %s msg decode failed: %d\n", sock, rc);
    BadPacket(unicast);
    return;
  }
  // Nothing from the wire reaches a buffer before its geometry is checked.
  const bool complete_body = pkgdist_ctrl_msg_has_msg_class(&body) && pkgdist_ctrl_msg_has_total_size(&body) &&
                             pkgdist_ctrl_msg_has_segment_size(&body) && pkgdist_ctrl_msg_has_data(&body) &&
                             pkgdist_ctrl_msg_hdr_has_sequence(hdr);
  const SegmentFault fault =
      complete_body ? CheckSegment(body.total_size, body.segment_size, body.dest_ids_count, segment, body.data_len)
                    : SegmentFault::kTotalSize;
  if (!complete_body || body.msg_class == 0 || body.msg_class > PKGDIST_MSG_CLASS_MAX || fault != SegmentFault::kNone) {
    PD_ERR("ERR:%s: ctrl %s msg sequence %d segment %d invalid: %s\n", sock, seq, segment,
           complete_body ? SegmentFaultName(fault) : "fields missing");
    BadPacket(unicast);
    return;
  }

  // After a lead change seen on the unicast socket, the first multicast
  // segment tells where the lead's multicast stream stands.
  if (!unicast && !g_mc_known) SetMcState(seq - 1, seq - 1);

  uint64_t status = 0;
  uint32_t &last = unicast ? G_ctrl_uc_last_sequence : G_ctrl_mc_last_sequence;
  const uint32_t old_last = last;
  if (unicast && last == 0) {
    last = seq;
  } else if (seq == last + 1) {
    last = seq;
  } else if (seq > last + 1) {
    PD_INFO(1, "CTRL %s Out Of Sequence Msg Received - New Sequence %d Last %d\n", KindName(unicast), seq, last);
    CountCrt(unicast ? kUcOutOfSeqRcv : kMcOutOfSeqRcv);
    const uint32_t filled = FillGap(unicast, last + 1, seq - 1, &status);
    last = filled == seq - 1 ? seq : filled;
  }

  CTRL_RECV_RX_MSG *e = Lookup(seq, kind);
  if (e != nullptr) {
    if (e->total_size == 0) {
      FillFromBody(e, body);
    } else if (e->msg_class != body.msg_class || e->total_size != body.total_size ||
               e->segment_size != body.segment_size) {
      PD_ERR("ERR:%s: ctrl %s msg sequence %d segment %d does not fit its message\n", sock, seq, segment);
      BadPacket(unicast);
      return;
    }
  } else {
    // Delivered before, or (multicast) finished before the acknowledgement:
    // a copy or a resend of a message this receiver is done with.
    const bool done =
        g_done[kind].IsDone(seq) || g_done[kind].TooOld(seq) || (!unicast && seq <= G_ctrl_mc_last_ack_sequence);
    if (done) {
      DupDrop(unicast);
      if (segment == 0) {
        PD_INFO(1, "CTRL %s Rxmt Msg - Already Processed - Sequence %d Last %d\n", KindName(unicast), seq, old_last);
        // The lead resends only what it has no ACK for: it missed ours. For a
        // multicast message the cumulative acknowledgement would tell it too,
        // but not while an earlier sequence holds it back, and the lead would
        // then end a message that arrived as failed here.
        if (g_done[kind].IsDone(seq)) {
          (void)pkgdist_ctrl_recv_ack_send(1, seq, 0, 0, unicast ? 1 : 0, G_ctrl_mc_last_ack_sequence);
        }
      }
      return;
    }
    if (!unicast && !ForThisCard(*hdr, body)) {
      CountCrt(kMcCardclsDrop);
      return;
    }
    e = NewEntry(seq, kind);
    if (e == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_RX_MSG failed\n", sizeof(CTRL_RECV_RX_MSG));
      return;
    }
    FillFromBody(e, body);
    PD_INFO(2, "CTRL %s New Msg Received - Sequence %d Segment %d Num %d Card Class %d, status %ld\n",
            KindName(unicast), seq, segment, e->seg_count, hdr->card_class, static_cast<long>(status));
    CountCrs(unicast ? kRxAddUcMsg : kRxAddMcMsg);
    pkgdist_db_append(&G_ctrl_recv_rx_msg_db, e);
  }

  e->stamp = Now();
  if (!unicast && !ForThisCard(*hdr, body)) {
    // A placeholder whose message turns out to be for other cards.
    CountCrt(kMcCardclsDrop);
    CountCrs(kRxDeleteMcMs);
    Drop(e);
    ReleaseHold(seq);
    AdvanceAck();
    return;
  }
  if (e->bitmap == nullptr && !g_reasm.Open(&e->buf, &e->bitmap, e->total_size, e->seg_count, __func__,
                                            "CTRL_RECV_RX_PKT", "CTRL_RECV_RX_BITMAP")) {
    return;
  }
  if (pkgdist_ctrl_recv_is_segment_set(e, segment)) {
    DupDrop(unicast);
    return;
  }
  CountCrt(unicast ? kUcMsgRecv : kMcMsgRecv);
  ReasmBuffers::Store(e->buf, e->segment_size, segment, body.data, body.data_len);
  pkgdist_ctrl_recv_set_segment(e, segment);
  if (!pkgdist_ctrl_recv_all_segments_set(e)) return;

  if (e->msg_class == PKGDIST_MSG_CLASS_FILE) {
    (void)pkgdist_data_send_file_msg_hdlr(e->buf, e->total_size, 0);
  } else {
    uint8_t *data = g_reasm.Take(&e->buf, e->total_size);  // the delivery owns it whatever its result
    (void)pkgdist_ctrl_recv_msg_invoke_cb(e->msg_class, data, e->total_size, seq);
  }
  (void)pkgdist_ctrl_recv_ack_send(1, seq, 0, 0, unicast ? 1 : 0, G_ctrl_mc_last_ack_sequence);
  g_done[kind].Mark(seq);
  CountCrs(unicast ? kRxDeleteUcMs : kRxDeleteMcMs);
  Drop(e);
  if (!unicast) {
    ReleaseHold(seq);
    AdvanceAck();
  }
}

void pkgdist_ctrl_recv_rx_msg_db_lock(void) {
  pkgdist_db_lock(&G_ctrl_recv_rx_msg_db, __func__);
  g_rx_owner.store(pthread_self());
  g_rx_owned.store(true);
}

void pkgdist_ctrl_recv_rx_msg_db_unlock(void) {
  g_rx_owned.store(false);
  pkgdist_db_unlock(&G_ctrl_recv_rx_msg_db, __func__);
}

uint8_t pkgdist_ctrl_recv_is_segment_set(const CTRL_RECV_RX_MSG *entry, uint32_t segment) {
  return SegmentBitIsSet(entry->bitmap, entry->seg_count, segment);
}

void pkgdist_ctrl_recv_set_segment(CTRL_RECV_RX_MSG *entry, uint32_t segment) {
  if (SetSegmentBit(entry->bitmap, entry->seg_count, segment)) entry->rcvd_count++;
}

uint8_t pkgdist_ctrl_recv_all_segments_set(const CTRL_RECV_RX_MSG *entry) {
  return AllSegmentsIn(entry->rcvd_count, entry->seg_count);
}

void pkgdist_ctrl_recv_rx_msg_db_free(CTRL_RECV_RX_MSG *entry) {
  if (entry == nullptr) return;
  g_reasm.Close(&entry->buf, &entry->bitmap, entry->total_size);
  free(entry);
}

}  // extern "C"
