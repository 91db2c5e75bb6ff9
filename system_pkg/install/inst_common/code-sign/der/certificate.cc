/*
 * Reads the signed part of an X.509 certificate in a single forward pass. WalkCertificate gives
 * ReadToBeSigned to WalkSigned, and from there one Reader is passed by reference through the
 * helpers, each consuming its fields where the previous one stopped, so the order of the calls is
 * the order of the encoding. The spans stored in the Certificate point into the caller's octets,
 * which must outlive them. Printing happens between reads, not in a second pass.
 */
#include "der/certificate.h"

#include "common/cs_out.h"
#include "der/der_display.h"
#include "der/walk_common.h"

namespace cs::der {
namespace {

// Octets of serial content accepted when the version is v1; a v3 serial is not held to this.
constexpr size_t kMaxV1Serial = 15;
// The encoding counts from zero, so 2 is v3, which is why the print-out adds 1.
constexpr uint32_t kV3 = 2;

bool ReadVersionAndSerial(Reader& tbs, bool display, Certificate& c) {
  Tlv t;
  if (tbs.Optional(kContext0, t)) {
    Reader v = tbs.Enter(t);
    Tlv num;
    // The wrapper must hold a one-octet INTEGER and nothing else, so content[0] exists and is the
    // entire number.
    if (!v.Expect(kInteger, num) || num.length != 1 || !v.AtEnd()) return v.Fail(t);
    c.version = num.content[0];
    if (c.version > kV3) return v.Fail(t);
    if (display) {
      Print("        Version : %u (", c.version + 1);
      PrintHex(num.content);
      Print(" )\n");
    }
  } else if (display) {
    Print("        Version : 1\n");
  }
  Tlv serial;
  if (!tbs.Expect(kInteger, serial) || serial.length == 0) return tbs.Fail(serial.offset);
  if (c.version == 0 && serial.length > kMaxV1Serial) return tbs.Fail(serial);
  c.serial = serial.content;
  if (display) {
    Print("        Serial Number :");
    PrintHex(c.serial);
    Print("\n");
  }
  return true;
}

bool ReadPublicKey(Reader& tbs, bool display, Certificate& c) {
  Tlv spki, bits, key, modulus, exponent;
  if (!tbs.Expect(kSequence, spki)) return false;
  if (display) Print("        Subject Public Key Info:\n");
  Reader s = tbs.Enter(spki);
  if (!ReadAlgorithm(s, display, "            Public Key Algorithm: ", c.key_algorithm)) return false;
  if (!s.Expect(kBitString, bits) || !s.AtEnd()) return s.Fail(spki);
  // The first octet of a BIT STRING counts unused bits. The length test comes first so that this
  // octet exists, and it must be 0 because the key is whole octets.
  if (bits.length < 1 || bits.content[0] != 0) return s.Fail(bits);
  // Skipping one octet passes the unused-bits count, so the reader starts at the key's SEQUENCE
  // header.
  Reader b = s.Enter(bits, 1);
  if (!b.Expect(kSequence, key) || !b.AtEnd()) return false;
  if (display) Print("            Public Key :\n");
  Reader k = b.Enter(key);
  if (!k.Expect(kInteger, modulus) || modulus.length == 0) return k.Fail(key);
  c.modulus = modulus.content;
  if (display) {
    Print("                Modulus : ");
    PrintHex(c.modulus);
    Print("\n");
  }
  if (!k.Expect(kInteger, exponent) || exponent.length == 0 || !k.AtEnd()) return k.Fail(key);
  c.exponent = exponent.content;
  if (display) {
    Print("                Exponent : ");
    PrintHex(c.exponent);
    Print("\n");
  }
  return true;
}

bool ReadToBeSigned(Reader& tbs, bool display, Certificate& c) {
  Tlv validity;
  if (!ReadVersionAndSerial(tbs, display, c)) return false;
  if (!ReadAlgorithm(tbs, display, "    Signature Alg :", c.tbs_algorithm)) return false;
  if (!ReadName(tbs, display, "        Issuer :", c.issuer)) return false;
  if (!tbs.Expect(kSequence, validity)) return false;
  if (display) Print("        Validity :\n");
  Reader v = tbs.Enter(validity);
  if (!ReadTime(v, display, "            Not Before : ", c.not_before)) return false;
  if (!ReadTime(v, display, "            Not After : ", c.not_after)) return false;
  if (!v.AtEnd()) return v.Fail(v.pos());
  if (!ReadName(tbs, display, "        Subject :", c.subject)) return false;
  if (!ReadPublicKey(tbs, display, c)) return false;
  Tlv ext;
  // Extensions are looked for in v3 only; with another version a [3] element stays unread in tbs.
  if (c.version == kV3 && tbs.Optional(kContext3, ext)) {
    if (display) Print("        X509v3 extensions:\n");
    Reader wrapper = tbs.Enter(ext);
    Tlv list;
    if (!wrapper.Expect(kSequence, list) || !wrapper.AtEnd()) return wrapper.Fail(ext);
    if (!ReadExtensions(wrapper.Enter(list), display, c.extensions)) return false;
    // Usage is worked out from the finished list, so this has to follow ReadExtensions.
    if (!DecodeCertificateUsage(tbs, c.extensions, c.usage)) return tbs.Fail(ext);
  }
  return true;
}

}  // namespace

bool WalkCertificate(std::span<const uint8_t> der, bool display, Certificate& c) {
  return WalkSigned(der, display, {"Certificate", "Certificate", "cerificate"}, c, ReadToBeSigned);
}

}  // namespace cs::der
