/*
 * Reads the signed part of a v2 CRL in encoding order and collects the revoked serials as views of
 * the caller's octets. WalkCrl passes ReadToBeSigned to WalkSigned; ReadToBeSigned enters the
 * revoked list through ReadRevoked, which enters each entry's extensions through
 * ReadEntryExtensions. A critical extension that is not known does not fail the walk at either
 * level: it sets unknown_critical, which nothing here clears again.
 */
#include "der/crl.h"

#include "common/cs_out.h"
#include "der/der_display.h"
#include "der/walk_common.h"

namespace cs::der {
namespace {

// Versions are encoded from zero, so 1 stands for v2.
constexpr uint8_t kV2 = 1;

bool ReadEntryExtensions(Reader& entry, bool display, Crl& c) {
  Tlv list;
  if (!entry.Expect(kSequence, list)) return false;
  std::vector<Extension> exts;
  if (!ReadExtensions(entry.Enter(list), display, exts)) return false;
  for (const Extension& e : exts) {
    // The second argument is true for an extension of an entry and false for one of the CRL
    // itself.
    if (e.critical && !KnownCrlExtension(e.oid, true)) c.unknown_critical = true;
  }
  return true;
}

bool ReadRevoked(Reader list, bool display, Crl& c) {
  while (!list.AtEnd()) {
    Tlv seq, serial, date;
    if (!list.Expect(kSequence, seq)) return false;
    Reader entry = list.Enter(seq);
    if (!entry.Expect(kInteger, serial) || serial.length == 0) return entry.Fail(seq);
    if (display) {
      Print("          Serial Number:");
      PrintHex(serial.content);
      Print("\n");
    }
    if (!ReadTime(entry, display, "              Revocation Date:", date)) return false;
    // Whatever follows the date must be the extensions SEQUENCE, and the next check allows nothing
    // after that.
    if (!entry.AtEnd() && !ReadEntryExtensions(entry, display, c)) return false;
    if (!entry.AtEnd()) return entry.Fail(entry.pos());
    // A serial is added only once its entry has been read to the end; duplicates are kept.
    c.revoked.push_back(serial.content);
  }
  return true;
}

bool ReadToBeSigned(Reader& tbs, bool display, Crl& c) {
  Tlv version, t;
  if (!tbs.Expect(kInteger, version)) return false;
  // The length is tested before content[0] is read, and v2 is the only version taken.
  if (version.length != 1 || version.content[0] != kV2) return tbs.Fail(version);
  if (display) {
    Print("        Version : 2 (");
    PrintHex(version.content);
    Print(" )\n");
  }
  if (!ReadAlgorithm(tbs, display, "    Signature Alg :", c.tbs_algorithm)) return false;
  if (!ReadName(tbs, display, "        Issuer :", c.issuer)) return false;
  if (!ReadTime(tbs, display, "        Last Update: ", c.this_update)) return false;
  // nextUpdate is optional: only a time is one.
  if (!tbs.AtEnd()) {
    Tlv peek;
    // Peek consumes nothing, so when the next element is the revoked list (0x30) it is still there
    // for the Optional call below.
    if (tbs.Peek(peek) == HeaderStatus::kOk && (peek.id == kUtcTime || peek.id == kGeneralizedTime)) {
      Tlv next;
      if (!ReadTime(tbs, display, "        Next Update: ", next)) return false;
      c.next_update = next;
    }
  }
  // A CRL that revokes nothing may leave the list out, so its absence is not a failure.
  if (tbs.Optional(kSequence, t)) {
    if (display) Print("        Revoked Certificates:\n");
    if (!ReadRevoked(tbs.Enter(t), display, c)) return false;
  } else if (display) {
    Print("    No Revoked Certificates\n");
  }
  if (tbs.Optional(kContext0, t)) {
    if (display) Print("        CRL extensions:\n");
    Reader wrapper = tbs.Enter(t);
    Tlv list;
    if (!wrapper.Expect(kSequence, list) || !wrapper.AtEnd()) return wrapper.Fail(t);
    std::vector<Extension> exts;
    if (!ReadExtensions(wrapper.Enter(list), display, exts)) return false;
    for (const Extension& e : exts) {
      if (e.critical && !KnownCrlExtension(e.oid, false)) c.unknown_critical = true;
    }
  }
  return true;
}

}  // namespace

bool WalkCrl(std::span<const uint8_t> der, bool display, Crl& c) {
  return WalkSigned(der, display, {"Certificate Revocation List (CRL)", "CRL", "crl"}, c, ReadToBeSigned);
}

}  // namespace cs::der
