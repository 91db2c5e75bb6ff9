// The frame of every distribution datagram, control and data alike: a 4-byte
// big-endian length L, the encoded header (L bytes), then the encoded body to
// the end of the datagram.
#ifndef PKGDIST_FRAME_H
#define PKGDIST_FRAME_H
#include <stddef.h>
#include <stdint.h>

namespace pkgdist {

inline constexpr size_t kFrameWord = 4;

inline void PutFrameLength(uint8_t *out, uint32_t header_len) {
  out[0] = static_cast<uint8_t>(header_len >> 24);
  out[1] = static_cast<uint8_t>(header_len >> 16);
  out[2] = static_cast<uint8_t>(header_len >> 8);
  out[3] = static_cast<uint8_t>(header_len);
}

enum class FrameSplit {
  kOk,
  kNoWord,  // fewer bytes than the length word
  kShort,   // fewer bytes than the length word says the header takes
};

// Where the header ends in a received frame of `len` bytes: its length in
// *header_len (the body starts kFrameWord bytes later).
inline FrameSplit SplitFrame(const uint8_t *buf, size_t len, size_t *header_len) {
  if (len < kFrameWord) return FrameSplit::kNoWord;
  const uint64_t l = (uint64_t{buf[0]} << 24) | (uint64_t{buf[1]} << 16) | (uint64_t{buf[2]} << 8) | buf[3];
  if (uint64_t{len} < l + kFrameWord) return FrameSplit::kShort;
  *header_len = static_cast<size_t>(l);
  return FrameSplit::kOk;
}

}  // namespace pkgdist
#endif
