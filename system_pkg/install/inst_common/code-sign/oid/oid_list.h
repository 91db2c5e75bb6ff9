// The object identifiers code signing knows by name: built from oidtestlist by
// encoding each identifier text into DER.
#ifndef CS_OID_OID_LIST_H
#define CS_OID_OID_LIST_H

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cs {

inline constexpr size_t kMaxOidOctets = 32;  // whole encoding, tag and length included

struct OidNode {
  std::array<uint8_t, kMaxOidOctets> der{};
  size_t len = 0;  // octets of der in use
  std::string name;
  std::span<const uint8_t> content() const { return {der.data() + 2, len - 2}; }
};

// Encodes "1 2 840 113549" style text (arcs separated by single spaces) as
// 06 LL content. Logs why and returns false for text it cannot encode.
bool oid_text_to_der(const char* text, OidNode& node);

// The list built from oidtestlist (built once; the table is constant).
const std::vector<OidNode>& KnownOids();

// Name of an identifier given by its content octets, or nullptr.
const char* OidName(std::span<const uint8_t> content);

}  // namespace cs

#endif
