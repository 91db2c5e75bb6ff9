// The DER reader against the openssl tool: every field taken from a
// certificate or CRL equals what `openssl asn1parse`, `x509` and `crl` print;
// malformed objects fail with their lines.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "code_sign.h"
#include "der/certificate.h"
#include "der/crl.h"
#include "oid/oid_list.h"
#include "testing/cs_testing.h"
#include "testing/der_build.h"
#include "testing/private_root.h"

namespace {

using namespace cs::testing;

// With strip_zeros, leading zero octets are dropped but the last octet is kept, so 00 still gives
// "00". A DER INTEGER carries a leading 00 when its top bit would otherwise be set, and openssl
// prints the number without it: 00 C1 becomes "C1".
std::string HexUpper(std::span<const uint8_t> b, bool strip_zeros = false) {
  size_t i = 0;
  if (strip_zeros) {
    while (i + 1 < b.size() && b[i] == 0) ++i;
  }
  std::string s;
  // Two digits and the terminating NUL.
  char buf[3];
  for (; i < b.size(); ++i) {
    snprintf(buf, sizeof buf, "%02X", b[i]);
    s += buf;
  }
  return s;
}

// Copies the blob, so that a mismatch is printed octet by octet by the test framework.
Bytes BlobBytes(const cs_blob& b) { return Bytes(b.data, b.data + b.len); }

// "name=value" lines of an openssl command, as a map.
std::map<std::string, std::string> Fields(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    // Splits at the first '=' only, so "subject=CN=Test Sub CA" gives the key "subject" and the
    // value "CN=Test Sub CA". The first line with a key wins, and lines without '=' are passed
    // over.
    if (eq != std::string::npos && out.count(line.substr(0, eq)) == 0) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return out;
}

// "Dec 13 10:12:39 2026 GMT" as seconds.
int64_t OpensslDate(const std::string& text) {
  struct tm tm = {};
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm), nullptr) << text;
  // timegm reads the fields as UTC, so the time zone of the machine does not shift the result.
  return static_cast<int64_t>(timegm(&tm));
}

// Clears the logs before each test, so a comparison with Debug2Log sees only the lines of that
// test. The two helpers call the exported functions with display off; the records they return
// belong to the test, which has to free them.
class DerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CS_REQUIRE_PRIVATE_ROOT();
    ClearLogs();
  }
  static certificate_data* ParseCert(const Bytes& der) {
    return parseAsn1object(der.data(), static_cast<int32_t>(der.size()), 0);
  }
  static crl_data* ParseCrlRecord(const Bytes& der) {
    return parseCRL(der.data(), static_cast<int32_t>(der.size()), 0);
  }
};

// Base names of the .der files under PkiPath. Each must parse without logging a line, so a
// malformed certificate does not belong here; expired or future ones do, because the walk reads
// dates without judging them.
const char* const kCertificates[] = {
    "root",        "root2",      "subca",      "subca_expired", "othersub", "leafca",    "impostor",
    "ee",          "ee_revoked", "ee_expired", "ee_future",     "ee_gt",    "ee_sha256", "ee_sha1",
    "ee_critical", "ee_server",  "ee_27",      "ee_under_leaf", "ee_v1"};

