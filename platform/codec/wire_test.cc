/*
 * Checks the number coding of Reader and Writer from both ends. Hand-written byte strings pin down
 * which forms Number accepts and which error each refusal gives, while values around each power of
 * two go through a measuring Writer, a real one and back through a Reader. The remaining checks
 * cover state that outlasts a single call: the reader's kept error and the writer's saturating
 * count.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/marsh.h"

namespace marsh {
namespace {

struct NumberCase {
  const char* what;
  std::vector<uint8_t> bytes;
  uint64_t max;
  int error;  // 0: reads `value` and consumes every byte
  uint64_t value;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing case is reported by
// its label.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.what; }

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ReadsOnlyTheShortestFormWithinItsLimit) {
  const NumberCase& c = GetParam();
  Reader r(c.bytes);
  const uint64_t v = r.Number(c.max);
  EXPECT_EQ(r.error(), c.error);
  if (c.error == 0) {
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.left(), 0u);
  } else {
    // Position is not checked here, because a refused number leaves the bytes it has read
    // consumed.
    EXPECT_EQ(v, 0u);
  }
}

// In "u32 max plus one" the fifth byte adds 0x10 << 28, which is 2^32 and one above max. In
// "eleven bytes" the tenth byte, 0x81, passes the bit 63 check but still asks for another byte, so
// the loop runs out.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberTest,
    ::testing::Values(
        NumberCase{"zero", {0x00}, UINT64_MAX, 0, 0}, NumberCase{"one byte max", {0x7f}, UINT64_MAX, 0, 127},
        NumberCase{"two bytes", {0x80, 0x01}, UINT64_MAX, 0, 128},
        NumberCase{"u32 max", {0xff, 0xff, 0xff, 0xff, 0x0f}, UINT32_MAX, 0, UINT32_MAX},
        NumberCase{"u32 max plus one", {0x80, 0x80, 0x80, 0x80, 0x10}, UINT32_MAX, MARSH_ERR_VALUE, 0},
        NumberCase{"u64 max", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, 0, UINT64_MAX},
        NumberCase{"bit 64 set in the tenth byte",
                   {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
                   UINT64_MAX,
                   MARSH_ERR_VALUE,
                   0},
        NumberCase{"eleven bytes",
                   {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00},
                   UINT64_MAX,
                   MARSH_ERR_VALUE,
                   0},
        NumberCase{"zero padded", {0x80, 0x00}, UINT64_MAX, MARSH_ERR_VALUE, 0},
        NumberCase{"one padded", {0x81, 0x80, 0x00}, UINT64_MAX, MARSH_ERR_VALUE, 0},
        NumberCase{"empty", {}, UINT64_MAX, MARSH_ERR_TRUNCATED, 0},
        NumberCase{"cut after a continuation", {0xff, 0xff}, UINT64_MAX, MARSH_ERR_TRUNCATED, 0}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        // Test names may hold only letters, digits and underscores, so labels must still differ
        // after this replacement.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(WireTest, WriterRoundTripsEveryLengthOfNumber) {
  for (int shift = 0; shift < 64; ++shift) {
    // Shift 7 gives 127, 128 and 129, crossing from one byte to two; shift 0 covers zero.
    for (uint64_t v : {(uint64_t{1} << shift) - 1, uint64_t{1} << shift, (uint64_t{1} << shift) + 1}) {
      Writer measure(nullptr);
      measure.Number(v);
      EXPECT_EQ(measure.size(), NumberSize(v)) << v;
      std::vector<uint8_t> buf(kMaxNumberBytes, 0xee);
      Writer w(buf.data());
      w.Number(v);
      ASSERT_EQ(w.size(), measure.size());
      Reader r(std::span<const uint8_t>(buf.data(), w.size()));
      EXPECT_EQ(r.Number(UINT64_MAX), v);
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.left(), 0u);
    }
  }
  EXPECT_EQ(NumberSize(UINT32_MAX), 5u);
  EXPECT_EQ(NumberSize(UINT64_MAX), 10u);
}

TEST(WireTest, ReaderKeepsItsFirstErrorAndNeverReadsPastTheEnd) {
  const std::vector<uint8_t> bytes = {0x03, 'a', 'b'};
  Reader r(bytes);
  const uint64_t n = r.Number(UINT64_MAX);
  EXPECT_EQ(n, 3u);
  // The length 3 exceeds the two bytes left.
  EXPECT_TRUE(r.Take(n).empty());
  EXPECT_EQ(r.error(), MARSH_ERR_LENGTH);
  EXPECT_EQ(r.left(), 2u);  // the refused run was not consumed
  EXPECT_EQ(r.Byte(), 0);
  EXPECT_EQ(r.Number(UINT64_MAX), 0u);
  EXPECT_EQ(r.error(), MARSH_ERR_LENGTH);
}

TEST(WireTest, MeasuringSaturatesInsteadOfWrapping) {
  Writer measure(nullptr);
  measure.Number(UINT64_MAX);
  measure.Raw(nullptr, UINT64_MAX);  // the measuring pass never touches the bytes
  // The number counts 10 bytes, so a wrapping sum would end at 9.
  EXPECT_EQ(measure.size(), UINT64_MAX);
}

}  // namespace
}  // namespace marsh
