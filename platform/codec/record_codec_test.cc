// Properties every codec record must have, checked on each of them through its C
// functions: round trips at the protocol's limits, presence that travels, and
// refusal of cut-short, corrupted and malformed input without crash or leak.
#include "record_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_testing.h"
#include "platform/marsh_inst.h"
#include "platform/marsh_pkgdist.h"
#include "record_schemas.h"

namespace marsh {
namespace {

using testing::AllRecords;
using testing::AnyRecord;
using testing::CountingHeap;
using testing::EncodeOrDie;
using testing::Extent;
using testing::FillEveryField;
using testing::LimitsOf;
using testing::RecordNamed;
using testing::RecordOps;

// Looks at the raw presence bytes, so bits that name no member are caught as well.
bool PresenceEmpty(const RecordSchema& s, const void* rec) {
  const auto* p = static_cast<const uint8_t*>(rec) + s.presence_offset;
  for (size_t i = 0; i < s.presence_size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Runs each TEST_P on this class once per codec record, with the record's C functions and schema
// as the parameter. The base class is spelled ::testing because plain testing means marsh::testing
// in here.
class EveryRecord : public ::testing::TestWithParam<const RecordOps*> {
 protected:
  // The counting heap is shared by all tests, so it is reset on both sides of each one.
  void SetUp() override { CountingHeap::Reset(); }
  void TearDown() override { CountingHeap::Reset(); }

  const RecordOps& ops() const { return *GetParam(); }
  const RecordSchema& schema() const { return *GetParam()->schema; }

  // The bytes of a record with its members filled to their limits, used as the starting input by
  // the tests that cut it, extend it or decode it with a failing allocator.
  std::vector<uint8_t> LimitEncoding() const {
    AnyRecord rec(ops());
    FillEveryField(schema(), rec.get(), LimitsOf(schema()));
    return EncodeOrDie(ops(), rec.get());
  }

  // Decodes into a fresh record with the counting heap and checks the outcome:
  // a refusal leaves nothing allocated and the record empty; an acceptance
  // re-encodes to exactly the input (there is one encoding per record) and
  // frees everything it allocated.
  int DecodeAndCheck(const std::vector<uint8_t>& input) const {
    // An exactly sized heap copy: any read past the end is a sanitizer report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
    if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
    // Raw storage aligned for any C record, since the record's type is known only through its
    // schema at run time.
    alignas(std::max_align_t) unsigned char rec[testing::kMaxRecordSize];
    std::memset(rec, 0xa5, sizeof rec);  // decoding must overwrite whatever was there
    const int rc = ops().decode(rec, exact.get(), input.size(), CountingHeap::Alloc);
    if (rc < 0) {
      // Holds because bad input is found before the first allocation. A failing allocator can
      // leave blocks behind and has its own test.
      EXPECT_EQ(CountingHeap::live(), 0) << "a refused input left blocks allocated";
      EXPECT_TRUE(PresenceEmpty(schema(), rec));
      EXPECT_TRUE(AbsentFieldsClear(schema(), rec));
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(AbsentFieldsClear(schema(), rec));
      // The spare bytes let a slightly longer re-encoding show up as a wrong size instead of as
      // MARSH_ERR_NOSPACE.
      std::vector<uint8_t> again(input.size() + 16);
      const int64_t n = ops().encode(rec, again.data(), again.size());
      EXPECT_EQ(n, static_cast<int64_t>(input.size()));
      // A negative result would turn into a huge size. Mapped to 0, it makes the comparison below
      // fail instead of the resize.
      again.resize(n < 0 ? 0 : static_cast<size_t>(n));
      EXPECT_EQ(again, input) << "accepted input does not re-encode to itself";
      ops().release(rec, CountingHeap::Free);
      EXPECT_EQ(CountingHeap::live(), 0);
    }
    return rc;
  }
};

}  // namespace
}  // namespace marsh

namespace marsh::testing {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// RecordOps. Without it a failing test would show its parameter as a bare pointer.
void PrintTo(const RecordOps* ops, std::ostream* os) { *os << ops->name(); }
}  // namespace marsh::testing

namespace marsh {
namespace {

// The tests keep these pointers as parameters for the whole run, so AllRecords() has to hand out
// storage that lives that long.
std::vector<const RecordOps*> RecordParams() {
  std::vector<const RecordOps*> out;
  for (const RecordOps& ops : AllRecords()) out.push_back(&ops);
  return out;
}

TEST_P(EveryRecord, RoundTripsAtItsLimits) {
  AnyRecord in(ops());
  FillEveryField(schema(), in.get(), LimitsOf(schema()));
  const std::vector<uint8_t> bytes = EncodeOrDie(ops(), in.get());

  AnyRecord out(ops());
  ASSERT_EQ(ops().decode(out.get(), bytes.data(), bytes.size(), std::malloc), 0);
  // Compares by content, as the decoded record has its own blocks at other addresses.
  EXPECT_TRUE(RecordsEqual(schema(), in.get(), out.get()));
  EXPECT_EQ(EncodeOrDie(ops(), out.get()), bytes);
}

TEST_P(EveryRecord, EncodesIntoExactlyItsSizeAndNotOneByteLess) {
  AnyRecord rec(ops());
  FillEveryField(schema(), rec.get(), LimitsOf(schema()));
  const size_t n = EncodeOrDie(ops(), rec.get()).size();

  // One byte more than encode is told about: buf[n] keeping 0x5a shows that the writing stopped at
  // n.
  std::vector<uint8_t> buf(n + 1, 0x5a);
  EXPECT_EQ(ops().encode(rec.get(), buf.data(), n), static_cast<int64_t>(n));
  EXPECT_EQ(buf[n], 0x5a);

  // n is at least 1, since even an empty record needs its mask byte, so n - 1 cannot wrap around.
  std::vector<uint8_t> short_buf(n - 1, 0x5a);
  EXPECT_EQ(ops().encode(rec.get(), short_buf.data(), short_buf.size()), MARSH_ERR_NOSPACE);
  EXPECT_EQ(short_buf, std::vector<uint8_t>(n - 1, 0x5a)) << "a refused encoding wrote bytes";
}

TEST_P(EveryRecord, EmptyTextsListsAndBytesRoundTrip) {
  AnyRecord in(ops());
  // Set but empty has to stay distinct from absent: the presence bits travel although the contents
  // have no bytes, and RecordsEqual compares those bits too.
  FillEveryField(schema(), in.get(), Extent{.text_len = 0, .list_count = 0, .bytes_len = 0, .largest = false});
  const std::vector<uint8_t> bytes = EncodeOrDie(ops(), in.get());
  AnyRecord out(ops());
  ASSERT_EQ(ops().decode(out.get(), bytes.data(), bytes.size(), std::malloc), 0);
  EXPECT_TRUE(RecordsEqual(schema(), in.get(), out.get()));
  // A set byte array is never NULL, even when empty, so callers may copy from it.
  for (const FieldDesc& f : schema().fields) {
    if (f.kind != FieldKind::kBytes) continue;
    void* p;
    // The member is known only by its offset, so its pointer is read out with memcpy.
    std::memcpy(&p, static_cast<char*>(out.get()) + f.offset, sizeof p);
    EXPECT_NE(p, nullptr) << f.name;
  }
}

TEST_P(EveryRecord, AnEmptyRecordIsOneByteAndDecodesToAllZero) {
  AnyRecord empty(ops());
  const std::vector<uint8_t> bytes = EncodeOrDie(ops(), empty.get());
  // The mask of a record without set members is the number 0, which takes one byte, and no member
  // follows it.
  EXPECT_EQ(bytes, std::vector<uint8_t>{0x00});
  EXPECT_EQ(DecodeAndCheck(bytes), 0);
}

// Each member set alone decodes with only its own bit set and every other member
// 0, NULL or empty: presence travels and absent fields read as zero.
TEST_P(EveryRecord, EachMemberAloneTravelsWithItsBit) {
  AnyRecord full(ops());
  FillEveryField(schema(), full.get(), LimitsOf(schema()));
  for (const FieldDesc& f : schema().fields) {
    SCOPED_TRACE(std::string(f.name));
    // A view of `full` with only f's bit set; it shares full's blocks.
    alignas(std::max_align_t) unsigned char one[testing::kMaxRecordSize];
    // The other members keep their values behind cleared bits, so this also shows that the encoder
    // goes by the bits alone.
    std::memcpy(one, full.get(), schema().size);
    std::memset(one + schema().presence_offset, 0, schema().presence_size);
    marsh_presence_set(one + schema().presence_offset, f.bit);
    // The view must not be released, because its pointers belong to full.
    const std::vector<uint8_t> bytes = EncodeOrDie(ops(), one);

    AnyRecord out(ops());
    ASSERT_EQ(ops().decode(out.get(), bytes.data(), bytes.size(), std::malloc), 0);
    const auto* presence = static_cast<const uint8_t*>(out.get()) + schema().presence_offset;
    for (const FieldDesc& g : schema().fields) {
      EXPECT_EQ(marsh_presence_test(presence, g.bit), g.bit == f.bit ? 1 : 0) << g.name;
    }
    EXPECT_TRUE(AbsentFieldsClear(schema(), out.get()));
    EXPECT_EQ(EncodeOrDie(ops(), out.get()), bytes);
  }
}

TEST_P(EveryRecord, EveryCutShortEncodingIsRefused) {
  const std::vector<uint8_t> bytes = LimitEncoding();
  // Each proper prefix is tried, the empty one included: an encoding of 10 bytes gives cuts of 0
  // to 9 bytes.
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(len));
    EXPECT_LT(DecodeAndCheck(cut), 0);
    // The count is not reset between cuts, so it speaks for all the cuts tried so far.
    EXPECT_EQ(CountingHeap::allocations(), 0) << "allocated before the input was checked";
  }
}

TEST_P(EveryRecord, TrailingBytesAreRefused) {
  std::vector<uint8_t> bytes = LimitEncoding();
  // A zero byte is a well-formed number on its own, so only the rule that nothing may follow the
  // last member refuses it.
  bytes.push_back(0x00);
  EXPECT_EQ(DecodeAndCheck(bytes), MARSH_ERR_TRAILING);
}

// Every byte of a record with every kind of member (short texts and lists, so
// that counts, lengths and the mask are a large share of the bytes) damaged in
// each bit and as a whole: each result is either refused cleanly or a different
// valid record that re-encodes to exactly the damaged bytes.
TEST_P(EveryRecord, CorruptedBytesAreRefusedOrDecodeToWhatTheySay) {
  AnyRecord rec(ops());
  FillEveryField(schema(), rec.get(), Extent{.text_len = 5, .list_count = 3, .bytes_len = 9, .largest = true});
  const std::vector<uint8_t> bytes = EncodeOrDie(ops(), rec.get());
  size_t refused = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Eight flips of a single bit and one that inverts the whole byte: 0x05 becomes 0x04 with the
    // first and 0xfa with the last.
    for (uint8_t flip : {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0xff}) {
      std::vector<uint8_t> bad = bytes;
      bad[i] ^= flip;
      SCOPED_TRACE(::testing::Message() << "byte " << i << " ^ " << int{flip});
      if (DecodeAndCheck(bad) < 0) ++refused;
      // Stops at the first damaged byte that goes wrong; otherwise a single fault could be
      // reported again for many inputs.
      if (HasFailure()) return;
    }
  }
  // Guards against a run that proves little: if each damaged input were accepted and re-encoded to
  // itself, the checks in DecodeAndCheck would all pass.
  EXPECT_GT(refused, 0u);
}

TEST_P(EveryRecord, AllocatorFailureLeavesOnlyWhatFreeReleases) {
  const std::vector<uint8_t> bytes = LimitEncoding();
  AnyRecord probe(ops());
  CountingHeap::Reset();
  ASSERT_EQ(ops().decode(probe.get(), bytes.data(), bytes.size(), CountingHeap::Alloc), 0);
  // A first run without failures counts the allocations that the loop then makes fail one after
  // another.
  const long needed = CountingHeap::allocations();
  ops().release(probe.get(), CountingHeap::Free);
  // ok is the number of allocations that succeed. With needed at 3 the runs allow 0, 1 and 2, so
  // each allocation is the failing one once; allowing 3 would let the decoding succeed.
  for (long ok = 0; ok < needed; ++ok) {
    SCOPED_TRACE(ok);
    CountingHeap::Reset();
    CountingHeap::FailAfter(ok);
    // Uninitialised, so the release below also depends on decode having zeroed the record before
    // its first allocation.
    alignas(std::max_align_t) unsigned char rec[testing::kMaxRecordSize];
    EXPECT_EQ(ops().decode(rec, bytes.data(), bytes.size(), CountingHeap::Alloc), MARSH_ERR_NOMEM);
    ops().release(rec, CountingHeap::Free);
    EXPECT_EQ(CountingHeap::live(), 0);
  }
}

TEST_P(EveryRecord, FreeReleasesOnceAndToleratesNull) {
  const std::vector<uint8_t> bytes = LimitEncoding();
  alignas(std::max_align_t) unsigned char rec[testing::kMaxRecordSize];
  ASSERT_EQ(ops().decode(rec, bytes.data(), bytes.size(), CountingHeap::Alloc), 0);
  ops().release(rec, CountingHeap::Free);
  EXPECT_EQ(CountingHeap::live(), 0);
  ops().release(rec, CountingHeap::Free);  // a second free finds nothing to release
  EXPECT_EQ(CountingHeap::live(), 0);
  // Scalars stay set after a release, so the check is that absent members are clear, not that no
  // bit is set.
  EXPECT_TRUE(AbsentFieldsClear(schema(), rec));
  // A null record and a null free function are both accepted and do nothing.
  ops().release(nullptr, CountingHeap::Free);
  ops().release(rec, nullptr);
}

TEST_P(EveryRecord, RefusesMissingArguments) {
  AnyRecord rec(ops());
  uint8_t buf[16];
  EXPECT_EQ(ops().encode(nullptr, buf, sizeof buf), MARSH_ERR_INVALID);
  // A null buffer is an invalid argument even with room 0, so it cannot be used to ask for the
  // size.
  EXPECT_EQ(ops().encode(rec.get(), nullptr, 0), MARSH_ERR_INVALID);
  const uint8_t empty[] = {0x00};
  EXPECT_EQ(ops().decode(nullptr, empty, 1, std::malloc), MARSH_ERR_INVALID);
  EXPECT_EQ(ops().decode(rec.get(), empty, 1, nullptr), MARSH_ERR_INVALID);
  // NULL with a length is a bad argument, while NULL with length 0 is a proper empty input, which
  // then fails for lack of a mask.
  EXPECT_EQ(ops().decode(rec.get(), nullptr, 1, std::malloc), MARSH_ERR_INVALID);
  EXPECT_EQ(ops().decode(rec.get(), nullptr, 0, std::malloc), MARSH_ERR_TRUNCATED);
}

// A duplicate equals its source and owns every block of its own: the source
// can go first.
TEST_P(EveryRecord, DuplicateIsEqualAndOutlivesItsSource) {
  const std::vector<uint8_t> bytes = LimitEncoding();
  alignas(std::max_align_t) unsigned char src[testing::kMaxRecordSize];
  alignas(std::max_align_t) unsigned char dst[testing::kMaxRecordSize];
  ASSERT_EQ(ops().decode(src, bytes.data(), bytes.size(), CountingHeap::Alloc), 0);
  std::memset(dst, 0xa5, sizeof dst);  // whatever was there is overwritten
  ASSERT_EQ(DuplicateRecord(schema(), dst, src, CountingHeap::Alloc), 0);
  EXPECT_TRUE(RecordsEqual(schema(), src, dst));
  ops().release(src, CountingHeap::Free);
  // Encoding walks the copied blocks after the source has let go of its own, so a pointer shared
  // with src would read released memory here.
  EXPECT_EQ(EncodeOrDie(ops(), dst), bytes);
  ops().release(dst, CountingHeap::Free);
  EXPECT_EQ(CountingHeap::live(), 0);
}

TEST_P(EveryRecord, DuplicateAllocatorFailureLeavesOnlyWhatFreeReleases) {
  const std::vector<uint8_t> bytes = LimitEncoding();
  AnyRecord src(ops());
  // The source comes from std::malloc, so that only the duplicate's blocks show up in the counting
  // heap.
  ASSERT_EQ(ops().decode(src.get(), bytes.data(), bytes.size(), std::malloc), 0);
  CountingHeap::Reset();
  alignas(std::max_align_t) unsigned char dst[testing::kMaxRecordSize];
  ASSERT_EQ(DuplicateRecord(schema(), dst, src.get(), CountingHeap::Alloc), 0);
  const long needed = CountingHeap::allocations();
  ops().release(dst, CountingHeap::Free);
  // The rounds share one dst without clearing it here, as DuplicateRecord zeroes it before
  // anything can fail. As with decoding, each round lets one allocation more succeed than the
  // round before.
  for (long ok = 0; ok < needed; ++ok) {
    SCOPED_TRACE(ok);
    CountingHeap::Reset();
    CountingHeap::FailAfter(ok);
    EXPECT_EQ(DuplicateRecord(schema(), dst, src.get(), CountingHeap::Alloc), MARSH_ERR_NOMEM);
    ops().release(dst, CountingHeap::Free);
    EXPECT_EQ(CountingHeap::live(), 0);
  }
}

// The record's name becomes part of the test name, so it has to be unique among the records and
// usable as an identifier.
INSTANTIATE_TEST_SUITE_P(Codec, EveryRecord, ::testing::ValuesIn(RecordParams()),
                         [](const auto& info) { return std::string(info.param->name()); });

// ---- Hand-made malformed inputs, one reason each ----

struct MalformedCase {
  // Serves as the printed value and, with some characters replaced, as the test name, so it must
  // stay unique after that replacement.
  const char* what;
  // A name looked up at run time, which lets one table cover records of different C types.
  const char* record;
  // The whole input, mask first. In 0x08, 0x03, 'a', 0x00, 'b' the mask names bit 3, the length is
  // 3, and the NUL among those three bytes is the fault.
  std::vector<uint8_t> bytes;
  // The exact code is compared, because an input refused for some other reason would not exercise
  // the check its case is about.
  int error;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.what; }

class MalformedInput : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedInput, IsRefusedForItsReasonBeforeAnythingIsAllocated) {
  const MalformedCase& c = GetParam();
  const RecordOps& ops = RecordNamed(c.record);
  CountingHeap::Reset();
  // Sized to the byte, like the copy in DecodeAndCheck. A new with length 0 is allowed and yields
  // a non-null pointer.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
  if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
  AnyRecord rec(ops);
  EXPECT_EQ(ops.decode(rec.get(), exact.get(), c.bytes.size(), CountingHeap::Alloc), c.error);
  // Even a fault in the last element of a list has to be found before the array for that list is
  // allocated.
  EXPECT_EQ(CountingHeap::allocations(), 0);
  EXPECT_TRUE(PresenceEmpty(*ops.schema, rec.get()));
}