// Takes the expected values from two independent readings of the same file: asn1parse gives
// offsets and lengths, from which the raw content is cut, and x509 gives the decoded values.
TEST_F(DerTest, EveryCertificateFieldEqualsOpenssl) {
  for (const char* name : kCertificates) {
    SCOPED_TRACE(name);
    const std::string path = PkiPath(std::string(name) + ".der");
    const Bytes der = ReadBytes(path);
    certificate_data* c = ParseCert(der);
    ASSERT_NE(c, nullptr) << Debug2Log();

    // Element by element, as asn1parse lays the to-be-signed part out.
    const auto all = Asn1Parse(path);
    auto tbs = TbsElements(all);
    size_t i = 0;
    // The version element is present only when it is not the default, v1. Stepping over it here
    // keeps the positions below the same for both layouts.
    if (tbs[0].type == "cont [ 0 ]") {
      EXPECT_EQ(c->version, 2u);
      ++i;
    } else {
      EXPECT_EQ(c->version, 0u);
    }
    // Each i++ moves one element on, so these lines must keep the order serial, algorithm, issuer,
    // validity, subject.
    EXPECT_EQ(BlobBytes(c->serial), ContentAt(der, tbs[i++]));
    const Asn1Line alg = tbs[i++];
    EXPECT_EQ(BlobBytes(c->issuer), ContentAt(der, tbs[i++]));
    const Asn1Line validity = tbs[i++];
    EXPECT_EQ(BlobBytes(c->subject), ContentAt(der, tbs[i++]));
    // The lines inside the algorithm and the validity.
    for (size_t j = 0; j < all.size(); ++j) {
      // The elements were taken from the same listing, so the offset finds their line again; the
      // next line is then the first child, here the algorithm's identifier.
      if (all[j].offset == alg.offset) {
        EXPECT_EQ(BlobBytes(c->signature_algorithm), ContentAt(der, all[j + 1]));
        EXPECT_STREQ(cs::OidName({c->signature_algorithm.data, c->signature_algorithm.len}), all[j + 1].value.c_str());
      }
      if (all[j].offset == validity.offset) {
        // The children of the validity are its two times, on the next two lines. The record holds
        // their text undecoded, so it is compared as a string.
        EXPECT_EQ(std::string(c->not_before.data, c->not_before.data + c->not_before.len), all[j + 1].value);
        EXPECT_EQ(std::string(c->not_after.data, c->not_after.data + c->not_after.len), all[j + 2].value);
      }
    }
    // The signature: the BIT STRING at depth 1, after its unused-bits octet.
    const Asn1Line& sig = all.back();
    ASSERT_EQ(sig.type, "BIT STRING");
    const Bytes sig_content = ContentAt(der, sig);
    // The record leaves out the octet that counts unused bits, so the expected value starts one
    // octet in.
    EXPECT_EQ(BlobBytes(c->signature), Bytes(sig_content.begin() + 1, sig_content.end()));

    // What `openssl x509` prints.
    const auto f = Fields(
        MustRun("openssl x509 -inform DER -in " + path + " -noout -serial -modulus -dates -subject -nameopt RFC2253"));
    EXPECT_EQ(HexUpper({c->serial.data, c->serial.len}, true), f.at("serial"));
    EXPECT_EQ(HexUpper({c->modulus.data, c->modulus.len}, true), f.at("Modulus"));
    int64_t nb = 0, na = 0;
    // The record keeps the dates as text; this call gives them as seconds, which can be compared
    // with the dates openssl prints.
    ASSERT_EQ(pki_get_validity_from_cert(der.data(), static_cast<int32_t>(der.size()), &nb, &na), 0);
    EXPECT_EQ(nb, OpensslDate(f.at("notBefore")));
    EXPECT_EQ(na, OpensslDate(f.at("notAfter")));
    char cn[64];
    ASSERT_EQ(getCNfromSubject(c->subject.data, static_cast<int32_t>(c->subject.len), cn, sizeof cn), 0);
    // Holds because the subjects in these files consist of a common name alone; a further
    // attribute would show up in openssl's line.
    EXPECT_EQ("CN=" + std::string(cn), f.at("subject"));
    const std::string text = MustRun("openssl x509 -inform DER -in " + path + " -noout -text");
    // The octets are read as one hexadecimal number: 01 00 01 becomes "010001", and the text
    // looked for is "Exponent: 65537".
    EXPECT_THAT(
        text, testing::HasSubstr("Exponent: " + std::to_string(std::stoul(HexUpper({c->exponent.data, c->exponent.len}),
                                                                          nullptr, 16))));
    EXPECT_STREQ(cs::OidName({c->public_key_algorithm.data, c->public_key_algorithm.len}), "rsaEncryption");
    free_certificate_data(c);
  }
  // Checked once after the loop, so a line logged for any of the files fails the test.
  EXPECT_EQ(Debug2Log(), "");
}

