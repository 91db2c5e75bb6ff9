// RSA PKCS#1 v1.5 signatures (EMSA-PKCS1-v1_5, RFC 8017 section 9.2) on the
// fixed-pool big numbers.
#ifndef CS_RSALIB_RSALIB_SIGNATURE_H
#define CS_RSALIB_RSALIB_SIGNATURE_H

#include <cstdint>

#include "cs_rsalib.h"

namespace cs::rsa {

// Forms that rsalib_signature_verify reports.
enum Form : int {
  kNotVerified = 0,
  kSha512DigestInfo = 1,
  kBareDigest = 2,
  kSha1DigestInfo = 3,
  kSha256DigestInfo = 4,
};

int Verify(const rsalib_public_key* key, const uint8_t* digest, uint32_t digest_len, uint8_t* digest_out,
           const uint8_t* signature, int32_t signature_len, uint32_t debug_level);
int Generate(const uint8_t* private_key, const uint8_t* digest, uint32_t digest_len, uint8_t* out, uint32_t* out_len);

}  // namespace cs::rsa

#endif
