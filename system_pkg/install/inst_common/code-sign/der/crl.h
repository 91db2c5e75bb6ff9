// The CRL walk: the fixed layout of an X.509 v2 certificate revocation list.
#ifndef CS_DER_CRL_H
#define CS_DER_CRL_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "der/certificate.h"
#include "der/der_reader.h"

namespace cs::der {

struct Crl {
  std::span<const uint8_t> der;
  std::span<const uint8_t> tbs;  // header included: what is signed
  AlgorithmId tbs_algorithm;
  std::span<const uint8_t> issuer;  // Name content
  Tlv this_update;
  std::optional<Tlv> next_update;
  std::vector<std::span<const uint8_t>> revoked;  // serial INTEGER contents, all of them
  AlgorithmId algorithm;
  std::span<const uint8_t> signature;
  // A critical extension of the CRL or of an entry that is not understood.
  bool unknown_critical = false;
};

bool WalkCrl(std::span<const uint8_t> der, bool display, Crl& out);

inline bool ParseCrl(std::span<const uint8_t> der, Crl& out) { return WalkCrl(der, false, out); }

}  // namespace cs::der

#endif
