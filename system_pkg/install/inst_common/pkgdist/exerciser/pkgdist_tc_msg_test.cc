// The check message as bytes: where each field lands, the data and the zero tail.
#include "pkgdist_tc_msg.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies the bytes out, so off need not be aligned; the value comes out in the host's byte order.
uint32_t U32(const std::vector<uint8_t> &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(TcMsg, BuildPlacesEveryFieldLittleEndian) {
  // The 0xEE filler tells untouched bytes from zeroed ones, which is what the check of byte 60
  // relies on.
  std::vector<uint8_t> buf(1000, 0xEE);
  pkgdist_tc_msg head{};
  head.tc_id = 7;
  head.status = 0x1122334455667788ull;
  head.type = PKGDIST_TC_MSG_DATA;
  head.msg_class = 3;
  head.card_class = 2;
  head.fill = 0xA5;
  head.index = 4;
  head.count = 25;
  head.data_len = 12345;  // ignored
  pkgdist_tc_msg_build(buf.data(), 60, &head);
  EXPECT_EQ(U32(buf, 0), 60u);
  EXPECT_EQ(U32(buf, 4), 7u);
  EXPECT_EQ(buf[8], 0x88);  // least significant byte first
  EXPECT_EQ(buf[15], 0x11);
  EXPECT_EQ(U32(buf, 16), 1u);
  EXPECT_EQ(U32(buf, 20), 3u);
  EXPECT_EQ(U32(buf, 24), 2u);
  EXPECT_EQ(buf[28], 0xA5);
  EXPECT_EQ(buf[29] | buf[30] | buf[31], 0);
  // 60 - 48 = 12: the builder derives the length and drops the 12345 given above.
  EXPECT_EQ(U32(buf, 32), 12u);
  EXPECT_EQ(U32(buf, 36), 4u);
  EXPECT_EQ(U32(buf, 40), 25u);
  for (size_t i = 44; i < 56; ++i) EXPECT_EQ(buf[i], 0xA5) << i;
  EXPECT_EQ(U32(buf, 56), 0u);
  EXPECT_EQ(buf[60], 0xEE);  // nothing beyond total_len
  EXPECT_EQ(pkgdist_tc_msg_bad_byte(buf.data(), 60, 0xA5, nullptr), -1);
}

TEST(TcMsg, SmallestMessageIsAllHead) {
  std::vector<uint8_t> buf(48, 0xEE);
  pkgdist_tc_msg head{};
  head.type = PKGDIST_TC_MSG_DONE;
  head.msg_class = 2;
  head.fill = 9;
  pkgdist_tc_msg_build(buf.data(), 48, &head);
  EXPECT_EQ(U32(buf, 0), 48u);
  EXPECT_EQ(U32(buf, 32), 0u);
  // With no data, the zero tail starts right at offset 44, so the fill value 9 shows up only in
  // the head.
  EXPECT_EQ(U32(buf, 44), 0u);
}

TEST(TcMsg, ReadingAndCheckingNeverGoPastTheBytes) {
  std::vector<uint8_t> buf(100);
  pkgdist_tc_msg head{};
  head.fill = 3;
  pkgdist_tc_msg_build(buf.data(), 100, &head);
  pkgdist_tc_msg got;
  EXPECT_EQ(pkgdist_tc_msg_read_head(buf.data(), 47, &got), -1);
  ASSERT_EQ(pkgdist_tc_msg_read_head(buf.data(), 100, &got), 0);
  EXPECT_EQ(got.data_len, 52u);
  // Spoils data byte 5. The expected position is 5, not 49, because positions count from the start
  // of the data.
  buf[44 + 5] = 9;
  uint8_t value = 0;
  EXPECT_EQ(pkgdist_tc_msg_bad_byte(buf.data(), 100, 3, &value), 5);
  EXPECT_EQ(value, 9);
  // A data length that claims more than arrived: only what arrived is read.
  const uint32_t huge = 0xFFFFFFF0u;
  memcpy(buf.data() + 32, &huge, 4);
  // Mends the spoiled byte so that the oversized length is the only oddity left. The 60-byte cut
  // leaves room for 12 data bytes, all equal to 3.
  buf[44 + 5] = 3;
  std::vector<uint8_t> cut(buf.begin(), buf.begin() + 60);
  EXPECT_EQ(pkgdist_tc_msg_bad_byte(cut.data(), cut.size(), 3, nullptr), -1);
  // Below 48 bytes the answer is also -1, so that value alone does not prove that a whole message
  // arrived.
  EXPECT_EQ(pkgdist_tc_msg_bad_byte(cut.data(), 20, 3, nullptr), -1);
}

}  // namespace
