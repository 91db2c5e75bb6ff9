// Shared set-up of the verification tests: the install kit, a clean
// verification state, and a report file to read back.
#ifndef INST_VERIFY_VERIFY_TEST_SUPPORT_H
#define INST_VERIFY_VERIFY_TEST_SUPPORT_H

#include <stdio.h>

#include <fstream>
#include <string>

#include <gmock/gmock.h>

#include "instcomm_verify.h"
#include "rpm/rpm_test_support.h"

namespace inst_test {

class VerifyTest : public RpmLayerTest {
 protected:
  void SetUp() override {
    RpmLayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    instcomm_reset_gl_verify();
  }
  void TearDown() override {
    if (gl_verify.report != nullptr) fclose(gl_verify.report);
    instcomm_reset_gl_verify();
  }
  // Verify mode with a report in /tmp/report.txt.
  void VerifyMode() {
    gl_verify.report = fopen("/tmp/report.txt", "w");
    ASSERT_NE(gl_verify.report, nullptr);
    gl_verify.verify_mode = 1;
  }
  static std::string ReportText() {
    std::ifstream in("/tmp/report.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace inst_test

#endif
