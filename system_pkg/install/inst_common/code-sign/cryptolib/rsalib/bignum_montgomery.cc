#include "cryptolib/rsalib/bignum_montgomery.h"

#include <bit>
#include <cstring>

#include "cryptolib/rsalib/bignum_internal.h"

namespace cs::bn {
namespace {

using u128 = unsigned __int128;
constexpr int kMaxLimbs = kMaxModulusWords / 2;

struct Ctx {
  int n;                  // limbs
  uint64_t m[kMaxLimbs];  // modulus
  uint64_t minv;          // -m^-1 mod 2^64
};

// out = a * b * 2^(-64 n) mod m, fully reduced (CIOS). out may alias a or b.
template <int kFixed>
void MontMul(const Ctx& ctx, const uint64_t* a, const uint64_t* b, uint64_t* out) {
  const int n = kFixed != 0 ? kFixed : ctx.n;
  const uint64_t* m = ctx.m;
  uint64_t t[kMaxLimbs + 2] = {};
  for (int i = 0; i < n; ++i) {
    const uint64_t bi = b[i];
    uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
      const u128 p = static_cast<u128>(a[j]) * bi + t[j] + carry;
      t[j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    u128 s = static_cast<u128>(t[n]) + carry;
    t[n] = static_cast<uint64_t>(s);
    t[n + 1] = static_cast<uint64_t>(s >> 64);

    const uint64_t q = t[0] * ctx.minv;
    u128 p = static_cast<u128>(q) * m[0] + t[0];
    carry = static_cast<uint64_t>(p >> 64);
    for (int j = 1; j < n; ++j) {
      p = static_cast<u128>(q) * m[j] + t[j] + carry;
      t[j - 1] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    s = static_cast<u128>(t[n]) + carry;
    t[n - 1] = static_cast<uint64_t>(s);
    t[n] = t[n + 1] + static_cast<uint64_t>(s >> 64);
  }
  // t < 2m: subtract m once when t >= m.
  bool ge = t[n] != 0;
  if (!ge) {
    ge = true;
    for (int j = n - 1; j >= 0; --j) {
      if (t[j] != m[j]) {
        ge = t[j] > m[j];
        break;
      }
    }
  }
  if (ge) {
    uint64_t borrow = 0;
    for (int j = 0; j < n; ++j) {
      const u128 d = static_cast<u128>(t[j]) - m[j] - borrow;
      out[j] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
  } else {
    memcpy(out, t, static_cast<size_t>(n) * sizeof(uint64_t));
  }
}

void ToLimbs(const uint32_t* w, int words, int n, uint64_t* limbs) {
  for (int i = 0; i < n; ++i) {
    const uint64_t lo = 2 * i < words ? w[2 * i] : 0;
    const uint64_t hi = 2 * i + 1 < words ? w[2 * i + 1] : 0;
    limbs[i] = lo | (hi << 32);
  }
}

template <int kFixed>
void Ladder(const Ctx& ctx, const uint64_t* base_m, const uint32_t* e, int ew, uint64_t* x) {
  const uint32_t d = e[ew - 1];
  CS_BN_ASSERT("bignum_exp", d);
  const int msb = 31 - std::countl_zero(d);
  memcpy(x, base_m, static_cast<size_t>(ctx.n) * sizeof(uint64_t));
  for (int w = ew - 1; w >= 0; --w) {
    for (int bit = (w == ew - 1 ? msb - 1 : 31); bit >= 0; --bit) {
      MontMul<kFixed>(ctx, x, x, x);
      if ((e[w] >> bit) & 1) MontMul<kFixed>(ctx, x, base_m, x);
    }
  }
}

}  // namespace

void ModExpMontgomery(const uint32_t* base, int bw, const uint32_t* e, int ew, const uint32_t* m, int mw,
                      uint32_t* out) {
  Ctx ctx;
  ctx.n = (mw + 1) / 2;
  ToLimbs(m, mw, ctx.n, ctx.m);
  uint64_t inv = ctx.m[0];  // correct to 3 bits for an odd m; each step doubles that
  for (int i = 0; i < 5; ++i) inv *= 2 - ctx.m[0] * inv;
  ctx.minv = ~inv + 1;

  // The normalised modulus for the two divisions below.
  uint32_t mnorm[kMaxModulusWords];
  memcpy(mnorm, m, static_cast<size_t>(mw) * sizeof(uint32_t));
  const int shift = std::countl_zero(m[mw - 1]);
  ShiftArrayLeft(mnorm, mw, shift);

  // R^2 mod m with R = 2^(64 n).
  uint32_t wide[kWords + 1] = {};
  const int rr_words = 4 * ctx.n + 1;
  wide[rr_words - 1] = 1;
  KnuthReduce(wide, rr_words, mnorm, mw, shift);
  uint64_t rr[kMaxLimbs];
  ToLimbs(wide, mw, ctx.n, rr);

  // The base below m.
  uint32_t b[kWords + 1] = {};
  memcpy(b, base, static_cast<size_t>(bw) * sizeof(uint32_t));
  if (bw >= mw) KnuthReduce(b, bw, mnorm, mw, shift);
  uint64_t base_m[kMaxLimbs];
  ToLimbs(b, mw < bw ? mw : bw, ctx.n, base_m);

  uint64_t x[kMaxLimbs];
  uint64_t one[kMaxLimbs] = {1};
  switch (ctx.n) {
    case 32:
      MontMul<32>(ctx, base_m, rr, base_m);
      Ladder<32>(ctx, base_m, e, ew, x);
      MontMul<32>(ctx, x, one, x);
      break;
    case 16:
      MontMul<16>(ctx, base_m, rr, base_m);
      Ladder<16>(ctx, base_m, e, ew, x);
      MontMul<16>(ctx, x, one, x);
      break;
    default:
      MontMul<0>(ctx, base_m, rr, base_m);
      Ladder<0>(ctx, base_m, e, ew, x);
      MontMul<0>(ctx, x, one, x);
      break;
  }
  for (int i = 0; i < mw; ++i) out[i] = static_cast<uint32_t>(x[i / 2] >> (32 * (i % 2)));
}

}  // namespace cs::bn
