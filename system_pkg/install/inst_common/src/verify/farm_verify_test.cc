// The symlink farm of a domain: a farm with a good link, a relative link, a
// dangling link and a relative link to a missing entry; the farm folders of a
// VM type; the comparison of two package lists.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "verify/verify_test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

const uint64_t kNoReport = instcomm_status_error(INSTCOMM_E_NO_REPORT_FILE);

class FarmVerifyTest : public inst_test::VerifyTest {
 protected:
  void SetUp() override {
    inst_test::VerifyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_test::Shell(
        "rm -rf /opt/vexil/tessarin /opt/real && mkdir -p /opt/vexil/tessarin/bin /opt/vexil/tessarin/lib "
        "/opt/real && echo x > /opt/real/file && echo y > /opt/vexil/tessarin/lib/libx.so");
    // The farm holds the stand-ins of the installation scripts as well.
    ASSERT_EQ(inst_test::StageInstallTools(), "");
  }
  static void Link(const char *target, const char *name) { ASSERT_EQ(symlink(target, name), 0) << name; }
};

TEST_F(FarmVerifyTest, WholeFarmIsClean) {
  Link("/opt/real/file", "/opt/vexil/tessarin/bin/good");
  Link("../lib/libx.so", "/opt/vexil/tessarin/bin/rel");  // relative to the link, not to the cwd
  Link("/opt/vexil/tessarin/lib", "/opt/vexil/tessarin/libdir");
  VerifyMode();
  EXPECT_EQ(instcomm_symlink_verify(2), 0u);
  EXPECT_EQ(ReportText(), "SYMLINK VERIFICATION START\nNo inconsistencies found \n SYMLINK VERIFICATION END\n");
  EXPECT_EQ(instcomm_is_anomoly_found(), 0);
}

TEST_F(FarmVerifyTest, DanglingAndMissingEntries) {
  Link("/opt/real/file", "/opt/vexil/tessarin/bin/good");
  Link("/opt/nowhere", "/opt/vexil/tessarin/bin/dangling");
  Link("../lib/gone.so", "/opt/vexil/tessarin/bin/relgone");
  VerifyMode();
  EXPECT_EQ(instcomm_symlink_verify(2), 0u);
  const std::string report = ReportText();
  EXPECT_THAT(report, HasSubstr("/opt/vexil/tessarin/bin/dangling : target for symlink does  not exist\n"));
  EXPECT_THAT(report, HasSubstr("/opt/vexil/tessarin/bin/relgone : target for symlink does  not exist\n"));
  EXPECT_THAT(report, Not(HasSubstr("bin/good")));
  EXPECT_THAT(report, HasSubstr("Above inconsistencies were found\nSYMLINK VERIFICATION END\n"));
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("checked /opt/vexil/tessarin/bin/../lib/gone.so as well\n"));
}

// A link's name is one piece of its finding's line, however it is made: a
// newline or a backslash in it is written as "\012" or "\134", and the
// findings and the verdict are those of any dangling link.
TEST_F(FarmVerifyTest, LinkNamesCannotForgeReportLines) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"evil\nNo inconsistencies found\n", "evil\\012No inconsistencies found\\012"},
      {"back\\012slash", "back\\134012slash"},
      {"cr\rtab\t", "cr\\015tab\\011"},
      {"plain name", "plain name"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string dangling = "/opt/vexil/tessarin/bin/" + c.name;
    const std::string whole = "/opt/vexil/tessarin/bin/" + c.name + "whole";
    Link("/opt/nowhere", dangling.c_str());
    Link("/opt/real/file", whole.c_str());
    instcomm_reset_gl_verify();
    VerifyMode();
    EXPECT_EQ(instcomm_symlink_verify(2), 0u);
    EXPECT_EQ(ReportText(), "SYMLINK VERIFICATION START\n/opt/vexil/tessarin/bin/" + c.shown +
                                " : target for symlink does  not exist\nAbove inconsistencies were found\n"
                                "SYMLINK VERIFICATION END\n");
    EXPECT_EQ(instcomm_is_anomoly_found(), 1);
    fclose(gl_verify.report);
    gl_verify.report = nullptr;
    unlink(dangling.c_str());
    unlink(whole.c_str());
  }
}

TEST_F(FarmVerifyTest, NormalModeWritesNothingButFlags) {
  Link("/opt/nowhere", "/opt/vexil/tessarin/bin/dangling");
  FILE *f = fopen("/tmp/report.txt", "w");
  gl_verify.report = f;
  EXPECT_EQ(instcomm_symlink_verify(2), 0u);
  EXPECT_EQ(ReportText(), "");
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("ERROR: in instcomm_symlink_verify, got error rc = 0"));
}

