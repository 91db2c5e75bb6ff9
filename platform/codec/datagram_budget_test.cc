// Every datagram kind, and the file-control payload, built as its writer builds
// it with the largest values its fields can take, must fit its fixed buffer; and
// read back as its reader reads it, it must give the same records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_testing.h"
#include "platform/marsh_inst.h"
#include "platform/marsh_pkgdist.h"
#include "record_codec.h"

namespace marsh {
namespace {

using testing::AnyRecord;
using testing::RecordNamed;
using testing::RecordOps;

// Checks the sizes of framed datagrams and of the file-control payload, from the writer's side and
// the reader's. A DatagramCase names a header and a body record with a fill function for each;
// BuildDatagram encodes them into a buffer of the writer's size, and the parameterised test
// compares the length with the expected one, then decodes the bytes and compares the records. The
// fill functions take void* so that one table can hold them, so each must match the record named
// beside it. Separate tests cover the fullest control header, oversized input and the setters of
// the install records.
constexpr uint32_t kU32 = UINT32_MAX;
constexpr uint64_t kU64 = UINT64_MAX;
constexpr size_t kLongestName = 255;  // paths are built in 256-byte buffers

// Taken from malloc to pair with free, as where the oversize test frees a name before it sets a
// longer one. len leaves out the terminator, so Name(255) fills 256 bytes.
char* Name(size_t len) {
  auto* s = static_cast<char*>(std::malloc(len + 1));
  std::memset(s, 'n', len);
  s[len] = '\0';
  return s;
}

// malloc(0) may return null, so an empty block still asks for one byte. The pattern repeats after
// 256 bytes, as the index is cut to eight bits, but a block moved by one byte still shows in the
// comparison.
uint8_t* Bytes(size_t len) {
  auto* b = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Counts down from the maximum so that the addresses differ and a swapped pair would show. Even
// the last of 257, UINT32_MAX - 256, is large enough to take the full five bytes.
uint32_t* Addresses(uint32_t n) {
  auto* a = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  for (uint32_t i = 0; i < n; ++i) a[i] = kU32 - i;
  return a;
}

char** Names(uint32_t n, size_t len) {
  auto** list = static_cast<char**>(std::malloc(n * sizeof(char*)));
  for (uint32_t i = 0; i < n; ++i) list[i] = Name(len);
  return list;
}

// ---- control headers, field sets as each kind carries them ----

// Worst case: every number at its largest, the kind's msg_id included.
void CtrlCommon(pkgdist_ctrl_msg_hdr* h) {
  // These five numbers take five bytes each, 25 in all. With two bytes for the presence bits of
  // ten fields and the 4-byte length word that makes the 31 bytes of lead_ack, the base of the
  // other header sizes.
  pkgdist_ctrl_msg_hdr_set_msg_id(h, kU32);
  pkgdist_ctrl_msg_hdr_set_node_ip(h, kU32);
  pkgdist_ctrl_msg_hdr_set_pid(h, kU32);
  pkgdist_ctrl_msg_hdr_set_sequence(h, kU32);
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(h, kU32);
}
// The casts are unchecked: a fill function paired with another record would write through the
// wrong layout.
pkgdist_ctrl_msg_hdr* Ctrl(void* p) { return static_cast<pkgdist_ctrl_msg_hdr*>(p); }
pkgdist_ctrl_msg* CtrlBody(void* p) { return static_cast<pkgdist_ctrl_msg*>(p); }

void Ping(void* p) {
  CtrlCommon(Ctrl(p));
  // A 64-bit maximum takes ten bytes, which lifts the header from 27 to 37 and the whole ping from
  // 31 to 41.
  pkgdist_ctrl_msg_hdr_set_timestamp(Ctrl(p), kU64);
}
void PingReply(void* p) {
  CtrlCommon(Ctrl(p));
  pkgdist_ctrl_msg_hdr_set_card_class(Ctrl(p), kU32);
  pkgdist_ctrl_msg_hdr_set_timestamp(Ctrl(p), kU64);
}
// Also a receiver's own message segment: the same fields, its own card class.
void LeadMulticastSegment(void* p) {
  CtrlCommon(Ctrl(p));
  pkgdist_ctrl_msg_hdr_set_segment(Ctrl(p), kU32);
  pkgdist_ctrl_msg_hdr_set_card_class(Ctrl(p), kU32);
}
void LeadUnicastSegment(void* p) {
  CtrlCommon(Ctrl(p));
  pkgdist_ctrl_msg_hdr_set_segment(Ctrl(p), kU32);
  // One byte, where card_class takes five, so this header is four bytes shorter than the multicast
  // one: 33 against 37.
  pkgdist_ctrl_msg_hdr_set_is_uc(Ctrl(p), 1);
}
void LeadAck(void* p) { CtrlCommon(Ctrl(p)); }
void LeadNackOfSegment(void* p) {
  CtrlCommon(Ctrl(p));
  pkgdist_ctrl_msg_hdr_set_segment(Ctrl(p), kU32);
}
void ReceiverAckOfUnicast(void* p) {
  CtrlCommon(Ctrl(p));
  pkgdist_ctrl_msg_hdr_set_card_class(Ctrl(p), kU32);
  pkgdist_ctrl_msg_hdr_set_is_uc(Ctrl(p), 1);
}
void ReceiverAckOfMulticast(void* p) {
  CtrlCommon(Ctrl(p));
  pkgdist_ctrl_msg_hdr_set_card_class(Ctrl(p), kU32);
  pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(Ctrl(p), kU32);
}
void ReceiverNackOfMulticastSegment(void* p) {
  // Starts from the ack and adds the segment, so a nack is five bytes longer than its ack: 46
  // against 41 here, 42 against 37 for unicast.
  ReceiverAckOfMulticast(p);
  pkgdist_ctrl_msg_hdr_set_segment(Ctrl(p), kU32);
}
void ReceiverNackOfUnicastSegment(void* p) {
  ReceiverAckOfUnicast(p);
  pkgdist_ctrl_msg_hdr_set_segment(Ctrl(p), kU32);
}

// A body cut with segment size 1385 - 5n carrying n addresses (n = 0: 1390).
template <uint32_t N>
void SegmentBody(void* p) {
  // Each address takes its five bytes from the data: 1380 data bytes remain with one address, 100
  // with 257. The subtraction is unsigned and would wrap for N above 277.
  const uint32_t data_len = N == 0 ? 1390 : 1385 - 5 * N;
  pkgdist_ctrl_msg_set_msg_class(CtrlBody(p), kU32);
  // Without addresses the list stays absent rather than empty, so it does not even cost a count.
  if (N != 0) pkgdist_ctrl_msg_set_dest_ids(CtrlBody(p), Addresses(N), N);
  pkgdist_ctrl_msg_set_total_size(CtrlBody(p), kU32);
  pkgdist_ctrl_msg_set_segment_size(CtrlBody(p), kU32);
  pkgdist_ctrl_msg_set_is_rxmt(CtrlBody(p), 1);
  pkgdist_ctrl_msg_set_data(CtrlBody(p), Bytes(data_len), data_len);
}

// ---- data datagrams ----

void DataHeader(void* p) {
  // Both fields and the presence byte take 11 bytes. With the length word, a data datagram has 15
  // bytes before its body.
  auto* h = static_cast<pkgdist_data_msg_hdr*>(p);
  pkgdist_data_msg_hdr_set_msg_id(h, kU32);
  pkgdist_data_msg_hdr_set_node_ip(h, kU32);
}
void SendReq(void* p) {
  auto* b = static_cast<pkgdist_data_send_req*>(p);
  pkgdist_data_send_req_set_file_type(b, kU32);
  pkgdist_data_send_req_set_storage_loc(b, kU32);
  pkgdist_data_send_req_set_prio(b, kU32);
  // 255 characters take 257 bytes, as a length above 127 needs two bytes. The terminator is not
  // encoded.
  pkgdist_data_send_req_set_name(b, Name(kLongestName));
}
void SendReqSingle(void* p) {
  auto* b = static_cast<pkgdist_data_send_req_single*>(p);
  pkgdist_data_send_req_single_set_file_id(b, kU32);
  pkgdist_data_send_req_single_set_segment(b, kU32);
  pkgdist_data_send_req_single_set_count(b, kU32);
}
void SendReqDone(void* p) {
  auto* b = static_cast<pkgdist_data_send_req_done*>(p);
  pkgdist_data_send_req_done_set_file_id(b, kU32);
  pkgdist_data_send_req_done_set_status(b, kU64);
  pkgdist_data_send_req_done_set_name(b, Name(kLongestName));
  pkgdist_data_send_req_done_set_storage_loc(b, kU32);
}
template <uint32_t N>
void FileInfo(void* p) {
  auto* b = static_cast<pkgdist_data_send_file_info*>(p);
  pkgdist_data_send_file_info_set_file_id(b, kU32);
  pkgdist_data_send_file_info_set_name(b, Name(kLongestName));
  pkgdist_data_send_file_info_set_size(b, kU32);
  pkgdist_data_send_file_info_set_segment_size(b, kU32);
  pkgdist_data_send_file_info_set_status(b, kU64);
  pkgdist_data_send_file_info_set_mode(b, kU32);
  pkgdist_data_send_file_info_set_mtime(b, kU32);
  // One address adds six bytes, a count and the address (315 to 321); 195 of them add 977, as the
  // count then takes two bytes.
  if (N != 0) pkgdist_data_send_file_info_set_node_ips(b, Addresses(N), N);
  pkgdist_data_send_file_info_set_is_symlink(b, 1);
  pkgdist_data_send_file_info_set_storage_loc(b, kU32);
}
void Segment(void* p) {
  auto* b = static_cast<pkgdist_data_send_segment*>(p);
  pkgdist_data_send_segment_set_file_id(b, kU32);
  pkgdist_data_send_segment_set_segment(b, kU32);
  pkgdist_data_send_segment_set_resend(b, 1);
  // 1436 data bytes and 29 others make 1465: 15 for frame and header, 1 for presence bits, 11 for
  // the three numbers and 2 for the data length.
  pkgdist_data_send_segment_set_data(b, Bytes(1436), 1436);
}
template <uint32_t N>
void MissDone(void* p) {
  auto* b = static_cast<pkgdist_data_send_miss_done*>(p);
  pkgdist_data_send_miss_done_set_file_id(b, kU32);
  pkgdist_data_send_miss_done_set_name(b, Name(kLongestName));
  if (N != 0) pkgdist_data_send_miss_done_set_node_ips(b, Addresses(N), N);
  pkgdist_data_send_miss_done_set_storage_loc(b, kU32);
}
template <uint32_t Op, uint32_t Files, size_t NameLen>
void FileControl(void* p) {
  auto* b = static_cast<pkgdist_file_send_ctrl*>(p);
  pkgdist_file_send_ctrl_set_op(b, kU32);  // Op chooses the fields, the value is the largest
  pkgdist_file_send_ctrl_set_xact_id(b, kU32);
  // Op 1 fills every field, op 2 keeps just op and xact_id, and op 3 drops file_type and prio,
  // hence 8241 bytes against 8251 for the same 32 names.
  if (Op == 1) pkgdist_file_send_ctrl_set_file_type(b, kU32);
  if (Op != 2) pkgdist_file_send_ctrl_set_storage_loc(b, kU32);
  if (Op == 1) pkgdist_file_send_ctrl_set_prio(b, kU32);
  if (Op != 2) pkgdist_file_send_ctrl_set_files(b, Names(Files, NameLen), Files);
}

// The buffer is a limit but encoded is an exact size, so a changed layout fails the test even
// where it still fits. The text in what becomes part of the gtest name, so it must be unique in
// its suite and use letters, digits and underscores.
struct DatagramCase {
  const char* what;
  const char* header;  // nullptr: a payload without frame, encoded from byte 0
  void (*fill_header)(void*);
  const char* body;  // nullptr: the datagram ends after its header
  void (*fill_body)(void*);
  size_t buffer;   // the writer's buffer, length word included
  size_t encoded;  // what this layout takes at these values
};

// Builds the datagram as every writer does: header at byte 4 with the room left,
// its length big-endian at byte 0, the body right behind with what remains.
// Returns the datagram length, or -1 when an encoder refused.
long BuildDatagram(const DatagramCase& c, const void* hdr, const void* body, std::vector<uint8_t>& buf) {
  buf.assign(c.buffer, 0);
  size_t used = 0;
  if (c.header != nullptr) {
    // The encoder is offered four bytes less than the buffer because the length word comes out of
    // the same budget: 57 of 61 for a receiver.
    const int64_t l = RecordNamed(c.header).encode(hdr, buf.data() + 4, c.buffer - 4);
    if (l < 0) return -1;
    // The length covers the header alone, not these four bytes and not the body. For ping it is
    // 37, written as 0, 0, 0, 37.
    buf[0] = static_cast<uint8_t>(l >> 24);
    buf[1] = static_cast<uint8_t>(l >> 16);
    buf[2] = static_cast<uint8_t>(l >> 8);
    buf[3] = static_cast<uint8_t>(l);
    used = 4 + static_cast<size_t>(l);
  }
  if (c.body != nullptr) {
    // Without a header, used is still 0 and the body gets the whole buffer; the file-control
    // payload is built this way.
    const int64_t b = RecordNamed(c.body).encode(body, buf.data() + used, c.buffer - used);
    if (b < 0) return -1;
    used += static_cast<size_t>(b);
  }
  return static_cast<long>(used);
}

// gtest finds this through argument-dependent lookup, so it must stay in the namespace of
// DatagramCase. Without it a failure would print the raw bytes of the row.
void PrintTo(const DatagramCase& c, std::ostream* os) { *os << c.what; }

class DatagramBudget : public ::testing::TestWithParam<DatagramCase> {};

TEST_P(DatagramBudget, FitsItsBufferAtWorstCaseAndReadsBack) {
  const DatagramCase& c = GetParam();
  const RecordOps* hdr_ops = c.header ? &RecordNamed(c.header) : nullptr;
  const RecordOps* body_ops = c.body ? &RecordNamed(c.body) : nullptr;
  // An AnyRecord needs the operations of some record, so a case without a header or body gets a
  // data header that is neither filled nor encoded.
  AnyRecord hdr(hdr_ops ? *hdr_ops : RecordNamed("pkgdist_data_msg_hdr"));
  AnyRecord body(body_ops ? *body_ops : RecordNamed("pkgdist_data_msg_hdr"));
  if (c.fill_header) c.fill_header(hdr.get());
  if (c.fill_body) c.fill_body(body.get());

  std::vector<uint8_t> buf;
  const long len = BuildDatagram(c, hdr.get(), body.get(), buf);
  // The test has to stop here on -1, which the casts to size_t below would turn into a huge
  // length.
  ASSERT_GE(len, 0) << "an encoder refused: the datagram does not fit " << c.buffer << " bytes";
  EXPECT_LE(static_cast<size_t>(len), c.buffer);
  // This limit is for framed datagrams. The file-control payload has no header and runs to 8251
  // bytes.
  if (c.header != nullptr) {
    EXPECT_LE(static_cast<size_t>(len), 1472u);
  }
  EXPECT_EQ(static_cast<size_t>(len), c.encoded);

  // Read back as the readers do: the length word, the header from exactly L bytes,
  // the body from the rest of the datagram.
  size_t pos = 0;
  if (hdr_ops != nullptr) {
    // Each byte is widened before its shift, as a byte of 128 or more shifted left by 24 would not
    // fit an int.
    const size_t l = (size_t{buf[0]} << 24) | (size_t{buf[1]} << 16) | (size_t{buf[2]} << 8) | buf[3];
    // Checked before decoding, so that a wrong length word cannot send the decoder past the
    // datagram.
    ASSERT_LE(l + 4, static_cast<size_t>(len));
    AnyRecord got(*hdr_ops);
    ASSERT_EQ(hdr_ops->decode(got.get(), buf.data() + 4, l, std::malloc), 0);
    EXPECT_TRUE(RecordsEqual(*hdr_ops->schema, hdr.get(), got.get()));
    pos = 4 + l;
  }
  if (body_ops != nullptr) {
    AnyRecord got(*body_ops);
    // The frame holds no length for the body: it ends where the datagram ends, so the decoder gets
    // len - pos bytes and not the unused rest of the buffer.
    ASSERT_EQ(body_ops->decode(got.get(), buf.data() + pos, static_cast<size_t>(len) - pos, std::malloc), 0);
    EXPECT_TRUE(RecordsEqual(*body_ops->schema, body.get(), got.get()));
  }
}

// Keys for RecordNamed. They are plain strings, so the compiler does not notice one that matches
// no record or does not suit the fill function beside it.
constexpr const char* kCtrlHdr = "pkgdist_ctrl_msg_hdr";
constexpr const char* kCtrlMsg = "pkgdist_ctrl_msg";
constexpr const char* kDataHdr = "pkgdist_data_msg_hdr";

// The last two numbers of a row are the buffer and the exact size. lead_multicast_segment is 41
// bytes of frame and header, 19 of body fields and 1390 of data, 1450 in all. The rows with 1 and
// 257 addresses come out equal because the address count grows to two bytes while the length of
// the 100 data bytes shrinks to one.
INSTANTIATE_TEST_SUITE_P(
    Control, DatagramBudget,
    ::testing::Values(
        DatagramCase{"ping", kCtrlHdr, Ping, nullptr, nullptr, 65, 41},
        DatagramCase{"ping_reply", kCtrlHdr, PingReply, nullptr, nullptr, 61, 46},
        DatagramCase{"lead_multicast_segment", kCtrlHdr, LeadMulticastSegment, kCtrlMsg, SegmentBody<0>, 1472, 1450},
        DatagramCase{"lead_multicast_segment_1_address", kCtrlHdr, LeadMulticastSegment, kCtrlMsg, SegmentBody<1>, 1472,
                     1446},
        DatagramCase{"lead_multicast_segment_257_addresses", kCtrlHdr, LeadMulticastSegment, kCtrlMsg, SegmentBody<257>,
                     1472, 1446},
        DatagramCase{"lead_unicast_segment", kCtrlHdr, LeadUnicastSegment, kCtrlMsg, SegmentBody<0>, 1472, 1446},
        DatagramCase{"lead_ack", kCtrlHdr, LeadAck, nullptr, nullptr, 65, 31},
        DatagramCase{"lead_nack_of_one_segment", kCtrlHdr, LeadNackOfSegment, nullptr, nullptr, 65, 36},
        DatagramCase{"receiver_ack_of_unicast", kCtrlHdr, ReceiverAckOfUnicast, nullptr, nullptr, 61, 37},
        DatagramCase{"receiver_ack_of_multicast", kCtrlHdr, ReceiverAckOfMulticast, nullptr, nullptr, 61, 41},
        DatagramCase{"receiver_nack_of_multicast_segment", kCtrlHdr, ReceiverNackOfMulticastSegment, nullptr, nullptr,
                     61, 46},
        DatagramCase{"receiver_nack_of_unicast_segment", kCtrlHdr, ReceiverNackOfUnicastSegment, nullptr, nullptr, 61,
                     42}),
    [](const auto& info) { return std::string(info.param.what); });

// Buffers for a list grow by five bytes per address, and the counts tested are the largest that
// keep them within 1472: 493 + 5 * 195 = 1468 and 456 + 5 * 203 = 1471. The one or two bytes of
// the count itself must come out of the fixed part.
INSTANTIATE_TEST_SUITE_P(
    Data, DatagramBudget,
    ::testing::Values(
        DatagramCase{"send_req", kDataHdr, DataHeader, "pkgdist_data_send_req", SendReq, 296, 288},
        DatagramCase{"send_req_single", kDataHdr, DataHeader, "pkgdist_data_send_req_single", SendReqSingle, 34, 31},
        DatagramCase{"send_req_done", kDataHdr, DataHeader, "pkgdist_data_send_req_done", SendReqDone, 301, 293},
        DatagramCase{"file_info_no_list", kDataHdr, DataHeader, "pkgdist_data_send_file_info", FileInfo<0>, 493, 315},
        DatagramCase{"file_info_1_address", kDataHdr, DataHeader, "pkgdist_data_send_file_info", FileInfo<1>, 493 + 5,
                     321},
        DatagramCase{"file_info_195_addresses", kDataHdr, DataHeader, "pkgdist_data_send_file_info", FileInfo<195>,
                     493 + 5 * 195, 1292},
        DatagramCase{"segment", kDataHdr, DataHeader, "pkgdist_data_send_segment", Segment, 1472, 1465},
        DatagramCase{"miss_done_no_list", kDataHdr, DataHeader, "pkgdist_data_send_miss_done", MissDone<0>, 456, 283},
        DatagramCase{"miss_done_203_addresses", kDataHdr, DataHeader, "pkgdist_data_send_miss_done", MissDone<203>,
                     456 + 5 * 203, 1300}),
    [](const auto& info) { return std::string(info.param.what); });

// Few long names and many short ones load the buffer differently. 32 names of 257 encoded bytes
// make 8224 of the 8251; 4000 one-letter names take two bytes each, half of that for lengths, plus
// a two-byte count.
INSTANTIATE_TEST_SUITE_P(
    FileControl, DatagramBudget,
    ::testing::Values(DatagramCase{"send_32_longest_names", nullptr, nullptr, "pkgdist_file_send_ctrl",
                                   FileControl<1, 32, kLongestName>, 8414, 8251},
                      DatagramCase{"send_4000_short_names", nullptr, nullptr, "pkgdist_file_send_ctrl",
                                   FileControl<1, 4000, 1>, 8414, 8028},
                      DatagramCase{"cancel", nullptr, nullptr, "pkgdist_file_send_ctrl", FileControl<2, 0, 0>, 30, 11},
                      DatagramCase{"delete_32_longest_names", nullptr, nullptr, "pkgdist_file_send_ctrl",
                                   FileControl<3, 32, kLongestName>, 8414, 8241}),
    [](const auto& info) { return std::string(info.param.what); });

// The receivers' 61-byte buffers less the length word: every header of every
// kind, even one with all ten fields at their largest, fits 57 bytes.
TEST(ControlHeader, EveryFieldAtItsLargestFits57Bytes) {
  // Eight 32-bit numbers at five bytes, the timestamp at ten, is_uc at one and two presence bytes
  // make 53, four below the limit.
  pkgdist_ctrl_msg_hdr h{};
  CtrlCommon(&h);
  pkgdist_ctrl_msg_hdr_set_card_class(&h, kU32);
  pkgdist_ctrl_msg_hdr_set_segment(&h, kU32);
  pkgdist_ctrl_msg_hdr_set_is_uc(&h, UINT8_MAX);
  pkgdist_ctrl_msg_hdr_set_timestamp(&h, kU64);
  pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(&h, kU32);
  uint8_t buf[57];
  EXPECT_EQ(marsh_pkgdist_ctrl_msg_hdr_encode_ext(&h, buf, sizeof buf, 0, 0, 0), 53);
}

// A name or list too long for the fixed buffer ends in an encoding failure (the
// writers' 1007), never in a longer datagram.
TEST(Oversize, TooLongANameOrListIsRefusedNotOverrun) {
  // The 300-byte name makes 333 bytes against a buffer of 296. The empty what and the size of 0
  // are not read, since these rows go straight to BuildDatagram.
  const DatagramCase long_req{"",
                              kDataHdr,
                              DataHeader,
                              "pkgdist_data_send_req",
                              [](void* p) {
                                SendReq(p);
                                auto* b = static_cast<pkgdist_data_send_req*>(p);
                                // Freed by hand because the record is about to lose its pointer to
                                // the first name.
                                std::free(b->name);
                                pkgdist_data_send_req_set_name(b, Name(300));
                              },
                              296,
                              0};
  // One name more than the list of 32 that fits: 8251 + 257 = 8508 bytes against 8414.
  const DatagramCase many_files{"",   nullptr, nullptr, "pkgdist_file_send_ctrl", FileControl<1, 33, kLongestName>,
                                8414, 0};
  for (const DatagramCase* c : {&long_req, &many_files}) {
    AnyRecord hdr(RecordNamed(kDataHdr));
    AnyRecord body(RecordNamed(c->body));
    if (c->fill_header) c->fill_header(hdr.get());
    c->fill_body(body.get());
    std::vector<uint8_t> buf;
    EXPECT_EQ(BuildDatagram(*c, hdr.get(), body.get(), buf), -1);
  }
}

// The install records through their setters: each setter sets its own bit, and
// the action text is stored, not copied.
TEST(InstallRecords, SettersSetTheirBitsAndRoundTrip) {
  inst_node_location loc{};
  inst_node_location_set_rack(&loc, 1);
  inst_node_location_set_slot(&loc, 2);
  inst_node_location_set_instance(&loc, 3);
  EXPECT_EQ(loc.presence[0], 0x07);
  uint8_t buf[32];
  const int64_t n = marsh_inst_node_location_encode_ext(&loc, buf, sizeof buf, 0, 0, 0);
  ASSERT_GT(n, 0);
  inst_node_id id{};
  // The two records share a layout, so one's encoding is the other's.
  ASSERT_EQ(marsh_inst_node_id_decode_ext(&id, buf, static_cast<size_t>(n), std::malloc, nullptr, 0), 0);
  EXPECT_EQ(id.rack, 1u);
  EXPECT_EQ(id.slot, 2u);
  EXPECT_EQ(id.instance, 3u);
  EXPECT_TRUE(inst_node_id_has_rack(&id) && inst_node_id_has_slot(&id) && inst_node_id_has_instance(&id));
  marsh_inst_node_id_free_ext(&id, std::free, nullptr, 0);

  // A local array, so progress must not be passed to the free function; back, whose text came from
  // malloc, is.
  char action[] = "installing";
  inst_op_progress progress{};
  inst_op_progress_set_percent_complete(&progress, 62);
  inst_op_progress_set_op_state(&progress, 4);
  inst_op_progress_set_action(&progress, action);
  EXPECT_EQ(progress.action, action);
  // This is 0x32. The bits come from the codec's field table, not from the order of the setters,
  // and the unused bits between them stay clear.
  EXPECT_EQ(progress.presence[0], (1 << 1) | (1 << 4) | (1 << 5));
  const int64_t m = marsh_inst_op_progress_encode_ext(&progress, buf, sizeof buf, 0, 0, 0);
  ASSERT_GT(m, 0);
  inst_op_progress back{};
  ASSERT_EQ(marsh_inst_op_progress_decode_ext(&back, buf, static_cast<size_t>(m), std::malloc, nullptr, 0), 0);
  EXPECT_EQ(back.percent_complete, 62u);
  EXPECT_EQ(back.op_state, 4u);
  EXPECT_STREQ(back.action, "installing");
  EXPECT_NE(back.action, action);
  marsh_inst_op_progress_free_ext(&back, std::free, nullptr, 0);

  // Clearing drops the pointer and the bit together; the array itself is local and must not be
  // freed by it.
  inst_op_progress_clear_action(&progress);
  EXPECT_EQ(progress.action, nullptr);
  EXPECT_FALSE(inst_op_progress_has_action(&progress));
}

}  // namespace
}  // namespace marsh
