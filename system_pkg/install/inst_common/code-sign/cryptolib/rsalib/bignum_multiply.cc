// Schoolbook multiplication.
#include <cstring>

#include "cryptolib/rsalib/bignum_internal.h"

namespace cs::bn {

void MulWords(const uint32_t* a, int an, const uint32_t* b, int bn, uint32_t* r) {
  memset(r, 0, static_cast<size_t>(an + bn) * sizeof(uint32_t));
  for (int i = 0; i < an; ++i) {
    uint64_t carry = 0;
    const uint64_t ai = a[i];
    for (int j = 0; j < bn; ++j) {
      // Fits 64 bits exactly at worst: (2^32 - 1)^2 + 2 * (2^32 - 1) = 2^64 - 1.
      const uint64_t p = ai * b[j] + carry + r[i + j];
      r[i + j] = static_cast<uint32_t>(p);
      carry = p >> 32;
    }
    // Earlier rows end one word lower, so this word is still zero and the carry can simply be
    // stored.
    CS_BN_CHECK("bignum_multiply", r[i + bn] == 0, "product->n[i + j] == 0");
    r[i + bn] = static_cast<uint32_t>(carry);
  }
}

RsaLibBigNum* Multiply(RsaLibBigNum* a, const RsaLibBigNum* b) {
  // The extra word keeps every product short enough for ModEngine, which refuses numbers of kWords
  // words.
  if (a == nullptr || b == nullptr || a->used + b->used + 1 > kWords) {
    Free(a);
    return nullptr;
  }
  RsaLibBigNum* r = Alloc(a->used + b->used);
  if (r == nullptr) {
    Free(a);
    return nullptr;
  }
  MulWords(a->n, a->used, b->n, b->used, r->n);
  r->used = a->used + b->used;
  Trim(r);
  Free(a);  // after the product: b may be a
  return r;
}

}  // namespace cs::bn
