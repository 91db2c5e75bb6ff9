// Object identifiers of oidtestlist and certificate times.
#include <openssl/objects.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "code_sign.h"
#include "oid/cert_time.h"
#include "oid/oid_list.h"
#include "testing/cs_testing.h"
#include "testing/private_root.h"

namespace {

using cs::testing::Hex;

class OidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CS_REQUIRE_PRIVATE_ROOT();
    // The tests compare the whole verify log, so lines left by an earlier test would break them.
    cs::testing::ClearLogs();
  }
};

TEST_F(OidTest, SignatureAlgorithmNames) {
  char name[64];
  // Only the content octets are passed, without the 06 tag and the length, as OidName expects.
  const auto sha256 = Hex("2A 86 48 86 F7 0D 01 01 0B");
  ASSERT_EQ(get_signature_alg_str_from_oid(sha256.data(), static_cast<int32_t>(sha256.size()), name, sizeof name), 0);
  EXPECT_STREQ(name, "sha256WithRSAEncryption");
  const auto md5 = Hex("2A 86 48 86 F7 0D 01 01 04");
  ASSERT_EQ(get_signature_alg_str_from_oid(md5.data(), static_cast<int32_t>(md5.size()), name, sizeof name), 0);
  EXPECT_STREQ(name, "md5withRSAEncryption");
  char small[7];
  ASSERT_EQ(get_signature_alg_str_from_oid(md5.data(), static_cast<int32_t>(md5.size()), small, sizeof small), 0);
  // Seven octets hold six characters and the terminator, and a cut name still counts as success.
  EXPECT_STREQ(small, "md5wit");
  // Differs from the sha512 and sha256 rows only in the last arc, 12, which has no row.
  const auto sha384 = Hex("2A 86 48 86 F7 0D 01 01 0C");
  EXPECT_EQ(get_signature_alg_str_from_oid(sha384.data(), static_cast<int32_t>(sha384.size()), name, sizeof name), 1);
  // A prefix of a known identifier is not that identifier.
  EXPECT_EQ(get_signature_alg_str_from_oid(md5.data(), 8, name, sizeof name), 1);
}

TEST_F(OidTest, EveryRowEncodesAsOpensslEncodesIt) {
  // KnownOids skips a row that does not encode, so a bad row would show up as a smaller count.
  ASSERT_EQ(cs::KnownOids().size(), 20u);
  for (const auto& row : oidtestlist) {
    cs::OidNode node;
    ASSERT_TRUE(cs::oid_text_to_der(row[0], node)) << row[0];
    std::string dotted = row[0];
    for (char& c : dotted) c = c == ' ' ? '.' : c;
    // The 1 makes OpenSSL accept only the numeric form, so the expected octets come from the arcs
    // and not from a name lookup.
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted.c_str(), 1);
    ASSERT_NE(obj, nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d_ASN1_OBJECT allocates the buffer itself, hence the OPENSSL_free below.
    const int len = i2d_ASN1_OBJECT(obj, &der);
    EXPECT_EQ(cs::testing::Bytes(der, der + len), cs::testing::Bytes(node.der.begin(), node.der.begin() + node.len))
        << row[1];
    OPENSSL_free(der);
    ASN1_OBJECT_free(obj);
  }
  EXPECT_EQ(cs::testing::VerifyLog(), "");
}

TEST_F(OidTest, BadTextsAreRefusedWithTheirLine) {
  // 268435456 is 2^28, one more than an arc may be. In the last case seven arcs of four octets
  // start at 3, 7 and so on up to 27, which is still allowed; the eighth would start at 31 and is
  // refused for length.
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"1.2.840", "Invalid OID string.\n"},
      {"1 2  840", "Invalid OID string.\n"},
      {"1 2 840 ", "Invalid OID string.\n"},
      {"1", "Invalid OID string.\n"},
      {"0 2 840", "Invalid value in OID.\n"},
      {"1 2 0", "Invalid value in OID.\n"},
      {"3 1", "Invalid value in OID.\n"},
      {"1 40", "Invalid value in OID.\n"},
      {"2 176", "Invalid value in OID.\n"},
      {"1 2 -5", "Invalid value in OID.\n"},
      {"1 2 268435456", "Invalid value in OID.\n"},
      {"1 2 268435455 268435455 268435455 268435455 268435455 268435455 268435455 1", "Excessively long OID.\n"},
  };
  for (const auto& c : cases) {
    cs::testing::ClearLogs();
    cs::OidNode node;
    EXPECT_FALSE(cs::oid_text_to_der(c.text, node)) << c.text;
    EXPECT_EQ(cs::testing::VerifyLog(), c.line) << c.text;
  }
  cs::OidNode node;
  ASSERT_TRUE(cs::oid_text_to_der("2 175 268435455", node));
  // Two header octets, one for the first two arcs and four for 268435455, the largest arc.
  EXPECT_EQ(node.len, 7u);
}

TEST_F(OidTest, TimesConvertAsUtcWhateverTheZone) {
  // A conversion that went through local time would be hours off in this zone.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // 50 and 49 sit on either side of the century split: 1950 gives negative seconds, 2049 a value
  // beyond 31 bits.
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"240315120000Z", 1710504000}, {"500101000000Z", -631152000},   {"491231235959Z", 2524607999},
      {"000229000000Z", 951782400},  {"20550101000000Z", 2682374400}, {"19991231235959Z", 946684799},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cs_convert_to_time_t(reinterpret_cast<const uint8_t*>(c.text), static_cast<int32_t>(strlen(c.text))),
              c.seconds)
        << c.text;
  }
  EXPECT_EQ(cs::testing::VerifyLog(), "");
  // In order: 12 octets, no Z, a digit in place of the Z, a letter in the seconds, 30 February,
  // month 13, hour 25, 14 octets, and an empty text.
  for (const char* bad : {"24031512000Z", "240315120000", "2403151200001", "24031512000AZ", "240230120000Z",
                          "241315120000Z", "240315250000Z", "2024031512000Z", ""}) {
    cs::testing::ClearLogs();
    EXPECT_EQ(cs_convert_to_time_t(reinterpret_cast<const uint8_t*>(bad), static_cast<int32_t>(strlen(bad))), 2) << bad;
    EXPECT_EQ(cs::testing::VerifyLog(), "ASN1 invalid time:\n") << bad;
  }
  // Later tests in this process would otherwise run in New York time; tzset makes the C library
  // read the variable again.
  unsetenv("TZ");
  tzset();
}

}  // namespace
