// A caller's thread looping on image and certificate verification and
// cancelled at random moments: the process lives, the thread ends as
// cancelled, the code-signing lock is free, and no descriptor is left open.
#include <cstdio>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cancel_rounds.h"
#include "code_sign.h"
#include "common/cs_api.h"
#include "common/cs_out.h"
#include "testing/cs_testing.h"
#include "testing/private_root.h"

namespace {

using namespace cs::testing;

class CsCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    CS_REQUIRE_PRIVATE_ROOT();
    Pki();
    InstallSubCas({"subca"});
    InstallRootStore({"root"});
    InstallCrl("crl");
    ClearLogs();
    image_ = ScratchDir() + "/cancel_image.bin";
    signature_ = ScratchDir() + "/cancel_image.sig";
    std::mt19937 rng(7);
    Bytes image(64 * 1024);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    WriteBytes(image_, image);
    WriteBytes(signature_, OpensslSign(PkiPath("ee.key"), image));
    ee_ = PkiPath("ee.der");
    // The progress text goes nowhere rather than into the test's output.
    sink_ = fopen("/dev/null", "w");
    ASSERT_NE(sink_, nullptr);
    cs::SetOutForTest(sink_);
  }
  void TearDown() override {
    if (sink_ == nullptr) return;
    cs::SetOutForTest(nullptr);
    fclose(sink_);
  }
  void Rounds(const std::string& name, std::function<void()> call, int rounds) {
    inst_test::CancelCase c;
    c.name = name;
    c.call = std::move(call);
    c.rounds = rounds;
    inst_test::RunCancelRounds(c);
    ASSERT_TRUE(cs::ApiMutex().try_lock()) << "the code-signing lock was left held";
    cs::ApiMutex().unlock();
  }
  std::string image_, signature_, ee_;
  FILE* sink_ = nullptr;
};

TEST_F(CsCancel, VerifyImageFile) {
  ASSERT_EQ(cs_verify_image_file(image_.c_str(), ee_.c_str(), signature_.c_str(), 0), 0);
  Rounds(
      "VerifyImageFile", [this] { (void)cs_verify_image_file(image_.c_str(), ee_.c_str(), signature_.c_str(), 0); },
      200);
  EXPECT_EQ(cs_verify_image_file(image_.c_str(), ee_.c_str(), signature_.c_str(), 0), 0);
}

TEST_F(CsCancel, VerifyCert) {
  ASSERT_EQ(verify_cert(ee_.c_str(), 0), CS_OK);
  Rounds(
      "VerifyCert", [this] { (void)verify_cert(ee_.c_str(), 1); }, 300);
  EXPECT_EQ(verify_cert(ee_.c_str(), 0), CS_OK);
}

}  // namespace
