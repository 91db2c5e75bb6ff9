// Internals of the fixed-pool big-number library. The extern "C" functions of
// cs_rsalib.h lock and call these; the library's own callers use these
// directly.
#ifndef CS_RSALIB_BIGNUM_INTERNAL_H
#define CS_RSALIB_BIGNUM_INTERNAL_H

#include <cstdint>

#include "cs_rsalib.h"

namespace cs::bn {

inline constexpr int kWords = RSALIB_BIGNUM_WORDS;
inline constexpr int kSlots = RSALIB_POOL_SLOTS;
// Largest modulus in words: a product of two residues needs 2k + 1 <= 129 words.
inline constexpr int kMaxModulusWords = 64;

// Ends the process naming the source and the broken condition; correct numbers
// never get here.
[[noreturn]] void AssertFailed(const char* source, const char* condition);
#define CS_BN_ASSERT(source, cond)                      \
  do {                                                  \
    if (!(cond)) ::cs::bn::AssertFailed(source, #cond); \
  } while (0)
#define CS_BN_CHECK(source, cond, text)                \
  do {                                                 \
    if (!(cond)) ::cs::bn::AssertFailed(source, text); \
  } while (0)

// Pool.
RsaLibBigNum* Alloc(int32_t words);
void Free(RsaLibBigNum* a);
void Cleanup();
void ResetCounters();
void Trim(RsaLibBigNum* a);
inline int TrimmedLength(const uint32_t* w, int count) {
  while (count > 0 && w[count - 1] == 0) --count;
  return count;
}

RsaLibBigNum* Set(int32_t value);
RsaLibBigNum* Initialize(int32_t count, const uint32_t* words);
RsaLibBigNum* Copy(const RsaLibBigNum* a);
RsaLibBigNum* ExtractBE(uint32_t length, const uint8_t* octets);
void InsertBE(const RsaLibBigNum* a, uint32_t length, uint8_t* out);

int Compare(const RsaLibBigNum* a, const RsaLibBigNum* b);
int CompareInt(const RsaLibBigNum* a, uint32_t value);
int Equal(const RsaLibBigNum* a, const RsaLibBigNum* b);

RsaLibBigNum* Add(RsaLibBigNum* a, const RsaLibBigNum* b);
RsaLibBigNum* AddInt(RsaLibBigNum* a, int32_t value);
RsaLibBigNum* Sub(RsaLibBigNum* a, const RsaLibBigNum* b);
RsaLibBigNum* SubInt(RsaLibBigNum* a, int32_t value);
RsaLibBigNum* Multiply(RsaLibBigNum* a, const RsaLibBigNum* b);

int InitModEngine(RsaLibModEngine* engine, const RsaLibBigNum* m);
RsaLibBigNum* ModEngine(RsaLibBigNum* x, RsaLibModEngine* engine);
void DestructModEngine(RsaLibModEngine* engine);
RsaLibBigNum* Mod(RsaLibBigNum* x, const RsaLibBigNum* m);

RsaLibBigNum* Exp(RsaLibBigNum* base, const RsaLibBigNum* exponent, const RsaLibBigNum* modulus);

// Word-array cores, shared by the pool functions and the exponentiation.
// Shift `count` words by 0 to 31 bits; return the bits shifted out.
uint32_t ShiftArrayLeft(uint32_t* w, int count, int shift);
uint32_t ShiftArrayRight(uint32_t* w, int count, int shift);
// r[0, an + bn) = a * b; r must not overlap a or b.
void MulWords(const uint32_t* a, int an, const uint32_t* b, int bn, uint32_t* r);
// Knuth's algorithm D, remainder only: x (c words, with room for word c) is
// reduced modulo the normalised k-word modulus mnorm (top bit set) whose
// normalising shift is `shift`. x is left shifted in place, reduced and
// shifted back; the remainder is x[0, k), words k..c are cleared.
void KnuthReduce(uint32_t* x, int c, const uint32_t* mnorm, int k, int shift);

// How often KnuthReduce had to add the modulus back (tests reach that path on
// purpose).
extern uint64_t g_knuth_add_backs;

}  // namespace cs::bn

#endif
