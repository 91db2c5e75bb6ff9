// The chain from an end entity through "/install/certs" to the root store,
// with the revocation list, on the openssl-made PKI.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/cert_store.h"
#include "code_sign.h"
#include "common/cs_clock.h"
#include "testing/cs_testing.h"
#include "testing/private_root.h"

namespace {

using namespace cs::testing;

// The search resumes one character after each hit, so overlapping hits count as well: "aa" is
// found twice in "aaa".
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each test starts from files that verify: one sub-CA, a store of two roots and a revocation list.
// A test then swaps or damages some of them and expects a certain code. They lie at the fixed
// paths the chain reads, so CS_REQUIRE_PRIVATE_ROOT has to stay ahead of the first write in SetUp.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CS_REQUIRE_PRIVATE_ROOT();
    Pki();
    InstallSubCas({"subca"});
    // root2 has another subject and comes first, so the search must step over it by its length to
    // reach root.
    InstallRootStore({"root2", "root"});
    InstallCrl("crl");
    ClearLogs();
  }
  // Drops a time set by the test, which would otherwise carry over to the next one in the same
  // process.
  void TearDown() override { cs::SetNowForTest(std::nullopt); }
  // Runs at debug level 0. The Debug1 and Debug2 logs are filled all the same, and the tests below
  // rely on that.
  static int Verify(const std::string& ee) { return verify_cert(PkiPath(ee + ".der").c_str(), 0); }
};

TEST_F(ChainTest, ValidChainPasses) {
  EXPECT_EQ(Verify("ee"), CS_OK) << VerifyLog();
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("return value from cert chain 0\n"));
  const std::string d1 = Debug1Log();
  // Each line only has to occur; their order is not checked. The "Test Root CA" line comes from
  // checking the root against its own key.
  for (const char* line :
       {"\nValidating End Entity Certificate...\n", "\nValidating SubCA Certificate...\n",
        "\nValidating Root Certificate...\n", "certificate \"Test Image Signer\" VALID and Not Revoked\n",
        "Signature of CRL Successfully Verified using \"Test Sub CA\" Certificate\n\n",
        "Signature of \"Test Root CA\" Certificate Successfully Verified\n\n",
        "Signature of \"Test Sub CA\" Certificate Successfully Verified\n\n",
        "Signature of \"Test Image Signer\" Certificate Successfully Verified\n\n"}) {
    EXPECT_THAT(d1, testing::HasSubstr(line)) << line;
  }
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("\nRoot Certificate found.\n"));
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("\nsubca Certificate found.\n"));
}

TEST_F(ChainTest, OtherSignersThatChain) {
  for (const char* ee : {"ee_sha256", "ee_sha1", "ee_v1", "ee_gt"}) {
    // Cleared for each signer, so a failure prints the lines of that signer alone.
    ClearLogs();
    EXPECT_EQ(Verify(ee), CS_OK) << ee << "\n" << VerifyLog();
  }
}

// One row of the fault table: the certificates and list to install, the signer to verify, and the
// code and log line expected. An empty crl means that no list is installed.
struct Case {
  const char* name;
  std::vector<std::string> subcas;
  std::vector<std::string> roots;
  const char* crl;
  const char* ee;
  int code;
  const char* line;  // expected in "/tmp/Signature_verify.log"
};

