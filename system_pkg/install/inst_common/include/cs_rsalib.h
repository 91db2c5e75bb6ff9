/* Big-number arithmetic and RSA PKCS#1 v1.5 signatures of code signing
 * (exported by morvane).
 *
 * Numbers are unsigned, in 32-bit words, least significant first, and live in a
 * fixed pool of seven slots of 129 words; the library never uses the heap. A
 * function that returns a number returns either a new slot or one of its
 * arguments changed in place; an operand documented as consumed goes back to
 * the pool whatever the outcome. Failures are NULL results. Moduli of up to 64
 * words (2048 bits) can be multiplied and reduced.
 *
 * The pool, its counters and array_for_rsa are process-wide; every call takes
 * the subsystem's lock, but a sequence of calls is not atomic. */
#ifndef CS_RSALIB_H
#define CS_RSALIB_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

#define RSALIB_BIGNUM_WORDS 129
#define RSALIB_POOL_SLOTS 7

typedef struct RsaLibBigNum {
  int32_t alloc;                   /* capacity in words: 129 for a pool slot */
  int32_t used;                    /* significant words; 0 for zero; top word never 0 */
  uint32_t n[RSALIB_BIGNUM_WORDS]; /* least significant first */
} RsaLibBigNum;

/* A prepared modulus for repeated reduction. */
typedef struct RsaLibModEngine {
  RsaLibBigNum *modulus; /* normalised copy (top bit of the top word set), in a pool slot */
  uint32_t shift;        /* bits shifted left to normalise, 0 to 31 */
  uint32_t top_word;     /* top word of the normalised modulus */
  uint32_t next_word;    /* the word below it, 0 for a one-word modulus */
} RsaLibModEngine;

/* Slots in use now, and the highest value that count has reached. */
extern int32_t RsaLibCountBigNumInUse;
extern int32_t MaxBigNumInUse;

/* Pool. Alloc fails for 130 words or more, or when all seven slots are taken;
 * it takes the lowest free slot. Free ignores NULL and anything that is not the
 * start of a slot in use. Cleanup marks every slot free; init_all_globals sets
 * both counters to 0. */
RsaLibBigNum *RsaLibBigNumAlloc(int32_t words);
void RsaLibBigNumFree(RsaLibBigNum *a);
void RsaLibBigNumCleanup(void);
void init_all_globals(void);

/* Making and reading numbers. ExtractFromUcharVectorBE takes at most 516
 * octets; InsertToUcharVectorBE writes exactly `length` octets, zero-padded on
 * the left or keeping only the low octets. */
RsaLibBigNum *RsaLibBigNumSet(int32_t value);
RsaLibBigNum *RsaLibBigNumInitialize(int32_t count, const uint32_t *words);
RsaLibBigNum *RsaLibBigNumCopy(const RsaLibBigNum *a);
RsaLibBigNum *RsaLibBigNumExtractFromUcharVectorBE(uint32_t length, const uint8_t *octets);
void RsaLibBigNumInsertToUcharVectorBE(const RsaLibBigNum *a, uint32_t length, uint8_t *out);

/* Compare: 0 when either is NULL; the difference of the used counts when they
 * differ; else -1, 0 or 1. CompareInt: 0 for NULL. Equal: 1 or 0. */
int RsaLibBigNumCompare(const RsaLibBigNum *a, const RsaLibBigNum *b);
int RsaLibBigNumCompareInt(const RsaLibBigNum *a, uint32_t value);
int RsaLibBigNumEqual(const RsaLibBigNum *a, const RsaLibBigNum *b);

/* Arithmetic. Add and Multiply consume `a` and return a new number (b may be a
 * itself); AddInt, Sub and SubInt change `a` in place and consume it on
 * failure (a negative result fails). */
RsaLibBigNum *RsaLibBigNumAdd(RsaLibBigNum *a, const RsaLibBigNum *b);
RsaLibBigNum *RsaLibBigNumAddInt(RsaLibBigNum *a, int32_t value);
RsaLibBigNum *RsaLibBigNumSub(RsaLibBigNum *a, const RsaLibBigNum *b);
RsaLibBigNum *RsaLibBigNumSubInt(RsaLibBigNum *a, int32_t value);
RsaLibBigNum *RsaLibBigNumMultiply(RsaLibBigNum *a, const RsaLibBigNum *b);

/* Reduction. InitModEngine returns 1 when prepared, 0 for a NULL or zero
 * modulus or a full pool. ModEngine reduces x in place (a NULL engine consumes
 * x and fails). Mod reduces x through a temporary engine. */
int RsaLibBigNumInitModEngine(RsaLibModEngine *engine, const RsaLibBigNum *m);
RsaLibBigNum *RsaLibBigNumModEngine(RsaLibBigNum *x, RsaLibModEngine *engine);
void RsaLibBigNumDestructModEngine(RsaLibModEngine *engine);
RsaLibBigNum *RsaLibBigNumMod(RsaLibBigNum *x, const RsaLibBigNum *m);

/* base^exponent mod modulus as a new number; base is consumed. Fails for a
 * NULL or zero exponent or modulus, and for a modulus of more than 64 words. */
RsaLibBigNum *RsaLibBigNumExp(RsaLibBigNum *base, const RsaLibBigNum *exponent, const RsaLibBigNum *modulus);

/* RSA public key: the layout of array_for_rsa (272 octets). */
#define RSALIB_MAX_MODULUS_OCTETS 264
typedef struct rsalib_public_key {
  uint32_t exponent;
  uint32_t modulus_len;                       /* k, octets of the modulus */
  uint8_t modulus[RSALIB_MAX_MODULUS_OCTETS]; /* big-endian, k octets used */
} rsalib_public_key;

/* The key of the last certificate, CRL or image signature checked. */
extern rsalib_public_key array_for_rsa;

/* Checks an EMSA-PKCS1-v1_5 signature of `digest`. The signature must be
 * exactly k octets and below the modulus. Returns 0 when it does not verify,
 * else the form found: 1 SHA-512 DigestInfo, 2 the bare 64-octet digest after
 * the padding, 3 SHA-1 DigestInfo, 4 SHA-256 DigestInfo. On success the digest
 * is copied to digest_out when it is not NULL. Debug lines (levels 2 to 4) go
 * to standard output. */
int rsalib_signature_verify(const rsalib_public_key *key, const uint8_t *digest, uint32_t digest_len,
                            uint8_t *digest_out, const uint8_t *signature, int32_t signature_len, uint32_t debug_level);

/* Signs a 64-octet SHA-512 digest (SHA-512 DigestInfo). private_key is a native
 * u32 k followed by the k octets of the modulus and the k octets of the private
 * exponent, both big-endian. *out_len must be at least k and is set to k; the
 * signature is k octets. Returns 1, or 0 on failure.
 *
 * An offline tool: plain square-and-multiply with the private exponent, not
 * constant time, no blinding. Do not use it where an attacker can time it. */
int rsalib_signature_generate(const uint8_t *private_key, const uint8_t *digest, uint32_t digest_len, uint8_t *out,
                              uint32_t *out_len);

#ifdef __cplusplus
}
#endif
#endif
