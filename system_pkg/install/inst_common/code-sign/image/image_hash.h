// SHA-512 of an image file or buffer, with the progress line on standard
// output.
#ifndef CS_IMAGE_IMAGE_HASH_H
#define CS_IMAGE_IMAGE_HASH_H

#include <cstddef>
#include <cstdint>

namespace cs::image {

inline constexpr size_t kDigestOctets = 64;
// Files are read and hashed in chunks of this size, so an image is never held
// in memory whole.
inline constexpr size_t kHashChunk = 1 << 20;

// 0, 4 (cannot open) or 5 (read failure or premature end).
int cs_get_image_hash(const char* path, uint8_t digest[kDigestOctets], int debug);
// 0, or 2 for a NULL buffer or digest.
int cs_get_buffer_hash(const uint8_t* data, uint64_t len, uint8_t digest[kDigestOctets], int debug);

// Above level 1: "Hash Computation:    0  %" first, then the percentage
// rewritten in place at every multiple of 5.
class Progress {
 public:
  Progress(uint64_t total, int level) : total_(total), level_(level) {}
  void Show(uint64_t done);

 private:
  uint64_t total_;
  int level_;
  int64_t last_ = -1;
};

}  // namespace cs::image

#endif