// Each row expects the first fault that the order of checks meets. With only root2 in the store
// the name lookup fails before any signature is tried. A signer that is not yet valid shares its
// code with an expired one, as both lie outside the period. The expired sub-CA is reported only
// after all signatures, all roles and the end entity's own status have passed.
const Case kCases[] = {
    {"wrong root", {"subca"}, {"root2"}, "crl", "ee", CS_ERR_ISSUER_NOT_FOUND, "Root certificate not found\n"},
    {"no sub-CA", {"othersub"}, {"root"}, "", "ee", CS_ERR_ISSUER_NOT_FOUND, "Issuer certificate not found\n"},
    {"revoked",
     {"subca"},
     {"root"},
     "crl",
     "ee_revoked",
     CS_ERR_CERT_REVOKED,
     "Error: CA certificate \"Test Revoked Signer\" has been revoked\n"},
    {"revoked 27th of 30", {"subca"}, {"root"}, "crl_many", "ee_27", CS_ERR_CERT_REVOKED, "has been revoked\n"},
    {"expired",
     {"subca"},
     {"root"},
     "crl",
     "ee_expired",
     CS_ERR_CERT_EXPIRED,
     "Validity of certificate cannot be verified, CN=Test Expired Signer\n"},
    {"not yet valid",
     {"subca"},
     {"root"},
     "crl",
     "ee_future",
     CS_ERR_CERT_EXPIRED,
     "Error: Certificate \"Test Future Signer\" is outside its validity period\n"},
    {"expired sub-CA",
     {"subca_expired"},
     {"root"},
     "",
     "ee",
     CS_ERR_CERT_EXPIRED,
     "Validity of Issuer certificate cannot be verified, CN=Test Sub CA\n"},
    {"stale CRL", {"subca"}, {"root"}, "crl_stale", "ee", CS_ERR_CRL_VALIDITY, "Error: CRL is past its next update"},
    {"CRL of a root not in the sub-CA directory",
     {"subca"},
     {"root"},
     "crl_root",
     "ee",
     CS_ERR_ISSUER_NOT_FOUND,
     "CRL Issuer certificate not found\n"},
    {"CRL of a CA under another root",
     {"subca", "othersub"},
     {"root"},
     "crl_other",
     "ee",
     CS_ERR_CRL_VERIFY,
     "CRL Verification Failed\n"},
    {"CRL signed by another key under the sub-CA's name",
     {"subca"},
     {"root"},
     "crl_impostor",
     "ee",
     CS_ERR_CRL_VERIFY,
     "CRL Verification Failed\n"},
    {"leaf posing as a sub-CA",
     {"leafca"},
     {"root"},
     "",
     "ee_under_leaf",
     CS_ERR_CERT_VERIFY,
     "Error: Certificate \"Test Leaf CA\" is not a CA certificate\n"},
    {"unknown critical extension",
     {"subca"},
     {"root"},
     "crl",
     "ee_critical",
     CS_ERR_CERT_VERIFY,
     "carries a critical extension that is not understood\n"},
    {"signer without code signing usage",
     {"subca"},
     {"root"},
     "crl",
     "ee_server",
     CS_ERR_CERT_VERIFY,
     "Error: Certificate \"Test Server\" may not sign code\n"},
};

TEST_F(ChainTest, EachFaultFailsWithItsCode) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Emptied for each row, since a sub-CA left by the row before would be found by its name: the
    // "no sub-CA" row would then find the one from "wrong root".
    std::filesystem::remove_all("/install/certs", ec);
    std::filesystem::create_directories("/install/certs");
    for (const auto& s : c.subcas) WriteBytes("/install/certs/" + s + ".der", PkiDer(s));
    // The store takes its certificates back to back, in the order of the row;
    // InstallRootStoreBytes supplies the header in front.
    Bytes store;
    for (const auto& r : c.roots) {
      const Bytes d = PkiDer(r);
      store.insert(store.end(), d.begin(), d.end());
    }
    InstallRootStoreBytes(store);
    InstallCrl(c.crl);
    ClearLogs();
    EXPECT_EQ(Verify(c.ee), c.code) << VerifyLog();
    EXPECT_THAT(VerifyLog(), testing::HasSubstr(c.line)) << VerifyLog();
    EXPECT_THAT(VerifyLog(), testing::HasSubstr("return value from cert chain " + std::to_string(c.code) + "\n"));
  }
}

TEST_F(ChainTest, TamperedSubCaFailsVerification) {
  Bytes sub = PkiDer("subca");
  // Flipping one bit there keeps the lengths and names whole, so the sub-CA is still found and
  // parsed, and the fault shows only when its signature is checked against the root.
  sub[sub.size() - 10] ^= 0x01;  // inside its signature
  WriteBytes("/install/certs/subca.der", sub);
  EXPECT_EQ(Verify("ee"), CS_ERR_CERT_VERIFY);
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Verification of certificate failed, Error = 1\n"));
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Certificate Verification Failed\n"));
}

TEST_F(ChainTest, ClockNotSetOnlyWarns) {
  cs::SetNowForTest(0);  // a card that booted without time
  // At time 0 the check fails on the start of the period, not its end; both set the same flag,
  // hence the word "expired" in the log.
  EXPECT_EQ(Verify("ee_expired"), CS_OK) << VerifyLog();
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Certificate has expired, validity from : "));
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("Warning: Continuing with Expired Certificate\n"));
  EXPECT_THAT(Debug1Log(), testing::HasSubstr("certificate \"Test Expired Signer\" EXPIRED and Not Revoked\n"));
  // A stale list is excused as well while the clock is unset. With the clock set, the same list
  // fails in the table above with CS_ERR_CRL_VALIDITY.
  InstallCrl("crl_stale");
  EXPECT_EQ(Verify("ee"), CS_OK) << VerifyLog();
  // A set clock past the list's next update (30 days after it was made).
  InstallCrl("crl");
  // 40 days on is 10 past the list's next update. The signer's own period is checked before the
  // list, so the expected code also shows that the signer is still valid then.
  cs::SetNowForTest(static_cast<int64_t>(time(nullptr)) + 40 * 86400);
  EXPECT_EQ(Verify("ee"), CS_ERR_CRL_VALIDITY);
}

