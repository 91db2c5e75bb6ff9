// The receiver's own messages to its lead: segmented, numbered, stored until
// the lead's ACK, resent on NACK or silence, and ended with a final status on
// the sender's event loop. A message made while no lead is known waits for one
// (its resend clock runs all the same, so it ends as it would have).
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "ctrl_recv_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_segment.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wait.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::recv;

namespace {

// The callers in this document hold the table's lock. The entry returned still belongs to the
// table, so once the lock is dropped another thread may unlink and free it.
CTRL_RECV_DB *FindById(uint32_t id) { return static_cast<CTRL_RECV_DB *>(pkgdist_db_find_id(&G_ctrl_recv_msg_db, id)); }

// A message already unlinked from the table, with the status it ended on. From that moment this
// record holds the pointer through which Finish frees it.
struct Ended {
  CTRL_RECV_DB *msg;
  uint64_t status;
};

// Posts the final statuses of messages taken out of the table, and frees them;
// the table's lock is not held.
void Finish(std::vector<Ended> &ended) {
  for (Ended &e : ended) {
    // The id and sequence are read from the entry, so the status is posted before the entry is
    // freed. A message sent without a callback is just freed.
    if (e.msg->has_cb) (void)pkgdist_ctrl_recv_status_invoke_cb(e.msg->id, e.status, e.msg->sequence);
    pkgdist_ctrl_recv_msg_db_free(e.msg);
  }
  ended.clear();
}

// Sends one segment (its resend state already updated) and moves the
// message's last-sent time.
uint64_t SendSegment(CTRL_RECV_DB *m, uint32_t s) {
  // Read before the send, because the send returns 0 even when no lead is known. If a lead appears
  // in between, the message merely stays unsent; read afterwards, the flag could mark a kept
  // message as sent.
  const bool to_lead = pkgdist::LoadShared(G_lead_uc_addr) != 0;
  const uint64_t st = pkgdist_ctrl_recv_msg_send(&m->segments[s], m->sequence, s);
  // Moved even when the send failed or the segment was kept, so the next wait is measured from the
  // last attempt.
  m->last_sent = Now();
  // Cleared only by the last segment. In a pass over a whole message all segments therefore see
  // the same value, and a pass that breaks off early leaves the message unsent.
  if (to_lead && st == 0 && s + 1 == m->seg_count) m->unsent = 0;
  return st;
}

}  // namespace

namespace pkgdist::recv {

void LeadMsgScan() {
  std::vector<Ended> ended;
  {
    DbLock lock(G_ctrl_recv_msg_db, "pkgdist_ctrl_recv_chk_timeout");
    CTRL_RECV_DB *next;
    for (auto *m = static_cast<CTRL_RECV_DB *>(G_ctrl_recv_msg_db.first); m != nullptr; m = next) {
      // Taken before the body may unlink m from the list.
      next = m->next;
      // The wait grows with the resends of segment 0. With a first wait of 500 ms the waits are
      // 500, 1000, 1500, 2000, 2500 and 3000 ms: five resends, the last at 7500 ms, and the end at
      // 10500 ms.
      const uint64_t wait = pkgdist::RoundsWait(uint64_t{m->rxmt[0].count} + 1, G_ctrl_rto.ack_timeout);
      if (Now() - m->last_sent < wait) continue;
      PD_INFO(2, "CTRL Lead Ack Timeout - Sequence %d - retransmit\n", m->sequence);
      CountCrt(kUcAckTimeout);
      // A nonzero result means that every segment has used up its resends or that a send failed.
      // Either way the message ends with that status.
      const uint64_t st = pkgdist_ctrl_recv_msg_id_send(m->id, 1);
      if (st == 0) continue;
      PD_INFO(1, "CTRL Lead Ack Max Timeout Reached - Sequence %d Status %lx - invoking callback\n", m->sequence, st);
      CountCrt(kUcAckToMax);
      CountCrs(kUcDeleteMsg);
      pkgdist_db_remove(&G_ctrl_recv_msg_db, m);
      ended.push_back({m, st});
    }
  }
  Finish(ended);
}

// Sends in full each stored message that has not yet reached a lead. The resend counts stay as
// they are, so rounds that passed while waiting remain spent.
void SendWaitingLeadMsgs() {
  if (pkgdist::LoadShared(G_lead_uc_addr) == 0) return;
  DbLock lock(G_ctrl_recv_msg_db, __func__);
  for (auto *m = static_cast<CTRL_RECV_DB *>(G_ctrl_recv_msg_db.first); m != nullptr; m = m->next) {
    if (!m->unsent) continue;
    // The lead hears it for the first time: not marked as a resend.
    for (uint32_t s = 0; s < m->seg_count; ++s) {
      // A failure gives up on this message only. It stays unsent, so its next resend still goes
      // out unmarked, and the loop carries on with the following message.
      if (SendSegment(m, s) != 0) break;
    }
  }
}

}  // namespace pkgdist::recv

