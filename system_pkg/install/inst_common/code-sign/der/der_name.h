// Distinguished names: the SETs of {OBJECT IDENTIFIER, value} attributes of a
// Name's content.
#ifndef CS_DER_DER_NAME_H
#define CS_DER_DER_NAME_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "der/der_reader.h"

namespace cs::der {

struct NameAttribute {
  std::span<const uint8_t> oid;  // content octets
  Tlv value;
};

// Walks every attribute of the Name content that `r` covers, in order; stops
// early when visit returns false. Returns false (with the failure recorded) at
// the first element that is not an RDN SET of attribute SEQUENCEs.
bool ForEachNameAttribute(Reader r, const std::function<bool(const NameAttribute&)>& visit);

// The common name (2.5.4.3) of a Name content, or false. Attributes after the
// first common name are not looked at.
bool FindCommonName(std::span<const uint8_t> name, std::span<const uint8_t>& cn);

// The common name as text for messages: at most 63 characters, empty when the
// Name has none.
std::string PrintableCommonName(std::span<const uint8_t> name);

}  // namespace cs::der

#endif
