// X.509 extensions: the list itself, and the few that decide what a
// certificate may be used for (basicConstraints, keyUsage, extKeyUsage).
#ifndef CS_DER_EXTENSIONS_H
#define CS_DER_EXTENSIONS_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "der/der_reader.h"

namespace cs::der {

struct Extension {
  std::span<const uint8_t> oid;  // content octets
  bool critical = false;
  Tlv value;  // the OCTET STRING
};

// Key usage bits (bit 0 is the first bit of the BIT STRING).
inline constexpr uint32_t kDigitalSignature = 1u << 0;
inline constexpr uint32_t kKeyCertSign = 1u << 5;
inline constexpr uint32_t kCrlSign = 1u << 6;

struct Usage {
  bool has_basic_constraints = false;
  bool ca = false;
  std::optional<uint32_t> path_len;
  bool has_key_usage = false;
  uint32_t key_usage = 0;
  bool has_ext_key_usage = false;
  bool code_signing = false;
  bool any_ext_key_usage = false;
  // A critical extension that is not understood: the certificate must not be
  // used.
  bool unknown_critical = false;
};

// Reads a SEQUENCE OF Extension that `list` covers; prints each one when
// displaying. Duplicated identifiers fail.
bool ReadExtensions(Reader list, bool display, std::vector<Extension>& out);

// Decodes the usage extensions of a certificate.
bool DecodeCertificateUsage(const Reader& context, const std::vector<Extension>& exts, Usage& usage);

// True when a CRL extension (entry_level: a CRL entry extension) is
// understood, so that it may be critical.
bool KnownCrlExtension(std::span<const uint8_t> oid, bool entry_level);

}  // namespace cs::der

#endif
