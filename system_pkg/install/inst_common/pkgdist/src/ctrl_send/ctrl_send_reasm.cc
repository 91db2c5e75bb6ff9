// Reassembly of the messages receivers send to the lead: per receiver and
// sequence, with placeholders and NACKs for skipped sequences, duplicates
// dropped, and each complete message acknowledged and handed to its class's
// handler once.
#include <stdlib.h>
#include <string.h>

#include <unordered_map>

#include "ctrl_send_internal.h"
#include "pkgdist_reasm.h"
#include "pkgdist_segment.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wait.h"
#include "pkgdist_wire.h"

namespace pkgdist::lead {
namespace {

// What the lead remembers of one receiver process besides its table entries:
// which recent sequences completed (so a duplicate or a late resend of one is
// acknowledged again but never delivered twice, and a resend of a sequence that
// was given up is taken anew), and how much it holds for it.
struct Sender {
  uint32_t pid = 0;
  uint32_t top = 0;  // highest completed sequence; bits cover (top - kDoneWindow, top]
  uint64_t done[kDoneWindow / 64] = {};
  uint32_t entries = 0;

  bool IsDone(uint32_t seq) const {
    if (seq > top || top - seq >= kDoneWindow) return false;
    return (done[(seq % kDoneWindow) / 64] >> (seq % 64)) & 1;
  }
  void MarkDone(uint32_t seq) {
    if (seq > top) {
      if (seq - top >= kDoneWindow) {
        memset(done, 0, sizeof done);
      } else {
        for (uint32_t s = top + 1; s != seq; ++s) done[(s % kDoneWindow) / 64] &= ~(uint64_t{1} << (s % 64));
      }
      top = seq;
    } else if (top - seq >= kDoneWindow) {
      return;
    }
    done[(seq % kDoneWindow) / 64] |= uint64_t{1} << (seq % 64);
  }
};

// Guarded by the reassembly table's lock. Never destroyed: CTRL_RX may still
// run while the process exits.
std::unordered_map<uint32_t, Sender> &g_senders = *new std::unordered_map<uint32_t, Sender>;
ReasmBuffers g_reasm;  // buffers held by all entries
inline constexpr uint32_t kMaxRxEntries = 8192;

struct Key {
  uint32_t sequence;
  uint32_t node_ip;
};

CTRL_SEND_RX_MSG *Lookup(uint32_t seq, uint32_t ip) {
  Key key{seq, ip};
  return static_cast<CTRL_SEND_RX_MSG *>(
      pkgdist_db_find(&G_ctrl_send_rx_msg_db, pkgdist_ctrl_send_rx_msg_seq_match, &key));
}

void Drop(CTRL_SEND_RX_MSG *e) {
  pkgdist_db_remove(&G_ctrl_send_rx_msg_db, e);
  pkgdist_ctrl_send_rx_msg_db_free(e);
}

// Forgets every entry of a receiver whose process changed: the new process
// numbers its messages afresh, and must not complete an old process's half.
void DropEntriesOf(uint32_t ip) {
  CTRL_SEND_RX_MSG *next;
  for (auto *e = static_cast<CTRL_SEND_RX_MSG *>(G_ctrl_send_rx_msg_db.first); e != nullptr; e = next) {
    next = e->next;
    if (e->node_ip == ip) Drop(e);
  }
}

bool RoomForEntry(const Sender &s) {
  return s.entries < kMaxRxEntriesPerNode && G_ctrl_send_rx_msg_db.count < kMaxRxEntries;
}

CTRL_SEND_RX_MSG *NewEntry(uint32_t seq, uint32_t ip, Sender &s) {
  auto *e = static_cast<CTRL_SEND_RX_MSG *>(calloc(1, sizeof(CTRL_SEND_RX_MSG)));
  if (e == nullptr) return nullptr;
  e->sequence = seq;
  e->node_ip = ip;
  e->stamp = Now();
  s.entries++;
  return e;
}

void FillFromBody(CTRL_SEND_RX_MSG *e, const pkgdist_ctrl_msg &body) {
  e->msg_class = body.msg_class;
  e->total_size = body.total_size;
  e->segment_size = body.segment_size;
  e->seg_count = SegmentCount(body.total_size, body.segment_size);
}

void BadPacket() { CountCst(kUcBadPktRecv); }

struct BodyGuard {
  pkgdist_ctrl_msg *body;
  ~BodyGuard() { marsh_pkgdist_ctrl_msg_free_ext(body, free, nullptr, nullptr, nullptr); }
};

}  // namespace

// The timer's first scan: NACK rounds for stalled entries, then giving up.
void ReassemblyScan() {
  DbLock lock(G_ctrl_send_rx_msg_db, "pkgdist_ctrl_send_chk_timeout");
  CTRL_SEND_RX_MSG *next;
  for (auto *e = static_cast<CTRL_SEND_RX_MSG *>(G_ctrl_send_rx_msg_db.first); e != nullptr; e = next) {
    next = e->next;
    const uint64_t now = Now();
    if (now - e->stamp < pkgdist::RoundsWait(uint64_t{e->nack_count} + 1, G_ctrl_sto.nack_timeout)) continue;
    if (e->nack_count < G_ctrl_sto.max_retries) {
      PD_INFO(1, "CTRL UC Msg Segment Timeout - Node " PD_IP_FMT " (%s) Sequence %d - sending nack\n",
              PD_IP_ARGS(e->node_ip), pkgdist_get_node_str_for_ip(e->node_ip), e->sequence);
      CountCst(kUcMsgTimeout);
      if (e->seg_count != 0 && e->bitmap != nullptr) {
        for (uint32_t s = 0; s < e->seg_count; ++s) {
          if (!pkgdist_ctrl_send_is_segment_set(e, s))
            (void)pkgdist_ctrl_send_ack_send(0, e->node_ip, e->sequence, 1, s);
        }
      } else {
        (void)pkgdist_ctrl_send_ack_send(0, e->node_ip, e->sequence, 0, 0);
      }
      e->nack_count++;
      e->stamp = Now();
    } else {
      PD_INFO(1, "CTRL UC Nack Max Reached - Node " PD_IP_FMT " (%s) Sequence %d - removing\n", PD_IP_ARGS(e->node_ip),
              pkgdist_get_node_str_for_ip(e->node_ip), e->sequence);
      CountCst(kUcMsgMaxRtry);
      CountCss(kRxDeleteMsg);
      Drop(e);  // not marked done: a later resend is taken anew, never acknowledged unseen
    }
  }
}

void ResetReassemblyForTest() {
  DbLock lock(G_ctrl_send_rx_msg_db, __func__);
  while (G_ctrl_send_rx_msg_db.first != nullptr) Drop(static_cast<CTRL_SEND_RX_MSG *>(G_ctrl_send_rx_msg_db.first));
  g_senders.clear();
  g_reasm.Reset();
}

}  // namespace pkgdist::lead

