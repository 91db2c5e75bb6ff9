// Modular exponentiation, left-to-right binary. An odd modulus (every RSA
// modulus) goes through Montgomery multiplication; an even one through
// schoolbook products reduced by Knuth's algorithm D. Both give base^e mod m,
// fully reduced.
#include <bit>
#include <cstring>

#include "cryptolib/rsalib/bignum_internal.h"
#include "cryptolib/rsalib/bignum_montgomery.h"

namespace cs::bn {
namespace {

void ModExpKnuth(const uint32_t* base, int bw, const uint32_t* e, int ew, const uint32_t* m, int mw, uint32_t* out) {
  uint32_t mnorm[kMaxModulusWords];
  memcpy(mnorm, m, static_cast<size_t>(mw) * sizeof(uint32_t));
  const int shift = std::countl_zero(m[mw - 1]);
  ShiftArrayLeft(mnorm, mw, shift);

  uint32_t b[kWords + 1] = {};
  memcpy(b, base, static_cast<size_t>(bw) * sizeof(uint32_t));
  if (bw >= mw) KnuthReduce(b, bw, mnorm, mw, shift);
  const int bl = TrimmedLength(b, bw < mw ? bw : mw);

  uint32_t x[kWords + 1] = {};
  uint32_t prod[kWords + 1];
  memcpy(x, b, static_cast<size_t>(bl) * sizeof(uint32_t));
  int xl = bl;
  auto mul_reduce = [&](const uint32_t* y, int yl) {
    MulWords(x, xl, y, yl, prod);
    int pl = TrimmedLength(prod, xl + yl);
    if (pl >= mw) {
      KnuthReduce(prod, pl, mnorm, mw, shift);
      pl = TrimmedLength(prod, mw);
    }
    memcpy(x, prod, static_cast<size_t>(pl) * sizeof(uint32_t));
    xl = pl;
  };

  const uint32_t d = e[ew - 1];
  CS_BN_ASSERT("bignum_exp", d);
  const int msb = 31 - std::countl_zero(d);
  for (int w = ew - 1; w >= 0; --w) {
    for (int bit = (w == ew - 1 ? msb - 1 : 31); bit >= 0; --bit) {
      mul_reduce(x, xl);
      if ((e[w] >> bit) & 1) mul_reduce(b, bl);
    }
  }
  // A one-bit exponent leaves the base, already below m.
  memset(out, 0, static_cast<size_t>(mw) * sizeof(uint32_t));
  memcpy(out, x, static_cast<size_t>(xl) * sizeof(uint32_t));
}

}  // namespace

RsaLibBigNum* Exp(RsaLibBigNum* base, const RsaLibBigNum* exponent, const RsaLibBigNum* modulus) {
  if (base == nullptr) return nullptr;
  if (exponent == nullptr || modulus == nullptr || exponent->used <= 0 || modulus->used <= 0 ||
      modulus->used > kMaxModulusWords || exponent->used > kWords || base->used > kWords) {
    Free(base);
    return nullptr;
  }
  // Copy the operands first: the exponent or the modulus may be the base,
  // whose slot goes back to the pool now.
  uint32_t b[kWords], e[kWords], m[kMaxModulusWords];
  // Records built by hand may carry top zero words: trim the copies.
  const int bw = TrimmedLength(base->n, base->used);
  const int ew = TrimmedLength(exponent->n, exponent->used);
  const int mw = TrimmedLength(modulus->n, modulus->used);
  memcpy(b, base->n, static_cast<size_t>(bw) * sizeof(uint32_t));
  memcpy(e, exponent->n, static_cast<size_t>(ew) * sizeof(uint32_t));
  memcpy(m, modulus->n, static_cast<size_t>(mw) * sizeof(uint32_t));
  Free(base);
  if (ew == 0 || mw == 0) return nullptr;

  uint32_t out[kMaxModulusWords];
  if (m[0] & 1) {
    ModExpMontgomery(b, bw, e, ew, m, mw, out);
  } else {
    ModExpKnuth(b, bw, e, ew, m, mw, out);
  }
  RsaLibBigNum* r = Alloc(mw);
  if (r == nullptr) return nullptr;
  memcpy(r->n, out, static_cast<size_t>(mw) * sizeof(uint32_t));
  r->used = mw;
  Trim(r);
  return r;
}

}  // namespace cs::bn
