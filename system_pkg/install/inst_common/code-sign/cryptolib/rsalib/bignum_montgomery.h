// Modular exponentiation with an odd modulus by Montgomery multiplication on
// 64-bit limbs: the fast path of RsaLibBigNumExp. Works on the stack only.
#ifndef CS_RSALIB_BIGNUM_MONTGOMERY_H
#define CS_RSALIB_BIGNUM_MONTGOMERY_H

#include <cstdint>

namespace cs::bn {

// out[0, mw) = base^e mod m. m is odd with mw words (top word non-zero,
// mw <= 64); e has ew words (top word non-zero); base has bw words, any size up
// to 129.
void ModExpMontgomery(const uint32_t* base, int bw, const uint32_t* e, int ew, const uint32_t* m, int mw,
                      uint32_t* out);

}  // namespace cs::bn

#endif
