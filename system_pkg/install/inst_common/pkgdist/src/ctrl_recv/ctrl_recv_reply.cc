// The receiver's short datagrams to its lead: the reply to a ping, and the ACK
// or NACK of a control message of the lead.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ctrl_recv_internal.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::recv;

namespace {

// The header fields every datagram of the receiver carries.
void OwnHeader(pkgdist_ctrl_msg_hdr *h, uint32_t msg_id, uint32_t sequence) {
  // Optional fields start out absent, so a caller adds only those its message needs.
  memset(h, 0, sizeof *h);
  pkgdist_ctrl_msg_hdr_set_msg_id(h, msg_id);
  pkgdist_ctrl_msg_hdr_set_node_ip(h, G_my_node_ip);
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(h, pkgdist::LoadShared(G_my_msg_nodeid));
  pkgdist_ctrl_msg_hdr_set_pid(h, static_cast<uint32_t>(getpid()));
  pkgdist_ctrl_msg_hdr_set_sequence(h, sequence);
  pkgdist_ctrl_msg_hdr_set_card_class(h, G_my_card_class);
}

// Frees what the header owns on every way out of the function. It keeps only a pointer, so it is
// declared after the header and is destroyed before it.
struct HdrGuard {
  pkgdist_ctrl_msg_hdr *hdr;
  ~HdrGuard() { marsh_pkgdist_ctrl_msg_hdr_free_ext(hdr, free, nullptr, nullptr, nullptr); }
};

// Sends a frame to the lead's unicast port: -1 while no lead is known, never to
// 0.0.0.0, which the system delivers to this host.
ssize_t SendToLead(const uint8_t *buf, size_t len) {
  // Loaded once, so the address tested is also the one used.
  const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
  // A result of -1 never equals the frame's length, so the callers report it as
  // PKGDIST_ERR_SENDTO.
  if (lead == 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(lead);
  to.sin_port = htons(G_ctrl_rx_uc_port);
  return g_io.send_to(G_ctrl_uc_tx_socket, buf, len, &to);
}

}  // namespace

extern "C" {

// Answers a ping with the ping's own sequence and, if it had one, its timestamp unchanged.
uint64_t pkgdist_ctrl_recv_ping_reply_send(uint32_t sequence, uint8_t has_timestamp, uint64_t timestamp) {
  pkgdist_ctrl_msg_hdr h;
  OwnHeader(&h, PKGDIST_CTRL_PING_REPLY, sequence);
  HdrGuard guard{&h};
  // Presence is passed separately from the value, so a ping without a timestamp differs from one
  // whose timestamp is 0.
  if (has_timestamp) pkgdist_ctrl_msg_hdr_set_timestamp(&h, timestamp);

  uint8_t *buf = static_cast<uint8_t *>(calloc(1, kRecvShortFrame));
  if (buf == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for RPING_REPLY_CTRL_PKT failed\n", kRecvShortFrame);
    return PKGDIST_ERR_NOMEM;
  }
  int64_t needed = 0;
  // There is no segment to encode; the reply consists of the header alone.
  const size_t len = EncodeFrame(h, nullptr, buf, kRecvShortFrame, &needed);
  if (len == 0) {
    // A negative value is an encoder error, and any other is the size that would not fit. The
    // caller gets the same status for both.
    if (needed < 0) {
      PD_ERR("ERR:%s: ctrl hdr ping reply encode failed: %zd\n", static_cast<ssize_t>(needed));
    } else {
      PD_ERR("ERR:%s: ctrl hdr ping reply encode size '%zd' exceeds alloc size '%zd'\n", static_cast<ssize_t>(needed),
             static_cast<ssize_t>(kRecvShortFrame));
    }
    free(buf);
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  const uint64_t start = CrtStamp();
  const ssize_t rc = SendToLead(buf, len);
  uint64_t st = 0;
  // Covers a socket error, a short send and the case of no known lead.
  if (rc != static_cast<ssize_t>(len)) {
    PD_ERR("ERR:%s: ctrl ucast ping reply sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n",
           static_cast<ssize_t>(len), rc, errno, strerror(errno));
    st = PKGDIST_ERR_SENDTO;
  } else {
    CountCrt(kMcPingRplySnt);
    if (start != 0) TimeCrt(kUcSendTime, start);
  }
  free(buf);
  return st;
}

// Builds an ACK or a NACK for a message that came by unicast or multicast. The frame is sent once
// and not stored, so nothing here repeats it if it is lost.
uint64_t pkgdist_ctrl_recv_ack_send(uint8_t is_ack, uint32_t sequence, uint8_t has_segment, uint32_t segment,
                                    uint8_t is_uc, uint32_t mc_ack_sequence) {
  pkgdist_ctrl_msg_hdr h;
  OwnHeader(&h, is_ack ? PKGDIST_CTRL_ACK : PKGDIST_CTRL_NACK, sequence);
  HdrGuard guard{&h};
  // Only a NACK names a segment, since an ACK stands for the whole message. A segment passed along
  // with an ACK is left out of the frame.
  if (!is_ack && has_segment) pkgdist_ctrl_msg_hdr_set_segment(&h, segment);
  // The two streams are numbered separately, so the flag says which one the sequence belongs to.
  // Only the multicast form reports how far that stream is complete: after a first message with
  // sequence 10 it carries 9. For unicast, mc_ack_sequence is ignored.
  if (is_uc) {
    pkgdist_ctrl_msg_hdr_set_is_uc(&h, 1);
  } else {
    pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(&h, mc_ack_sequence);
  }

  uint8_t *buf = static_cast<uint8_t *>(calloc(1, kRecvShortFrame));
  if (buf == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for RCTRL_ACK_PKT failed\n", kRecvShortFrame);
    return PKGDIST_ERR_NOMEM;
  }
  int64_t needed = 0;
  const size_t len = EncodeFrame(h, nullptr, buf, kRecvShortFrame, &needed);
  if (len == 0) {
    // A negative value, an encoder error, is not traced here, but it returns the same status.
    if (needed >= 0) {
      PD_ERR("ERR:%s: ctrl msg ack encode size '%zd' exceeds alloc size '%zd'\n", static_cast<ssize_t>(needed),
             static_cast<ssize_t>(kRecvShortFrame));
    }
    free(buf);
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  const uint64_t start = CrtStamp();
  const ssize_t rc = SendToLead(buf, len);
  uint64_t st = 0;
  if (rc != static_cast<ssize_t>(len)) {
    PD_ERR("ERR:%s: ctrl mcast msg ack sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(len),
           rc, errno, strerror(errno));
    st = PKGDIST_ERR_SENDTO;
  } else {
    // Counted only after the full frame has gone out, separately for each kind and stream.
    if (is_ack) {
      CountCrt(is_uc ? kUcAckSent : kMcAckSent);
    } else {
      CountCrt(is_uc ? kUcNackSent : kMcNackSent);
    }
    if (start != 0) TimeCrt(kUcSendTime, start);
    // Loaded again just for the trace; the address actually used was read in SendToLead.
    const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
    // The segment is printed as it was passed in, even for an ACK, whose frame does not contain
    // it.
    PD_INFO(2, "CTRL %s %sACK Sent - Node " PD_IP_FMT " (%s) Sequence %d Segment %d\n", is_uc ? "UC" : "MC",
            is_ack ? "" : "N", PD_IP_ARGS(lead), G_lead_node_str, sequence, segment);
  }
  free(buf);
  return st;
}

}  // extern "C"