namespace pkgdist::exported {

// Checks the arguments, gets an id, then stores the message and sends it for the first time. A
// return of 0 means the message was accepted, not that it has left: without a lead it is only
// stored.
uint64_t instcomm_pkgdist_ctrl_send_lead_msg(const void *buf, size_t len, uint32_t msg_class, struct wheel *loop,
                                             pkgdist_ctrl_status_cb cb, void *ctx) {
  if (buf == nullptr) {
    PD_ERR("ERR:%s: ctrl pkt passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  if (msg_class == 0 || msg_class > PKGDIST_MSG_CLASS_MAX) {
    PD_ERR("ERR:%s: msg class '%d' is invalid\n", msg_class);
    return PKGDIST_ERR_INVAL;
  }
  // A status is delivered on the caller's loop, so a callback needs one. Without a callback the
  // loop may be null.
  if (cb != nullptr && loop == nullptr) {
    PD_ERR("ERR:%s: wheel cannot be NULL to specify cb_func\n");
    return PKGDIST_ERR_INVAL;
  }
  // A message without a segment could never be acknowledged; one beyond what a
  // lead reassembles never would be.
  if (len == 0 || len > kMaxMessageSize) {
    PD_ERR("ERR:%s: ctrl pkt size '%zd' is invalid\n", static_cast<ssize_t>(len));
    return PKGDIST_ERR_INVAL;
  }
  // Used only for the trace below. A value of 0 does not stop the message.
  const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
  PD_INFO(2, "CTRL Lead Send - Node " PD_IP_FMT " (%s) Msg Class '%d' Size '%zd' cb_func '%p'\n", PD_IP_ARGS(lead),
          G_lead_node_str, msg_class, static_cast<ssize_t>(len), reinterpret_cast<void *>(cb));

  uint32_t id = 0;
  if (cb != nullptr) {
    // The context's id becomes the message's id, which is how the final status finds its callback
    // again. On failure nothing has been stored yet, so there is nothing to undo.
    const uint64_t st = pkgdist_ctrl_recv_alloc_ctx(loop, nullptr, cb, nullptr, ctx, &id);
    if (st != 0) return st;
  } else {
    id = NextMessageId();
  }

  uint64_t st = 0;
  bool added = false;
  {
    // One lock covers both the add and the first send. Until that send last_sent is still 0, so a
    // scan running in between would take the message for overdue and count a resend.
    DbLock lock(G_ctrl_recv_msg_db, "pkgdist_ctrl_recv_msg_db_lock");
    st = pkgdist_ctrl_recv_msg_add(id, buf, len, msg_class, cb != nullptr ? 1 : 0);
    // Kept apart from st because the clean-up differs: a failed add leaves nothing in the table,
    // while a failed send leaves an entry that must be unlinked.
    added = st == 0;
    if (added) st = pkgdist_ctrl_recv_msg_id_send(id, 0);
  }
  if (!added) {
    (void)pkgdist_ctrl_recv_free_ctx(id);
    return st;
  }
  if (st != 0) {
    // Called after the locked block has ended, since it takes the same lock itself. It does
    // nothing if the entry has already gone.
    pkgdist_ctrl_recv_msg_remove(id);
    (void)pkgdist_ctrl_recv_free_ctx(id);
    return st;
  }
  return 0;
}

}  // namespace pkgdist::exported

extern "C" {

uint64_t instcomm_pkgdist_ctrl_send_lead_msg(const void *buf, size_t len, uint32_t msg_class, struct wheel *loop,
                                             pkgdist_ctrl_status_cb cb, void *ctx) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_ctrl_send_lead_msg(buf, len, msg_class, loop, cb, ctx); });
}

void pkgdist_ctrl_recv_msg_db_lock(void) { pkgdist_db_lock(&G_ctrl_recv_msg_db, __func__); }
void pkgdist_ctrl_recv_msg_db_unlock(void) { pkgdist_db_unlock(&G_ctrl_recv_msg_db, __func__); }

