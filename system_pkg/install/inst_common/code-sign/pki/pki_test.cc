// Certificate and CRL accessors and the signature checks with an issuer's key.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "code_sign.h"
#include "cs_rsalib.h"
#include "der/certificate.h"
#include "testing/cs_testing.h"
#include "testing/der_build.h"
#include "testing/private_root.h"

namespace {

using namespace cs::testing;

class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CS_REQUIRE_PRIVATE_ROOT();
    ClearLogs();
  }
  // Gets the modulus through the exported accessor, so the signature tests depend on it as well.
  // EXPECT is used because ASSERT needs a function that returns void. If the call fails, the
  // zeroed blob gives an empty key.
  static Bytes Key(const std::string& name) {
    Bytes der = PkiDer(name);
    cs_blob cert{der.data(), static_cast<uint32_t>(der.size())}, key{};
    EXPECT_EQ(pki_get_pubkey_from_cert(&cert, &key), 0) << name;
    Bytes out(key.data, key.data + key.len);
    free(key.data);
    return out;
  }
  // The exported check takes a modulus but no exponent, so a test can vary only the modulus.
  static int VerifyCert(const Bytes& cert, const Bytes& key) {
    return pki_verify_cert_using_public_key(cert.data(), static_cast<int32_t>(cert.size()), key.data(),
                                            static_cast<int32_t>(key.size()));
  }
  static int VerifyCrl(const Bytes& crl, const Bytes& key) {
    return pki_verify_crl_using_public_key(crl.data(), static_cast<int32_t>(crl.size()), key.data(),
                                           static_cast<int32_t>(key.size()));
  }
};

TEST_F(PkiTest, Accessors) {
  const Bytes ee = PkiDer("ee");
  const int32_t len = static_cast<int32_t>(ee.size());
  // A marker that is not a real address: it is only compared, to show that the refused kind 3
  // leaves the blob alone.
  cs_blob out{reinterpret_cast<uint8_t*>(0x1), 77};
  EXPECT_EQ(pki_get_nameobj_from_cert(ee.data(), len, &out, 3), 1);
  EXPECT_EQ(out.data, reinterpret_cast<uint8_t*>(0x1));  // untouched
  EXPECT_EQ(out.len, 77u);
  cs::der::Certificate c;
  ASSERT_TRUE(cs::der::ParseCertificate(ee, c));
  ASSERT_EQ(pki_get_nameobj_from_cert(ee.data(), len, &out, PKI_NAME_ISSUER), 0);
  EXPECT_EQ(Bytes(out.data, out.data + out.len), Bytes(c.issuer.begin(), c.issuer.end()));
  // Each successful accessor call puts a new allocation in out, so the old one is freed before out
  // is used again.
  free(out.data);
  ASSERT_EQ(pki_get_nameobj_from_cert(ee.data(), len, &out, PKI_NAME_SUBJECT), 0);
  char* cn = nullptr;
  ASSERT_EQ(pki_convert_der_to_printable(out.data, static_cast<int32_t>(out.len), &cn), 0);
  EXPECT_STREQ(cn, "Test Image Signer");
  free(cn);
  free(out.data);
  ASSERT_EQ(pki_get_serial_from_cert(ee.data(), len, &out), 0);
  // The serial comes as the INTEGER's content, without tag and length.
  EXPECT_EQ(Bytes(out.data, out.data + out.len), (Bytes{0x10, 0x01}));
  free(out.data);
  // A 2048-bit key: 256 octets, the INTEGER's leading zero dropped.
  const Bytes key = Key("ee");
  EXPECT_EQ(key.size(), 256u);
  // The parser keeps the sign octet and GetPublicKey drops it, hence 257 here and 256 above.
  EXPECT_EQ(c.modulus.size(), 257u);
  EXPECT_EQ(key, Bytes(c.modulus.begin() + 1, c.modulus.end()));
  Bytes bad = ee;
  bad[10] ^= 0xFF;
  // The length of 20 alone cuts the certificate short, on top of the changed octet.
  EXPECT_EQ(pki_get_serial_from_cert(bad.data(), 20, &out), 1);
}