// Does for CRLs what the certificate test does, with the revoked serials compared one by one and
// in order.
TEST_F(DerTest, EveryCrlFieldEqualsOpenssl) {
  for (const char* name : {"crl", "crl_empty", "crl_sha256", "crl_stale", "crl_root", "crl_other", "crl_many"}) {
    SCOPED_TRACE(name);
    const std::string path = PkiPath(std::string(name) + ".der");
    const Bytes der = ReadBytes(path);
    crl_data* c = ParseCrlRecord(der);
    ASSERT_NE(c, nullptr) << Debug2Log();
    const auto all = Asn1Parse(path);
    const auto tbs = TbsElements(all);
    // A v2 CRL starts with version, algorithm and issuer, so the issuer is at index 2 with no
    // optional element before it.
    EXPECT_EQ(BlobBytes(c->issuer), ContentAt(der, tbs[2]));
    const Bytes sig_content = ContentAt(der, all.back());
    EXPECT_EQ(BlobBytes(c->signature), Bytes(sig_content.begin() + 1, sig_content.end()));

    const auto f = Fields(MustRun("openssl crl -inform DER -in " + path + " -noout -lastupdate -nextupdate"));
    // The record holds 32-bit seconds, so the expected value is cut down the same way.
    EXPECT_EQ(c->last_update, static_cast<uint32_t>(OpensslDate(f.at("lastUpdate"))));
    // Each file listed has a nextUpdate; without one, openssl's text would not parse as a date.
    EXPECT_EQ(c->next_update, static_cast<uint32_t>(OpensslDate(f.at("nextUpdate"))));

    // Every revoked serial, in order, as `openssl crl -text` lists them.
    const std::string text = MustRun("openssl crl -inform DER -in " + path + " -noout -text");
    std::vector<std::string> serials;
    // Each revoked entry is introduced by this label. The search resumes one character further on,
    // so the same label is not found twice.
    for (size_t at = text.find("Serial Number: "); at != std::string::npos; at = text.find("Serial Number: ", at + 1)) {
      const size_t from = at + strlen("Serial Number: ");
      serials.push_back(text.substr(from, text.find('\n', from) - from));
    }
    // Must be fatal: the loop below indexes the record's entries by the number openssl listed.
    ASSERT_EQ(c->revoked.count, serials.size());
    for (size_t i = 0; i < serials.size(); ++i) {
      EXPECT_EQ(HexUpper({c->revoked.entries[i].data, c->revoked.entries[i].len}, true), serials[i]);
    }
    free_crl_data(c);
  }
  EXPECT_EQ(Debug2Log(), "");
}