// Copies the buffer into segments and appends the finished message to the table, so the caller may
// reuse buf on return. 3000 bytes become segments of 1390, 1390 and 220 bytes. The table's lock
// must be held, which also keeps the sequence counter consistent. On failure the partly built
// message is freed and the table is unchanged.
uint64_t pkgdist_ctrl_recv_msg_add(uint32_t id, const void *buf, size_t len, uint32_t msg_class, uint8_t has_cb) {
  const uint32_t count = SegmentCount(len, kSegmentSize);
  // The zeroed entry has null pointers and a seg_count of 0, which lets
  // pkgdist_ctrl_recv_msg_db_free take it at any stage of the build.
  auto *m = static_cast<CTRL_RECV_DB *>(calloc(1, sizeof(CTRL_RECV_DB)));
  if (m == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_DB failed\n", sizeof(CTRL_RECV_DB));
    return PKGDIST_ERR_NOMEM;
  }
  m->id = id;
  m->msg_class = msg_class;
  m->has_cb = has_cb;
  m->segments = static_cast<pkgdist_ctrl_msg *>(calloc(count, sizeof(pkgdist_ctrl_msg)));
  if (m->segments == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_MSG_ARRAY failed\n", count * sizeof(pkgdist_ctrl_msg));
    pkgdist_ctrl_recv_msg_db_free(m);
    return PKGDIST_ERR_NOMEM;
  }
  m->rxmt = static_cast<CTRL_RECV_MSG_RXMT *>(calloc(count, sizeof(CTRL_RECV_MSG_RXMT)));
  if (m->rxmt == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_MSG_RXMT failed\n", count * sizeof(CTRL_RECV_MSG_RXMT));
    pkgdist_ctrl_recv_msg_db_free(m);
    return PKGDIST_ERR_NOMEM;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Slice slice = SegmentSlice(len, kSegmentSize, i);
    // Each segment owns its own heap copy, released later with free through the message's free
    // function.
    auto *copy = static_cast<uint8_t *>(malloc(slice.length));
    if (copy == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_RECV_MSG_DATA failed\n", static_cast<size_t>(slice.length));
      pkgdist_ctrl_recv_msg_db_free(m);
      return PKGDIST_ERR_NOMEM;
    }
    memcpy(copy, static_cast<const uint8_t *>(buf) + slice.offset, slice.length);
    pkgdist_ctrl_msg &seg = m->segments[i];
    pkgdist_ctrl_msg_set_msg_class(&seg, msg_class);
    pkgdist_ctrl_msg_set_total_size(&seg, static_cast<uint32_t>(len));
    pkgdist_ctrl_msg_set_segment_size(&seg, kSegmentSize);
    pkgdist_ctrl_msg_set_data(&seg, copy, slice.length);
    // Raised only once the segment holds its data. If the copy for segment 2 fails, the count is 2
    // and exactly segments 0 and 1 are released.
    m->seg_count++;
  }
  // Taken after the last allocation, so a failed add uses up no number and leaves no gap in the
  // sequence.
  m->sequence = G_ctrl_uc_sequence++;
  m->unsent = 1;
  PD_INFO(2, "CTRL Lead Msg Add - Sequence %d Segment Size %d Nnm %d\n", m->sequence, kSegmentSize, count);
  CountCrs(kUcAddMsg);
  // A stamp of 0 means there is no timing for this message; the ACK handler tests for that.
  m->added = CrtStamp();
  pkgdist_db_append(&G_ctrl_recv_msg_db, m);
  return 0;
}

