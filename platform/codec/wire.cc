#include "wire.h"

#include <cstring>

#include "platform/marsh.h"

namespace marsh {

size_t NumberSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t Reader::Byte() {
  if (!ok()) return 0;
  if (pos_ == in_.size()) {
    Fail(MARSH_ERR_TRUNCATED);
    return 0;
  }
  return in_[pos_++];
}

uint64_t Reader::Number(uint64_t max) {
  if (!ok()) return 0;
  uint64_t value = 0;
  for (size_t i = 0; i < kMaxNumberBytes; ++i) {
    if (pos_ == in_.size()) {
      Fail(MARSH_ERR_TRUNCATED);
      return 0;
    }
    const uint8_t b = in_[pos_++];
    const uint64_t low = b & 0x7f;
    // The tenth byte carries bit 63 only.
    if (i == kMaxNumberBytes - 1 && low > 1) {
      Fail(MARSH_ERR_VALUE);
      return 0;
    }
    value |= low << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last byte means a longer form than needed: one value, one form.
      if ((b == 0 && i > 0) || value > max) {
        Fail(MARSH_ERR_VALUE);
        return 0;
      }
      return value;
    }
  }
  Fail(MARSH_ERR_VALUE);
  return 0;
}

std::span<const uint8_t> Reader::Take(uint64_t n) {
  if (!ok()) return {};
  if (n > left()) {
    Fail(MARSH_ERR_LENGTH);
    return {};
  }
  auto out = in_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

void Writer::Byte(uint8_t b) {
  if (out_ != nullptr) out_[size_] = b;
  Grow(1);
}

void Writer::Number(uint64_t v) {
  while (v >= 0x80) {
    Byte(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  Byte(static_cast<uint8_t>(v));
}

void Writer::Raw(const uint8_t* p, uint64_t n) {
  // Only the writing pass touches the bytes: the measuring pass must not read a
  // length the caller got wrong.
  if (out_ != nullptr && n != 0) std::memcpy(out_ + size_, p, static_cast<size_t>(n));
  Grow(n);
}

}  // namespace marsh
