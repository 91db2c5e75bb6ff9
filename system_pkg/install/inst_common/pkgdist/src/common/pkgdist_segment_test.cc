#include "pkgdist_segment.h"

#include <gtest/gtest.h>

namespace pkgdist {
namespace {

TEST(Segmentation, SizesFollowTheDestinationList) {
  EXPECT_EQ(SegmentSizeFor(0), 1390);
  EXPECT_EQ(SegmentSizeFor(1), 1380);
  EXPECT_EQ(SegmentSizeFor(257), 100);  // the longest list that still fits
  EXPECT_EQ(SegmentSizeFor(258), 95);   // refused by the sender
  EXPECT_LT(SegmentSizeFor(4000), 0);   // no wrap for huge counts
}

TEST(Segmentation, CutsAtSegmentBoundaries) {
  struct Case {
    uint64_t len;
    uint32_t count;
    uint64_t last_len;
  } cases[] = {{1, 1, 1}, {1390, 1, 1390}, {1391, 2, 1}, {2781, 3, 1}, {2780, 2, 1390}};
  for (const auto &c : cases) {
    EXPECT_EQ(SegmentCount(c.len, 1390), c.count) << c.len;
    const Slice last = SegmentSlice(c.len, 1390, c.count - 1);
    EXPECT_EQ(last.length, c.last_len) << c.len;
    EXPECT_EQ(last.offset + last.length, c.len) << c.len;
  }
  EXPECT_EQ(SegmentSlice(2781, 1390, 1).offset, 1390u);
  EXPECT_EQ(SegmentSlice(10, 1390, 3).length, 0u);  // beyond the end holds nothing
}

TEST(Segmentation, ReceivedGeometryIsCheckedBeforeUse) {
  struct Case {
    uint32_t total, seg_size, dests, segment;
    size_t data_len;
    SegmentFault want;
  } cases[] = {
      {2781, 1390, 0, 0, 1390, SegmentFault::kNone},
      {2781, 1390, 0, 2, 1, SegmentFault::kNone},
      {2781, 1380, 1, 2, 21, SegmentFault::kNone},
      {300, 100, 257, 2, 100, SegmentFault::kNone},
      {2781, 0, 0, 0, 0, SegmentFault::kSegmentSize},        // would divide by zero
      {2781, 1000, 0, 0, 1000, SegmentFault::kSegmentSize},  // not a size we produce
      {2781, 1390, 2, 0, 1390, SegmentFault::kSegmentSize},  // list length disagrees
      {500, 95, 258, 0, 95, SegmentFault::kSegmentSize},     // too small to send
      {0, 1390, 0, 0, 0, SegmentFault::kTotalSize},
      {0xFFFFFFFF, 1390, 0, 0, 1390, SegmentFault::kTotalSize},  // 4 GiB buffer refused
      {(16u << 20) + 1, 1390, 0, 0, 1390, SegmentFault::kTotalSize},
      {2781, 1390, 0, 3, 0, SegmentFault::kSegmentIndex},
      {2781, 1390, 0, 0xFFFFFFFF, 1, SegmentFault::kSegmentIndex},
      {2781, 1390, 0, 2, 2, SegmentFault::kDataLength},  // would run past the buffer
      {2781, 1390, 0, 1, 1389, SegmentFault::kDataLength},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CheckSegment(c.total, c.seg_size, c.dests, c.segment, c.data_len), c.want)
        << c.total << "/" << c.seg_size << "/" << c.dests << "/" << c.segment << "/" << c.data_len;
  }
  EXPECT_EQ(CheckSegment(16u << 20, 1390, 0, 0, 1390), SegmentFault::kNone);
}

}  // namespace
}  // namespace pkgdist
