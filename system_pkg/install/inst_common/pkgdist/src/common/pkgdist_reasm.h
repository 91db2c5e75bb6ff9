// The reassembly buffers of a control end: each message being put together
// has a buffer of its total size and a bit per segment; the bytes all buffers
// of the end hold together are bounded, so no sender can make the end hold
// more than the bound whatever sizes it announces.
#ifndef PKGDIST_REASM_H
#define PKGDIST_REASM_H
#include <stddef.h>
#include <stdint.h>

namespace pkgdist {

inline constexpr uint64_t kMaxReasmBytes = 64u << 20;

class ReasmBuffers {
 public:
  // Gives a message of `total` bytes in `seg_count` segments its buffer and bit
  // set. False, with nothing allocated (the failure traced for `who` with the
  // tags), when that would pass the bound or memory runs out.
  bool Open(uint8_t **buf, uint8_t **bits, uint32_t total, uint32_t seg_count, const char *who, const char *buf_tag,
            const char *bits_tag);
  // Copies segment `segment` (`len` bytes, checked by the caller) into place.
  static void Store(uint8_t *buf, uint32_t segment_size, uint32_t segment, const void *data, size_t len);
  // Hands the whole message to the caller, who frees it; it no longer counts.
  uint8_t *Take(uint8_t **buf, uint32_t total);
  // Frees what a message holds (a buffer already taken is not counted again).
  void Close(uint8_t **buf, uint8_t **bits, uint32_t total);
  uint64_t held() const { return held_; }
  void Reset() { held_ = 0; }

 private:
  uint64_t held_ = 0;
};

}  // namespace pkgdist
#endif
