// Segment and miss bitmaps of a file in transfer: segment i is bit i % 8 of
// byte i / 8; a number at or past segment_cnt reads as clear and is never set.
#include "data_recv_internal.h"

#include "pkgdist_segment.h"

using namespace pkgdist;

extern "C" {

uint8_t pkgdist_is_segment_set(const FILE_RECV_DB *entry, uint32_t i) {
  return SegmentBitIsSet(entry->segment_bitmap, entry->segment_cnt, i);
}

void pkgdist_set_segment(FILE_RECV_DB *entry, uint32_t i) {
  if (SetSegmentBit(entry->segment_bitmap, entry->segment_cnt, i)) entry->segment_rcvd++;
}

uint8_t pkgdist_is_miss_set(const FILE_RECV_DB *entry, uint32_t i) {
  return SegmentBitIsSet(entry->miss_bitmap, entry->segment_cnt, i);
}

void pkgdist_set_miss(FILE_RECV_DB *entry, uint32_t i) {
  if (SetSegmentBit(entry->miss_bitmap, entry->segment_cnt, i)) entry->miss_cnt++;
}

void pkgdist_clr_miss(FILE_RECV_DB *entry, uint32_t i) {
  if (ClearSegmentBit(entry->miss_bitmap, entry->segment_cnt, i)) entry->miss_cnt--;
}

uint8_t pkgdist_all_segments_set(const FILE_RECV_DB *entry) {
  return AllSegmentsIn(entry->segment_rcvd, entry->segment_cnt);
}

}  // extern "C"
