/*
 * Walks the layout that certificates and CRLs share and supplies the element readers for their
 * fields. WalkSigned measures the outer element with ReadOuter, hands the to-be-signed fields to
 * the caller's read_tbs, and finishes with ReadSignature. One Failure object, attached to the top
 * reader, collects the position that LogWalkFailure reports. Results are spans into the input, so
 * that buffer must outlive them.
 */
#include "der/walk_common.h"

#include <algorithm>
#include <string>

#include "common/cs_log.h"
#include "common/cs_out.h"
#include "der/crl.h"
#include "der/der_display.h"
#include "der/der_name.h"

namespace cs::der {

// Sizes are compared first because std::equal here reads as many octets from b as a holds.
bool SameOctets(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool ReadAlgorithm(Reader& r, bool display, const char* label, AlgorithmId& out) {
  Tlv seq, oid, params;
  if (!r.Expect(kSequence, seq)) return false;
  Reader a = r.Enter(seq);
  if (!a.Expect(kOid, oid) || oid.length == 0) return a.Fail(seq);
  out.oid = oid.content;
  if (!a.AtEnd()) {
    if (!a.Next(params)) return false;
    // Keeps the header along with the content, so a later comparison also covers the tag. Absent
    // parameters leave out.params untouched, and they differ from an explicit NULL, which is the
    // two octets 05 00.
    out.params = params.whole;
  }
  if (!a.AtEnd()) return a.Fail(a.pos());
  if (display) {
    Print("%s", label);
    PrintOid(out.oid);
    Print("\n");
  }
  return true;
}

bool ReadName(Reader& r, bool display, const char* label, std::span<const uint8_t>& out) {
  Tlv name;
  if (!r.Expect(kSequence, name)) return false;
  // The callback accepts every attribute, so this pass serves only to validate the name before out
  // is set or anything is printed.
  if (!ForEachNameAttribute(r.Enter(name), [](const NameAttribute&) { return true; })) return false;
  out = name.content;
  if (display) {
    Print("%s", label);
    // Printing runs on a second reader with its own Failure, so trouble while printing does not
    // mark the walk as failed.
    Failure ignored;
    PrintName(Reader(r.object(), name.content_offset(), name.content_offset() + name.length, &ignored));
  }
  return true;
}

bool ReadTime(Reader& r, bool display, const char* label, Tlv& out) {
  // Saved before Next moves on, so that a wrong tag is reported at the start of the element. Only
  // the tag is checked here, not the digits of the time.
  const size_t at = r.pos();
  if (!r.Next(out)) return false;
  if (out.id != kUtcTime && out.id != kGeneralizedTime) return r.Fail(at);
  if (display) {
    Print("%s", label);
    PrintTime(out);
    Print("\n");
  }
  return true;
}

bool ReadSignature(Reader& r, bool display, const AlgorithmId& tbs_algorithm, AlgorithmId& algorithm,
                   std::span<const uint8_t>& signature) {
  // A mismatch is noticed only after the algorithm has been read, so its starting position is kept
  // for the report.
  const size_t at = r.pos();
  if (!ReadAlgorithm(r, display, "    Signature Algorithm: ", algorithm)) return false;
  // The signed algorithm must be the one the signature was made with.
  if (!SameOctets(algorithm.oid, tbs_algorithm.oid) || !SameOctets(algorithm.params, tbs_algorithm.params)) {
    return r.Fail(at);
  }
  Tlv bits;
  if (!r.Expect(kBitString, bits)) return false;
  // The first content octet counts unused bits and is not part of the signature: content 00 30 44
  // yields 30 44.
  if (bits.length < 1 || bits.content[0] != 0) return r.Fail(bits);
  signature = bits.content.subspan(1);
  if (display) {
    PrintHex(signature);
    Print("\n");
  }
  return true;
}

// Fails in two ways that WalkSigned tells apart. A bad or overlong header writes its own log line
// here, while a wrong tag is recorded through top.Fail for LogWalkFailure to report.
bool ReadOuter(Reader& top, Tlv& outer, const char* kind, const char* kind_lower) {
  const HeaderStatus s = top.Peek(outer);
  const size_t given = top.remaining();
  // For an overlong element this is the size it claims: a 4-octet header with length 1000 logs
  // 1004 against the octets given.
  const unsigned long long total =
      s == HeaderStatus::kOk || s == HeaderStatus::kTooLong ? outer.header_len + outer.length : 0;
  if ((s != HeaderStatus::kOk && s != HeaderStatus::kTooLong) || s == HeaderStatus::kTooLong || total == 0) {
    LogF(Log::kDebug2, "Error: %s read error, length : %llu/%zu, may not be valid %s or not in right format\n", kind,
         total, given, kind_lower);
    return false;
  }
  if (outer.id != kSequence) {
    top.Fail(outer);
    return false;
  }
  Tlv again;
  return top.Next(again);
}

void LogWalkFailure(const Failure& f, size_t leftover) {
  if (f.failed) {
    std::string line = "\nError: Invalid data encountered at position " + std::to_string(f.position) + ":";
    // Room for a space, two hex digits and the terminator.
    char hex[8];
    for (size_t i = 0; i < f.raw_len; ++i) {
      snprintf(hex, sizeof hex, " %02X", f.raw[i]);
      line += hex;
    }
    line += ".\n";
    LogText(Log::kDebug2, line);
  } else {
    LogF(Log::kDebug2, "Error: Inconsistent object length, %zu byte%s difference.\n", leftover,
         leftover < 2 ? "" : "s");
  }
}

namespace {

// The to-be-signed element, which its fields must fill, then the signature.
template <class Signed>
bool ReadSignedBody(Reader& body, bool display, Signed& out, bool (*read_tbs)(Reader&, bool, Signed&)) {
  Tlv tbs_tlv;
  if (!body.Expect(kSequence, tbs_tlv)) return false;
  // Header included, because an X.509 signature is computed over the complete encoded element.
  out.tbs = tbs_tlv.whole;
  Reader tbs = body.Enter(tbs_tlv);
  if (!read_tbs(tbs, display, out)) return false;
  if (!tbs.AtEnd()) {
    LogF(Log::kDebug2, "Error: Certificate length %zu remaining\n", tbs.remaining());
    return tbs.Fail(tbs.pos());
  }
  return ReadSignature(body, display, out.tbs_algorithm, out.algorithm, out.signature);
}

}  // namespace

template <class Signed>
bool WalkSigned(std::span<const uint8_t> der, bool display, const SignedKind& kind, Signed& out,
                bool (*read_tbs)(Reader&, bool, Signed&)) {
  out = Signed{};
  if (display) {
    Print("%s:\n", kind.title);
    Print("    Data:\n");
  }
  Failure f;
  Reader top(der, 0, der.size(), &f);
  Tlv outer;
  bool ok = false;
  size_t leftover = 0;
  if (!ReadOuter(top, outer, kind.name, kind.name_lower)) {
    if (!f.failed) return false;  // the read-error line is written
  } else {
    out.der = outer.whole;
    Reader body = top.Enter(outer);
    // A failure recorded in f counts even if the readers returned true.
    ok = ReadSignedBody(body, display, out, read_tbs) && !f.failed;
    // Octets left inside the outer element after the signature make the walk fail, with no
    // position recorded; this count is then what gets logged.
    leftover = body.remaining();
    ok = ok && leftover == 0;
  }
  if (display) FlushOut();
  if (!ok) {
    LogWalkFailure(f, leftover);
    // Drops fields filled before the failure, so a caller never sees half an object.
    out = Signed{};
  }
  return ok;
}

// The template body lives in this source file, so every signed type needs an explicit
// instantiation here or its callers will not link.
template bool WalkSigned<Certificate>(std::span<const uint8_t>, bool, const SignedKind&, Certificate&,
                                      bool (*)(Reader&, bool, Certificate&));
template bool WalkSigned<Crl>(std::span<const uint8_t>, bool, const SignedKind&, Crl&, bool (*)(Reader&, bool, Crl&));

}  // namespace cs::der
