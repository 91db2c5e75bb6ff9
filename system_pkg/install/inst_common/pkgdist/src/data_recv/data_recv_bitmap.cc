// Segment and miss bitmaps of a file in transfer: segment i is bit i % 8 of
// byte i / 8; a number at or past segment_cnt reads as clear and is never set.
#include "data_recv_internal.h"

namespace {

bool Bit(const uint8_t *map, uint32_t i) { return (map[i / 8] >> (i % 8)) & 1u; }
void Set(uint8_t *map, uint32_t i) { map[i / 8] = static_cast<uint8_t>(map[i / 8] | (1u << (i % 8))); }
void Clear(uint8_t *map, uint32_t i) { map[i / 8] = static_cast<uint8_t>(map[i / 8] & ~(1u << (i % 8))); }

}  // namespace

extern "C" {

uint8_t pkgdist_is_segment_set(const FILE_RECV_DB *entry, uint32_t i) {
  return i < entry->segment_cnt && Bit(entry->segment_bitmap, i);
}

void pkgdist_set_segment(FILE_RECV_DB *entry, uint32_t i) {
  if (i >= entry->segment_cnt || Bit(entry->segment_bitmap, i)) return;
  Set(entry->segment_bitmap, i);
  entry->segment_rcvd++;
}

uint8_t pkgdist_is_miss_set(const FILE_RECV_DB *entry, uint32_t i) {
  return i < entry->segment_cnt && Bit(entry->miss_bitmap, i);
}

void pkgdist_set_miss(FILE_RECV_DB *entry, uint32_t i) {
  if (i >= entry->segment_cnt || Bit(entry->miss_bitmap, i)) return;
  Set(entry->miss_bitmap, i);
  entry->miss_cnt++;
}

void pkgdist_clr_miss(FILE_RECV_DB *entry, uint32_t i) {
  if (i >= entry->segment_cnt || !Bit(entry->miss_bitmap, i)) return;
  Clear(entry->miss_bitmap, i);
  entry->miss_cnt--;
}

uint8_t pkgdist_all_segments_set(const FILE_RECV_DB *entry) { return entry->segment_rcvd == entry->segment_cnt; }

}  // extern "C"
