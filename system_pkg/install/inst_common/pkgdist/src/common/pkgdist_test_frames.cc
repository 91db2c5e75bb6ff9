/*
 * Turns test datagrams into wire bytes and recorded wire bytes back into fields, using the same
 * EncodeFrame and DecodeFrameHeader as the library. Encode() fills a header and, for
 * PKGDIST_CTRL_MSG, a body. DecodeSent() goes the other way and copies what it finds into a
 * SentFrame, leaving its multicast flag to the caller.
 */
#include "pkgdist_test_frames.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace pkgdist::testing {

std::vector<uint8_t> CtrlFrame::Encode() const {
  pkgdist_ctrl_msg_hdr h;
  memset(&h, 0, sizeof h);
  pkgdist_ctrl_msg_hdr_set_msg_id(&h, msg_id);
  pkgdist_ctrl_msg_hdr_set_node_ip(&h, node_ip);
  pkgdist_ctrl_msg_hdr_set_pid(&h, pid);
  pkgdist_ctrl_msg_hdr_set_sequence(&h, sequence);
  // The low byte of the address goes into bits 8 to 15 under a fixed bit 16: node_ip 0xC612000B
  // gives 0x10000 | 0x0B00 = 0x10B00.
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(&h, 0x10000 | (node_ip & 0xFF) << 8);
  if (card_class) pkgdist_ctrl_msg_hdr_set_card_class(&h, *card_class);
  if (segment) pkgdist_ctrl_msg_hdr_set_segment(&h, *segment);
  if (is_uc) pkgdist_ctrl_msg_hdr_set_is_uc(&h, 1);
  if (mc_ack_sequence) pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(&h, *mc_ack_sequence);
  if (timestamp) pkgdist_ctrl_msg_hdr_set_timestamp(&h, *timestamp);
  pkgdist_ctrl_msg body;
  memset(&body, 0, sizeof body);
  // Local copies give the setters pointers that are not const and stay valid until EncodeFrame has
  // run.
  std::vector<uint8_t> copy = data;
  std::vector<uint32_t> ids = dest_ids;
  if (msg_id == PKGDIST_CTRL_MSG) {
    pkgdist_ctrl_msg_set_msg_class(&body, msg_class);
    if (!ids.empty()) pkgdist_ctrl_msg_set_dest_ids(&body, ids.data(), static_cast<uint32_t>(ids.size()));
    pkgdist_ctrl_msg_set_total_size(&body, total_size);
    pkgdist_ctrl_msg_set_segment_size(&body, segment_size);
    if (is_rxmt) pkgdist_ctrl_msg_set_is_rxmt(&body, 1);
    pkgdist_ctrl_msg_set_data(&body, copy.data(), copy.size());
  }
  std::vector<uint8_t> out(4096);
  int64_t needed;
  const size_t n = EncodeFrame(h, msg_id == PKGDIST_CTRL_MSG ? &body : nullptr, out.data(), out.size(), &needed);
  // n is 0 when encoding fails, so the test then gets an empty vector.
  out.resize(n);
  return out;
}

bool DecodeSent(const void *buf, size_t len, const sockaddr_in &to, const char *side, SentFrame *s) {
  s->to_ip = ntohl(to.sin_addr.s_addr);
  s->to_port = ntohs(to.sin_port);
  s->frame_len = len;
  size_t off = 0;
  int rc = 0;
  const auto *bytes = static_cast<const uint8_t *>(buf);
  // On this failure the address, port and frame length are already filled in, but no message
  // fields are.
  if (DecodeFrameHeader(bytes, len, &s->hdr, &off, &rc) != FrameFault::kNone) {
    ADD_FAILURE() << side << " sent an undecodable frame";
    return false;
  }
  if (s->hdr.msg_id == PKGDIST_CTRL_MSG) {
    pkgdist_ctrl_msg body;
    memset(&body, 0, sizeof body);
    if (marsh_pkgdist_ctrl_msg_decode_ext(&body, bytes + off, len - off, malloc, nullptr, nullptr, nullptr) < 0) {
      ADD_FAILURE() << side << " sent an undecodable body";
    }
    s->has_body = true;
    s->msg_class = body.msg_class;
    s->total_size = body.total_size;
    s->segment_size = body.segment_size;
    s->is_rxmt = body.is_rxmt != 0;
    // The lists are copied into the vectors before the free call below releases the decoder's
    // memory.
    s->dest_ids.assign(body.dest_ids, body.dest_ids + body.dest_ids_count);
    s->data.assign(body.data, body.data + body.data_len);
    marsh_pkgdist_ctrl_msg_free_ext(&body, free, nullptr, nullptr, nullptr);
  }
  return true;
}

}  // namespace pkgdist::testing
