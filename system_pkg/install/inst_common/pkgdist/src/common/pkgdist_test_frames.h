// Control datagrams in the unit tests of both sides: the one a test builds
// and sends in, and the one a side was recorded putting on the wire.
#ifndef PKGDIST_TEST_FRAMES_H
#define PKGDIST_TEST_FRAMES_H

#include <netinet/in.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "pkgdist_wire.h"

namespace pkgdist::testing {

// A control datagram as the test chooses it; unset options stay out of it.
struct CtrlFrame {
  uint32_t msg_id = PKGDIST_CTRL_MSG;
  uint32_t node_ip = 0;
  uint32_t pid = 100;
  uint32_t sequence = 0;
  std::optional<uint32_t> card_class;
  std::optional<uint32_t> segment;
  bool is_uc = false;
  std::optional<uint32_t> mc_ack_sequence;
  std::optional<uint64_t> timestamp;
  // Body of msg_id 3.
  uint32_t msg_class = 2;
  uint32_t total_size = 0;
  uint32_t segment_size = 1390;
  bool is_rxmt = false;
  std::vector<uint32_t> dest_ids;
  std::vector<uint8_t> data;
  std::vector<uint8_t> Encode() const;
};

// One datagram a side put on the wire, decoded.
struct SentFrame {
  bool multicast = false;  // through the multicast socket
  uint32_t to_ip = 0;
  uint16_t to_port = 0;
  pkgdist_ctrl_msg_hdr hdr{};
  bool has_body = false;
  uint32_t msg_class = 0, total_size = 0, segment_size = 0;
  bool is_rxmt = false;
  std::vector<uint32_t> dest_ids;
  std::vector<uint8_t> data;
  size_t frame_len = 0;
  bool IsAck() const { return hdr.msg_id == PKGDIST_CTRL_ACK; }
  bool IsNack() const { return hdr.msg_id == PKGDIST_CTRL_NACK; }
  bool HasSegment() const { return pkgdist_ctrl_msg_hdr_has_segment(&hdr); }
};

// Decodes what `side` ("the lead", "the receiver") sent to `to` into *s; a
// frame or body that does not decode is a test failure, and a frame whose
// header does not decode gives false.
bool DecodeSent(const void *buf, size_t len, const sockaddr_in &to, const char *side, SentFrame *s);

}  // namespace pkgdist::testing

#endif
