// Cutting a control message into segments, and the checks every end makes on the
// geometry of a segment it receives before it may touch a reassembly buffer.
#ifndef PKGDIST_SEGMENT_H
#define PKGDIST_SEGMENT_H
#include <stddef.h>
#include <stdint.h>

namespace pkgdist {

inline constexpr size_t kCtrlDatagramMax = 1472;        // every control datagram, and each receive buffer
inline constexpr uint32_t kSegmentSize = 1390;          // segment size without a destination list
inline constexpr uint32_t kMinSegmentSize = 100;        // smaller refuses the message
inline constexpr uint32_t kMaxMessageSize = 16u << 20;  // largest control message either end accepts

// Segment size of a message with `dest_cnt` destination addresses in every
// segment: 1390 without a list, else 1385 - 5 x dest_cnt (may be below 100 or
// negative, which refuses the message).
inline constexpr int64_t SegmentSizeFor(uint32_t dest_cnt) {
  return dest_cnt == 0 ? int64_t{kSegmentSize} : int64_t{1385} - int64_t{5} * dest_cnt;
}

inline constexpr uint32_t SegmentCount(uint64_t len, uint32_t seg_size) {
  return static_cast<uint32_t>((len + seg_size - 1) / seg_size);
}

// Bytes [offset, offset + length) of the message that segment i carries.
struct Slice {
  uint64_t offset;
  uint64_t length;
};
inline constexpr Slice SegmentSlice(uint64_t len, uint32_t seg_size, uint32_t i) {
  const uint64_t begin = uint64_t{i} * seg_size;
  const uint64_t end = begin + seg_size < len ? begin + seg_size : len;
  return {begin, end > begin ? end - begin : 0};
}

// A bit per segment of a message or file: segment i is bit i % 8 of byte i / 8.
// An index at or past `count`, or a map not made yet, reads as clear and is
// never changed. Set and Clear tell whether the bit changed, so the owner keeps
// its count of set bits.
inline constexpr size_t SegmentBitBytes(uint32_t count) { return (size_t{count} + 7) / 8; }
inline bool SegmentBitIsSet(const uint8_t *map, uint32_t count, uint32_t i) {
  return map != nullptr && i < count && ((map[i / 8] >> (i % 8)) & 1u) != 0;
}
inline bool SetSegmentBit(uint8_t *map, uint32_t count, uint32_t i) {
  if (map == nullptr || i >= count || SegmentBitIsSet(map, count, i)) return false;
  map[i / 8] = static_cast<uint8_t>(map[i / 8] | (1u << (i % 8)));
  return true;
}
inline bool ClearSegmentBit(uint8_t *map, uint32_t count, uint32_t i) {
  if (!SegmentBitIsSet(map, count, i)) return false;
  map[i / 8] = static_cast<uint8_t>(map[i / 8] & ~(1u << (i % 8)));
  return true;
}
// Every segment in: a message or file of no segments yet is not complete.
inline constexpr bool AllSegmentsIn(uint32_t set, uint32_t count) { return count != 0 && set == count; }

enum class SegmentFault {
  kNone,
  kSegmentSize,   // not a size this protocol produces for the list carried
  kTotalSize,     // 0 or above kMaxMessageSize
  kSegmentIndex,  // at or beyond the segment count
  kDataLength,    // not exactly the bytes that segment holds
};

// Checks a received segment: `segment_size` must be what a sender with
// `dest_cnt` list entries uses, the total size within bounds, the index below
// the count and the data length exactly that segment's share.
SegmentFault CheckSegment(uint32_t total_size, uint32_t segment_size, uint32_t dest_cnt, uint32_t segment,
                          size_t data_len);

const char *SegmentFaultName(SegmentFault f);

}  // namespace pkgdist
#endif
