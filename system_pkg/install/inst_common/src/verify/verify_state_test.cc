// The verification state and the repository report handed back.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "instcomm_status.h"
#include "verify/verify_test_support.h"

namespace {

class VerifyStateTest : public inst_test::VerifyTest {};

TEST_F(VerifyStateTest, ResetLeavesTheStreamOpen) {
  FILE *f = fopen("/tmp/r", "w");
  ASSERT_NE(f, nullptr);
  gl_verify.report = f;
  gl_verify.verify_mode = 1;
  gl_verify.vm_type = 3;
  gl_verify.text[5] = 'x';
  gl_verify.anomaly_found = 1;
  instcomm_reset_gl_verify();
  EXPECT_EQ(gl_verify.report, nullptr);
  EXPECT_EQ(gl_verify.verify_mode, 0);
  EXPECT_EQ(gl_verify.vm_type, 0u);
  EXPECT_EQ(gl_verify.text[5], 0);
  EXPECT_EQ(instcomm_is_anomoly_found(), 0);
  EXPECT_GE(fputs("still open\n", f), 0);  // the record no longer refers to it
  fclose(f);
  instcomm_set_anomoly_found(1);
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
  instcomm_set_anomoly_found(0);
  EXPECT_EQ(instcomm_is_anomoly_found(), 0);
}

TEST_F(VerifyStateTest, ReportTextIsHandedBackWhole) {
  char *text = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(verify_generate_err_string(&text), instcomm_status_error(INSTCOMM_E_FAILED));
  EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
  EXPECT_EQ(verify_generate_err_string(nullptr), instcomm_status_error(INSTCOMM_E_INVALID));

  // Only the file an own-report verification made is handed back; its text
  // is set here in place.
  mkdir("/tmp/empty-repo", 0755);
  ASSERT_EQ(instcomm_do_repo_verify("/tmp/empty-repo", 0), 0u);
  std::ofstream("/tmp/instagt_verification_result.txt").close();
  ASSERT_EQ(verify_generate_err_string(&text), 0u);
  EXPECT_STREQ(text, "");
  free(text);

  // Many lines, longer than any output chunk of a runner.
  std::string report;
  for (int i = 0; i < 3000; ++i) report += "line " + std::to_string(i) + "\n";
  std::ofstream("/tmp/instagt_verification_result.txt") << report;
  ASSERT_EQ(verify_generate_err_string(&text), 0u);
  EXPECT_EQ(std::string(text), report);
  free(text);
}

}  // namespace
