/*
 * Checks RSA signatures on certificates, CRLs and other signed octets, and takes RSA public keys
 * out of parsed certificates. VerifyCertificate and VerifyCrl parse their object and hand its
 * parts to VerifySigned, which loads the key into the global array_for_rsa, logs its progress,
 * hashes the signed part and calls rsa::Verify. SignatureVerifies answers the same question with a
 * local key structure and no logging of its own. The int functions return 0 for verified and 1
 * otherwise, the reverse sense of the bool ones.
 */
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_log.h"
#include "cryptolib/rsalib/bignum_internal.h"
#include "cryptolib/rsalib/rsalib_signature.h"
#include "der/crl.h"
#include "der/walk_common.h"
#include "oid/oid_list.h"
#include "pki/pki.h"

namespace cs::pki {
namespace {

constexpr uint8_t kRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

// The texts of one kind of signed object.
struct Texts {
  const char* unsupported_in_the;  // the algorithm is not in the OID list
  const char* no_signature;
  const char* signature_from;
  // A printf format with exactly one %s, filled with the algorithm's name; the other texts take no
  // argument.
  const char* verifying_with;
  const char* unsupported_in;  // known, but not one we verify
};

constexpr Texts kCertTexts = {"Unsupported Signature Algorithm in the certificate\n",
                              "Error get the signature from the certificate\n", "Signature from Certificate:\n",
                              "Verifying Certificate with %s Algorithm\n",
                              "Unspported Signature Algorithm in Certificate\n"};
constexpr Texts kCrlTexts = {"Unsupported Signature Algorithm in the CRL\n",
                             "Error getting the signature from the CRL\n", "Signature from CRL:\n",
                             "Verifying CRL with %s Algorithm\n", "Unspported Signature Algorithm in CRL\n"};

// Signature algorithms verified, by their names in the OID list.
bool HashOf(const std::string& name, Hash& hash) {
  if (name == "sha512WithRSAEncryption") {
    hash = Hash::kSha512;
  } else if (name == "sha256WithRSAEncryption") {
    hash = Hash::kSha256;
  } else if (name == "sha1WithRSAEncryption") {
    hash = Hash::kSha1;
  } else {
    // hash stays unset here, so callers must not read it after a false.
    return false;
  }
  return true;
}

int VerifySigned(const Texts& texts, bool parsed, std::span<const uint8_t> tbs, std::span<const uint8_t> alg_oid,
                 std::span<const uint8_t> signature, std::span<const uint8_t> modulus, uint32_t exponent, bool is_crl) {
  bn::ResetCounters();
  // The size check has to precede the memcpy below, which copies as many octets as the caller's
  // modulus has.
  if (modulus.size() > RSALIB_MAX_MODULUS_OCTETS) return 1;
  // The shared key is replaced before the object is judged, so it stays loaded even when the
  // object is then refused. Only the first modulus_len octets belong to this key.
  array_for_rsa.exponent = exponent;
  array_for_rsa.modulus_len = static_cast<uint32_t>(modulus.size());
  if (!modulus.empty()) memcpy(array_for_rsa.modulus, modulus.data(), modulus.size());

  const char* name = parsed ? OidName(alg_oid) : nullptr;
  // An unlisted algorithm logs two lines, this one and no_signature; an object that did not parse
  // logs only the second.
  if (parsed && name == nullptr) LogText(Log::kVerify, texts.unsupported_in_the);
  if (name == nullptr) {
    LogText(Log::kVerify, texts.no_signature);
    return 1;
  }
  if (signature.size() != kSignatureOctets) return 1;
  LogText(Log::kDebug2, texts.signature_from);
  LogHexDump(signature);
  LogF(Log::kDebug1, texts.verifying_with, name);

  Hash hash;
  // Reached by algorithms that are listed but are not RSA with SHA-1, SHA-256 or SHA-512.
  if (!HashOf(name, hash)) {
    LogText(Log::kVerify, texts.unsupported_in);
    return 1;
  }
  if (is_crl && hash == Hash::kSha512) LogF(Log::kDebug2, "Hashing %zu bytes from crl\n", tbs.size());
  const std::vector<uint8_t> digest = Digest(hash, tbs);
  if (digest.empty()) return 1;
  const int form =
      rsa::Verify(&array_for_rsa, digest.data(), static_cast<uint32_t>(digest.size()), nullptr, signature.data(),
                  static_cast<int32_t>(signature.size()), static_cast<uint32_t>(cs_debug));
  return form != rsa::kNotVerified ? 0 : 1;
}

}  // namespace

std::vector<uint8_t> Digest(Hash hash, std::span<const uint8_t> data) {
  const EVP_MD* md = hash == Hash::kSha512 ? EVP_sha512() : hash == Hash::kSha256 ? EVP_sha256() : EVP_sha1();
  // Sized for the largest digest, then cut to what was written, for example from 64 octets to 32
  // for SHA-256. An empty result means the hashing failed.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) return {};
  out.resize(len);
  return out;
}

bool GetPublicKey(const der::Certificate& c, PublicKey& key) {
  if (!der::SameOctets(c.key_algorithm.oid, kRsaEncryption)) return false;
  // Positive, minimally encoded INTEGERs: a leading zero octet only in front
  // of a top bit that is set.
  auto positive = [](std::span<const uint8_t> v) -> std::span<const uint8_t> {
    // 00 C1 gives C1; 80 is refused as negative, 00 7F as not minimal, and a lone 00 because
    // nothing is left.
    if (v.empty() || (v[0] & 0x80) != 0) return {};
    if (v[0] == 0x00) {
      v = v.subspan(1);
      if (v.empty() || (v[0] & 0x80) == 0) return {};
    }
    return v;
  };
  const auto m = positive(c.modulus);
  const auto e = positive(c.exponent);
  // The limit of four applies after the leading zero is gone, so 00 FF FF FF FF still fits the
  // uint32_t.
  if (m.empty() || e.empty() || e.size() > 4) return false;
  uint32_t exponent = 0;
  // Big-endian: 01 00 01 runs through 1 and 256 to 65537.
  for (uint8_t b : e) exponent = (exponent << 8) | b;
  if (exponent < 3 || (exponent & 1) == 0) return false;
  // key is written only after every check has passed, so a false leaves it as it was.
  key.modulus.assign(m.begin(), m.end());
  key.exponent = exponent;
  return true;
}

int VerifyCertificate(std::span<const uint8_t> cert, std::span<const uint8_t> modulus, uint32_t exponent) {
  der::Certificate c;
  // A failed parse is passed on instead of returning here, so that VerifySigned still loads the
  // key and logs the failure.
  const bool parsed = der::ParseCertificate(cert, c);
  return VerifySigned(kCertTexts, parsed, c.tbs, c.tbs_algorithm.oid, c.signature, modulus, exponent, false);
}

int VerifyCrl(std::span<const uint8_t> crl, std::span<const uint8_t> modulus, uint32_t exponent) {
  der::Crl c;
  const bool parsed = der::ParseCrl(crl, c);
  return VerifySigned(kCrlTexts, parsed, c.tbs, c.tbs_algorithm.oid, c.signature, modulus, exponent, true);
}

bool SignatureVerifies(std::span<const uint8_t> tbs, std::span<const uint8_t> alg_oid,
                       std::span<const uint8_t> signature, const PublicKey& key) {
  const char* name = OidName(alg_oid);
  Hash hash;
  // The name test must come first, since HashOf builds a std::string from it; the size tests guard
  // the copy and the fixed signature length.
  if (name == nullptr || !HashOf(name, hash) || signature.size() != kSignatureOctets ||
      key.modulus.size() > RSALIB_MAX_MODULUS_OCTETS) {
    return false;
  }
  rsalib_public_key k{};
  k.exponent = key.exponent;
  k.modulus_len = static_cast<uint32_t>(key.modulus.size());
  memcpy(k.modulus, key.modulus.data(), key.modulus.size());
  const std::vector<uint8_t> digest = Digest(hash, tbs);
  return !digest.empty() && rsa::Verify(&k, digest.data(), static_cast<uint32_t>(digest.size()), nullptr,
                                        signature.data(), static_cast<int32_t>(signature.size()), 0) != 0;
}

}  // namespace cs::pki

namespace {
std::span<const uint8_t> Octets(const uint8_t* p, int32_t len) {
  // A negative length must stop here: cast to size_t, -1 would become the largest possible size.
  if (p == nullptr || len <= 0) return {};
  return {p, static_cast<size_t>(len)};
}
}  // namespace

extern "C" {

int pki_verify_cert_using_public_key(const uint8_t* cert, int32_t len, const uint8_t* key, int32_t key_len) {
  return cs::Guarded(1, [&] {
    // A missing key is refused at once, while a missing certificate goes on as an empty span and
    // is left to the parser. The key octets are the bare modulus; the exponent is always
    // kDefaultExponent.
    if (key == nullptr || key_len <= 0) return 1;
    return cs::pki::VerifyCertificate(Octets(cert, len), Octets(key, key_len), cs::pki::kDefaultExponent);
  });
}

int pki_verify_crl_using_public_key(const uint8_t* crl, int32_t len, const uint8_t* key, int32_t key_len) {
  return cs::Guarded(1, [&] {
    if (key == nullptr || key_len <= 0) return 1;
    return cs::pki::VerifyCrl(Octets(crl, len), Octets(key, key_len), cs::pki::kDefaultExponent);
  });
}

}  // extern "C"