// Layouts used below: pkgdist_data_send_req_single is three u32 (mask 0x07);
// pkgdist_data_send_segment has data at bit 3 (mask 0x08); pkgdist_data_send_req
// has its name at bit 3; pkgdist_data_send_file_info has node_ips at bit 7 (mask
// 0x80 0x01); pkgdist_file_send_ctrl has files at bit 5 (mask 0x20).
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedInput,
    ::testing::Values(
        MalformedCase{"no bytes at all", "pkgdist_ctrl_msg_hdr", {}, MARSH_ERR_TRUNCATED},
        MalformedCase{"mask names a member the record lacks", "pkgdist_data_send_req_single", {0x08}, MARSH_ERR_FIELD},
        MalformedCase{"mask bit beyond every record",
                      "pkgdist_ctrl_msg_hdr",
                      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                      MARSH_ERR_FIELD},
        MalformedCase{"progress bit of a member left out", "inst_op_progress", {0x01}, MARSH_ERR_FIELD},
        MalformedCase{"package bit 2 of a member left out", "inst_swp_package", {0x04}, MARSH_ERR_FIELD},
        MalformedCase{"package bit 8 of a member left out", "inst_swp_package", {0x80, 0x02}, MARSH_ERR_FIELD},
        MalformedCase{"mask not in its shortest form",
                      "pkgdist_data_send_req_single",
                      {0x87, 0x00, 0x01, 0x02, 0x03},
                      MARSH_ERR_VALUE},
        MalformedCase{"u32 member above 32 bits",
                      "pkgdist_data_send_req_single",
                      {0x01, 0x80, 0x80, 0x80, 0x80, 0x10},
                      MARSH_ERR_VALUE},
        MalformedCase{"number cut short", "pkgdist_data_send_req_single", {0x01, 0x80}, MARSH_ERR_TRUNCATED},
        MalformedCase{"second member missing", "pkgdist_data_send_req_single", {0x03, 0x01}, MARSH_ERR_TRUNCATED},
        MalformedCase{"u8 member missing", "pkgdist_ctrl_msg_hdr", {0x40}, MARSH_ERR_TRUNCATED},
        MalformedCase{"u64 number of eleven bytes",
                      "pkgdist_ctrl_msg_hdr",
                      {0x80, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00},
                      MARSH_ERR_VALUE},
        MalformedCase{"byte length of 2^64-1",
                      "pkgdist_data_send_segment",
                      {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 'x'},
                      MARSH_ERR_LENGTH},
        MalformedCase{"byte length past 64 bits",
                      "pkgdist_data_send_segment",
                      {0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
                      MARSH_ERR_VALUE},
        MalformedCase{
            "byte length beyond the input", "pkgdist_data_send_segment", {0x08, 0x05, 'a', 'b'}, MARSH_ERR_LENGTH},
        MalformedCase{"text with a NUL inside", "pkgdist_data_send_req", {0x08, 0x03, 'a', 0x00, 'b'}, MARSH_ERR_TEXT},
        MalformedCase{"text length beyond the input", "pkgdist_data_send_req", {0x08, 0x7f, 'a'}, MARSH_ERR_LENGTH},
        MalformedCase{"address count of 2^32-1 in six bytes",
                      "pkgdist_data_send_file_info",
                      {0x80, 0x01, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x01},
                      MARSH_ERR_LENGTH},
        MalformedCase{"address count beyond the bytes left",
                      "pkgdist_data_send_miss_done",
                      {0x04, 0x03, 0x01, 0x02},
                      MARSH_ERR_LENGTH},
        MalformedCase{"last address cut short",
                      "pkgdist_data_send_miss_done",
                      {0x04, 0x02, 0x81, 0x01, 0x81},
                      MARSH_ERR_TRUNCATED},
        MalformedCase{
            "address above 32 bits", "pkgdist_ctrl_msg", {0x02, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}, MARSH_ERR_VALUE},
        MalformedCase{"name count beyond the input",
                      "pkgdist_file_send_ctrl",
                      {0x20, 0x80, 0x89, 0x7a, 0x01, 'a'},
                      MARSH_ERR_LENGTH},
        MalformedCase{
            "third name missing", "pkgdist_file_send_ctrl", {0x20, 0x03, 0x01, 'a', 0x01, 'b'}, MARSH_ERR_TRUNCATED},
        MalformedCase{"name with a NUL inside",
                      "pkgdist_file_send_ctrl",
                      {0x20, 0x02, 0x01, 'a', 0x02, 'b', 0x00},
                      MARSH_ERR_TEXT},
        MalformedCase{"byte after the last member", "inst_node_id", {0x01, 0x05, 0x00}, MARSH_ERR_TRAILING}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        // GoogleTest accepts only letters, digits and underscores here: "byte length of 2^64-1"
        // becomes byte_length_of_2_64_1. The cast is needed because isalnum is undefined for
        // negative char values.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ---- Records a writer got wrong ----

TEST(EncodeRefusal, ListOrBytesWithACountButNoStorage) {
  pkgdist_ctrl_msg msg{};
  // A null pointer with count 3: an encoder that trusted the count would read three elements from
  // NULL.
  pkgdist_ctrl_msg_set_dest_ids(&msg, nullptr, 3);
  uint8_t buf[64];
  EXPECT_EQ(marsh_pkgdist_ctrl_msg_encode_ext(&msg, buf, sizeof buf, 0, 0, 0), MARSH_ERR_INVALID);

  // Bytes, number lists and text lists each have their own branch and their own storage check in
  // the encoder, hence one case for each.
  pkgdist_data_send_segment seg{};
  pkgdist_data_send_segment_set_data(&seg, nullptr, 10);
  EXPECT_EQ(marsh_pkgdist_data_send_segment_encode_ext(&seg, buf, sizeof buf, 0, 0, 0), MARSH_ERR_INVALID);

  pkgdist_file_send_ctrl ctrl{};
  pkgdist_file_send_ctrl_set_files(&ctrl, nullptr, 1);
  EXPECT_EQ(marsh_pkgdist_file_send_ctrl_encode_ext(&ctrl, buf, sizeof buf, 0, 0, 0), MARSH_ERR_INVALID);
}

TEST(EncodeRefusal, AHugeLengthDoesNotFitAndIsNeverRead) {
  uint8_t one = 7;
  pkgdist_data_send_segment seg{};
  // The pointer is not null, so the storage check passes and only the size can refuse this. A
  // single byte exists behind it, so the length must be judged without touching the data.
  pkgdist_data_send_segment_set_data(&seg, &one, UINT64_MAX);
  uint8_t buf[1472];
  EXPECT_EQ(marsh_pkgdist_data_send_segment_encode_ext(&seg, buf, sizeof buf, 0, 0, 0), MARSH_ERR_NOSPACE);
}

TEST(EncodeRefusal, SetTextsHoldingNullTravelAsEmpty) {
  pkgdist_data_send_req req{};
  pkgdist_data_send_req_set_name(&req, nullptr);
  uint8_t buf[16];
  const int64_t n = marsh_pkgdist_data_send_req_encode_ext(&req, buf, sizeof buf, 0, 0, 0);
  // One mask byte for bit 3 and one byte for the length 0, that is 0x08, 0x00.
  ASSERT_EQ(n, 2);
  pkgdist_data_send_req out{};
  ASSERT_EQ(marsh_pkgdist_data_send_req_decode_ext(&out, buf, 2, std::malloc, nullptr, 0), 0);
  EXPECT_TRUE(pkgdist_data_send_req_has_name(&out));
  // Decoding gives an empty string in a block of its own, so NULL does not survive this trip,
  // whereas DuplicateRecord would keep it.
  EXPECT_STREQ(out.name, "");
  marsh_pkgdist_data_send_req_free_ext(&out, std::free, nullptr, 0);
}

// ---- The software-profile package through its C functions ----

TEST(SwpPackage, DuplicateCopiesTheSetTextsOnly) {
  inst_swp_package pkg{};  // a new record: every member cleared
  // These are local arrays, so pkg owns no blocks and must not be passed to the free function.
  char name[] = "pkgA-1.0-r1", key[] = "4a3b", header[] = "hdr";
  inst_swp_package_set_name(&pkg, name);
  inst_swp_package_set_key_field_1(&pkg, key);
  inst_swp_package_set_key_header(&pkg, header);

  inst_swp_package dup;
  CountingHeap::Reset();
  ASSERT_EQ(marsh_inst_swp_package_duplicate(&dup, &pkg, CountingHeap::Alloc, 0), 0);
  EXPECT_STREQ(inst_swp_package_get_name(&dup), "pkgA-1.0-r1");
  // The same text at another address shows a copy and not a shared pointer.
  EXPECT_NE(inst_swp_package_get_name(&dup), name);
  EXPECT_STREQ(dup.key_field_1, "4a3b");
  EXPECT_STREQ(dup.key_header, "hdr");
  EXPECT_FALSE(inst_swp_package_has_key_field_2(&dup));
  EXPECT_FALSE(inst_swp_package_has_key_field_3(&dup));
  EXPECT_EQ(dup.key_field_2, nullptr);
  // One block for each set text: name, key_field_1 and key_header. Absent members cost no
  // allocation.
  EXPECT_EQ(CountingHeap::live(), 3);
  marsh_inst_swp_package_free_ext(&dup, CountingHeap::Free, nullptr, 0);
  EXPECT_EQ(CountingHeap::live(), 0);
  EXPECT_FALSE(inst_swp_package_has_name(&dup));
  EXPECT_EQ(inst_swp_package_get_name(&dup), nullptr);
}

TEST(SwpPackage, DuplicateRefusesMissingArguments) {
  inst_swp_package pkg{}, dup;
  char name[] = "pkgA";
  inst_swp_package_set_name(&pkg, name);
  std::memset(&dup, 0xa5, sizeof dup);
  EXPECT_EQ(marsh_inst_swp_package_duplicate(&dup, nullptr, std::malloc, 0), MARSH_ERR_INVALID);
  // The 0xa5 filling is gone although the call was refused, so the caller may hand dup to the free
  // function even then.
  EXPECT_EQ(dup.name, nullptr);
  EXPECT_EQ(marsh_inst_swp_package_duplicate(&dup, &pkg, nullptr, 0), MARSH_ERR_INVALID);
  EXPECT_EQ(marsh_inst_swp_package_duplicate(nullptr, &pkg, std::malloc, 0), MARSH_ERR_INVALID);
}

}  // namespace
}  // namespace marsh