TEST_F(ChainTest, MissingListIsToleratedAnUnusableOneIsNot) {
  InstallCrl("");
  EXPECT_EQ(Verify("ee"), CS_OK) << VerifyLog();
  // Three, as the list is looked for afresh for the end entity, the sub-CA and the root.
  EXPECT_EQ(CountOf(Debug2Log(), "No CRL\n"), 3);
  ClearLogs();
  // The file can be read but is not a CRL, so the failure has to come from parsing.
  WriteBytes("/boot/certs/crl.der", Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  EXPECT_EQ(Verify("ee"), CS_ERR_GENERAL);
  EXPECT_THAT(VerifyLog(), testing::HasSubstr("CRL parse error\n"));
  unlink("/boot/certs/crl.der");
  // A directory opens but cannot be read like a file, which gives the read code and not the open
  // code. The file had to go first to free the name.
  mkdir("/boot/certs/crl.der", 0755);
  ClearLogs();
  EXPECT_EQ(Verify("ee"), CS_ERR_FILE_READ);
  // Cleared away so that the next SetUp can put a file at this path again.
  rmdir("/boot/certs/crl.der");
}

// Whatever the chain reads whole fails at once when a FIFO is planted there
// (an open that waited for a writer would hang the check), with the same
// result and lines as an unreadable file (a directory) in its place.
TEST_F(ChainTest, PlantedFifoFailsAtOnceLikeAnUnreadableFile) {
  // One place to plant something unreadable, with the code and lines expected whether it is a
  // directory or a FIFO.
  struct Plant {
    const char* where;
    const char* path;
    std::vector<std::string> subcas;  // what else "/install/certs" holds
    int code;
    std::vector<std::string> lines;  // in "/tmp/Signature_verify.log" or, for the store, on standard output
  };
  // In the last row the planted entry is alone in the directory. The search skips it and ends with
  // no issuer found, where the other two rows give the read code itself.
  const Plant plants[] = {
      {"revocation list",
       "/boot/certs/crl.der",
       {"subca"},
       CS_ERR_FILE_READ,
       {"Error: Read failed for File /boot/certs/crl.der errno: ", "Error: CRL /boot/certs/crl.der cannot be read\n"}},
      {"root store",
       "/boot/certs/Root_Certificate_Store.bin",
       {"subca"},
       CS_ERR_FILE_READ,
       {"Error: Read failed for File /boot/certs/Root_Certificate_Store.bin errno: ", "Root certificate not found\n"}},
      {"sub-CA directory",
       "/install/certs/planted.der",
       {},
       CS_ERR_ISSUER_NOT_FOUND,
       {"Error: Read failed for File /install/certs/planted.der errno: ",
        "Certificate /install/certs/planted.der read Failed \n"}},
  };
  // The errno may differ between a directory and a FIFO, so its number is masked before the two
  // outputs are compared.
  const auto errno_free = [](const std::string& text) {
    return std::regex_replace(text, std::regex("errno: [0-9]+"), "errno: N");
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.where);
    std::string seen[2];  // directory, FIFO
    for (const bool fifo : {false, true}) {
      std::error_code ec;
      std::filesystem::remove_all("/install/certs", ec);
      std::filesystem::create_directories("/install/certs");
      for (const auto& s : p.subcas) WriteBytes("/install/certs/" + s + ".der", PkiDer(s));
      // Store and list are installed again on each turn, because the turn before may have replaced
      // one of them with its plant and then removed it.
      InstallRootStore({"root2", "root"});
      InstallCrl("crl");
      // Makes room for the plant where a file was just installed; in the sub-CA row there is
      // nothing to remove, which is no error.
      std::filesystem::remove(p.path, ec);
      ASSERT_EQ(fifo ? mkfifo(p.path, 0600) : mkdir(p.path, 0755), 0) << p.path;
      ClearLogs();
      int rc = -1;
      // Level 1 is needed here: ReadKeyStorage prints its failure line only when cs_debug is not
      // 0, and the root store row looks for that line in the captured output.
      const std::string out = Captured([&] { rc = verify_cert(PkiPath("ee.der").c_str(), 1); });
      EXPECT_EQ(rc, p.code) << (fifo ? "FIFO" : "directory") << "\n" << VerifyLog();
      for (const auto& line : p.lines) {
        EXPECT_THAT((VerifyLog() + out), testing::HasSubstr(line)) << (fifo ? "FIFO: " : "directory: ") << line;
      }
      seen[fifo] = errno_free(VerifyLog() + "\n--- Debug2\n" + Debug2Log() + "\n--- out\n" + out);
      std::filesystem::remove(p.path, ec);
    }
    // Both logs and the standard output must agree in full, apart from the masked numbers.
    EXPECT_EQ(seen[true], seen[false]);
  }
}