// Covers both ends of the list size: thirty entries, and none.
TEST_F(DerTest, RevokedListsKeepEveryEntry) {
  crl_data* many = ParseCrlRecord(PkiDer("crl_many"));
  ASSERT_NE(many, nullptr);
  ASSERT_EQ(many->revoked.count, 30u);
  // Index 26 is the 27th entry, whose serial is 0x1B = 27, so an entry lost or moved before it
  // would show.
  EXPECT_EQ(BlobBytes(many->revoked.entries[26]), Bytes{0x1B});  // the 27th
  free_crl_data(many);
  crl_data* empty = ParseCrlRecord(PkiDer("crl_empty"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->revoked.count, 0u);
  // No array is allocated for an empty list, and free_crl_data has to accept the record as it is.
  EXPECT_EQ(empty->revoked.entries, nullptr);
  free_crl_data(empty);
}

// Builds a CRL in which the revoked list directly follows thisUpdate. The walk must see that the
// SEQUENCE is not a time and leave it for the list, where a fixed reading order would fail or lose
// the entry.
TEST_F(DerTest, CrlWithoutNextUpdateStillListsItsEntries) {
  const Bytes subca = PkiDer("subca");
  cs::der::Certificate sub;
  ASSERT_TRUE(cs::der::ParseCertificate(subca, sub));
  // The version octet 01 is v2, and the issuer is the sub-CA's own subject content in a new
  // SEQUENCE, so the name matches the key that signs.
  const Bytes tbs = Seq({Int("01"), AlgId(kSha512Rsa), Tlv(0x30, sub.subject), Utc("240101000000Z"),
                         Seq({Seq({Int("1002"), Utc("240101000000Z")})})});
  const Bytes der = SignedObject(tbs, kSha512Rsa, PkiPath("subca.key"));
  crl_data* c = ParseCrlRecord(der);
  ASSERT_NE(c, nullptr) << Debug2Log();
  // An absent nextUpdate is 0 in the record.
  EXPECT_EQ(c->next_update, 0u);
  ASSERT_EQ(c->revoked.count, 1u);
  EXPECT_EQ(BlobBytes(c->revoked.entries[0]), (Bytes{0x10, 0x02}));
  free_crl_data(c);
  // And its signature is that of the sub-CA.
  cs_blob cert{const_cast<uint8_t*>(subca.data()), static_cast<uint32_t>(subca.size())}, key{};
  // The key is a heap copy, released with free at the end of the test.
  ASSERT_EQ(pki_get_pubkey_from_cert(&cert, &key), 0);
  EXPECT_EQ(pki_verify_crl_using_public_key(der.data(), static_cast<int32_t>(der.size()), key.data,
                                            static_cast<int32_t>(key.len)),
            0);
  free(key.data);
}

// The outer element claims more octets than the caller passed, which gives its own message with
// both sizes instead of a position.
TEST_F(DerTest, OuterLengthBeyondTheBufferIsAReadError) {
  Bytes der = PkiDer("ee");
  const size_t given = der.size();
  // Octets 2 and 3 hold the length after 30 82. With a 1000-octet file the content is 996; adding
  // 5 gives 1001, and with the 4 header octets the message reads 1005/1000.
  const size_t content = (der[2] << 8 | der[3]) + 5;
  der[2] = static_cast<uint8_t>(content >> 8);
  der[3] = static_cast<uint8_t>(content);
  EXPECT_EQ(ParseCert(der), nullptr);
  EXPECT_EQ(Debug2Log(), "Error: Certificate read error, length : " + std::to_string(content + 4) + "/" +
                             std::to_string(given) + ", may not be valid cerificate or not in right format\n");
  ClearLogs();
  // A length of 0 makes an empty span whatever the pointer, and both sizes are reported as 0.
  EXPECT_EQ(parseAsn1object(der.data(), 0, 0), nullptr);
  EXPECT_EQ(Debug2Log(),
            "Error: Certificate read error, length : 0/0, may not be valid cerificate or not in right format\n");
  ClearLogs();
  Bytes crl = PkiDer("crl");
  // Dropping the last octet gives the same fault from the other side: the header is unchanged and
  // the buffer is one octet short.
  crl.pop_back();
  EXPECT_EQ(ParseCrlRecord(crl), nullptr);
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("Error: CRL read error, length : "));
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("may not be valid crl or not in right format\n"));
}

// The buffer is long enough here, but the elements inside do not fill the length that the outer
// header states.
TEST_F(DerTest, OuterLengthLongerThanItsElementsIsInconsistent) {
  for (size_t extra : {1u, 2u}) {
    ClearLogs();
    Bytes der = PkiDer("ee");
    const size_t content = (der[2] << 8 | der[3]) + extra;
    der[2] = static_cast<uint8_t>(content >> 8);
    der[3] = static_cast<uint8_t>(content);
    // The added octets are really there, so the check against the buffer passes and the
    // inconsistency is what gets reported.
    der.insert(der.end(), extra, 0x00);
    EXPECT_EQ(ParseCert(der), nullptr);
    // The message has a singular form for a difference of one.
    EXPECT_EQ(Debug2Log(), extra == 1 ? "Error: Inconsistent object length, 1 byte difference.\n"
                                      : "Error: Inconsistent object length, 2 bytes difference.\n");
  }
  // Octets after the certificate, outside its element, are not its business.
  Bytes der = PkiDer("ee");
  // Contrast with the loop above: the outer length is not raised, so the extra octet lies outside
  // the element and the parse succeeds.
  der.push_back(0xAB);
  certificate_data* c = ParseCert(der);
  EXPECT_NE(c, nullptr);
  free_certificate_data(c);
}