TEST_F(FarmVerifyTest, ServicePackLinksAskedOfTheScripts) {
  inst_test::AnswerFunction("verify_sp_symlinks *", 1, "/opt/vexil/tessarin/sp/x");
  VerifyMode();
  EXPECT_EQ(instcomm_symlink_verify(2), 0u);  // the farm walk's status replaces it
  EXPECT_THAT(ReportText(), HasSubstr("/opt/vexil/tessarin/sp/x : target for symlink does  not exist\n"));
  EXPECT_THAT(ReportText(), HasSubstr("Above inconsistencies were found\n"));
}

TEST_F(FarmVerifyTest, RefusedRuns) {
  gl_verify.verify_mode = 1;
  EXPECT_EQ(instcomm_symlink_verify(2), kNoReport);
  VerifyMode();
  EXPECT_EQ(instcomm_symlink_verify(1), kFailed);  // the host has no farm
  EXPECT_EQ(ReportText(), "SYMLINK VERIFICATION START\nSYMLINK VERIFICATION END\n");
  const std::string farm = ykv_symlink_farm;
  strcpy(ykv_symlink_farm, "/opt/no-farm/");
  EXPECT_EQ(instcomm_symlink_verify(3), kFailed);  // a farm that is not there
  strcpy(ykv_symlink_farm, farm.c_str());
}

TEST_F(FarmVerifyTest, FarmFolders) {
  char **list = nullptr;
  int32_t n = 0;
  ASSERT_EQ(instcomm_find_symlink_farms(3, &list, &n), 0u);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(list[0], "/pkg/");
  inst_free_string_list(1, &list);
  n = 5;
  ASSERT_EQ(instcomm_find_symlink_farms(6, &list, &n), 0u);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(instcomm_find_symlink_farms(2, nullptr, &n), kInvalid);
}

TEST_F(FarmVerifyTest, PackageSetsCompareExactlyWithoutSuffixes) {
  struct Case {
    std::vector<std::string> a, b, extra;
  } cases[] = {
      {{"foo-1.0-r1"}, {"foo-1.0-r1.x86_64"}, {}},
      {{"foo-1.0-r1.x86_64.rpm"}, {"foo-1.0-r1"}, {}},
      {{"foo-1.0-r1"}, {"foo-1.0-r10.x86_64"}, {"foo-1.0-r1"}},
      {{"foo-1.0-r10"}, {"foo-1.0-r1"}, {"foo-1.0-r10"}},
      {{"a-1-r1", "b-1-r1.noarch", "c-1-r1"}, {"b-1-r1", "a-1-r1.x86_64"}, {"c-1-r1"}},
      {{}, {"a"}, {}},
      // Only a known architecture is cut: a version holds '.' as well.
      {{"m4-1.4.19-3"}, {"m4-1.4.19-3.x86_64"}, {}},
      {{"m4-1.4.19-3"}, {"m4-1.4.20-3.x86_64"}, {"m4-1.4.19-3"}},
      // One side may lack the release: the old format's NAME-VERSION.
      {{"fix-a-1.0", "fix-b-1.0"}, {"fix-a-1.0-1.x86_64", "fix-b-1.0-1.x86_64.rpm"}, {}},
      {{"fix-a-1.0-1.x86_64"}, {"fix-a-1.0"}, {}},
      {{"foo-1.0"}, {"foo-1.0-r1-r2"}, {"foo-1.0"}},
      {{"foo-1.0"}, {"foo-1.0-"}, {"foo-1.0"}},
      {{"foo-1.0"}, {"foo-1.01"}, {"foo-1.0"}},
  };
  for (const Case &c : cases) {
    inst_test::Args a(c.a), b(c.b);
    char **pa = a.get(), **pb = b.get();
    char **result = nullptr;
    int32_t n = 0;
    ASSERT_EQ(instcomm_compare_package_sets(&pa, static_cast<int32_t>(a.count()), &pb, static_cast<int32_t>(b.count()),
                                            &result, &n),
              0u);
    std::vector<std::string> got(result, result + n);
    EXPECT_EQ(got, c.extra) << testing::PrintToString(c.a);
    if (n > 0) {
      EXPECT_EQ(result[n - 1], pa[a.count() - 1]);  // pointers into A, not copies
    }
    free(result);
  }
  char **none = nullptr, **result = nullptr;
  int32_t n = 0;
  EXPECT_EQ(instcomm_compare_package_sets(&none, -1, &none, 0, &result, &n), kInvalid);
}

}  // namespace
}  // namespace inst_test
