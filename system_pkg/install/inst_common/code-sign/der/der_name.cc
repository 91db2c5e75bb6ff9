/*
 * Walks the attributes of a distinguished name through a visitor and finds the common name with
 * it. FindCommonName stops the walk at the first match, and PrintableCommonName shortens that
 * result for messages. The views handed out point into the name's own octets.
 */
#include "der/der_name.h"

#include <algorithm>

namespace cs::der {
namespace {
constexpr uint8_t kCommonName[3] = {0x55, 0x04, 0x03};
constexpr size_t kMaxPrintableName = 63;
}  // namespace

bool ForEachNameAttribute(Reader r, const std::function<bool(const NameAttribute&)>& visit) {
  while (!r.AtEnd()) {
    Tlv set;
    if (!r.Expect(kSet, set)) return false;
    Reader rdn = r.Enter(set);
    // A SET without attributes is refused here, since the inner loop would pass over it silently.
    if (rdn.AtEnd()) return rdn.Fail(set);
    while (!rdn.AtEnd()) {
      Tlv seq, oid;
      if (!rdn.Expect(kSequence, seq)) return false;
      Reader attr = rdn.Enter(seq);
      NameAttribute a;
      if (!attr.Expect(kOid, oid) || oid.length == 0 || !attr.Next(a.value)) return attr.Fail(seq);
      if (!attr.AtEnd()) return attr.Fail(attr.pos());
      a.oid = oid.content;
      // A visitor that stops the walk is not an error, hence true.
      if (!visit(a)) return true;
    }
  }
  return true;
}

bool FindCommonName(std::span<const uint8_t> name, std::span<const uint8_t>& cn) {
  // The failure record is local and dropped; only `found` decides the result.
  Failure f;
  bool found = false;
  ForEachNameAttribute(Reader(name, 0, name.size(), &f), [&](const NameAttribute& a) {
    // The sizes are compared first, so a longer identifier that merely begins with these octets
    // does not match.
    if (a.oid.size() == sizeof kCommonName && std::equal(a.oid.begin(), a.oid.end(), kCommonName)) {
      cn = a.value.content;
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

std::string PrintableCommonName(std::span<const uint8_t> name) {
  std::span<const uint8_t> cn;
  if (!FindCommonName(name, cn)) return {};
  std::string out(cn.begin(), cn.begin() + static_cast<std::ptrdiff_t>(std::min(cn.size(), kMaxPrintableName)));
  // A NUL inside the value ends the text, as it would in C.
  out.resize(std::min(out.size(), out.find('\0')));
  return out;
}

}  // namespace cs::der
