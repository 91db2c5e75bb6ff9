// What receivers say about the lead's messages (ping replies, ACKs, NACKs), the
// ack time-out scan, and the completion of a message with its final status.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ctrl_send_internal.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wait.h"
#include "pkgdist_wire.h"

namespace pkgdist::lead {
namespace {

bool IsPending(uint64_t status) { return PKGDIST_STATUS_IS(status, PKGDIST_N_PENDING); }

// A message with no nodes has nothing pending and so counts as complete.
bool AnyPending(const CTRL_SEND_DB *m) {
  for (uint32_t i = 0; i < m->node_cnt; ++i) {
    if (IsPending(m->nodes[i].status)) return true;
  }
  return false;
}

// The last per-node status, in array order, that is neither 0 nor pending.
uint64_t FinalStatus(const CTRL_SEND_DB *m) {
  // One failed receiver is enough to give the whole message a nonzero status: 0,
  // PKGDIST_WARN_PID_CHANGE, 0 ends as PKGDIST_WARN_PID_CHANGE, while all zeros end as 0.
  uint64_t st = 0;
  for (uint32_t i = 0; i < m->node_cnt; ++i) {
    if (m->nodes[i].status != 0 && !IsPending(m->nodes[i].status)) st = m->nodes[i].status;
  }
  return st;
}

// Holds a message between Unlink and Complete. In that time the message is in no list, and this
// entry is what keeps it from leaking, so every path that unlinks must reach Complete.
struct Completion {
  CTRL_SEND_DB *msg;
  uint64_t status;
};

// Takes a message out of the store (its lock held) for completion after the
// lock is let go.
void Unlink(CTRL_SEND_DB *m, uint64_t status, std::vector<Completion> *done) {
  pkgdist_db_remove(&G_ctrl_send_msg_db, m);
  done->push_back({m, status});
}

// Reports and frees completed messages; no control-send lock is held, so the
// callbacks may add and send messages themselves.
void Complete(std::vector<Completion> &done) {
  for (Completion &c : done) {
    CTRL_SEND_DB *m = c.msg;
    if (m->has_cb) {
      // For the file class the node array is only lent to the callback and stays with the message.
      // The other delivery keeps the array, so the message must forget it before it is freed
      // below.
      if (m->msg_class == PKGDIST_MSG_CLASS_FILE) {
        (void)pkgdist_ctrl_send_status_call_cb(m->id, c.status, m->nodes, m->node_cnt);
      } else {
        (void)pkgdist_ctrl_send_status_invoke_cb(m->id, m->is_mc, c.status, m->nodes, m->node_cnt, m->node_ip,
                                                 m->sequence);
        m->nodes = nullptr;  // taken over by the delivery
        m->node_cnt = 0;
      }
    }
    pkgdist_ctrl_send_msg_db_free(m);
  }
  done.clear();
}

// Sets the pending entries of `node_ip` to `status` in every multicast message
// that `covers` selects, and completes those with nothing left pending. The
// message store's lock is held.
template <typename Covers>
void UpdatePending(uint32_t node_ip, uint64_t status, Covers covers, std::vector<Completion> *done) {
  CTRL_SEND_DB *next;
  for (auto *m = static_cast<CTRL_SEND_DB *>(G_ctrl_send_msg_db.first); m != nullptr; m = next) {
    // Read before anything else, since Unlink may take m off the list further down.
    next = m->next;
    if (!m->is_mc || !covers(m)) continue;
    for (uint32_t i = 0; i < m->node_cnt; ++i) {
      node_status &n = m->nodes[i];
      // Entries already settled are left alone, so a repeated acknowledgement changes and counts
      // nothing. The loop does not stop at the first match, so a node listed twice has both
      // entries settled.
      if (n.node_ip != node_ip || !IsPending(n.status)) continue;
      PD_INFO(1, "CTRL MC Ping Reply Ack - Node " PD_IP_FMT " (%s) Sequence %d Status %lx\n", PD_IP_ARGS(node_ip),
              pkgdist_get_node_str_for_ip(node_ip), m->sequence, status);
      n.status = status;
      CountCst(kMcPingAck);
    }
    // Tested even if this node had no entry in m: a covered message with nothing left pending ends
    // here too.
    if (!AnyPending(m)) {
      const uint64_t st = FinalStatus(m);
      PD_INFO(2, "CTRL MC All Acked - Sequence %d Status %lx\n", m->sequence, st);
      CountCss(kMcDeleteMsg);
      Unlink(m, st, done);
    }
  }
}

}  // namespace

void MarkRestarted(uint32_t node_ip, uint32_t spare) {
  std::vector<Completion> done;
  {
    DbLock lock(G_ctrl_send_msg_db, "pkgdist_ctrl_update_node_db");
    // A spare of 0 spares no message. Otherwise the message with that sequence keeps its pending
    // entry; without this, a message waiting only for this node would complete with the restart
    // warning before the node's own ACK for it could be applied.
    UpdatePending(
        node_ip, PKGDIST_WARN_PID_CHANGE, [spare](const CTRL_SEND_DB *m) { return spare == 0 || m->sequence != spare; },
        &done);
  }
  Complete(done);
}

// Second scan of the timer: retransmits messages whose acknowledgements are
// overdue, at most max_rxmt_msgs per run, and ends those whose resends ran out.
void AckTimeoutScan() {
  std::vector<Completion> done;
  {
    DbLock lock(G_ctrl_send_msg_db, "pkgdist_ctrl_send_chk_timeout");
    uint32_t handled = 0;
    CTRL_SEND_DB *next;
    for (auto *m = static_cast<CTRL_SEND_DB *>(G_ctrl_send_msg_db.first); m != nullptr; m = next) {
      next = m->next;
      const uint64_t now = Now();
      // Segment 0's resend count stands for the whole message. It is widened before 1 is added, so
      // the largest count cannot wrap to 0. The wait runs from last_send, which a resend after a
      // NACK also moves, so such a resend puts this time-out off.
      const uint64_t wait = pkgdist::RoundsWait(uint64_t{m->rxmt[0].count} + 1, G_ctrl_sto.ack_timeout);
      if (now - m->last_send < wait) continue;
      // Past the limit the list is still walked but nothing more is sent. The remaining messages
      // stay overdue and are candidates again on the next run.
      if (handled >= G_ctrl_sto.max_rxmt_msgs) continue;
      handled++;
      if (m->is_mc) {
        PD_INFO(1, "CTRL MC Ack Timeout - Sequence %d - retransmit\n", m->sequence);
        CountCst(kMcAckTimeout);
      } else {
        PD_INFO(1, "CTRL UC Ack Timeout - Node " PD_IP_FMT " (%s) Sequence %d - retransmit\n", PD_IP_ARGS(m->node_ip),
                pkgdist_get_node_str_for_ip(m->node_ip), m->sequence);
        CountCst(kUcAckTimeout);
      }
      // The code below goes on using m, so this call must leave the message in the store. Any
      // nonzero status ends the message, whether its retries ran out or the send failed in another
      // way.
      const uint64_t st = pkgdist_ctrl_send_msg_id_send(m->id, 1);
      if (st == 0) continue;
      if (m->is_mc) {
        PD_INFO(1, "CTRL MC Ack Max Timeout Reached - Sequence %d Status %lx - invoking callback\n", m->sequence, st);
        CountCst(kMcAckToMax);
        CountCss(kMcDeleteMsg);
      } else {
        PD_INFO(
            1, "CTRL UC Ack Max Timeout Reached - Node " PD_IP_FMT " (%s) Sequence %d Status %lx - invoking callback\n",
            PD_IP_ARGS(m->node_ip), pkgdist_get_node_str_for_ip(m->node_ip), m->sequence, st);
        CountCst(kUcAckToMax);
        CountCss(kUcDeleteMsg);
      }
      Unlink(m, st, &done);
    }
  }
  // Runs after the lock's scope has closed, as Complete requires.
  Complete(done);
}

}  // namespace pkgdist::lead