// Certificates and CRLs share one outer walk: each fault of the outer element
// fails both kinds with the same line, and leaves the record empty.
TEST_F(DerTest, OuterFaultsFailCertificatesAndCrlsAlike) {
  // Returns true when the walk succeeds or when it leaves a view behind, so one EXPECT_FALSE
  // checks both the failure and the empty record.
  auto walk = [](const std::string& kind, const Bytes& der) {
    if (kind == "ee") {
      cs::der::Certificate c;
      const bool ok = cs::der::ParseCertificate(der, c);
      return ok || !c.der.empty() || !c.tbs.empty() || !c.signature.empty();
    }
    cs::der::Crl c;
    const bool ok = cs::der::ParseCrl(der, c);
    return ok || !c.der.empty() || !c.tbs.empty() || !c.revoked.empty() || !c.signature.empty();
  };
  for (const std::string kind : {"ee", "crl"}) {
    const Bytes good = PkiDer(kind);
    ASSERT_EQ(good[0], 0x30);
    // The edits below write octets 2 and 3, which is only right when the outer length has the
    // two-octet form 82.
    ASSERT_EQ(good[1], 0x82);
    Bytes set = good;  // a SET where the SEQUENCE belongs
    set[0] = 0x31;
    Bytes longer = good;  // one octet the elements do not fill
    const size_t content = (longer[2] << 8 | longer[3]) + 1;
    longer[2] = static_cast<uint8_t>(content >> 8);
    longer[3] = static_cast<uint8_t>(content);
    longer.push_back(0x00);
    char set_line[80];
    // The reader keeps as many header octets as the length form announces: 82 means two more, so
    // four are printed. The last two are the file's own length.
    snprintf(set_line, sizeof set_line, "\nError: Invalid data encountered at position 0: 31 82 %02X %02X.\n", set[2],
             set[3]);
    // `der` refers to the arrays above, so the table must not outlive this pass of the loop.
    const struct {
      const char* what;
      const Bytes& der;
      std::string line;
    } cases[] = {
        {"outer SET", set, set_line},
        {"outer longer than its elements", longer, "Error: Inconsistent object length, 1 byte difference.\n"},
    };
    for (const auto& k : cases) {
      ClearLogs();
      EXPECT_FALSE(walk(kind, k.der)) << kind << ": " << k.what;
      EXPECT_EQ(Debug2Log(), k.line) << kind << ": " << k.what;
    }
  }
}

