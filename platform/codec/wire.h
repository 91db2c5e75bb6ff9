// Byte-level reading and writing of the codec's numbers and runs of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace marsh {

// A number never takes more than this many bytes (64 bits, 7 per byte).
inline constexpr size_t kMaxNumberBytes = 10;

// Bytes the shortest form of v takes.
size_t NumberSize(uint64_t v);

// Reads from a fixed span and never past it. The first failure is kept (a
// negative marsh_result); later reads return zero values and change nothing.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}

  uint8_t Byte();
  // A number in its shortest form, at most `max`.
  uint64_t Number(uint64_t max);
  // The next n bytes; a length beyond what is left fails with MARSH_ERR_LENGTH.
  std::span<const uint8_t> Take(uint64_t n);

  // The bytes read since position `start`.
  std::span<const uint8_t> Since(size_t start) const { return in_.subspan(start, pos_ - start); }

  size_t left() const { return in_.size() - pos_; }
  size_t pos() const { return pos_; }
  int error() const { return error_; }
  bool ok() const { return error_ == 0; }
  void Fail(int code) {
    if (error_ == 0) error_ = code;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  int error_ = 0;
};

// Writes into a buffer known to be large enough, or, without a buffer, only
// counts: the measuring pass that decides whether an encoding fits. The count
// saturates instead of wrapping.
class Writer {
 public:
  explicit Writer(uint8_t* out) : out_(out) {}

  void Byte(uint8_t b);
  void Number(uint64_t v);
  void Raw(const uint8_t* p, uint64_t n);

  uint64_t size() const { return size_; }

 private:
  void Grow(uint64_t n) { size_ = n > UINT64_MAX - size_ ? UINT64_MAX : size_ + n; }

  uint8_t* out_;
  uint64_t size_ = 0;
};

}  // namespace marsh
