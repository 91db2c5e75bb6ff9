/*
 * Judges a received segment's geometry by recomputing what a sender would have produced, and names
 * the fault for traces.
 */
#include "pkgdist_segment.h"

namespace pkgdist {

SegmentFault CheckSegment(uint32_t total_size, uint32_t segment_size, uint32_t dest_cnt, uint32_t segment,
                          size_t data_len) {
  const int64_t want = SegmentSizeFor(dest_cnt);
  // Comes first because the segment count below divides by this size, which a message could give
  // as 0.
  if (want < kMinSegmentSize || segment_size != want) return SegmentFault::kSegmentSize;
  if (total_size == 0 || total_size > kMaxMessageSize) return SegmentFault::kTotalSize;
  if (segment >= SegmentCount(total_size, segment_size)) return SegmentFault::kSegmentIndex;
  // For 2781 bytes in segments of 1390, index 2 must carry exactly 1 byte.
  if (data_len != SegmentSlice(total_size, segment_size, segment).length) return SegmentFault::kDataLength;
  return SegmentFault::kNone;
}

const char *SegmentFaultName(SegmentFault f) {
  switch (f) {
    case SegmentFault::kNone:
      return "none";
    case SegmentFault::kSegmentSize:
      return "segment size";
    case SegmentFault::kTotalSize:
      return "total size";
    case SegmentFault::kSegmentIndex:
      return "segment index";
    case SegmentFault::kDataLength:
      return "data length";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

}  // namespace pkgdist