TEST_F(DerTest, HeadersMustBeginBeforeOffset1500) {
  // A long issuer pushes the validity past the limit.
  const Bytes ee = PkiDer("ee");
  const auto tbs = TbsElements(Asn1Parse(PkiPath("ee.der")));
  // In a v3 certificate the elements before the key are version, serial, algorithm, issuer,
  // validity and subject, which puts the key at index 6. It is copied with its header so that it
  // can be placed unchanged in the certificate built below.
  const Bytes key_info(ee.begin() + static_cast<std::ptrdiff_t>(tbs[6].offset),
                       ee.begin() + static_cast<std::ptrdiff_t>(tbs[6].offset + tbs[6].hl + tbs[6].len));
  auto cert_with = [&](const Bytes& issuer) {
    const Bytes t = Seq({Tlv(0xA0, Int("02")), Int("1001"), AlgId(kSha512Rsa), issuer,
                         Seq({Utc("240101000000Z"), Utc("490101000000Z")}), NameCn("Test Image Signer"), key_info});
    // Parsing does not verify the signature, so 256 filler octets will do.
    return Seq({t, AlgId(kSha512Rsa), BitString(Bytes(256, 0x42))});
  };
  // 880 characters leave the headers that follow, up to the signature's, below offset 1500, so
  // this parses.
  certificate_data* ok = ParseCert(cert_with(NameCn(std::string(880, 'x'))));
  EXPECT_NE(ok, nullptr) << Debug2Log();
  free_certificate_data(ok);
  ClearLogs();
  // An issuer of 1500 characters alone puts the validity header past the limit, although the
  // certificate is otherwise built the same way.
  EXPECT_EQ(ParseCert(cert_with(NameCn(std::string(1500, 'x')))), nullptr);
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("Error: Invalid data encountered at position ")) << Debug2Log();
}

// Each case changes one part of a good certificate. The test asks for no record and for some line
// in the log; the exact line is checked for one case at the end.
TEST_F(DerTest, MalformedLengthsAndSignaturesFailCleanly) {
  const Bytes ee = PkiDer("ee");
  cs::der::Certificate c;
  ASSERT_TRUE(cs::der::ParseCertificate(ee, c));
  // The view points at the serial's content inside `ee`, so the pointer difference is its offset,
  // and two octets back is its header.
  const size_t serial_at = static_cast<size_t>(c.serial.data() - ee.data()) - 2;  // 02 02 10 01
  ASSERT_EQ(ee[serial_at], 0x02);
  struct Case {
    const char* what;
    Bytes der;
  };
  std::vector<Case> cases;
  // Swaps `len` octets at `at` for `with`, on a copy. The lengths of the enclosing elements are
  // not adjusted; the walk meets the faulty serial header before that could matter.
  auto replace = [&](size_t at, size_t len, const Bytes& with) {
    Bytes d = ee;
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + len));
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
    return d;
  };
  // Four length octets are an accepted form, so this gets as far as the comparison with the octets
  // left, where a sum could wrap on a 32-bit size_t.
  cases.push_back({"4-octet length of 2^32-1", replace(serial_at, 4, Hex("02 84 FF FF FF FF 10 01"))});
  // 80 announces zero length octets, the indefinite form.
  cases.push_back({"indefinite length", replace(serial_at, 4, Hex("02 80 10 01"))});
  // A length of 2 fits the short form, so 81 02 is refused although its value is right.
  cases.push_back({"non-minimal length", replace(serial_at, 4, Hex("02 81 02 10 01"))});
  // Five length octets exceed the limit of four, whatever their value.
  cases.push_back({"five length octets", replace(serial_at, 4, Hex("02 85 00 00 00 00 02 10 01"))});
  // The signature BIT STRING: empty, and with unused bits.
  const size_t sig_at = static_cast<size_t>(c.signature.data() - ee.data()) - 5;  // 03 82 01 01 00
  ASSERT_EQ(ee[sig_at], 0x03);
  // Keeps everything before the signature and ends with an empty BIT STRING. The outer length is
  // then set to the new size less its 4 header octets, so the missing unused-bits octet is the
  // only fault.
  Bytes empty_sig(ee.begin(), ee.begin() + static_cast<std::ptrdiff_t>(sig_at));
  empty_sig.insert(empty_sig.end(), {0x03, 0x00});
  empty_sig[2] = static_cast<uint8_t>((empty_sig.size() - 4) >> 8);
  empty_sig[3] = static_cast<uint8_t>(empty_sig.size() - 4);
  cases.push_back({"empty signature BIT STRING", empty_sig});
  Bytes unused = ee;
  // Offset 4 is just past 03 82 01 01: the octet that counts unused bits.
  unused[sig_at + 4] = 0x01;
  cases.push_back({"signature with unused bits", unused});
  // The to-be-signed header in a four-octet form (83 00 01 8C is not minimal).
  Bytes tbs83(ee.begin(), ee.begin() + 4);
  // The header 30 82 hh ll becomes 30 83 00 hh ll: the same length with a leading zero octet, one
  // octet longer in all.
  tbs83.insert(tbs83.end(), {0x30, 0x83, 0x00, ee[6], ee[7]});
  tbs83.insert(tbs83.end(), ee.begin() + 8, ee.end());
  // The outer length takes in that extra octet, so the walk gets as far as the header under test.
  const size_t outer = tbs83.size() - 4;
  tbs83[2] = static_cast<uint8_t>(outer >> 8);
  tbs83[3] = static_cast<uint8_t>(outer);
  cases.push_back({"to-be-signed length in 83 form", tbs83});
  // The outer algorithm differs from the signed one.
  Bytes alg = ee;
  const size_t outer_alg = static_cast<size_t>(c.algorithm.oid.data() - ee.data());
  // Octet 8 is the last of the nine in this identifier. Changing it names another algorithm
  // without altering a length, so only the comparison of the two algorithms can notice.
  alg[outer_alg + 8] = 0x0C;
  cases.push_back({"outer algorithm not the signed one", alg});
  // The outer header still states the full size, so 300 octets are too few.
  cases.push_back({"truncated", Bytes(ee.begin(), ee.begin() + 300)});
  for (const Case& k : cases) {
    ClearLogs();
    EXPECT_EQ(ParseCert(k.der), nullptr) << k.what;
    EXPECT_NE(Debug2Log(), "") << k.what;
  }
  // The exact line for a header that does not read.
  ClearLogs();
  EXPECT_EQ(ParseCert(cases[1].der), nullptr);
  // Only two octets are shown, because 80 announces no further length octets.
  EXPECT_EQ(Debug2Log(), "\nError: Invalid data encountered at position " + std::to_string(serial_at) + ": 02 80.\n");
}

