// The lead's message store: segmentation, numbering and the four transmitters
// (message segments, pings, ACKs and NACKs).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "ctrl_send_internal.h"
#include "pkgdist_segment.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"
#include "platform/tick.h"

namespace pkgdist::lead {
namespace {

// Keeps each message the lead sends as numbered segments until it is removed, and sends those
// segments as well as pings, ACKs and NACKs. The add step builds a message and appends it to
// G_ctrl_send_msg_db; the send step then finds it by id, for the first transmission and for later
// resends from the same stored segments. pkgdist_ctrl_send_msg_add_send runs both steps under one
// hold of the store's lock. Multicast numbers come from one counter, unicast numbers from the
// receiver's entry in the node table, whose lock is taken inside the store's. Every datagram
// passes through BaseHeader, EncodeFrame and Transmit.
struct MsgDeleter {
  void operator()(CTRL_SEND_DB *m) const { pkgdist_ctrl_send_msg_db_free(m); }
};
using MsgPtr = std::unique_ptr<CTRL_SEND_DB, MsgDeleter>;

// Returns zeroed memory, and the callers rely on that: null pointers and zero counts let a
// half-built message be freed. `who` fills the %s of the trace, so the failure is reported under
// the caller's name.
void *Alloc(size_t size, const char *label, const char *who) {
  void *p = calloc(1, size);
  if (p == nullptr) PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", size, label);
  return p;
}

// Header fields every datagram of the lead carries.
void BaseHeader(pkgdist_ctrl_msg_hdr *h, uint32_t msg_id, uint32_t sequence) {
  memset(h, 0, sizeof *h);
  pkgdist_ctrl_msg_hdr_set_msg_id(h, msg_id);
  pkgdist_ctrl_msg_hdr_set_node_ip(h, G_my_node_ip);
  pkgdist_ctrl_msg_hdr_set_pid(h, static_cast<uint32_t>(getpid()));
  pkgdist_ctrl_msg_hdr_set_sequence(h, sequence);
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(h, pkgdist::LoadShared(G_my_msg_nodeid));
}

struct sockaddr_in UnicastTo(uint32_t node_ip) {
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  // node_ip is in host byte order throughout this code and is converted only here, for the socket
  // call.
  to.sin_addr.s_addr = htonl(node_ip);
  to.sin_port = htons(G_ctrl_tx_uc_port);
  return to;
}

// One sendto of a framed datagram, timed into `hist`. 0 or 1003 (traced with
// `fail_fmt`, which takes the length, the result and errno).
uint64_t Transmit(int fd, const uint8_t *frame, size_t len, const struct sockaddr_in &to, CstHistogram hist,
                  const char *fail_fmt, const char *who) {
  const uint64_t t0 = CstStamp();
  const ssize_t rc = g_io.send_to(fd, frame, len, &to);
  // Saved at once, because the timing call that follows could overwrite errno before it is traced.
  const int err = errno;
  TimeCst(hist, t0);
  // A short count is a failure just like -1: a datagram that went out cut off is of no use to the
  // receiver.
  if (rc != static_cast<ssize_t>(len)) {
    PD_ERR_FOR(who, fail_fmt, len, rc, err, strerror(err));
    return PKGDIST_ERR_SENDTO;
  }
  return 0;
}

}  // namespace
}  // namespace pkgdist::lead

using namespace pkgdist;
using namespace pkgdist::lead;

