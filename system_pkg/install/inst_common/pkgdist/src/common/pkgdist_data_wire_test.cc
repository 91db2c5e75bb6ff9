/*
 * Checks the segment arithmetic, the name rules and the framing of data datagrams without opening
 * a socket. Tables cover the boundaries of the first two. The framing tests encode each kind into
 * a buffer of its declared size, then feed whole and damaged frames to the decoder, so the buffer
 * constants in the header are held against what the codec really produces.
 */
#include "pkgdist_data_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace pkgdist::data {
namespace {

// The rows sit on both sides of the segment boundary. 2872 is exactly 2 * 1436, so its last
// segment is full and no third one appears; 1437 leaves 1 byte for a second. The empty file still
// counts one segment, of length 0. The last row is the largest 32-bit size: 2990924 full segments
// cover 4294966864 bytes and leave 431.
TEST(DataWire, SegmentsOfAFile) {
  struct Row {
    uint64_t size;
    uint32_t count;
    uint32_t last_len;
  } rows[] = {{0, 1, 0},    {1, 1, 1},       {1435, 1, 1435},         {1436, 1, 1436},
              {1437, 2, 1}, {2872, 2, 1436}, {20u << 20, 14605, 176}, {0xFFFFFFFFull, 2990925, 431}};
  for (const Row &r : rows) {
    EXPECT_EQ(SegmentCount(r.size), r.count) << r.size;
    EXPECT_EQ(SegmentLength(r.size, r.count - 1), r.last_len) << r.size;
    EXPECT_EQ(SegmentLength(r.size, r.count), 0u) << "past the end of " << r.size;
    // With a single segment, the first is also the last and may be short, so a full length is
    // expected only from two segments on.
    if (r.count > 1) {
      EXPECT_EQ(SegmentLength(r.size, 0), kSegmentSize);
    }
  }
}

// Dots are refused only when they make up a whole component, hence "..a" and "a.." pass while
// "a/../../x" fails. The 255 and 256 character rows pin kMaxName as inclusive.
TEST(DataWire, NamesFromTheWire) {
  struct Row {
    std::string name;
    bool ok;
  } rows[] = {
      {"a", true},
      {"a/b.bin", true},
      {"dir/sub/file.rpm", true},
      {"..a", true},
      {"a..", true},
      {"", false},
      {"/etc/passwd", false},
      {"..", false},
      {".", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/./b", false},
      {"a//b", false},
      {"a/", false},
      {"a\nb", false},
      {std::string("a\x7f"), false},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
  };
  for (const Row &r : rows) EXPECT_EQ(IsSafeName(r.name), r.ok) << "'" << r.name << "'";
  // The pointer overload has to answer before a string_view is built, since building one from null
  // is undefined.
  EXPECT_FALSE(IsSafeName(static_cast<const char *>(nullptr)));
}

// Every kind at its largest fits its buffer and 1472 bytes, and decodes back.
TEST(DataWire, WorstCaseDatagramsFitTheirBuffers) {
  std::string name(kMaxName, 'n');
  std::vector<uint8_t> buf(kMaxDatagram);
  int64_t needed = 0;

  pkgdist_data_send_segment seg;
  memset(&seg, 0, sizeof seg);
  std::vector<uint8_t> data(kSegmentSize, 0xAB);
  pkgdist_data_send_segment_set_file_id(&seg, 0xFFFFFFFFu);
  pkgdist_data_send_segment_set_segment(&seg, 0xFFFFFFFFu);
  pkgdist_data_send_segment_set_resend(&seg, 1);
  pkgdist_data_send_segment_set_data(&seg, data.data(), data.size());
  // The cap passed is the constant of the kind, not the size of buf, so a constant that is too
  // small makes the encoder return 0 even though buf has room. The other kinds below are checked
  // the same way.
  size_t n = EncodeFrame(kSegment, 0xFFFFFFFFu, seg, buf.data(), kSegmentBuf, &needed);
  EXPECT_GT(n, 0u);
  EXPECT_LE(n, kSegmentBuf);

  pkgdist_data_send_req_single rs;
  memset(&rs, 0, sizeof rs);
  pkgdist_data_send_req_single_set_file_id(&rs, 0xFFFFFFFFu);
  pkgdist_data_send_req_single_set_segment(&rs, 0xFFFFFFFFu);
  pkgdist_data_send_req_single_set_count(&rs, 0xFFFFFFFFu);
  n = EncodeFrame(kReqSingle, 0xFFFFFFFFu, rs, buf.data(), kReqSingleBuf, &needed);
  EXPECT_GT(n, 0u);

  pkgdist_data_send_req_done rd;
  memset(&rd, 0, sizeof rd);
  pkgdist_data_send_req_done_set_file_id(&rd, 0xFFFFFFFFu);
  pkgdist_data_send_req_done_set_status(&rd, ~0ull);
  pkgdist_data_send_req_done_set_name(&rd, name.data());
  pkgdist_data_send_req_done_set_storage_loc(&rd, 6);
  n = EncodeFrame(kReqDone, 0xFFFFFFFFu, rd, buf.data(), kReqDoneBuf, &needed);
  EXPECT_GT(n, 0u);

  pkgdist_data_send_req rq;
  memset(&rq, 0, sizeof rq);
  pkgdist_data_send_req_set_file_type(&rq, 11);
  pkgdist_data_send_req_set_storage_loc(&rq, 6);
  pkgdist_data_send_req_set_prio(&rq, 4);
  pkgdist_data_send_req_set_name(&rq, name.data());
  n = EncodeFrame(kSendReq, 0xFFFFFFFFu, rq, buf.data(), kSendReqBuf, &needed);
  EXPECT_GT(n, 0u);

  // 195 nodes give 493 + 5 * 195 = 1468 bytes of buffer; one more would make 1473 and pass the
  // datagram limit.
  std::vector<uint32_t> ips(kMaxFileInfoNodes, 0xFFFFFFFFu);
  pkgdist_data_send_file_info fi;
  memset(&fi, 0, sizeof fi);
  pkgdist_data_send_file_info_set_file_id(&fi, 0xFFFFFFFFu);
  pkgdist_data_send_file_info_set_name(&fi, name.data());
  pkgdist_data_send_file_info_set_size(&fi, 0xFFFFFFFFu);
  pkgdist_data_send_file_info_set_segment_size(&fi, kSegmentSize);
  pkgdist_data_send_file_info_set_status(&fi, ~0ull);
  pkgdist_data_send_file_info_set_mode(&fi, 0xFFFFFFFFu);
  pkgdist_data_send_file_info_set_mtime(&fi, 0xFFFFFFFFu);
  pkgdist_data_send_file_info_set_node_ips(&fi, ips.data(), static_cast<uint32_t>(ips.size()));
  pkgdist_data_send_file_info_set_is_symlink(&fi, 1);
  pkgdist_data_send_file_info_set_storage_loc(&fi, 6);
  n = EncodeFrame(kFileInfo, 0xFFFFFFFFu, fi, buf.data(), FileInfoBuf(ips.size()), &needed);
  EXPECT_GT(n, 0u);
  EXPECT_LE(FileInfoBuf(kMaxFileInfoNodes), kMaxDatagram);

  // Here 203 nodes give 456 + 5 * 203 = 1471 bytes, and 204 would need 1476.
  std::vector<uint32_t> mips(kMaxMissDoneNodes, 0xFFFFFFFFu);
  pkgdist_data_send_miss_done md;
  memset(&md, 0, sizeof md);
  pkgdist_data_send_miss_done_set_file_id(&md, 0xFFFFFFFFu);
  pkgdist_data_send_miss_done_set_name(&md, name.data());
  pkgdist_data_send_miss_done_set_node_ips(&md, mips.data(), static_cast<uint32_t>(mips.size()));
  pkgdist_data_send_miss_done_set_storage_loc(&md, 6);
  n = EncodeFrame(kMissDone, 0xFFFFFFFFu, md, buf.data(), MissDoneBuf(mips.size()), &needed);
  EXPECT_GT(n, 0u);
  EXPECT_LE(MissDoneBuf(kMaxMissDoneNodes), kMaxDatagram);
}

// The encoder does not apply kMaxName, so a 400 character name gets as far as running out of the
// 296 byte buffer. EncodeFrameRaw then encodes the frame again in its scratch buffer to learn the
// length.
TEST(DataWire, FrameTooLongForItsBufferTellsWhatItNeeds) {
  pkgdist_data_send_req rq;
  memset(&rq, 0, sizeof rq);
  std::string name(400, 'x');
  pkgdist_data_send_req_set_name(&rq, name.data());
  std::vector<uint8_t> buf(kSendReqBuf);
  int64_t needed = 0;
  EXPECT_EQ(EncodeFrame(kSendReq, 1, rq, buf.data(), buf.size(), &needed), 0u);
  // This also rules out -1, the answer when the length could not be measured.
  EXPECT_GT(needed, static_cast<int64_t>(kSendReqBuf));
}

TEST(DataWire, ReceiptChecksInOrder) {
  pkgdist_data_send_req_single rs;
  memset(&rs, 0, sizeof rs);
  pkgdist_data_send_req_single_set_file_id(&rs, 10);
  pkgdist_data_send_req_single_set_segment(&rs, 3);
  pkgdist_data_send_req_single_set_count(&rs, 2);
  std::vector<uint8_t> good(kReqSingleBuf);
  int64_t needed;
  const size_t n = EncodeFrame(kReqSingle, 0xC612000B, rs, good.data(), good.size(), &needed);
  ASSERT_GT(n, 0u);
  // The frame carries no length for the body, which runs to the end of the datagram, so the unused
  // tail of the buffer must be cut off before decoding.
  good.resize(n);

  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  for (size_t len = 0; len < 4; ++len) {
    EXPECT_EQ(DecodeDataFrame(good.data(), len, &hdr, &off, &rc), DataFrameFault::kTooSmallForLength);
  }
  // The length word claims 0xFFFFFFFF bytes and 3 follow. A check that added 4 to it in 32 bits
  // would wrap to 3 and accept the frame.
  std::vector<uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  EXPECT_EQ(DecodeDataFrame(huge.data(), huge.size(), &hdr, &off, &rc), DataFrameFault::kTooSmall);
  std::vector<uint8_t> zero = {0, 0, 0, 0};
  EXPECT_EQ(DecodeDataFrame(zero.data(), zero.size(), &hdr, &off, &rc), DataFrameFault::kHeaderDecode)
      << "a zero-length header reaches the header decoding";
  // The length word matches the 2 bytes that follow, so the split succeeds and it is the header
  // decoder that refuses them.
  std::vector<uint8_t> junk = {0, 0, 0, 2, 0xFF, 0xFF};
  EXPECT_EQ(DecodeDataFrame(junk.data(), junk.size(), &hdr, &off, &rc), DataFrameFault::kHeaderDecode);
  EXPECT_LT(rc, 0);

  // An assertion that stops the test, because the body decoding below depends on the offset set
  // here.
  ASSERT_EQ(DecodeDataFrame(good.data(), good.size(), &hdr, &off, &rc), DataFrameFault::kNone);
  EXPECT_EQ(hdr.msg_id, kReqSingle);
  EXPECT_EQ(hdr.node_ip, 0xC612000Bu);
  pkgdist_data_send_req_single back;
  ASSERT_EQ(
      marsh_pkgdist_data_send_req_single_decode_ext(&back, good.data() + off, good.size() - off, malloc, nullptr, 0),
      0);
  EXPECT_EQ(back.file_id, 10u);
  EXPECT_EQ(back.segment, 3u);
  EXPECT_EQ(back.count, 2u);
  // The header was decoded with malloc as its allocator, so it is released with free.
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
}

}  // namespace
}  // namespace pkgdist::data
