// Shifts, Knuth's algorithm D (remainder only) and the reusable mod engine.
#include <bit>
#include <cstring>

#include "cryptolib/rsalib/bignum_internal.h"

namespace cs::bn {

uint64_t g_knuth_add_backs = 0;

uint32_t ShiftArrayLeft(uint32_t* w, int count, int shift) {
  // Without this return, a zero shift would shift a 32-bit word by 32, which is undefined.
  if (shift == 0) return 0;
  uint32_t carry = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t next = w[i] >> (32 - shift);
    w[i] = (w[i] << shift) | carry;
    carry = next;
  }
  return carry;
}

// Goes from the top word down. The bits shifted out come back at the top of the returned word:
// 0x1F shifted by 4 leaves 1 and returns 0xF0000000.
uint32_t ShiftArrayRight(uint32_t* w, int count, int shift) {
  if (shift == 0) return 0;
  uint32_t carry = 0;
  for (int i = count - 1; i >= 0; --i) {
    const uint32_t next = w[i] << (32 - shift);
    w[i] = (w[i] >> shift) | carry;
    carry = next;
  }
  return carry;
}

void KnuthReduce(uint32_t* x, int c, const uint32_t* mnorm, int k, int shift) {
  x[c] = 0;
  uint32_t carry = ShiftArrayLeft(x, c + 1, shift);
  CS_BN_ASSERT("bignum_divide", carry == 0);
  const uint64_t d1 = mnorm[k - 1];
  const uint64_t d0 = k >= 2 ? mnorm[k - 2] : 0;
  for (int i = 0; i <= c - k; ++i) {
    const int j = c - i;  // the window is x[j - k, j]
    const uint64_t a2 = x[j];
    const uint64_t a1 = x[j - 1];
    const uint64_t a0 = j >= 2 ? x[j - 2] : 0;
    const uint64_t num = (a2 << 32) | a1;
    // Estimates one quotient word from the top two words of the window. When a2 equals d1 the
    // quotient would not fit 32 bits, so it is capped.
    uint64_t q = a2 == d1 ? 0xFFFFFFFFull : num / d1;
    uint64_t r = num - q * d1;
    // The second modulus word corrects the estimate, leaving it at most one too large. Once r
    // reaches 2^32 the condition can no longer hold, and r << 32 would overflow.
    while (r < (1ull << 32) && q * d0 > ((r << 32) | a0)) {
      --q;
      r += d1;
    }
    uint64_t mul_carry = 0;
    uint64_t borrow = 0;
    uint32_t* win = x + (j - k);
    for (int t = 0; t < k; ++t) {
      const uint64_t p = q * mnorm[t] + mul_carry;
      mul_carry = p >> 32;
      const uint64_t d = static_cast<uint64_t>(win[t]) - static_cast<uint32_t>(p) - borrow;
      win[t] = static_cast<uint32_t>(d);
      borrow = d >> 63;
    }
    // Goes negative just when q is still one too large, because more than the window held was
    // subtracted.
    const uint64_t top = static_cast<uint64_t>(win[k]) - mul_carry - borrow;
    win[k] = static_cast<uint32_t>(top);
    if ((top >> 63) != 0) {
      // q was one too large: add the modulus back once.
      ++g_knuth_add_backs;
      uint64_t add = 0;
      for (int t = 0; t < k; ++t) {
        const uint64_t s = static_cast<uint64_t>(win[t]) + mnorm[t] + add;
        win[t] = static_cast<uint32_t>(s);
        add = s >> 32;
      }
      const uint64_t s = static_cast<uint64_t>(win[k]) + add;
      win[k] = static_cast<uint32_t>(s);
      carry = static_cast<uint32_t>(s >> 32);
      // The carry out of the add-back cancels the borrow of the subtraction, so it has to be
      // there.
      CS_BN_ASSERT("bignum_divide", carry != 0);
    }
  }
  // Dividend and modulus were both scaled by 2^shift, so the remainder is a multiple of it and no
  // set bits may fall out.
  carry = ShiftArrayRight(x, k, shift);
  CS_BN_ASSERT("bignum_divide", carry == 0);
  for (int i = k; i <= c; ++i) x[i] = 0;
}

// Returns 1 on success and 0 on failure. The engine then holds a pool slot with the shifted
// modulus until DestructModEngine. A one-word modulus 0x00010001 gives shift 15 and top word
// 0x80008000.
int InitModEngine(RsaLibModEngine* engine, const RsaLibBigNum* m) {
  if (engine == nullptr) return 0;
  memset(engine, 0, sizeof *engine);
  if (m == nullptr || m->used == 0) return 0;
  RsaLibBigNum* btemp = Copy(m);
  if (btemp == nullptr) return 0;
  const int bdigit = btemp->used;
  CS_BN_ASSERT("bignum_divide", btemp->n[bdigit - 1] != 0);
  const int shift = std::countl_zero(btemp->n[bdigit - 1]);
  const uint32_t carry = ShiftArrayLeft(btemp->n, bdigit, shift);
  CS_BN_ASSERT("bignum_divide", carry == 0);
  const uint32_t msd_b = btemp->n[bdigit - 1];
  CS_BN_ASSERT("bignum_divide", msd_b & 0x80000000);
  engine->modulus = btemp;
  engine->shift = static_cast<uint32_t>(shift);
  engine->top_word = msd_b;
  engine->next_word = bdigit >= 2 ? btemp->n[bdigit - 2] : 0;
  return 1;
}

// Reduces x in place and returns it, or frees it on failure. With fewer words than the modulus it
// is already smaller.
RsaLibBigNum* ModEngine(RsaLibBigNum* x, RsaLibModEngine* engine) {
  if (x == nullptr) return nullptr;
  if (engine == nullptr || engine->modulus == nullptr || engine->modulus->used == 0) {
    Free(x);
    return nullptr;
  }
  const int k = engine->modulus->used;
  const int c = x->used;
  if (c < k) return x;
  // KnuthReduce writes word c, so x needs one spare word above its length.
  if (c >= kWords) {
    Free(x);
    return nullptr;
  }
  KnuthReduce(x->n, c, engine->modulus->n, k, static_cast<int>(engine->shift));
  x->used = k;
  Trim(x);
  return x;
}

// Clearing the engine drops the pointer, so a second call frees nothing.
void DestructModEngine(RsaLibModEngine* engine) {
  if (engine == nullptr) return;
  Free(engine->modulus);
  memset(engine, 0, sizeof *engine);
}

// The engine works on a copy of m, so m may be x itself. One free slot is needed for that copy.
RsaLibBigNum* Mod(RsaLibBigNum* x, const RsaLibBigNum* m) {
  RsaLibModEngine engine;
  if (InitModEngine(&engine, m) == 0) {
    Free(x);
    return nullptr;
  }
  RsaLibBigNum* r = ModEngine(x, &engine);
  DestructModEngine(&engine);
  return r;
}

}  // namespace cs::bn
