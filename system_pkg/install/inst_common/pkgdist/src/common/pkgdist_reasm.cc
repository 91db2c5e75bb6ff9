/*
 * Allocates, fills and releases message buffers while held_ tracks their total bytes. Open adds a
 * message's size and Take or Close subtracts it, so the same total must be passed each time. The
 * bit sets are not counted, and there is no locking here.
 */
#include "pkgdist_reasm.h"

#include <stdlib.h>
#include <string.h>

#include "pkgdist_segment.h"
#include "pkgdist_trace.h"

namespace pkgdist {

bool ReasmBuffers::Open(uint8_t **buf, uint8_t **bits, uint32_t total, uint32_t seg_count, const char *who,
                        const char *buf_tag, const char *bits_tag) {
  // The sum is 64-bit and cannot wrap. Four messages of 16 MiB reach the 64 MiB bound exactly and
  // are accepted; one byte more is refused, traced like a failed allocation.
  if (held_ + total > kMaxReasmBytes) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", static_cast<size_t>(total), buf_tag);
    return false;
  }
  *buf = static_cast<uint8_t *>(calloc(1, total));
  if (*buf == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", static_cast<size_t>(total), buf_tag);
    return false;
  }
  const size_t bits_size = SegmentBitBytes(seg_count);
  *bits = static_cast<uint8_t *>(calloc(1, bits_size));
  if (*bits == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", bits_size, bits_tag);
    free(*buf);
    *buf = nullptr;
    return false;
  }
  held_ += total;
  return true;
}

void ReasmBuffers::Store(uint8_t *buf, uint32_t segment_size, uint32_t segment, const void *data, size_t len) {
  // Widened before multiplying so the offset cannot wrap; segment 2 of size 1390 lands at byte
  // 2780.
  memcpy(buf + uint64_t{segment} * segment_size, data, len);
}

uint8_t *ReasmBuffers::Take(uint8_t **buf, uint32_t total) {
  uint8_t *out = *buf;
  *buf = nullptr;
  // A second Take, or Close after Take, finds null and subtracts nothing.
  if (out != nullptr) held_ -= total;
  return out;
}

void ReasmBuffers::Close(uint8_t **buf, uint8_t **bits, uint32_t total) {
  free(Take(buf, total));
  free(*bits);
  *bits = nullptr;
}

}  // namespace pkgdist