TEST_F(PkiTest, CrlAccessors) {
  const Bytes crl = PkiDer("crl");
  crl_info info{};
  EXPECT_EQ(pki_get_info_from_crl(crl.data(), static_cast<int32_t>(crl.size()), nullptr), 1);
  ASSERT_EQ(pki_get_info_from_crl(crl.data(), static_cast<int32_t>(crl.size()), &info), 0);
  EXPECT_GT(info.next_update, info.last_update);
  char* cn = nullptr;
  ASSERT_EQ(pki_convert_der_to_printable(info.issuer.data, static_cast<int32_t>(info.issuer.len), &cn), 0);
  EXPECT_STREQ(cn, "Test Sub CA");
  free(cn);
  free(info.issuer.data);
  crl_revoked_list list{};
  ASSERT_EQ(pki_get_revoked_list_from_crl(crl.data(), static_cast<int32_t>(crl.size()), &list), 0);
  ASSERT_EQ(list.count, 1u);
  // Entries hold serial content octets in the same form as pki_get_serial_from_cert, so the two
  // can be compared directly.
  EXPECT_EQ(Bytes(list.entries[0].data, list.entries[0].data + list.entries[0].len), (Bytes{0x10, 0x02}));
  // The entry's data goes first, because freeing the array would lose the pointer to it.
  free(list.entries[0].data);
  free(list.entries);
  // The list is used again without a reset, so a count of 0 shows that the call overwrote the old
  // count of 1. There is nothing to free afterwards, since entries is null.
  const Bytes empty = PkiDer("crl_empty");
  ASSERT_EQ(pki_get_revoked_list_from_crl(empty.data(), static_cast<int32_t>(empty.size()), &list), 0);
  EXPECT_EQ(list.count, 0u);
}

TEST_F(PkiTest, SignaturesVerifyWithTheIssuersKey) {
  const Bytes root = Key("root"), sub = Key("subca"), root2 = Key("root2");
  EXPECT_EQ(VerifyCert(PkiDer("root"), root), 0);  // self-signed
  EXPECT_EQ(VerifyCert(PkiDer("subca"), root), 0);
  // A well-formed key of another certificate must fail, which shows that the success above depends
  // on the key.
  EXPECT_EQ(VerifyCert(PkiDer("subca"), root2), 1);
  for (const char* ee : {"ee", "ee_sha256", "ee_sha1", "ee_v1", "ee_gt"}) {
    EXPECT_EQ(VerifyCert(PkiDer(ee), sub), 0) << ee;
  }
  EXPECT_EQ(VerifyCrl(PkiDer("crl"), sub), 0);
  EXPECT_EQ(VerifyCrl(PkiDer("crl_sha256"), sub), 0);
  EXPECT_EQ(VerifyCrl(PkiDer("crl_root"), root), 0);
  EXPECT_EQ(VerifyCrl(PkiDer("crl_impostor"), sub), 1);
  // The same CRL verified with sub above, so the key is the only difference.
  EXPECT_EQ(VerifyCrl(PkiDer("crl"), root), 1);
  // array_for_rsa is global and holds the key of a verification after the call has returned. The
  // callers passed no exponent, so 65537 was filled in by the check itself.
  EXPECT_EQ(array_for_rsa.exponent, 65537u);
  EXPECT_EQ(array_for_rsa.modulus_len, 256u);
  // The logs pile up over all the calls above, because only SetUp clears them, so the lines are
  // searched for and not compared whole.
  EXPECT_THAT(Debug1Log(), testing::HasSubstr("Verifying Certificate with sha512WithRSAEncryption Algorithm\n"));
  EXPECT_THAT(Debug1Log(), testing::HasSubstr("Verifying CRL with sha256WithRSAEncryption Algorithm\n"));
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("Signature from Certificate:\n"));
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("Hashing "));
}

TEST_F(PkiTest, AnyChangedOctetOfTheSignedPartFails) {
  const Bytes sub = Key("subca");
  const Bytes ee = PkiDer("ee");
  cs::der::Certificate c;
  ASSERT_TRUE(cs::der::ParseCertificate(ee, c));
  // The parsed spans point into ee, so the difference is the offset of the signed part within the
  // certificate.
  const size_t from = static_cast<size_t>(c.tbs.data() - ee.data());
  // Octets whose change still parses: inside the key, the times, the names.
  int checked = 0;
  // Flips the lowest bit of every seventh octet, each time in a fresh copy, so only one octet is
  // wrong at once.
  for (size_t i = from; i < from + c.tbs.size(); i += 7) {
    Bytes bad = ee;
    bad[i] ^= 0x01;
    cs::der::Certificate parsed;
    // A change that breaks the structure would be refused before the signature is looked at and
    // would prove nothing about the digest.
    if (!cs::der::ParseCertificate(bad, parsed)) continue;
    ++checked;
    EXPECT_EQ(VerifyCert(bad, sub), 1) << "octet " << i;
  }
  // Without this the test would also pass if no changed certificate parsed and the loop checked
  // nothing.
  EXPECT_GT(checked, 50);
}

