/*
 * Computes base^e mod m for an odd m by keeping the running value multiplied by R = 2^(64 n), so
 * that each step reduces with multiplications instead of a long division. ModExpMontgomery gets
 * the constants of the modulus from Prepare, brings the base below m and into this form, and lets
 * Ladder square and multiply over the exponent bits. A last multiplication by 1 takes R out again.
 * The constants sit in a per-thread record that is rebuilt when the modulus changes.
 */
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
  // A non-zero kFixed makes the loop counts compile-time constants and must equal ctx.n; 0 reads
  // the count at run time.
  const int n = kFixed != 0 ? kFixed : ctx.n;
  const uint64_t* m = ctx.m;
  uint64_t t[kMaxLimbs + 2] = {};
  for (int i = 0; i < n; ++i) {
    const uint64_t bi = b[i];
    uint64_t carry = 0;
    for (int j = 0; j < n; ++j) {
      // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
      const u128 p = static_cast<u128>(a[j]) * bi + t[j] + carry;
      t[j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    u128 s = static_cast<u128>(t[n]) + carry;
    t[n] = static_cast<uint64_t>(s);
    t[n + 1] = static_cast<uint64_t>(s >> 64);

    // Picks q so that adding q * m clears the lowest limb. With 4-bit limbs, m = 7 and minv = 9: t
    // = 5 gives q = 45 mod 16 = 13, and 13 * 7 + 5 = 96 = 6 * 16.
    const uint64_t q = t[0] * ctx.minv;
    u128 p = static_cast<u128>(q) * m[0] + t[0];
    carry = static_cast<uint64_t>(p >> 64);
    for (int j = 1; j < n; ++j) {
      p = static_cast<u128>(q) * m[j] + t[j] + carry;
      // Storing one place lower drops the cleared limb, which is the division by 2^64.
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
    // Equality must count as well, or the result would be m instead of 0.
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

// out = a^2 * 2^(-64 n) mod m: the square first (each cross product once,
// doubled), then the reduction, which saves a quarter of the products of
// MontMul.
template <int kFixed>
void MontSqr(const Ctx& ctx, const uint64_t* a, uint64_t* out) {
  const int n = kFixed != 0 ? kFixed : ctx.n;
  const uint64_t* m = ctx.m;
  uint64_t t[2 * kMaxLimbs] = {};
  for (int i = 0; i < n; ++i) {
    uint64_t carry = 0;
    for (int j = i + 1; j < n; ++j) {
      const u128 p = static_cast<u128>(a[i]) * a[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    // Earlier rows have not reached this limb, so the carry is stored, not added.
    t[i + n] = carry;
  }
  // Doubling the cross products loses no bit: twice their sum is at most a^2, which fits 2n limbs.
  uint64_t top = 0;
  for (int k = 0; k < 2 * n; ++k) {
    const uint64_t next = t[k] >> 63;
    t[k] = (t[k] << 1) | top;
    top = next;
  }
  uint64_t carry = 0;
  for (int i = 0; i < n; ++i) {
    const u128 p = static_cast<u128>(a[i]) * a[i];
    const u128 lo = static_cast<u128>(t[2 * i]) + static_cast<uint64_t>(p) + carry;
    t[2 * i] = static_cast<uint64_t>(lo);
    const u128 hi = static_cast<u128>(t[2 * i + 1]) + static_cast<uint64_t>(p >> 64) + static_cast<uint64_t>(lo >> 64);
    t[2 * i + 1] = static_cast<uint64_t>(hi);
    carry = static_cast<uint64_t>(hi >> 64);
  }
  // Reduction: add q * m at every limb so the low half becomes zero.
  uint64_t extra = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t q = t[i] * ctx.minv;
    uint64_t c = 0;
    for (int j = 0; j < n; ++j) {
      const u128 p = static_cast<u128>(q) * m[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(p);
      c = static_cast<uint64_t>(p >> 64);
    }
    // extra carries the overflow of this row into the next higher limb, which the next row
    // handles.
    const u128 s = static_cast<u128>(t[i + n]) + c + extra;
    t[i + n] = static_cast<uint64_t>(s);
    extra = static_cast<uint64_t>(s >> 64);
  }
  // The low half is now zero, so the upper half is the sum divided by R. It is below 2m for a
  // below m.
  const uint64_t* r = t + n;
  bool ge = extra != 0;
  if (!ge) {
    ge = true;
    for (int j = n - 1; j >= 0; --j) {
      if (r[j] != m[j]) {
        ge = r[j] > m[j];
        break;
      }
    }
  }
  if (ge) {
    uint64_t borrow = 0;
    for (int j = 0; j < n; ++j) {
      const u128 d = static_cast<u128>(r[j]) - m[j] - borrow;
      out[j] = static_cast<uint64_t>(d);
      borrow = static_cast<uint64_t>(d >> 64) & 1;
    }
  } else {
    memcpy(out, r, static_cast<size_t>(n) * sizeof(uint64_t));
  }
}

// Packs two words into a limb, low word first, with zeros past the end: words 1, 2, 3 become limbs
// 0x0000000200000001 and 3.
void ToLimbs(const uint32_t* w, int words, int n, uint64_t* limbs) {
  for (int i = 0; i < n; ++i) {
    const uint64_t lo = 2 * i < words ? w[2 * i] : 0;
    const uint64_t hi = 2 * i + 1 < words ? w[2 * i + 1] : 0;
    limbs[i] = lo | (hi << 32);
  }
}

// Starting from the base accounts for the top exponent bit, so the loop begins one bit below it.
// For e = 5 (binary 101) it squares, squares again and multiplies once.
template <int kFixed>
void Ladder(const Ctx& ctx, const uint64_t* base_m, const uint32_t* e, int ew, uint64_t* x) {
  const uint32_t d = e[ew - 1];
  CS_BN_ASSERT("bignum_exp", d);
  const int msb = 31 - std::countl_zero(d);
  memcpy(x, base_m, static_cast<size_t>(ctx.n) * sizeof(uint64_t));
  for (int w = ew - 1; w >= 0; --w) {
    for (int bit = (w == ew - 1 ? msb - 1 : 31); bit >= 0; --bit) {
      MontSqr<kFixed>(ctx, x, x);
      if ((e[w] >> bit) & 1) MontMul<kFixed>(ctx, x, base_m, x);
    }
  }
}

// What depends on the modulus alone. A chain check and an image check use the
// same few keys again and again, so the last one is kept.
struct Prepared {
  int mw = 0;
  uint32_t m[kMaxModulusWords] = {};
  uint32_t mnorm[kMaxModulusWords] = {};  // normalised for the long division
  int shift = 0;
  Ctx ctx{};
  uint64_t rr[kMaxLimbs] = {};  // R^2 mod m, R = 2^(64 n)
};

// The reference points into the thread's own record and holds until that thread asks for another
// modulus. The initial mw of 0 matches no real modulus.
const Prepared& Prepare(const uint32_t* m, int mw) {
  thread_local Prepared p;
  if (p.mw == mw && memcmp(p.m, m, static_cast<size_t>(mw) * sizeof(uint32_t)) == 0) return p;
  p.mw = mw;
  memcpy(p.m, m, static_cast<size_t>(mw) * sizeof(uint32_t));
  p.ctx.n = (mw + 1) / 2;
  ToLimbs(m, mw, p.ctx.n, p.ctx.m);
  uint64_t inv = p.ctx.m[0];  // correct to 3 bits for an odd m; each step doubles that
  // The correct bits go 3, 6, 12, 24, 48, 96, so five steps cover the 64 needed.
  for (int i = 0; i < 5; ++i) inv *= 2 - p.ctx.m[0] * inv;
  p.ctx.minv = ~inv + 1;
  memcpy(p.mnorm, m, static_cast<size_t>(mw) * sizeof(uint32_t));
  p.shift = std::countl_zero(m[mw - 1]);
  ShiftArrayLeft(p.mnorm, mw, p.shift);
  uint32_t wide[kWords + 1] = {};
  // R^2 = 2^(128 n) is a single 1 in word 4n. With n = 1 that is word 4 of five.
  const int rr_words = 4 * p.ctx.n + 1;
  wide[rr_words - 1] = 1;
  KnuthReduce(wide, rr_words, p.mnorm, mw, p.shift);
  ToLimbs(wide, mw, p.ctx.n, p.rr);
  return p;
}

}  // namespace

void ModExpMontgomery(const uint32_t* base, int bw, const uint32_t* e, int ew, const uint32_t* m, int mw,
                      uint32_t* out) {
  const Prepared& p = Prepare(m, mw);
  const Ctx& ctx = p.ctx;

  // The base below m.
  uint32_t b[kWords + 1] = {};
  memcpy(b, base, static_cast<size_t>(bw) * sizeof(uint32_t));
  // A base with fewer words than m is already below it.
  if (bw >= mw) KnuthReduce(b, bw, p.mnorm, mw, p.shift);
  uint64_t base_m[kMaxLimbs];
  ToLimbs(b, mw < bw ? mw : bw, ctx.n, base_m);

  uint64_t x[kMaxLimbs];
  uint64_t one[kMaxLimbs] = {1};
  // 32 and 16 limbs, as 2048-bit and 1024-bit moduli have, get fixed-size loops; the other sizes
  // run the same steps with a run-time count.
  switch (ctx.n) {
    case 32:
      // base * R^2 / R leaves base * R, the form Ladder works on.
      MontMul<32>(ctx, base_m, p.rr, base_m);
      Ladder<32>(ctx, base_m, e, ew, x);
      MontMul<32>(ctx, x, one, x);
      break;
    case 16:
      MontMul<16>(ctx, base_m, p.rr, base_m);
      Ladder<16>(ctx, base_m, e, ew, x);
      MontMul<16>(ctx, x, one, x);
      break;
    default:
      MontMul<0>(ctx, base_m, p.rr, base_m);
      Ladder<0>(ctx, base_m, e, ew, x);
      MontMul<0>(ctx, x, one, x);
      break;
  }
  for (int i = 0; i < mw; ++i) out[i] = static_cast<uint32_t>(x[i / 2] >> (32 * (i % 2)));
}

}  // namespace cs::bn
