/*
 * Tests the control frame against its buffer sizes and its decoder. WidestHeader and
 * FullSegmentLength build the largest frames the fields allow, and the size tests compare these
 * with the fixed buffer limits. The other tests cover a round trip, capacities that are too small,
 * and malformed datagrams.
 */
#include "pkgdist_wire.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pkgdist_segment.h"

namespace pkgdist {
namespace {

// Every header field at its widest value.
pkgdist_ctrl_msg_hdr WidestHeader() {
  pkgdist_ctrl_msg_hdr h;
  memset(&h, 0, sizeof h);
  // The values are chosen for size, not meaning: 0xFFFFFFFF is none of the datagram kinds.
  pkgdist_ctrl_msg_hdr_set_msg_id(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_node_ip(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_pid(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_sequence(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_card_class(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_segment(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_is_uc(&h, 0xFF);
  pkgdist_ctrl_msg_hdr_set_timestamp(&h, ~uint64_t{0});
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(&h, 0xFFFFFFFF);
  pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(&h, 0xFFFFFFFF);
  return h;
}

// A full segment: the widest header and a body of `data_len` bytes with n addresses.
size_t FullSegmentLength(uint32_t n, size_t data_len) {
  pkgdist_ctrl_msg_hdr h = WidestHeader();
  pkgdist_ctrl_msg body;
  memset(&body, 0, sizeof body);
  std::vector<uint32_t> ids(n, 0xFFFFFFFF);
  std::vector<uint8_t> data(data_len, 0xAB);
  pkgdist_ctrl_msg_set_msg_class(&body, 0xFFFFFFFF);
  if (n > 0) pkgdist_ctrl_msg_set_dest_ids(&body, ids.data(), n);
  pkgdist_ctrl_msg_set_total_size(&body, 0xFFFFFFFF);
  pkgdist_ctrl_msg_set_segment_size(&body, 0xFFFFFFFF);
  pkgdist_ctrl_msg_set_is_rxmt(&body, 1);
  pkgdist_ctrl_msg_set_data(&body, data.data(), data.size());
  // Larger than kMsgFrame on purpose, so a segment somewhat over the limit is still encoded and
  // its length can be compared, instead of ending as an encoder failure.
  uint8_t frame[4096];
  int64_t needed;
  EXPECT_GT(EncodeFrame(h, &body, frame, sizeof frame, &needed), 0u);
  return static_cast<size_t>(needed);
}

TEST(ControlFrame, EveryHeaderFitsTheReceiversShortBuffer) {
  pkgdist_ctrl_msg_hdr h = WidestHeader();
  // The array is exactly kRecvShortFrame bytes, so a nonzero result already proves the fit.
  // kLeadShortFrame is larger and is covered by the same check.
  uint8_t frame[kRecvShortFrame];
  int64_t needed;
  EXPECT_GT(EncodeFrame(h, nullptr, frame, sizeof frame, &needed), 0u) << needed;
}

TEST(ControlFrame, FullSegmentsFitOneDatagram) {
  EXPECT_LE(FullSegmentLength(0, kSegmentSize), kMsgFrame);
  // Addresses share the datagram with the data, so the data length is taken from SegmentSizeFor(n)
  // for each list length; the case without addresses uses kSegmentSize.
  for (uint32_t n : {1u, 50u, 257u}) {
    EXPECT_LE(FullSegmentLength(n, static_cast<size_t>(SegmentSizeFor(n))), kMsgFrame) << n << " addresses";
  }
}

TEST(ControlFrame, RoundTripKeepsFieldsAndPresence) {
  pkgdist_ctrl_msg_hdr h;
  memset(&h, 0, sizeof h);
  // pid and mc_ack_sequence are left unset here, so that the checks at the end can tell an absent
  // field from one set to zero.
  pkgdist_ctrl_msg_hdr_set_msg_id(&h, PKGDIST_CTRL_NACK);
  pkgdist_ctrl_msg_hdr_set_node_ip(&h, 0xC612000B);
  pkgdist_ctrl_msg_hdr_set_sequence(&h, 7);
  pkgdist_ctrl_msg_hdr_set_segment(&h, 0);  // a set zero is not an absent field
  uint8_t frame[kLeadShortFrame];
  int64_t needed;
  const size_t len = EncodeFrame(h, nullptr, frame, sizeof frame, &needed);
  ASSERT_GT(len, 4u);
  // Each byte is widened before its shift and the word is put together by hand, so the byte order
  // is tested independently of the library's own reader.
  const uint32_t l = (uint32_t{frame[0]} << 24) | (uint32_t{frame[1]} << 16) | (uint32_t{frame[2]} << 8) | frame[3];
  EXPECT_EQ(l + 4, len);  // big-endian length, then exactly the header

  pkgdist_ctrl_msg_hdr out;
  size_t body_off = 0;
  int rc = 0;
  ASSERT_EQ(DecodeFrameHeader(frame, len, &out, &body_off, &rc), FrameFault::kNone);
  // There is no body, so the place where it would begin is the end of the frame.
  EXPECT_EQ(body_off, len);
  EXPECT_EQ(out.msg_id, PKGDIST_CTRL_NACK);
  EXPECT_EQ(out.node_ip, 0xC612000Bu);
  EXPECT_EQ(out.sequence, 7u);
  EXPECT_TRUE(pkgdist_ctrl_msg_hdr_has_segment(&out));
  EXPECT_FALSE(pkgdist_ctrl_msg_hdr_has_pid(&out));
  EXPECT_FALSE(pkgdist_ctrl_msg_hdr_has_mc_ack_sequence(&out));
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&out, free, nullptr, nullptr, nullptr);
}

// A frame that fits reports its own length as needed; below that length, at
// every capacity, nothing is encoded and needed says the encoder failed (-1).
TEST(ControlFrame, EncodingThatDoesNotFitWritesNothingUsable) {
  pkgdist_ctrl_msg_hdr h = WidestHeader();
  uint8_t frame[kMsgFrame];
  int64_t needed = 0;
  const size_t len = EncodeFrame(h, nullptr, frame, sizeof frame, &needed);
  ASSERT_GT(len, 4u);
  EXPECT_EQ(needed, static_cast<int64_t>(len));
  // Capacities 0 to 3 end at the check for the length word, the larger ones in the header encoder;
  // both must report the same result.
  for (size_t cap = 0; cap < len; ++cap) {
    // Reset on each round, so that -1 can come only from this call.
    needed = 0;
    EXPECT_EQ(EncodeFrame(h, nullptr, frame, cap, &needed), 0u) << cap;
    EXPECT_EQ(needed, -1) << cap;
  }
}

TEST(ControlFrame, ReceivedFramesAreCheckedBeforeDecoding) {
  // The first two inputs lack a full length word. In the third, L is 9 but two bytes follow. In
  // the fourth, L + 4 in 32 bits would wrap to 3 and seem to fit the 7 bytes. In the last, L = 3
  // matches the datagram exactly, so the split succeeds and the header decoder has to refuse the
  // bytes.
  struct Case {
    std::vector<uint8_t> bytes;
    FrameFault want;
  } cases[] = {
      {{}, FrameFault::kTooSmallForLength},
      {{0, 0, 1}, FrameFault::kTooSmallForLength},
      {{0, 0, 0, 9, 1, 2}, FrameFault::kTooSmall},                 // length beyond the datagram
      {{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, FrameFault::kTooSmall},  // no wrap of L + 4
      {{0, 0, 0, 3, 0xFF, 0xFF, 0xFF}, FrameFault::kHeaderDecode},
  };
  for (const auto &c : cases) {
    pkgdist_ctrl_msg_hdr out;
    size_t body_off = 0;
    int rc = 0;
    EXPECT_EQ(DecodeFrameHeader(c.bytes.data(), c.bytes.size(), &out, &body_off, &rc), c.want) << c.bytes.size();
    // This is valid after a fault as well, because DecodeFrameHeader zeroes the header before its
    // first check.
    marsh_pkgdist_ctrl_msg_hdr_free_ext(&out, free, nullptr, nullptr, nullptr);
  }
}

}  // namespace
}  // namespace pkgdist
