/*
 * Checks and makes RSA signatures by modular exponentiation on numbers from the shared pool.
 * Verify raises the signature to the public exponent, writes the result back as k octets, then
 * walks the padding from the left and compares what follows with the digest. Generate goes the
 * other way: it builds the padded block in the caller's buffer, reads it as a number and
 * overwrites it with the signature. Both keep their numbers in a Slots object, which frees them on
 * return, and must clear its pointer to the base before Exp consumes it. Locking is left to the
 * exported wrappers.
 */
#include "cryptolib/rsalib/rsalib_signature.h"

#include <array>
#include <cstring>

#include "common/cs_out.h"
#include "cryptolib/rsalib/bignum_internal.h"

extern "C" {
rsalib_public_key array_for_rsa;
}

namespace cs::rsa {
namespace {

// With a 64-octet digest behind its 19 octets this gives the length of 83 that Verify tests for.
// The SHA-256 prefix is equally long, giving 51, and the SHA-1 prefix has 15 octets, giving 35.
constexpr uint8_t kSha512Prefix[19] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint32_t kMinPadding = 8;
// Three fixed octets (00, 01 and the 00 separator) plus the eight octets of minimum padding.
constexpr uint32_t kMinModulus = 11;

// Releases the pool slots of one operation on every path.
struct Slots {
  RsaLibBigNum* s = nullptr;
  RsaLibBigNum* n = nullptr;
  RsaLibBigNum* e = nullptr;
  RsaLibBigNum* m = nullptr;
  // Free ignores null, so a partly filled object is fine. A pointer to a consumed number must not
  // stay here, because its slot may already belong to another number.
  ~Slots() {
    bn::Free(s);
    bn::Free(n);
    bn::Free(e);
    bn::Free(m);
  }
};

// The length is tested first so that memcmp does not read past the end of t.
bool StartsWith(const uint8_t* t, uint32_t tlen, const uint8_t* prefix, uint32_t plen) {
  return tlen >= plen && memcmp(t, prefix, plen) == 0;
}

void PrintHexRun(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) Print("%02x", p[i]);
  Print("\n");
}

}  // namespace

int Verify(const rsalib_public_key* key, const uint8_t* digest, uint32_t digest_len, uint8_t* digest_out,
           const uint8_t* signature, int32_t signature_len, uint32_t debug_level) {
  // A null digest gets past this test only with length 0, and is refused later because the bare
  // form requires 64 octets.
  if (key == nullptr || signature == nullptr || signature_len <= 0 || (digest == nullptr && digest_len > 0)) {
    return kNotVerified;
  }
  const uint32_t k = key->modulus_len;
  // The signature is exactly as long as the modulus (RSAVP1 step 1).
  if (k == 0 || k > RSALIB_MAX_MODULUS_OCTETS || static_cast<uint32_t>(signature_len) != k) return kNotVerified;

  Slots slots;
  slots.s = bn::ExtractBE(k, signature);
  slots.n = bn::ExtractBE(k, key->modulus);
  const uint32_t exponent = key->exponent;
  slots.e = bn::Initialize(1, &exponent);
  // Any of the three is null when the pool has no slot left; the destructor frees those that were
  // obtained.
  if (slots.s == nullptr || slots.n == nullptr || slots.e == nullptr) return kNotVerified;
  // s must lie below n, or s and s + n would both verify.
  if (bn::Compare(slots.s, slots.n) >= 0) return kNotVerified;
  RsaLibBigNum* s = slots.s;
  slots.s = nullptr;  // consumed by Exp
  slots.m = bn::Exp(s, slots.e, slots.n);
  if (slots.m == nullptr) return kNotVerified;

  std::array<uint8_t, RSALIB_MAX_MODULUS_OCTETS> em{};
  // The number has lost its leading zeros. InsertBE pads it back to k octets, which is what puts
  // the expected 00 in em[0].
  bn::InsertBE(slots.m, k, em.data());
  if (debug_level > 3) {
    Print("Complete Hash from decrypting Signature:\n");
    for (uint32_t i = 0; i < k; ++i) Print(" %02x", em[i]);
    Print("\n");
  }
  if (k < kMinModulus || em[0] != 0x00 || em[1] != 0x01) return kNotVerified;
  uint32_t i = 2;
  while (i < k && em[i] == 0xFF) ++i;
  // The test of i against k must come before em[i] is read. For k = 256 and a SHA-512 DigestInfo,
  // the run of FF covers octets 2 to 171, i stops at 172 after 170 padding octets, and T is 256 -
  // 172 - 1 = 83 octets long.
  if (i - 2 < kMinPadding || i >= k || em[i] != 0x00) return kNotVerified;
  const uint8_t* t = em.data() + i + 1;
  const uint32_t tlen = k - i - 1;

  int form = kBareDigest;
  const uint8_t* d = t;
  uint32_t dlen = tlen;
  // The length of T must match exactly, so octets appended after the digest prevent a match.
  // Whatever matches no prefix stays in the bare form, where the checks below require T to be the
  // 64-octet digest and nothing else.
  if (digest_len == 64 && tlen == 83 && StartsWith(t, tlen, kSha512Prefix, sizeof kSha512Prefix)) {
    form = kSha512DigestInfo;
  } else if (digest_len == 20 && tlen == 35 && StartsWith(t, tlen, kSha1Prefix, sizeof kSha1Prefix)) {
    form = kSha1DigestInfo;
  } else if (digest_len == 32 && tlen == 51 && StartsWith(t, tlen, kSha256Prefix, sizeof kSha256Prefix)) {
    form = kSha256DigestInfo;
  }
  if (form == kSha512DigestInfo || form == kSha256DigestInfo) {
    d = t + 19;
    dlen = tlen - 19;
  } else if (form == kSha1DigestInfo) {
    d = t + 15;
    dlen = tlen - 15;
  }
  if (debug_level > 2) {
    Print("Embedded hash from signature:");
    // Prints at most dlen octets, since T may be shorter than the digest it is compared with. This
    // output appears before the decision, so it is also seen for signatures that are then refused.
    PrintHexRun(d, dlen < digest_len ? dlen : digest_len);
    Print("Computed hash :");
    PrintHexRun(digest, digest_len);
  }
  // The bare form carries no algorithm: only a SHA-512 digest may use it.
  if (form == kBareDigest && digest_len != 64) return kNotVerified;
  if (dlen != digest_len || (digest_len > 0 && memcmp(d, digest, digest_len) != 0)) return kNotVerified;
  // Written only once everything has matched; on failure the caller's buffer is unchanged.
  if (digest_out != nullptr && digest_len > 0) memcpy(digest_out, digest, digest_len);
  if (debug_level >= 2) {
    switch (form) {
      case kSha512DigestInfo:
        Print("RSA verification passed with RSA pkcs#1v1.5 padding\n");
        break;
      case kBareDigest:
        Print("RSA verification passed with RSA pkcs#1v1.0 padding\n");
        break;
      case kSha1DigestInfo:
        Print("RSA verification passed with RSA SHA1 pkcs#1v1.5 padding\n");
        break;
      case kSha256DigestInfo:
        Print("RSA verification passed with RSA SHA256 pkcs#1v1.5 padding\n");
        break;
    }
  }
  return form;
}