extern "C" {

void pkgdist_ctrl_send_msg_db_lock(void) { pkgdist_db_lock(&G_ctrl_send_msg_db, __func__); }
void pkgdist_ctrl_send_msg_db_unlock(void) { pkgdist_db_unlock(&G_ctrl_send_msg_db, __func__); }

// Checks the arguments, builds the whole message, and only then numbers it and appends it to the
// store. It takes no store lock itself, so the caller must hold it, as
// pkgdist_ctrl_send_msg_add_send does. `buf` and `dest_ids` are copied, so they may go away after
// the return. On an error nothing is stored.
uint64_t pkgdist_ctrl_send_msg_add(uint32_t id, const void *buf, size_t len, uint32_t msg_class, uint32_t card_class,
                                   const uint32_t *dest_ids, uint32_t dest_cnt, uint8_t is_mc, uint8_t has_cb) {
  // A message without bytes has no segment to send or to time out; one beyond
  // the receivers' limit could never be taken.
  if (buf == nullptr || len == 0 || len > kMaxMessageSize) {
    PD_ERR("ERR:%s: ctrl pkt length '%zu' is invalid\n", len);
    return PKGDIST_ERR_INVAL;
  }
  // An empty destination list is accepted only for a multicast to a card class. A unicast needs
  // one id, and a multicast to PKGDIST_CARD_CLASS_NODE_LIST needs the nodes it names.
  if ((dest_cnt > 0 && dest_ids == nullptr) ||
      (dest_cnt == 0 && (!is_mc || card_class == PKGDIST_CARD_CLASS_NODE_LIST))) {
    PD_ERR("ERR:%s: dest id '%p' or dest cnt '%d' is invalid\n", static_cast<const void *>(dest_ids), dest_cnt);
    return PKGDIST_ERR_INVAL;
  }
  const uint32_t list_cnt = is_mc ? dest_cnt : 0;  // a unicast message carries no list
  // The list length matters because each segment carries its own copy of the list. The result is
  // signed, so one below zero is refused by the next check before it is cast to uint32_t.
  const int64_t seg_size = SegmentSizeFor(list_cnt);
  if (seg_size < kMinSegmentSize) {
    PD_ERR("ERR:%s: ctrl segement size %d is too small to send ctrl pkt\n", static_cast<int>(seg_size));
    return PKGDIST_ERR_INVAL;
  }
  const uint32_t s = static_cast<uint32_t>(seg_size);
  const uint32_t count = SegmentCount(len, s);

  // The MsgPtr owns the message until the append at the end, so each early return below frees
  // whatever has been built so far.
  MsgPtr msg(static_cast<CTRL_SEND_DB *>(Alloc(sizeof(CTRL_SEND_DB), "CTRL_SEND_DB", __func__)));
  if (!msg) return PKGDIST_ERR_NOMEM;
  msg->id = id;
  msg->msg_class = msg_class;
  msg->card_class = card_class;
  msg->is_mc = is_mc;
  msg->has_cb = has_cb;

  // Records which receivers are expected to answer, each starting as PKGDIST_ERR_PENDING. With a
  // node list they are the ids the caller gave.
  if (is_mc && card_class == PKGDIST_CARD_CLASS_NODE_LIST) {
    msg->nodes = static_cast<node_status *>(Alloc(sizeof(node_status) * dest_cnt, "CTRL_NODE_STATUS1", __func__));
    if (msg->nodes == nullptr) return PKGDIST_ERR_NOMEM;
    for (uint32_t i = 0; i < dest_cnt; ++i) msg->nodes[i] = {PKGDIST_ERR_PENDING, dest_ids[i]};
    msg->node_cnt = dest_cnt;
  } else if (is_mc) {
    uint32_t *ips = nullptr;
    // For a class, the expected receivers are those alive and matching at this moment; one that
    // appears later is not added here. With none, nodes stays null and node_cnt 0, and the message
    // is still stored. The returned list belongs to this function.
    const uint32_t n = pkgdist_node_class_count(card_class, &ips);
    if (n > 0) {
      msg->nodes = static_cast<node_status *>(Alloc(sizeof(node_status) * n, "CTRL_NODE_STATUS2", __func__));
      if (msg->nodes == nullptr) {
        free(ips);
        return PKGDIST_ERR_NOMEM;
      }
      for (uint32_t i = 0; i < n; ++i) msg->nodes[i] = {PKGDIST_ERR_PENDING, ips[i]};
      msg->node_cnt = n;
    }
    free(ips);
  } else {
    // A unicast goes to the first id alone; the argument check has already made sure there is one.
    msg->node_ip = dest_ids != nullptr && dest_cnt > 0 ? dest_ids[0] : 0;
  }

  msg->segments =
      static_cast<pkgdist_ctrl_msg *>(Alloc(sizeof(pkgdist_ctrl_msg) * count, "CTRL_SEND_MSG_ARRAY", __func__));
  if (msg->segments == nullptr) return PKGDIST_ERR_NOMEM;
  // One resend record for each segment. The zeroed state means never resent, which is how
  // pkgdist_ctrl_send_msg_id_send reads a `last` of 0.
  msg->rxmt =
      static_cast<CTRL_SEND_MSG_RXMT *>(Alloc(sizeof(CTRL_SEND_MSG_RXMT) * count, "CTRL_SEND_MSG_RXMT", __func__));
  if (msg->rxmt == nullptr) return PKGDIST_ERR_NOMEM;

  const auto *bytes = static_cast<const uint8_t *>(buf);
  for (uint32_t i = 0; i < count; ++i) {
    pkgdist_ctrl_msg *seg = &msg->segments[i];
    pkgdist_ctrl_msg_set_msg_class(seg, msg_class);
    if (list_cnt > 0) {
      auto *list = static_cast<uint32_t *>(Alloc(sizeof(uint32_t) * list_cnt, "CTRL_MSG_DEST", __func__));
      // Nothing needs freeing for this segment yet, as it owns no memory. Once the list has been
      // set it does, hence the explicit free when the data allocation fails below.
      if (list == nullptr) return PKGDIST_ERR_NOMEM;
      memcpy(list, dest_ids, sizeof(uint32_t) * list_cnt);
      pkgdist_ctrl_msg_set_dest_ids(seg, list, list_cnt);
    }
    pkgdist_ctrl_msg_set_total_size(seg, static_cast<uint32_t>(len));
    // The nominal size is the same in all segments of the message, while the data set below is
    // only as long as this segment's slice.
    pkgdist_ctrl_msg_set_segment_size(seg, s);
    const Slice slice = SegmentSlice(len, s, i);
    auto *data = static_cast<uint8_t *>(Alloc(slice.length, "CTRL_SEND_MSG_DATA", __func__));
    if (data == nullptr) {
      marsh_pkgdist_ctrl_msg_free_ext(seg, free, nullptr, nullptr, nullptr);  // not yet counted in seg_count
      return PKGDIST_ERR_NOMEM;
    }
    memcpy(data, bytes + slice.offset, slice.length);
    pkgdist_ctrl_msg_set_data(seg, data, slice.length);
    // Counted only when complete, since pkgdist_ctrl_send_msg_db_free releases exactly the first
    // seg_count segments.
    msg->seg_count++;
  }

  if (is_mc) {
    // Numbers are taken after the last step that can fail, so a failed add leaves no gap in the
    // sequence. The increment comes first, so the counter holds the number last given out, and
    // pings carry that value.
    msg->sequence = ++G_ctrl_mc_sequence;
    PD_INFO(2, "CTRL MC MSG Add - Sequence %d Segment Size %d Num %d\n", msg->sequence, s, count);
    CountCss(kMcAddMsg);
  } else {
    // Unicast numbers run separately for each receiver; an address missing from the node table
    // gets 1.
    msg->sequence = pkgdist_ctrl_node_get_next_uc_sequence(msg->node_ip);
    PD_INFO(2, "CTRL UC MSG Add - Node " PD_IP_FMT " (%s) Sequence %d Segment Size %d Num %d\n",
            PD_IP_ARGS(msg->node_ip), pkgdist_get_node_str_for_ip(msg->node_ip), msg->sequence, s, count);
    CountCss(kUcAddMsg);
  }
  msg->added = CstStamp();
  // Ownership passes to the store here; from now on a message must be unlinked before it is freed.
  pkgdist_db_append(&G_ctrl_send_msg_db, msg.release());
  return 0;
}

// Encodes and sends one stored segment without changing it. card_class is used only for multicast
// and node_ip only for unicast. The frame lives on the stack and is built again for each
// transmission.
uint64_t pkgdist_ctrl_send_msg_send(const struct pkgdist_ctrl_msg *segment, uint32_t sequence, uint32_t segment_no,
                                    uint8_t is_mc, uint32_t card_class, uint32_t node_ip) {
  pkgdist_ctrl_msg_hdr hdr;
  BaseHeader(&hdr, PKGDIST_CTRL_MSG, sequence);
  pkgdist_ctrl_msg_hdr_set_segment(&hdr, segment_no);
  if (is_mc) {
    pkgdist_ctrl_msg_hdr_set_card_class(&hdr, card_class);
  } else {
    pkgdist_ctrl_msg_hdr_set_is_uc(&hdr, 1);
  }
  uint8_t frame[kMsgFrame];
  int64_t needed;
  const size_t len = EncodeFrame(hdr, segment, frame, sizeof frame, &needed);
  if (len == 0) {
    PD_ERR("ERR:%s: ctrl msg encode size '%zd' exceeds alloc size '%zd'\n", static_cast<ssize_t>(needed),
           static_cast<ssize_t>(sizeof frame));
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  uint64_t st;
  if (is_mc) {
    st = Transmit(G_ctrl_mc_tx_socket, frame, len, G_ctrl_mc_tx_send_addr, kMcSendTime,
                  "ERR:%s: ctrl msg mcast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__);
    if (st == 0) {
      pkgdist::StoreShared(G_ctrl_msg_last_send, Now());  // read by CTRL_RX without the lock
      CountCst(kMcMsgSent);
    }
  } else {
    st = Transmit(G_ctrl_uc_tx_socket, frame, len, UnicastTo(node_ip), kUcSendTime,
                  "ERR:%s: ctrl msg ucast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__);
    if (st == 0) CountCst(kUcMsgSent);
  }
  return st;
}

// Sends all segments of a stored message, as a first transmission or as a resend. The caller must
// hold the store's lock, because the entry is used and updated after the lookup. The first failed
// send ends the loop, and segments before it have already gone out.
uint64_t pkgdist_ctrl_send_msg_id_send(uint32_t id, uint8_t retransmit) {
  auto *msg = static_cast<CTRL_SEND_DB *>(pkgdist_db_find_id(&G_ctrl_send_msg_db, id));
  if (msg == nullptr) {
    PD_ERR("ERR:%s: ctrl send msg id %d not found\n", id);
    return PKGDIST_ERR_NOT_FOUND;
  }
  if (!retransmit) {
    for (uint32_t i = 0; i < msg->seg_count; ++i) {
      const uint64_t st =
          pkgdist_ctrl_send_msg_send(&msg->segments[i], msg->sequence, i, msg->is_mc, msg->card_class, msg->node_ip);
      if (st != 0) return st;
      msg->last_send = Now();
    }
    return 0;
  }

  // Stays PKGDIST_ERR_MAX_RETRY only if every segment has used up its resends. If segment 0 is
  // resent and segment 1 is at its limit, the result is the 0 of segment 0.
  uint64_t result = PKGDIST_ERR_MAX_RETRY;
  for (uint32_t i = 0; i < msg->seg_count; ++i) {
    const uint64_t now = Now();
    CTRL_SEND_MSG_RXMT &r = msg->rxmt[i];
    // Several receivers may ask for the same segment at nearly the same time, and one resend
    // answers them all. With a window of 50 and a last resend at 1000, a request at 1030 is
    // skipped and one at 1050 is served. This test precedes the limit, so a request just after the
    // final resend still yields 0.
    if (r.last != 0 && now - r.last < G_ctrl_sto.dup_rxmt_window) {
      if (msg->is_mc) {
        PD_INFO(2, "CTRL MC MSG Duplicate Retransmit Req - Sequence %d Segment %d\n", msg->sequence, i);
      } else {
        PD_INFO(2, "CTRL UC MSG Duplicate Retransmit Req - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n",
                PD_IP_ARGS(msg->node_ip), pkgdist_get_node_str_for_ip(msg->node_ip), msg->sequence, i);
      }
      result = 0;
      continue;
    }
    // With max_retries 3, counts 0, 1 and 2 allow a resend and count 3 does not.
    if (r.count >= G_ctrl_sto.max_retries) {
      if (msg->is_mc) {
        PD_INFO(1, "CTRL MC MSG Max Retransmit Reached - Sequence %d Segment %d\n", msg->sequence, i);
      } else {
        PD_INFO(1, "CTRL UC MSG Max Retransmit Reached - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n",
                PD_IP_ARGS(msg->node_ip), pkgdist_get_node_str_for_ip(msg->node_ip), msg->sequence, i);
      }
      continue;
    }
    // The mark is set in the stored segment, so it stays set for all later resends.
    pkgdist_ctrl_msg_set_is_rxmt(&msg->segments[i], 1);
    // Count and time are updated before the send, so a failed attempt also uses up a try and opens
    // the duplicate window.
    r.count++;
    r.last = now;
    CountCst(msg->is_mc ? kMcRxmtMsgSent : kUcRxmtMsgSent);
    result = pkgdist_ctrl_send_msg_send(&msg->segments[i], msg->sequence, i, msg->is_mc, msg->card_class, msg->node_ip);
    if (result != 0) return result;
    msg->last_send = Now();
  }
  return result;
}

uint64_t pkgdist_ctrl_send_msg_add_send(uint32_t id, const void *buf, size_t len, uint32_t msg_class,
                                        uint32_t card_class, const uint32_t *dest_ids, uint32_t dest_cnt, uint8_t is_mc,
                                        uint8_t has_cb) {
  // One hold covers both steps, so no other holder of the lock can see or remove the message
  // between its append and its first transmission.
  DbLock lock(G_ctrl_send_msg_db, __func__);
  uint64_t st = pkgdist_ctrl_send_msg_add(id, buf, len, msg_class, card_class, dest_ids, dest_cnt, is_mc, has_cb);
  if (st != 0) return st;
  st = pkgdist_ctrl_send_msg_id_send(id, 0);
  if (st != 0) {
    // A message whose first transmission fails is taken back out, so an error means the store no
    // longer holds it, even if some segments were already sent.
    if (auto *msg = static_cast<CTRL_SEND_DB *>(pkgdist_db_find_id(&G_ctrl_send_msg_db, id))) {
      CountCss(msg->is_mc ? kMcDeleteMsg : kUcDeleteMsg);
      pkgdist_db_remove(&G_ctrl_send_msg_db, msg);
      pkgdist_ctrl_send_msg_db_free(msg);
    }
  }
  return st;
}

void pkgdist_ctrl_send_msg_remove(uint32_t id) {
  DbLock lock(G_ctrl_send_msg_db, __func__);
  auto *msg = static_cast<CTRL_SEND_DB *>(pkgdist_db_find_id(&G_ctrl_send_msg_db, id));
  // An unknown id is not an error, so removing a message twice does no harm.
  if (msg == nullptr) return;
  CountCss(msg->is_mc ? kMcDeleteMsg : kUcDeleteMsg);
  pkgdist_db_remove(&G_ctrl_send_msg_db, msg);
  pkgdist_ctrl_send_msg_db_free(msg);
}

uint64_t pkgdist_ctrl_send_ping_send(void) {
  DbLock lock(G_ctrl_send_msg_db, __func__);
  pkgdist_ctrl_msg_hdr hdr;
  // Carries the number of the last multicast message without using up a new one. The store's lock
  // keeps that counter steady while it is read.
  BaseHeader(&hdr, PKGDIST_CTRL_PING, G_ctrl_mc_sequence);
  // A datagram that comes back with this timestamp lets UpdateNodeDb time the round trip.
  pkgdist_ctrl_msg_hdr_set_timestamp(&hdr, CstStamp());
  uint8_t frame[kLeadShortFrame];
  int64_t needed;
  const size_t len = EncodeFrame(hdr, nullptr, frame, sizeof frame, &needed);
  if (len == 0) {
    PD_ERR("ERR:%s: ctrl hdr ping encode size '%zd' exceeds alloc size '%zd'\n", static_cast<ssize_t>(needed),
           static_cast<ssize_t>(sizeof frame));
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  const uint64_t st = Transmit(G_ctrl_mc_tx_socket, frame, len, G_ctrl_mc_tx_send_addr, kMcSendTime,
                               "ERR:%s: ctrl mcast ping sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__);
  if (st == 0) CountCst(kMcPingSent);
  return st;
}

// Needs no store lock; the reassembly code calls it while holding its own table's lock. A NACK
// with has_segment names one missing segment, and one without it stands for the whole message, as
// for a skipped sequence. An ACK never carries a segment.
uint64_t pkgdist_ctrl_send_ack_send(uint8_t is_ack, uint32_t node_ip, uint32_t sequence, uint8_t has_segment,
                                    uint32_t segment) {
  pkgdist_ctrl_msg_hdr hdr;
  BaseHeader(&hdr, is_ack ? PKGDIST_CTRL_ACK : PKGDIST_CTRL_NACK, sequence);
  if (!is_ack && has_segment) pkgdist_ctrl_msg_hdr_set_segment(&hdr, segment);
  uint8_t frame[kLeadShortFrame];
  int64_t needed;
  const size_t len = EncodeFrame(hdr, nullptr, frame, sizeof frame, &needed);
  if (len == 0) {
    PD_ERR("ERR:%s: ctrl msg ack encode size '%zd' exceeds alloc size '%zd'\n", static_cast<ssize_t>(needed),
           static_cast<ssize_t>(sizeof frame));
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  const uint64_t st =
      Transmit(G_ctrl_uc_tx_socket, frame, len, UnicastTo(node_ip), kUcSendTime,
               "ERR:%s: ctrl ack ucast msg sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", __func__);
  if (st != 0) return st;
  PD_INFO(2, "CTRL UC %sACK Sent - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n", is_ack ? "" : "N",
          PD_IP_ARGS(node_ip), pkgdist_get_node_str_for_ip(node_ip), sequence,
          (!is_ack && has_segment) ? static_cast<int>(segment) : 0);
  CountCst(is_ack ? kUcAckSent : kUcNackSent);
  return 0;
}

// Takes a finished or a half-built message, relying on zeroed pointers and on seg_count covering
// only complete segments. It does not unlink, so a stored message must be removed from the store
// first.
void pkgdist_ctrl_send_msg_db_free(CTRL_SEND_DB *msg) {
  if (msg == nullptr) return;
  if (msg->segments != nullptr) {
    for (uint32_t i = 0; i < msg->seg_count; ++i) {
      marsh_pkgdist_ctrl_msg_free_ext(&msg->segments[i], free, nullptr, nullptr, nullptr);
    }
  }
  free(msg->segments);
  free(msg->rxmt);
  free(msg->nodes);
  free(msg);
}

uint8_t pkgdist_ctrl_send_msg_mc_seq_match(const void *msg, const void *sequence) {
  const auto *m = static_cast<const CTRL_SEND_DB *>(msg);
  // Multicast and unicast numbers overlap, so the kind has to match as well as the number.
  return m->is_mc && m->sequence == *static_cast<const uint32_t *>(sequence);
}

uint8_t pkgdist_ctrl_send_msg_uc_seq_match(const void *msg, const void *key) {
  const auto *m = static_cast<const CTRL_SEND_DB *>(msg);
  const auto *k = static_cast<const pkgdist_ctrl_uc_seq_key *>(key);
  // Two receivers can each have a unicast message with sequence 1, so the address is part of the
  // key.
  return !m->is_mc && m->sequence == k->sequence && m->node_ip == k->node_ip;
}

}  // extern "C"
