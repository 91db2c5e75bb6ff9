// Certificate and CRL checks with a public key, and the RSA key of a
// certificate.
#ifndef CS_PKI_PKI_H
#define CS_PKI_PKI_H

#include <cstdint>
#include <span>
#include <vector>

#include "der/certificate.h"

namespace cs::pki {

inline constexpr uint32_t kDefaultExponent = 65537;
inline constexpr size_t kSignatureOctets = 256;  // RSA-2048

struct PublicKey {
  std::vector<uint8_t> modulus;  // big-endian, without the INTEGER's sign octet
  uint32_t exponent = 0;
};

// The RSA key of a certificate: rsaEncryption, a positive non-zero modulus
// (only a leading zero octet is dropped) and an odd exponent of at most 32 bits
// and at least 3.
bool GetPublicKey(const der::Certificate& c, PublicKey& key);

// 0 when the certificate's (or CRL's) signature verifies with the key, else 1.
// SHA-512, SHA-256 and SHA-1 with RSA are understood; the digest covers
// exactly the to-be-signed element the parser read. The key goes into
// array_for_rsa.
int VerifyCertificate(std::span<const uint8_t> cert, std::span<const uint8_t> modulus, uint32_t exponent);
int VerifyCrl(std::span<const uint8_t> crl, std::span<const uint8_t> modulus, uint32_t exponent);

// The same check without logs or array_for_rsa, for choosing among
// certificates that share a subject.
bool SignatureVerifies(std::span<const uint8_t> tbs, std::span<const uint8_t> alg_oid,
                       std::span<const uint8_t> signature, const PublicKey& key);

// SHA-512, SHA-256 or SHA-1 through libcrypto's EVP interface.
enum class Hash { kSha512, kSha256, kSha1 };
std::vector<uint8_t> Digest(Hash hash, std::span<const uint8_t> data);

}  // namespace cs::pki

#endif