// Sends the segments of a stored message. With retransmit set, each one first has its resend limit
// checked and its count raised. The lock is not taken here: the callers hold it.
uint64_t pkgdist_ctrl_recv_msg_id_send(uint32_t id, uint8_t retransmit) {
  CTRL_RECV_DB *m = FindById(id);
  if (m == nullptr) {
    PD_ERR("ERR:%s: ctrl recv msg id %d not found\n", id);
    return PKGDIST_ERR_NOT_FOUND;
  }
  // When resending, this value survives only if the loop skips every segment. With a limit of 5,
  // counts of 5 and 5 return PKGDIST_ERR_MAX_RETRY, whereas 5 and 4 send the second segment and
  // return that send's result.
  uint64_t result = retransmit ? PKGDIST_ERR_MAX_RETRY : 0;
  for (uint32_t s = 0; s < m->seg_count; ++s) {
    if (retransmit) {
      CTRL_RECV_MSG_RXMT &r = m->rxmt[s];
      if (r.count >= G_ctrl_rto.max_retries) {
        PD_INFO(2, "CTRL Lead Msg Max Retransmit Reached - Sequence %d Segment %d\n", m->sequence, s);
        continue;
      }
      // A segment that never reached a lead goes out as new.
      if (!m->unsent) pkgdist_ctrl_msg_set_is_rxmt(&m->segments[s], 1);
      // Counted before the send, so a resend that fails, or is kept because no lead is known, is
      // used up as well.
      r.count++;
      r.last = Now();
      CountCrt(kUcRxmtMsgSent);
    }
    result = SendSegment(m, s);
    // The segments after a failed one are neither tried nor counted in this round.
    if (result != 0) break;
  }
  return result;
}

// Encodes a fresh header and the stored segment into a temporary frame and sends it to the lead.
// The segment is only read, so it can be sent again.
uint64_t pkgdist_ctrl_recv_msg_send(const struct pkgdist_ctrl_msg *segment, uint32_t sequence, uint32_t segment_no) {
  // Loaded once, so that the test for 0 and the destination address use the same value.
  const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
  if (lead == 0) {
    // Nobody to send to yet; the message goes out once a lead is known.
    PD_INFO(2, "CTRL Lead Msg - no lead known - Sequence %d Segment %d kept\n", sequence, segment_no);
    return 0;
  }
  pkgdist_ctrl_msg_hdr h;
  memset(&h, 0, sizeof h);
  pkgdist_ctrl_msg_hdr_set_msg_id(&h, PKGDIST_CTRL_MSG);
  pkgdist_ctrl_msg_hdr_set_node_ip(&h, G_my_node_ip);
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(&h, pkgdist::LoadShared(G_my_msg_nodeid));
  pkgdist_ctrl_msg_hdr_set_pid(&h, static_cast<uint32_t>(getpid()));
  pkgdist_ctrl_msg_hdr_set_sequence(&h, sequence);
  pkgdist_ctrl_msg_hdr_set_card_class(&h, G_my_card_class);
  pkgdist_ctrl_msg_hdr_set_segment(&h, segment_no);

  uint8_t *buf = static_cast<uint8_t *>(calloc(1, kMsgFrame));
  if (buf == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for RCTRL_MSG_PKT failed\n", kMsgFrame);
    return PKGDIST_ERR_NOMEM;
  }
  uint64_t st = 0;
  int64_t needed = 0;
  // A length of 0 means the frame was not encoded; needed then holds the size to report.
  const size_t len = EncodeFrame(h, segment, buf, kMsgFrame, &needed);
  if (len == 0) {
    PD_ERR("ERR:%s: ctrl msg encode size '%zd' exceeds alloc size '%zd'\n", static_cast<ssize_t>(needed),
           static_cast<ssize_t>(kMsgFrame));
    st = PKGDIST_ERR_ENCODE_SIZE;
  } else {
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    // The lead's address is kept in host byte order and converted only here.
    to.sin_addr.s_addr = htonl(lead);
    to.sin_port = htons(G_ctrl_rx_uc_port);
    const uint64_t start = CrtStamp();
    const ssize_t rc = g_io.send_to(G_ctrl_uc_tx_socket, buf, len, &to);
    // A partly sent datagram counts as a failure, just like an error from the socket.
    if (rc == static_cast<ssize_t>(len)) {
      CountCrt(kUcMsgSent);
      if (start != 0) TimeCrt(kUcSendTime, start);
    } else {
      PD_ERR("ERR:%s: ctrl msg ucast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(len), rc,
             errno, strerror(errno));
      st = PKGDIST_ERR_SENDTO;
    }
  }
  // Releases only what the header owns. The segment's data stays with the stored message.
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&h, free, nullptr, nullptr, nullptr);
  free(buf);
  return st;
}

void pkgdist_ctrl_recv_msg_remove(uint32_t id) {
  CTRL_RECV_DB *m;
  {
    DbLock lock(G_ctrl_recv_msg_db, __func__);
    m = FindById(id);
    // The message may have been ended by an ACK or the scan in the meantime, so a missing id is no
    // error.
    if (m == nullptr) return;
    pkgdist_db_remove(&G_ctrl_recv_msg_db, m);
    CountCrs(kUcDeleteMsg);
  }
  pkgdist_ctrl_recv_msg_db_free(m);
}