using namespace pkgdist;
using namespace pkgdist::lead;

extern "C" {

void pkgdist_ctrl_send_process_ctrl_msg(const struct pkgdist_ctrl_msg_hdr *hdr, const void *body_buf, size_t body_len) {
  pkgdist_ctrl_update_node_db(hdr);

  DbLock lock(G_ctrl_send_rx_msg_db, __func__);
  const uint32_t ip = hdr->node_ip;
  const uint32_t seq = hdr->sequence;
  const uint32_t segment = hdr->segment;

  pkgdist_ctrl_msg body;
  memset(&body, 0, sizeof body);
  BodyGuard guard{&body};
  const int rc = marsh_pkgdist_ctrl_msg_decode_ext(&body, static_cast<const uint8_t *>(body_buf), body_len, malloc,
                                                   nullptr, nullptr, nullptr);
  if (rc < 0) {
    PD_ERR("ERR:%s: ctrl uc msg decode failed: %d\n", rc);
    BadPacket();
    return;
  }
  // Nothing from the wire reaches a buffer before its geometry is checked.
  const bool complete_body = pkgdist_ctrl_msg_has_msg_class(&body) && pkgdist_ctrl_msg_has_total_size(&body) &&
                             pkgdist_ctrl_msg_has_segment_size(&body) && pkgdist_ctrl_msg_has_data(&body);
  const SegmentFault fault =
      complete_body ? CheckSegment(body.total_size, body.segment_size, body.dest_ids_count, segment, body.data_len)
                    : SegmentFault::kTotalSize;
  if (!complete_body || body.msg_class == 0 || body.msg_class > PKGDIST_MSG_CLASS_MAX || fault != SegmentFault::kNone) {
    PD_ERR("ERR:%s: ctrl uc msg from " PD_IP_FMT " sequence %d segment %d invalid: %s\n", PD_IP_ARGS(ip), seq, segment,
           complete_body ? SegmentFaultName(fault) : "fields missing");
    BadPacket();
    return;
  }

  Sender &sender = g_senders[ip];
  if (sender.pid != hdr->pid) {
    DropEntriesOf(ip);
    sender = Sender{};
    sender.pid = hdr->pid;
  }

  uint32_t last = pkgdist_ctrl_node_get_recv_uc_sequence(ip);
  const uint32_t old_last = last;
  if (last != 0 && last + 1 < seq) {
    PD_INFO(1, "CTRL UC Out Of Sequence Msg Received - Node " PD_IP_FMT " (%s) New Sequence %d Last %d\n",
            PD_IP_ARGS(ip), pkgdist_get_node_str_for_ip(ip), seq, last);
    CountCst(kUcOutOfSeqRcv);
    // A jump makes placeholders only for the sequences just below this one;
    // anything further back is left to the sender's own time-out.
    const uint32_t first = seq - last - 1 > kMaxGapFill ? seq - kMaxGapFill : last + 1;
    last = seq;
    for (uint32_t s = first; s < seq; ++s) {
      if (Lookup(s, ip) != nullptr) continue;
      CTRL_SEND_RX_MSG *ph = RoomForEntry(sender) ? NewEntry(s, ip, sender) : nullptr;
      if (ph == nullptr) {
        PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_RX_UC_OOS_MSG failed\n", sizeof(CTRL_SEND_RX_MSG));
        last = s;
        break;
      }
      CountCss(kRxOosAddMsg);
      pkgdist_db_append(&G_ctrl_send_rx_msg_db, ph);
      (void)pkgdist_ctrl_send_ack_send(0, ip, s, 0, 0);
      ph->nack_count = 1;
    }
  } else if (last == 0 || last + 1 == seq) {
    last = seq;
  }
  pkgdist_ctrl_node_set_recv_uc_sequence(ip, last);

  CTRL_SEND_RX_MSG *e = Lookup(seq, ip);
  if (e != nullptr) {
    if (e->total_size == 0) {
      FillFromBody(e, body);
    } else if (e->msg_class != body.msg_class || e->total_size != body.total_size ||
               e->segment_size != body.segment_size) {
      PD_ERR("ERR:%s: ctrl uc msg from " PD_IP_FMT " sequence %d segment %d does not fit its message\n", PD_IP_ARGS(ip),
             seq, segment);
      BadPacket();
      return;
    }
  } else {
    if (old_last != 0 && seq <= old_last) {
      if (sender.IsDone(seq)) {
        // Delivered before: the sender may have missed the ACK.
        if (segment == 0) {
          PD_INFO(1, "CTRL UC Rxmt Msg - Already Processed - Node " PD_IP_FMT " (%s) Sequence %d Last %d\n",
                  PD_IP_ARGS(ip), pkgdist_get_node_str_for_ip(ip), seq, old_last);
          (void)pkgdist_ctrl_send_ack_send(1, ip, seq, 0, 0);
        }
        CountCst(kUcDupDropRcv);
        return;
      }
      if (old_last - seq >= kDoneWindow) {
        CountCst(kUcDupDropRcv);  // too old to tell whether it was delivered
        return;
      }
      // Otherwise never completed here (given up, or skipped): taken anew.
    }
    if (!RoomForEntry(sender) || (e = NewEntry(seq, ip, sender)) == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_SEND_RX_MSG failed\n", sizeof(CTRL_SEND_RX_MSG));
      return;
    }
    FillFromBody(e, body);
    PD_INFO(2, "CTRL UC New Msg Received - Node " PD_IP_FMT " (%s) Sequence %d Segment %d Num %d\n", PD_IP_ARGS(ip),
            pkgdist_get_node_str_for_ip(ip), seq, segment, e->seg_count);
    CountCss(kRxAddMsg);
    pkgdist_db_append(&G_ctrl_send_rx_msg_db, e);
  }

  e->stamp = Now();
  if (e->bitmap == nullptr && !g_reasm.Open(&e->buf, &e->bitmap, e->total_size, e->seg_count, __func__,
                                            "CTRL_SEND_RX_PKT", "CTRL_SEND_RX_BITMAP")) {
    Drop(e);
    return;
  }
  if (pkgdist_ctrl_send_is_segment_set(e, segment)) {
    CountCst(kUcDupDropRcv);
    return;
  }
  CountCst(kUcMsgRecv);
  ReasmBuffers::Store(e->buf, e->segment_size, segment, body.data, body.data_len);
  pkgdist_ctrl_send_set_segment(e, segment);

  if (pkgdist_ctrl_send_all_segments_set(e)) {
    if (e->msg_class != PKGDIST_MSG_CLASS_FILE) {
      uint8_t *buf = g_reasm.Take(&e->buf, e->total_size);  // the delivery owns it whatever its result
      (void)pkgdist_ctrl_send_msg_invoke_uc_cb(e->msg_class, buf, e->total_size, ip, seq);
    }
    (void)pkgdist_ctrl_send_ack_send(1, ip, seq, 0, 0);
    sender.MarkDone(seq);
    CountCss(kRxDeleteMsg);
    Drop(e);
  }
}

void pkgdist_ctrl_send_rx_msg_db_lock(void) { pkgdist_db_lock(&G_ctrl_send_rx_msg_db, __func__); }
void pkgdist_ctrl_send_rx_msg_db_unlock(void) { pkgdist_db_unlock(&G_ctrl_send_rx_msg_db, __func__); }

void pkgdist_ctrl_send_rx_msg_db_free(CTRL_SEND_RX_MSG *entry) {
  if (entry == nullptr) return;
  auto it = g_senders.find(entry->node_ip);
  if (it != g_senders.end() && it->second.entries > 0) it->second.entries--;
  g_reasm.Close(&entry->buf, &entry->bitmap, entry->total_size);
  free(entry);
}

uint8_t pkgdist_ctrl_send_rx_msg_seq_match(const void *entry, const void *key) {
  const auto *e = static_cast<const CTRL_SEND_RX_MSG *>(entry);
  const auto *k = static_cast<const Key *>(key);
  return e->sequence == k->sequence && e->node_ip == k->node_ip;
}

uint8_t pkgdist_ctrl_send_is_segment_set(const CTRL_SEND_RX_MSG *entry, uint32_t segment) {
  return SegmentBitIsSet(entry->bitmap, entry->seg_count, segment);
}

void pkgdist_ctrl_send_set_segment(CTRL_SEND_RX_MSG *entry, uint32_t segment) {
  if (SetSegmentBit(entry->bitmap, entry->seg_count, segment)) entry->rcvd_count++;
}

uint8_t pkgdist_ctrl_send_all_segments_set(const CTRL_SEND_RX_MSG *entry) {
  return AllSegmentsIn(entry->rcvd_count, entry->seg_count);
}

}  // extern "C"
