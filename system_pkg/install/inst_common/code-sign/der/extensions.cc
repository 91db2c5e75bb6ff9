/*
 * Turns an encoded extension list into Extension records, then turns the records that limit a
 * certificate's use into flags in Usage. ReadExtensions runs first and checks only the outer shape
 * of each entry; DecodeCertificateUsage later reopens the stored OCTET STRINGs and parses their
 * content. Identifiers are matched as raw content octets, without conversion to dotted form. The
 * records hold spans rather than copies, so the octets they view must outlive them.
 */
#include "der/extensions.h"

#include <algorithm>

#include "common/cs_out.h"
#include "der/der_display.h"
#include "oid/oid_list.h"

namespace cs::der {
namespace {

constexpr uint8_t kBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kExtKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t kAuthorityKeyId[] = {0x55, 0x1D, 0x23};
constexpr uint8_t kCrlNumber[] = {0x55, 0x1D, 0x14};
constexpr uint8_t kCrlReason[] = {0x55, 0x1D, 0x15};
constexpr uint8_t kInvalidityDate[] = {0x55, 0x1D, 0x18};
constexpr uint8_t kAnyExtKeyUsage[] = {0x55, 0x1D, 0x25, 0x00};
constexpr uint8_t kCodeSigning[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x03};

// The length test matters because one identifier can begin with another: kAnyExtKeyUsage starts
// with the three octets of kExtKeyUsage.
template <size_t N>
bool Is(std::span<const uint8_t> oid, const uint8_t (&want)[N]) {
  return oid.size() == N && std::equal(oid.begin(), oid.end(), want);
}

// Offsets count from the start of the whole object, so context must cover the same object that the
// Tlv was read from.
Reader Inside(const Reader& context, const Tlv& t) {
  return Reader(context.object(), t.content_offset(), t.content_offset() + t.length, nullptr);
}

// Both fields are optional: an empty SEQUENCE succeeds and leaves ca false and path_len unset.
bool BasicConstraints(Reader r, Usage& u) {
  Tlv seq;
  if (!r.Expect(kSequence, seq) || !r.AtEnd()) return false;
  Reader s = r.Enter(seq);
  Tlv t;
  if (s.Optional(kBoolean, t)) {
    if (t.length != 1 || (t.content[0] != 0x00 && t.content[0] != 0xFF)) return false;
    u.ca = t.content[0] == 0xFF;
  }
  if (s.Optional(kInteger, t)) {
    // A set top bit would mean a negative INTEGER. With at most four octets the value fits in v;
    // octets 01 00 give 256.
    if (t.length == 0 || t.length > 4 || (t.content[0] & 0x80) != 0) return false;
    uint32_t v = 0;
    for (uint8_t b : t.content) v = (v << 8) | b;
    u.path_len = v;
  }
  return s.AtEnd();
}

bool KeyUsage(Reader r, Usage& u) {
  Tlv bits;
  if (!r.Expect(kBitString, bits) || !r.AtEnd() || bits.length < 1 || bits.content[0] > 7) return false;
  const auto c = bits.content.subspan(1);
  // Four octets give bit numbers 0 to 31, the most that key_usage can hold.
  if (c.size() > 4) return false;
  for (size_t i = 0; i < c.size() * 8; ++i) {
    // DER numbers bits from the top of each octet, the mask from the bottom. Octet 0x06 sets i = 5
    // and i = 6, which are kKeyCertSign and kCrlSign.
    if ((c[i / 8] >> (7 - i % 8)) & 1) u.key_usage |= 1u << i;
  }
  return true;
}

bool ExtKeyUsage(Reader r, Usage& u) {
  Tlv seq;
  if (!r.Expect(kSequence, seq) || !r.AtEnd()) return false;
  Reader s = r.Enter(seq);
  // An empty list is refused, while purposes other than the two tested below are passed over
  // without error.
  if (s.AtEnd()) return false;
  while (!s.AtEnd()) {
    Tlv oid;
    if (!s.Expect(kOid, oid)) return false;
    if (Is(oid.content, kCodeSigning)) u.code_signing = true;
    if (Is(oid.content, kAnyExtKeyUsage)) u.any_ext_key_usage = true;
  }
  return true;
}

}  // namespace

bool ReadExtensions(Reader list, bool display, std::vector<Extension>& out) {
  if (list.AtEnd()) return list.Fail(list.pos());
  while (!list.AtEnd()) {
    Tlv seq, oid, t;
    if (!list.Expect(kSequence, seq)) return false;
    Reader x = list.Enter(seq);
    Extension e;
    if (!x.Expect(kOid, oid) || oid.length == 0) return x.Fail(seq);
    e.oid = oid.content;
    if (display) {
      Print("            ");
      if (const char* name = OidName(e.oid)) {
        Print("%s", name);
      } else {
        PrintHex(e.oid);
      }
      Print(": ");
    }
    if (x.Optional(kBoolean, t)) {
      if (t.length != 1 || (t.content[0] != 0x00 && t.content[0] != 0xFF)) return x.Fail(t);
      e.critical = t.content[0] == 0xFF;
      if (display && e.critical) Print("critical");
    }
    if (!x.Expect(kOctetString, e.value) || !x.AtEnd()) return x.Fail(seq);
    if (display) {
      PrintHex(e.value.content);
      Print("\n");
    }
    // Compares with everything already in out, including entries the caller left there, so each
    // list needs its own empty vector.
    for (const Extension& seen : out) {
      if (seen.oid.size() == e.oid.size() && std::equal(seen.oid.begin(), seen.oid.end(), e.oid.begin())) {
        return x.Fail(seq);
      }
    }
    out.push_back(e);
  }
  return true;
}

// Flags are only ever added, so u should arrive freshly initialised. An unrecognised critical
// extension still returns true; the caller has to look at unknown_critical. After false, u may be
// partly filled.
bool DecodeCertificateUsage(const Reader& context, const std::vector<Extension>& exts, Usage& u) {
  for (const Extension& e : exts) {
    Reader r = Inside(context, e.value);
    if (Is(e.oid, kBasicConstraints)) {
      u.has_basic_constraints = true;
      if (!BasicConstraints(r, u)) return false;
    } else if (Is(e.oid, kKeyUsage)) {
      u.has_key_usage = true;
      if (!KeyUsage(r, u)) return false;
    } else if (Is(e.oid, kExtKeyUsage)) {
      u.has_ext_key_usage = true;
      if (!ExtKeyUsage(r, u)) return false;
    } else if (!Is(e.oid, kSubjectKeyId) && !Is(e.oid, kAuthorityKeyId) && e.critical) {
      u.unknown_critical = true;
    }
  }
  return true;
}

// The two levels accept different sets: a reason code is known on an entry but not on the list
// itself.
bool KnownCrlExtension(std::span<const uint8_t> oid, bool entry_level) {
  if (entry_level) return Is(oid, kCrlReason) || Is(oid, kInvalidityDate);
  return Is(oid, kCrlNumber) || Is(oid, kAuthorityKeyId);
}

}  // namespace cs::der
