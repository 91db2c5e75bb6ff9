// The certificate walk: the fixed layout of an X.509 v1 or v3 certificate,
// read into views of the caller's octets or printed for a person.
#ifndef CS_DER_CERTIFICATE_H
#define CS_DER_CERTIFICATE_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "der/der_reader.h"
#include "der/extensions.h"

namespace cs::der {

struct AlgorithmId {
  std::span<const uint8_t> oid;     // content octets
  std::span<const uint8_t> params;  // the parameters element, header included; empty when absent
};

struct Certificate {
  std::span<const uint8_t> der;  // the certificate element
  std::span<const uint8_t> tbs;  // the to-be-signed element, header included: what is signed
  uint32_t version = 0;          // 0 for v1, 2 for v3
  std::span<const uint8_t> serial;
  AlgorithmId tbs_algorithm;
  std::span<const uint8_t> issuer;  // Name content
  Tlv not_before, not_after;
  std::span<const uint8_t> subject;
  AlgorithmId key_algorithm;
  std::span<const uint8_t> modulus;   // INTEGER content
  std::span<const uint8_t> exponent;  // INTEGER content
  AlgorithmId algorithm;
  std::span<const uint8_t> signature;  // BIT STRING content after the unused-bits octet
  std::vector<Extension> extensions;
  Usage usage;
};

// Reads (display false) or prints (display true) a certificate. Failures
// append their line to "/tmp/Debug2.log" and return false; a print-out shows
// what was read before the failure.
bool WalkCertificate(std::span<const uint8_t> der, bool display, Certificate& out);

inline bool ParseCertificate(std::span<const uint8_t> der, Certificate& out) {
  return WalkCertificate(der, false, out);
}

}  // namespace cs::der

#endif