// Reads a v1 certificate, where the version is 0, and then checks what is decoded from the
// extensions of three v3 certificates and a critical one.
TEST_F(DerTest, VersionOneAndExtensions) {
  certificate_data* v1 = ParseCert(PkiDer("ee_v1"));
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->version, 0u);
  free_certificate_data(v1);

  cs::der::Certificate c;
  // The octets passed in are a temporary that is gone after this statement, so the views in `c`
  // must not be read afterwards; the decoded usage values can be.
  ASSERT_TRUE(cs::der::ParseCertificate(PkiDer("subca"), c));
  EXPECT_TRUE(c.usage.ca);
  // Must be fatal, since the next line dereferences the optional.
  ASSERT_TRUE(c.usage.path_len.has_value());
  EXPECT_EQ(*c.usage.path_len, 0u);
  EXPECT_TRUE(c.usage.key_usage & cs::der::kKeyCertSign);
  ASSERT_TRUE(cs::der::ParseCertificate(PkiDer("ee"), c));
  EXPECT_FALSE(c.usage.ca);
  EXPECT_TRUE(c.usage.code_signing);
  EXPECT_FALSE(c.usage.unknown_critical);
  ASSERT_TRUE(cs::der::ParseCertificate(PkiDer("ee_critical"), c));
  // The parse succeeds all the same: an unknown critical extension is reported through the flag.
  EXPECT_TRUE(c.usage.unknown_critical);
  ASSERT_TRUE(cs::der::ParseCertificate(PkiDer("ee_server"), c));
  EXPECT_FALSE(c.usage.code_signing);
}