using namespace pkgdist;
using namespace pkgdist::lead;

extern "C" {

// Acknowledges everything up to a sequence for one node: with ack_sequence 7, its pending entries
// in multicast messages 5, 6 and 7 take the status and message 8 is untouched. Unicast messages
// are skipped. It takes the store's lock itself and runs callbacks, so the caller must not hold
// that lock.
void pkgdist_ctrl_node_sequence_update(uint32_t node_ip, uint32_t ack_sequence, uint64_t status) {
  std::vector<Completion> done;
  {
    DbLock lock(G_ctrl_send_msg_db, __func__);
    // A cumulative acknowledgement turns only pending entries: a receiver that
    // restarted keeps its mark for what its old process had not acknowledged.
    UpdatePending(
        node_ip, status, [ack_sequence](const CTRL_SEND_DB *m) { return m->sequence <= ack_sequence; }, &done);
  }
  Complete(done);
}

void pkgdist_ctrl_send_process_ping_reply(const struct pkgdist_ctrl_msg_hdr *hdr) {
  // The node update comes first: entries it marks as restarted are no longer pending, so the
  // cumulative acknowledgement below does not turn them into successes.
  pkgdist_ctrl_update_node_db(hdr);
  CountCst(kMcPingRplyRcv);
  pkgdist_ctrl_node_sequence_update(hdr->node_ip, hdr->sequence, 0);
}

void pkgdist_ctrl_send_process_msg_ack(const struct pkgdist_ctrl_msg_hdr *hdr, uint8_t is_ack) {
  // Only a multicast ACK names a message to spare from a restart mark, because that message is
  // settled further down. A NACK or a unicast ACK passes 0.
  UpdateNodeDb(hdr, is_ack && !hdr->is_uc ? hdr->sequence : 0);
  const uint32_t ip = hdr->node_ip;
  const uint32_t seq = hdr->sequence;
  const bool has_segment = pkgdist_ctrl_msg_hdr_has_segment(hdr);
  const uint32_t segment = hdr->segment;
  const bool is_uc = hdr->is_uc != 0;
  const char *kind = is_uc ? "UC" : "MC";

  if (pkgdist_ctrl_msg_hdr_has_mc_ack_sequence(hdr) && !is_uc) {
    uint32_t a = hdr->mc_ack_sequence;
    // The message this packet is about must be settled by the ACK or NACK itself, so the
    // cumulative part stops just before it. For sequence 9, a reported 12 becomes 8, while a
    // reported 6 stays 6.
    if (a >= seq) a = seq - 1;
    pkgdist_ctrl_node_sequence_update(ip, a, 0);
  }

  if (is_ack) {
    PD_INFO(2, "CTRL %s ACK - Node " PD_IP_FMT " (%s) Sequence %d\n", kind, PD_IP_ARGS(ip),
            pkgdist_get_node_str_for_ip(ip), seq);
    CountCst(is_uc ? kUcAckRecv : kMcAckRecv);
  } else {
    PD_INFO(1, "CTRL %s NACK - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n", kind, PD_IP_ARGS(ip),
            pkgdist_get_node_str_for_ip(ip), seq, has_segment ? static_cast<int>(segment) : -1);
    CountCst(is_uc ? kUcNackRecv : kMcNackRecv);
  }

  std::vector<Completion> done;
  {
    DbLock lock(G_ctrl_send_msg_db, __func__);
    CTRL_SEND_DB *m;
    // A unicast message is found by sequence and node together. A multicast message is shared by
    // its receivers, so the sequence alone finds it.
    if (is_uc) {
      pkgdist_ctrl_uc_seq_key key{seq, ip};
      m = static_cast<CTRL_SEND_DB *>(pkgdist_db_find(&G_ctrl_send_msg_db, pkgdist_ctrl_send_msg_uc_seq_match, &key));
    } else {
      m = static_cast<CTRL_SEND_DB *>(pkgdist_db_find(&G_ctrl_send_msg_db, pkgdist_ctrl_send_msg_mc_seq_match, &seq));
    }
    // Normal for a late or repeated answer to a message that has already completed. Nothing has
    // been unlinked yet, so returning without Complete loses nothing.
    if (m == nullptr) {
      PD_INFO(1, "CTRL %s %sACK Node " PD_IP_FMT " (%s) Sequence %d - msg not found - already done?\n", kind,
              is_ack ? "" : "N", PD_IP_ARGS(ip), pkgdist_get_node_str_for_ip(ip), seq);
      return;
    }

    if (is_ack) {
      // A multicast message gives one sample for each ACK that arrives, not one for the whole
      // message.
      if (m->added != 0) TimeCst(m->is_mc ? kMcAckTime : kUcAckTime, m->added);
      // A unicast message has one receiver, so its first ACK completes it with status 0.
      if (!m->is_mc) {
        CountCss(kUcDeleteMsg);
        Unlink(m, 0, &done);
      } else {
        bool found = false;
        for (uint32_t i = 0; i < m->node_cnt; ++i) {
          if (m->nodes[i].node_ip == ip) {
            // Unlike the cumulative path, a direct ACK overwrites whatever was there, even a
            // restart mark, since the node has now confirmed this very message.
            m->nodes[i].status = 0;
            found = true;
          }
        }
        // A receiver that was not on the list is added as successful, so the status callback
        // reports it too.
        if (!found) {
          const size_t size = sizeof(node_status) * (m->node_cnt + 1);
          // The result goes into a separate pointer: if realloc fails, the old array is still
          // valid and the message carries on without the extra entry.
          auto *grown = static_cast<node_status *>(realloc(m->nodes, size));
          if (grown == nullptr) {
            PD_ERR("ERR:%s: realloc() node array %zu bytes failed\n", size);
          } else {
            m->nodes = grown;
            m->nodes[m->node_cnt++] = {0, ip};
          }
        }
        if (!AnyPending(m)) {
          const uint64_t st = FinalStatus(m);
          PD_INFO(2, "CTRL MC All Acked - Sequence %d Status %lx\n", m->sequence, st);
          CountCss(kMcDeleteMsg);
          Unlink(m, st, &done);
        }
      }
    } else if (has_segment) {
      // This branch resends just the named segment; a NACK without one falls to the last branch,
      // which resends the whole message. That result is ignored, leaving it to AckTimeoutScan to
      // end a message that cannot go.
      const char *lk = is_uc ? "uc" : "mc";
      // The number comes from the wire and indexes both rxmt and segments, so it is checked before
      // either is touched.
      if (segment >= m->seg_count) {
        PD_ERR("ERR:%s: ctrl %s msg nack invalid segment %d\n msg cnt %d", lk, segment, m->seg_count);
      } else {
        const uint64_t now = Now();
        CTRL_SEND_MSG_RXMT &r = m->rxmt[segment];
        // When several receivers miss the same multicast segment, the first NACK triggers the
        // resend and the others, arriving inside the window, are only traced and use up no retry.
        // A last of 0 means the segment has not been resent this way.
        if (r.last != 0 && now - r.last < G_ctrl_sto.dup_rxmt_window) {
          if (m->is_mc) {
            PD_INFO(1, "CTRL MC MSG Duplicate Retransmit Req - Sequence %d Segment %d\n", m->sequence, segment);
          } else {
            PD_INFO(1, "CTRL UC MSG Duplicate Retransmit Req - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n",
                    PD_IP_ARGS(m->node_ip), pkgdist_get_node_str_for_ip(m->node_ip), m->sequence, segment);
          }
        } else if (r.count < G_ctrl_sto.max_retries) {
          pkgdist_ctrl_msg_set_is_rxmt(&m->segments[segment], 1);
          r.count++;
          r.last = now;
          // Restarts the wait in AckTimeoutScan, giving receivers time to answer the resent
          // segment before the whole message goes again.
          m->last_send = now;
          CountCst(is_uc ? kUcRxmtMsgSent : kMcRxmtMsgSent);
          (void)pkgdist_ctrl_send_msg_send(&m->segments[segment], m->sequence, segment, m->is_mc, m->card_class,
                                           m->node_ip);
        } else if (m->is_mc) {
          PD_INFO(1, "CTRL MC MSG Max Retransmit Reached - Sequence %d Segment %d\n", m->sequence, segment);
        } else {
          PD_INFO(1, "CTRL UC MSG Max Retransmit Reached - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n",
                  PD_IP_ARGS(m->node_ip), pkgdist_get_node_str_for_ip(m->node_ip), m->sequence, segment);
        }
      }
    } else {
      (void)pkgdist_ctrl_send_msg_id_send(m->id, 1);
    }
  }
  Complete(done);
}

}  // extern "C"
