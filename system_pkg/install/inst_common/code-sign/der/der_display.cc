/*
 * Turns octets, identifiers, times and names into text through Print, as the certificate and CRL
 * walks reach them. PrintOid and PrintTime try a readable form and fall back to hexadecimal, so an
 * unknown value is still shown; PrintName builds on PrintOid. The functions keep no state and
 * return nothing.
 */
#include "der/der_display.h"

#include "common/cs_out.h"
#include "der/der_name.h"
#include "oid/cert_time.h"
#include "oid/oid_list.h"

namespace cs::der {
namespace {
constexpr size_t kRow = 16;
constexpr size_t kIndentFrom = 27;
constexpr size_t kMaxTimeText = 63;
}  // namespace

void PrintHex(std::span<const uint8_t> bytes) {
  const bool indented = bytes.size() >= kIndentFrom;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % kRow == 0) {
      Print(indented ? "\n                   %02X" : " %02X", bytes[i]);
    } else {
      Print(" %02X", bytes[i]);
    }
  }
}

void PrintOid(std::span<const uint8_t> content) {
  if (const char* name = OidName(content)) {
    Print(" %s", name);
    return;
  }
  for (uint8_t b : content) Print(" %x", b);
}

void PrintTime(const Tlv& t) {
  const auto c = t.content;
  // ParseCertTime has to accept the text before the fixed digit positions below are indexed.
  if ((t.id == kUtcTime || t.id == kGeneralizedTime) && c.size() <= kMaxTimeText && ParseCertTime(c)) {
    // Thirteen characters are YYMMDDhhmmssZ, with a two-digit year.
    const size_t y = c.size() == 13 ? 2 : 4;  // year digits
    if (y == 2) {
      // A first year digit of 5 or more means 19xx: "49" prints as 2049 and "50" as 1950.
      Print(" %c%c/%c%c/%s%c%c", c[4], c[5], c[2], c[3], c[0] > '4' ? "19" : "20", c[0], c[1]);
    } else {
      Print(" %c%c/%c%c/%c%c%c%c", c[6], c[7], c[4], c[5], c[0], c[1], c[2], c[3]);
    }
    // The hour follows y year digits and four of month and day, so it starts at index 6 or 8.
    Print(" %c%c:%c%c:%c%c GMT", c[y + 4], c[y + 5], c[y + 6], c[y + 7], c[y + 8], c[y + 9]);
    return;
  }
  PrintHex(c);
}

void PrintName(const Reader& name) {
  const bool ok = ForEachNameAttribute(name, [](const NameAttribute& a) {
    PrintOid(a.oid);
    Print("=");
    PrintChars(a.value.content.data(), a.value.content.size());
    return true;
  });
  if (!ok) Print("Error reading the string");
  Print("\n");
}

}  // namespace cs::der
