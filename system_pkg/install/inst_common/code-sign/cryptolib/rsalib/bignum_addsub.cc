// Addition and subtraction, word by word with a 64-bit carry or borrow.
#include <algorithm>

#include "cryptolib/rsalib/bignum_internal.h"

namespace cs::bn {

// Consumes a on every path, failures included; b stays with the caller unless it is the same
// number. The sum goes into a new slot, so a free one is needed while a is still held.
RsaLibBigNum* Add(RsaLibBigNum* a, const RsaLibBigNum* b) {
  if (a == nullptr || b == nullptr) {
    Free(a);
    return nullptr;
  }
  RsaLibBigNum* r = Alloc(std::max(a->used, b->used) + 1);
  if (r == nullptr) {
    Free(a);
    return nullptr;
  }
  const int m = std::max(a->used, b->used);
  uint64_t carry = 0;
  for (int i = 0; i < m; ++i) {
    // The largest sum is 2 * (2^32 - 1) + 1, so the carry is 0 or 1. For example 0xFFFFFFFF + 1
    // stores 0 and carries 1.
    const uint64_t s = static_cast<uint64_t>(i < a->used ? a->n[i] : 0) + (i < b->used ? b->n[i] : 0) + carry;
    r->n[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  r->used = m;
  if (carry != 0) {
    if (m == kWords) {
      Free(r);
      Free(a);
      return nullptr;
    }
    r->n[m] = static_cast<uint32_t>(carry);
    r->used = m + 1;
  }
  Free(a);  // after the sum: b may be a
  Trim(r);
  return r;
}

// Works in place and takes value as its unsigned bit pattern, so -1 adds 4294967295. A number that
// would outgrow kWords is freed.
RsaLibBigNum* AddInt(RsaLibBigNum* a, int32_t value) {
  if (a == nullptr) return nullptr;
  uint64_t carry = static_cast<uint32_t>(value);
  for (int i = 0; carry != 0; ++i) {
    if (i == a->used) {
      if (a->used == kWords) {
        Free(a);
        return nullptr;
      }
      a->n[i] = 0;
      ++a->used;
    }
    const uint64_t s = static_cast<uint64_t>(a->n[i]) + carry;
    a->n[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  return a;
}

// Works in place. Numbers are unsigned, so a negative result frees a and returns null; the early
// length test relies on trimmed operands.
RsaLibBigNum* Sub(RsaLibBigNum* a, const RsaLibBigNum* b) {
  if (a == nullptr || b == nullptr || a->used < b->used) {
    Free(a);
    return nullptr;
  }
  uint64_t borrow = 0;
  for (int i = 0; i < a->used; ++i) {
    const uint64_t d = static_cast<uint64_t>(a->n[i]) - (i < b->used ? b->n[i] : 0) - borrow;
    a->n[i] = static_cast<uint32_t>(d);
    // A negative difference wraps and sets bit 63: 0 - 1 stores 0xFFFFFFFF and borrows 1.
    borrow = d >> 63;
  }
  if (borrow != 0) {
    Free(a);
    return nullptr;
  }
  Trim(a);
  return a;
}

// The borrow starts as the whole value and is 0 or 1 from the second word on.
RsaLibBigNum* SubInt(RsaLibBigNum* a, int32_t value) {
  if (a == nullptr) return nullptr;
  uint64_t borrow = static_cast<uint32_t>(value);
  for (int i = 0; i < a->used && borrow != 0; ++i) {
    const uint64_t d = static_cast<uint64_t>(a->n[i]) - borrow;
    a->n[i] = static_cast<uint32_t>(d);
    borrow = (d >> 63) != 0 ? 1 : 0;
  }
  if (borrow != 0) {
    Free(a);
    return nullptr;
  }
  Trim(a);
  return a;
}

}  // namespace cs::bn