TEST_F(ChainTest, ListSpeaksOnlyForItsIssuersCertificates) {
  // Serial numbers are unique per issuer: the sub-CA's list judges the end
  // entity, not the sub-CA or the root, whose issuer is the root.
  EXPECT_EQ(Verify("ee"), CS_OK);
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("CRL issuer is not the certificate's issuer\n"));
}

TEST_F(ChainTest, SubCaDirectory) {
  std::error_code ec;
  std::filesystem::remove_all("/install/certs", ec);
  // A missing directory fails to open, while the empty one made below can be read and merely holds
  // no match, so the codes differ.
  EXPECT_EQ(Verify("ee"), CS_ERR_FILE_OPEN);
  EXPECT_THAT(
      VerifyLog(),
      testing::HasSubstr("subca Certificate read Failed(Error traversing certificate directory /install/certs) \n"));
  std::filesystem::create_directories("/install/certs");
  ClearLogs();
  EXPECT_EQ(Verify("ee"), CS_ERR_ISSUER_NOT_FOUND);
  // A file that is no certificate is skipped; the right one is still found,
  // and of two certificates with the sub-CA's name the one that signed wins.
  WriteBytes("/install/certs/0-garbage", Bytes{1, 2, 3});
  // The order in which a directory lists its entries is not fixed, so either of the two may be met
  // first. The result must not depend on it, which is what PickIssuer provides.
  WriteBytes("/install/certs/a-impostor.der", PkiDer("impostor"));
  WriteBytes("/install/certs/z-subca.der", PkiDer("subca"));
  // Without a list, the pass rests on the choice of issuer in the chain alone.
  InstallCrl("");
  ClearLogs();
  EXPECT_EQ(Verify("ee"), CS_OK) << VerifyLog();
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("Certificate parsing error, trying next Certificate\n"));
}

TEST_F(ChainTest, RootStoreLayout) {
  InstallCrl("");
  // Exactly the header: nothing to find, nothing printed.
  InstallRootStoreBytes({});
  EXPECT_EQ(Captured([] { EXPECT_EQ(verify_cert(PkiPath("ee.der").c_str(), 0), CS_ERR_ISSUER_NOT_FOUND); }), "");
  // A broken first certificate ends the search before a good one.
  Bytes broken = PkiDer("root2");
  // Octet 10 lies behind the four header octets, so the entry's length still holds and the failure
  // comes from the parser, not from the length check.
  broken[10] = 0xFF;
  const Bytes root = PkiDer("root");
  InstallRootStoreBytes(Cat({broken, root}));
  ClearLogs();
  EXPECT_EQ(Verify("ee"), CS_ERR_ISSUER_NOT_FOUND);
  EXPECT_THAT(Debug2Log(), testing::HasSubstr("Certificate parsing error\n"));
  // A length past the end of the store.
  Bytes cut(root.begin(), root.end() - 1);
  // One octet short, so the entry claims one more than is left and the search stops before parsing
  // it. That message is printed even at debug level 0.
  InstallRootStoreBytes(cut);
  EXPECT_EQ(Captured([] { EXPECT_EQ(Verify("ee"), CS_ERR_ISSUER_NOT_FOUND); }), "Did not find valid root certificate ");
  unlink("/boot/certs/Root_Certificate_Store.bin");
  // When the store cannot be opened its read code is passed on, not the one for a missing issuer.
  EXPECT_EQ(Verify("ee"), CS_ERR_FILE_OPEN);

  uint8_t* data = nullptr;
  uint32_t len = 0;
  // Kind 0 is refused before the file is touched: the store is gone at this point, yet the code is
  // not CS_ERR_FILE_OPEN.
  EXPECT_EQ(cs_platform_read_key_storage(0, &data, &len), CS_ERR_GENERAL);
  InstallRootStore({"root"});
  ASSERT_EQ(cs_platform_read_key_storage(1, &data, &len), CS_OK);
  // The buffer holds the store whole, header included, so the certificate begins at octet 256.
  EXPECT_EQ(len, 256 + root.size());
  EXPECT_EQ(Bytes(data + 256, data + len), root);
  free(data);
}

TEST_F(ChainTest, UnreadableCertificateFile) {
  EXPECT_EQ(verify_cert("/tmp/none.der", 0), CS_ERR_FILE_OPEN);
  // Compared in full: when the file cannot be read the chain check never starts, so no "return
  // value" line follows.
  EXPECT_EQ(VerifyLog(), "Certificate /tmp/none.der read Failed \n");
  EXPECT_EQ(cs_debug, 0);
  EXPECT_EQ(verify_cert(PkiPath("ee.der").c_str(), 3), CS_OK);
  EXPECT_EQ(cs_debug, 3);
  EXPECT_THAT(Debug1Log(), testing::HasSubstr("CRL last update: "));
}

}  // namespace