// Covers a name longer than the buffer, identifiers that only resemble the common name's, and the
// printing form of the call.
TEST_F(DerTest, CommonNames) {
  const std::string seventy(70, 'c');
  const Bytes name = NameCn(seventy);
  // Drops the outer header to leave the Name's content. Two octets are right because the length
  // fits the short form: 70 characters, 2 for their header, 5 for the identifier and 2 each for
  // SEQUENCE and SET make 81.
  const Bytes content(name.begin() + 2, name.end());
  char buf[64];
  ASSERT_EQ(getCNfromSubject(content.data(), static_cast<int32_t>(content.size()), buf, sizeof buf), 0);
  // The 64-octet buffer takes 63 characters and the NUL.
  EXPECT_EQ(std::string(buf), std::string(63, 'c'));
  // Only the whole identifier 2.5.4.3 names a common name.
  const Bytes other = Seq({Tlv(0x31, Seq({Oid("2A 55 04 03"), Tlv(0x0C, Bytes{'x'})})),
                           Tlv(0x31, Seq({Oid("03"), Tlv(0x0C, Bytes{'y'})}))});
  const Bytes other_content(other.begin() + 2, other.end());
  // One identifier ends in the right octets and the other is only the last of them; neither equals
  // 55 04 03, so there is no common name.
  EXPECT_EQ(getCNfromSubject(other_content.data(), static_cast<int32_t>(other_content.size()), buf, sizeof buf), 1);
  char* text = nullptr;
  // Here a missing common name is not an error: the call returns 0 with an empty string, which the
  // caller frees.
  ASSERT_EQ(pki_convert_der_to_printable(other_content.data(), static_cast<int32_t>(other_content.size()), &text), 0);
  EXPECT_STREQ(text, "");
  free(text);
  const std::string printed =
      Captured([&] { getCNfromSubject(content.data(), static_cast<int32_t>(content.size()), nullptr, 0); });
  // With a null buffer the whole value is printed, not cut at 63.
  EXPECT_EQ(printed, seventy + "\n");
}

// Looks for fragments of the layout and not the full text, so serials and keys may change with the
// files. A double space after a colon comes from a label that ends in a space followed by a value
// that is printed with a leading one.
TEST_F(DerTest, PrintOutsAreReadable) {
  const std::string cert = Captured([] {
    const Bytes d = PkiDer("ee");
    // Display mode returns no record, so there is nothing to free.
    parseAsn1object(d.data(), static_cast<int32_t>(d.size()), 1);
  });
  for (const char* part :
       {"Certificate:\n    Data:\n        Version : 3 ( 02 )\n", "        Serial Number : 10 01\n",
        "    Signature Alg : sha512WithRSAEncryption\n", "        Issuer : CN=Test Sub CA\n",
        "        Subject : CN=Test Image Signer\n", "            Not After :  31/12/2049 23:59:59 GMT\n",
        "            Public Key Algorithm:  rsaEncryption\n", "                Exponent :  01 00 01\n",
        "        X509v3 extensions:\n", "            basicConstraints: critical 30 00\n",
        "    Signature Algorithm:  sha512WithRSAEncryption\n\n                   "}) {
    EXPECT_THAT(cert, testing::HasSubstr(part)) << part << "\n---\n" << cert;
  }
  const std::string crl =
      Captured([] { pki_display_crl_info(PkiDer("crl").data(), static_cast<int32_t>(PkiDer("crl").size())); });
  for (const char* part :
       {"Certificate Revocation List (CRL):\n", "        Version : 2 ( 01 )\n", "        Revoked Certificates:\n",
        "          Serial Number: 10 02\n", "cRLReason: ", "        CRL extensions:\n", "authorityKeyIdentifier: "}) {
    EXPECT_THAT(crl, testing::HasSubstr(part)) << part << "\n---\n" << crl;
  }
  const std::string empty = Captured(
      [] { pki_display_crl_info(PkiDer("crl_empty").data(), static_cast<int32_t>(PkiDer("crl_empty").size())); });
  // The line stands in place of the revoked list's heading when the list is absent.
  EXPECT_THAT(empty, testing::HasSubstr("    No Revoked Certificates\n")) << empty;
  // Printing goes to the output alone; the three good objects leave the log empty.
  EXPECT_EQ(Debug2Log(), "");
}

}  // namespace