TEST_F(PkiTest, UnsupportedAlgorithmsAreRefused) {
  const Bytes sub = Key("subca");
  if (!std::ifstream(PkiPath("ee_md5.der")).good()) GTEST_SKIP() << "this openssl made no MD5 certificate";
  // MD5 has a row in oidtestlist, so its name is found and the refusal comes from the choice of
  // digest. The identifier further down has no row and fails earlier, with other log lines.
  EXPECT_EQ(VerifyCert(PkiDer("ee_md5"), sub), 1);
  EXPECT_EQ(VerifyLog(), "Unspported Signature Algorithm in Certificate\n");
  ClearLogs();
  // sha384WithRSAEncryption is not in the list at all.
  cs::der::Certificate c;
  const Bytes ee = PkiDer("ee");
  ASSERT_TRUE(cs::der::ParseCertificate(ee, c));
  Bytes tbs(c.tbs.begin(), c.tbs.end());
  // The identifier's content is nine octets, so offset 8 is its last arc; 0C there makes it 12,
  // the arc of sha384WithRSAEncryption.
  const size_t at = static_cast<size_t>(c.tbs_algorithm.oid.data() - c.tbs.data()) + 8;
  tbs[at] = 0x0C;
  // The outer algorithm is given the same identifier as the changed inner one, so a mismatch
  // between the two cannot be the reason for the refusal.
  const Bytes cert = SignedObject(tbs, kSha384Rsa, PkiPath("subca.key"));
  EXPECT_EQ(VerifyCert(cert, sub), 1);
  EXPECT_EQ(VerifyLog(),
            "Unsupported Signature Algorithm in the certificate\nError get the signature from the certificate\n");
}

TEST_F(PkiTest, KeysAndSignaturesOfTheWrongSize) {
  const Bytes ee = PkiDer("ee");
  EXPECT_EQ(VerifyCert(ee, Bytes(265, 0x01)), 1);  // longer than the key record holds
  // No key at all has to fail as well.
  EXPECT_EQ(pki_verify_cert_using_public_key(ee.data(), static_cast<int32_t>(ee.size()), nullptr, 0), 1);
  // A certificate whose signature is 300 octets.
  cs::der::Certificate c;
  ASSERT_TRUE(cs::der::ParseCertificate(ee, c));
  // The signed part is the real one and the key is the right one, so the 300 octets in place of
  // 256 are what is tested.
  const Bytes big = Seq({Bytes(c.tbs.begin(), c.tbs.end()), AlgId(kSha512Rsa), BitString(Bytes(300, 0x11))});
  EXPECT_EQ(VerifyCert(big, Key("subca")), 1);
  // A modulus INTEGER that is empty or negative gives no key.
  for (const Bytes& modulus : {Tlv(0x02, {}), Int("80 01")}) {
    const Bytes spki = Seq({AlgId("2A 86 48 86 F7 0D 01 01 01"), BitString(Seq({modulus, Int("01 00 01")}))});
    // A small to-be-signed part built by hand: version, serial, algorithm, issuer, validity,
    // subject and key. The other fields are well formed, so the modulus is what gets it refused.
    const Bytes t = Seq({Tlv(0xA0, Int("02")), Int("01"), AlgId(kSha512Rsa), NameCn("a"),
                         Seq({Utc("240101000000Z"), Utc("490101000000Z")}), NameCn("b"), spki});
    // The signature is filler, which does no harm because reading the key does not verify it.
    Bytes cert = Seq({t, AlgId(kSha512Rsa), BitString(Bytes(256, 1))});
    cs_blob blob{cert.data(), static_cast<uint32_t>(cert.size())}, key{};
    EXPECT_EQ(pki_get_pubkey_from_cert(&blob, &key), 1);
  }
}

}  // namespace