// The private key is one block: k as four octets in the machine's byte order, then modulus and
// private exponent, both big-endian and k octets long. Only 64-octet digests are signed, with the
// SHA-512 prefix.
int Generate(const uint8_t* private_key, const uint8_t* digest, uint32_t digest_len, uint8_t* out, uint32_t* out_len) {
  if (private_key == nullptr || digest == nullptr || out == nullptr || out_len == nullptr) return 0;
  uint32_t k;
  memcpy(&k, private_key, sizeof k);
  if (k == 0 || k > RSALIB_MAX_MODULUS_OCTETS || *out_len < k) return 0;
  *out_len = k;
  // The smallest k accepted is 19 + 64 + 11 = 94, which leaves exactly 94 - 3 - 19 - 64 = 8
  // padding octets.
  if (digest_len != 64 || k < sizeof kSha512Prefix + 64 + kMinModulus) return 0;

  // 00 01 FF..FF 00 DigestInfo(SHA-512) digest
  const uint32_t pad = k - 3 - sizeof kSha512Prefix - 64;
  uint8_t* p = out;
  *p++ = 0x00;
  *p++ = 0x01;
  memset(p, 0xFF, pad);
  p += pad;
  *p++ = 0x00;
  memcpy(p, kSha512Prefix, sizeof kSha512Prefix);
  p += sizeof kSha512Prefix;
  memcpy(p, digest, 64);

  Slots slots;
  // The encoded block now lives in the pool, so the output buffer is free to receive the signature
  // at the end.
  slots.s = bn::ExtractBE(k, out);
  slots.n = bn::ExtractBE(k, private_key + 4);
  slots.e = bn::ExtractBE(k, private_key + 4 + k);
  if (slots.s == nullptr || slots.n == nullptr || slots.e == nullptr) return 0;
  if (bn::Compare(slots.s, slots.n) >= 0) return 0;
  RsaLibBigNum* s = slots.s;
  slots.s = nullptr;
  slots.m = bn::Exp(s, slots.e, slots.n);
  if (slots.m == nullptr) return 0;
  bn::InsertBE(slots.m, k, out);
  return 1;
}

}  // namespace cs::rsa