uint8_t pkgdist_ctrl_recv_msg_seq_match(const void *entry, const void *sequence) {
  return static_cast<const CTRL_RECV_DB *>(entry)->sequence == *static_cast<const uint32_t *>(sequence);
}

// Frees an entry that is not, or no longer, in the table. It also accepts null and half-built
// entries, with seg_count telling how many segments hold data.
void pkgdist_ctrl_recv_msg_db_free(CTRL_RECV_DB *entry) {
  if (entry == nullptr) return;
  if (entry->segments != nullptr) {
    for (uint32_t i = 0; i < entry->seg_count; ++i) {
      marsh_pkgdist_ctrl_msg_free_ext(&entry->segments[i], free, nullptr, nullptr, nullptr);
    }
  }
  free(entry->segments);
  free(entry->rxmt);
  free(entry);
}

// Handles the lead's answer to a stored message. An ACK ends the whole message, a NACK with a
// segment resends that segment, and a NACK without one resends them all.
void pkgdist_ctrl_recv_process_msg_ack(const struct pkgdist_ctrl_msg_hdr *hdr, uint8_t is_ack) {
  const uint32_t from = hdr->node_ip;
  const uint32_t seq = hdr->sequence;
  // The 0 is only a filler for the trace. Whether a NACK means the whole message is decided below
  // by the presence of the field, not by this value.
  const uint32_t segment = pkgdist_ctrl_msg_hdr_has_segment(hdr) ? hdr->segment : 0;
  if (is_ack) {
    PD_INFO(2, "CTRL UC ACK - Sequence %d\n", seq);
    CountCrt(kUcAckRecv);
  } else {
    PD_INFO(2, "CTRL UC NACK - Sequence %d Segment %d\n", seq, segment);
    CountCrt(kUcNackRecv);
  }
  std::vector<Ended> ended;
  {
    DbLock lock(G_ctrl_recv_msg_db, __func__);
    // The lead knows the message by its sequence, not by the local id.
    auto *m = static_cast<CTRL_RECV_DB *>(pkgdist_db_find(&G_ctrl_recv_msg_db, pkgdist_ctrl_recv_msg_seq_match, &seq));
    if (m == nullptr) {
      // Normal for a repeated ACK, or for one that arrives after the message has ended.
      PD_INFO(2, "CTRL UC %sACK Sequence %d - msg not found - already done?\n", is_ack ? "" : "N", seq);
      return;
    }
    // Only the lead speaks of its messages: anybody else's ACK or NACK would
    // end a message the lead never had, or use up its resends.
    const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
    if (from != lead) {
      PD_ERR("ERR:%s: Ctrl msg ack from unexpected node  " PD_IP_FMT " expecting " PD_IP_FMT "\n", PD_IP_ARGS(from),
             PD_IP_ARGS(lead));
      return;
    }
    if (is_ack) {
      if (m->added != 0) TimeCrt(kUcAckTime, m->added);
      CountCrs(kUcDeleteMsg);
      pkgdist_db_remove(&G_ctrl_recv_msg_db, m);
      ended.push_back({m, 0});
    } else if (!pkgdist_ctrl_msg_hdr_has_segment(hdr)) {
      (void)pkgdist_ctrl_recv_msg_id_send(m->id, 1);
    } else if (segment >= m->seg_count) {
      // The number comes off the wire and would index both arrays. For a message of 3 segments, 3
      // is the first one refused.
      PD_ERR("ERR:%s: ctrl msg nack invalid segment %d\n", segment);
    } else if (m->rxmt[segment].count >= G_ctrl_rto.max_retries) {
      // The NACK is dropped but the message stays stored; a later scan or an ACK ends it.
      PD_INFO(2, "CTRL UC MSG Max Retransmit Reached - Sequence %d Segment %d\n", m->sequence, segment);
    } else {
      pkgdist_ctrl_msg_set_is_rxmt(&m->segments[segment], 1);
      // Only this segment's count rises, but the send below moves last_sent, so the timeout of the
      // whole message starts afresh. A NACK of segment 0 also lengthens the next wait.
      m->rxmt[segment].count++;
      m->rxmt[segment].last = Now();
      CountCrt(kUcRxmtMsgSent);
      (void)SendSegment(m, segment);
    }
  }
  // Empty unless an ACK ended the message.
  Finish(ended);
}

}  // extern "C"
