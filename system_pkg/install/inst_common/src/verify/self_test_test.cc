// The self test over a real installed set (old package format, where the
// installed list stands in for the active list), with the software-profile
// comparison and the profile's RPM list answered by stand-ins.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "inst_pkg_fmt.h"
#include "instcomm_status.h"
#include "instcomm_rpm.h"
#include "verify/self_test_internal.h"
#include "verify/verify_test_support.h"

using inst_test::RpmSpec;
using testing::HasSubstr;

namespace {

// Runs instcomm_do_self_test and instcomm_verify_ldpath against two small packages built and
// installed anew for each test, and checks the returned status, the report text and the install
// log. Tests steer the run through the globals below, which StandInCompare and StandInRpms hand
// back once SetUp has put them in place of the real services. SetUp also restores the passing
// values, so a test changes just what it needs. Tests of verify mode put an open stream in
// gl_verify.report, which the checks write to and ReportText reads back.
uint64_t g_cmp_status = 0;
uint8_t g_equal = 1, g_images_equal = 1;
std::vector<std::string> g_profile_rpms;

}  // namespace

namespace {

// Stand-ins of the software-profile code's two services: the verdicts the
// self test acts on, set by each test (the comparison itself is tested with
// the software-profile code).
uint64_t StandInCompare(inst_sw_profile_sdr_ext *, inst_sw_profile_sdr_ext *, inst_node_id *, uint8_t *equal,
                        uint8_t *images_equal, uint8_t) {
  *equal = g_equal;
  // The verdicts are written even when g_cmp_status is an error, so a case can pair a failing
  // status with any flags.
  if (images_equal != nullptr) *images_equal = g_images_equal;
  return g_cmp_status;
}

uint64_t StandInRpms(inst_sw_profile_sdr_ext *profile, std::vector<std::string> &rpms) {
  // A null profile leaves rpms untouched; otherwise the list is replaced, not added to.
  if (profile == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  rpms = g_profile_rpms;
  return 0;
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Tells a file gone from an installed package (kMissing) from a profile RPM with no installed
// package (kPkgsDiff).
const uint64_t kMissing = instcomm_status_error(INSTCOMM_E_FILE_MISSING);
const uint64_t kPkgsDiff = instcomm_status_error(INSTCOMM_E_PKGS_DIFF);

class SelfTestTest : public inst_test::VerifyTest {
 protected:
  void SetUp() override {
    inst_test::VerifyTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the lines below would still erase the installed RPMs.
    if (IsSkipped() || HasFatalFailure()) return;
    // These globals outlive the fixture, so what the previous test set has to be undone here.
    g_cmp_status = 0;
    g_equal = g_images_equal = 1;
    g_profile_rpms = {"fix-a-1.0", "fix-b-1.0"};
    inst::verify::testing::SetProfileServices(StandInCompare, StandInRpms);
    inst_test::EraseAllRpms();
    instcomm_rpm_cleanup_rpm_mdata_list();
    std::vector<std::string> files;
    for (const char *name : {"fix-a", "fix-b"}) {
      RpmSpec s;
      s.name = name;
      s.group = "Tessarin/x";
      s.files = {{std::string("/opt/fix/") + name + "/one.txt", inst_test::RpmEntry::kFile, "one\n"}};
      files.push_back(inst_test::BuildRpm(s));
      // BuildRpm answers an empty path when it fails.
      ASSERT_NE(files.back(), "");
    }
    ASSERT_EQ(inst_test::InstallRpms(files), "");
    WriteLdpath("fix-a-1.0:fix-b-1.0");
    // The profile's packages, as the package verification reads them.
    rpms_ = {strdup("fix-a-1.0"), strdup("fix-b-1.0")};
    // The count must match the strings in rpms_, which stay allocated until TearDown.
    inst_swp_package_set_rpms(&pkg_, rpms_.data(), 2);
    inst_sw_profile_set_packages(&local_.sdr.profile, &pkg_, 1);
    inst_sw_profile_sdr_mark_profile(&local_.sdr);
    marsh_presence_set(local_.presence, 0);
  }
  // Deadlines and services are process-wide, so the real ones go back here, or a 500 ms deadline
  // would leak into later tests. After an early return from SetUp rpms_ is empty and the loop
  // frees nothing.
  void TearDown() override {
    for (char *r : rpms_) free(r);
    inst::verify::testing::SetSelfTestTimes(600s, 900s, 25s);
    inst::verify::testing::SetProfileServices(nullptr, nullptr);
    inst_test::VerifyTest::TearDown();
  }
  // Replaces the whole load-path file: a heading line, then the colon-separated packages. A failed
  // assertion leaves only this helper, not the calling test.
  static void WriteLdpath(const std::string &line) {
    ASSERT_EQ(inst_test::Shell("mkdir -p /install/instdb/local && printf '# load path\\n%s\\n' " +
                               inst_test::ShQuote(line) + " > /install/instdb/local/tessarin_ldpath.txt"),
              0);
  }
  // With no info the self test runs in normal mode and its verdict is the returned status.
  uint64_t Run(inst_verify_info *info = nullptr, const char *exempt = nullptr) {
    return instcomm_do_self_test(&master_, &local_, exempt, info, nullptr, 0);
  }
  // Empties the report file and returns a record with the open stream. The caller also stores that
  // stream in gl_verify.report.
  inst_verify_info VerifyInfo() {
    inst_verify_info info{};
    info.report = fopen("/tmp/report.txt", "w");
    info.verify_mode = 1;
    info.vm_type = 2;
    return info;
  }
  inst_sw_profile_sdr_ext master_{}, local_{};
  inst_swp_package pkg_{};
  std::vector<char *> rpms_;
};

TEST_F(SelfTestTest, GoodInstallationPasses) {
  EXPECT_EQ(Run(), 0u);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("RPMDB is in sync with ACTIVE SWP\n"));
}

TEST_F(SelfTestTest, ProfileVerdicts) {
  // Unequal profiles with equal images give PROFILE_DIFF, and unequal images turn that into
  // IMAGE_DIFF. An error status from the comparison comes back unchanged, whatever the flags say.
  struct Case {
    uint64_t status;
    uint8_t equal, images;
    uint64_t want;
  } cases[] = {
      {0, 0, 1, instcomm_status_error(INSTCOMM_E_PROFILE_DIFF)},
      {0, 0, 0, instcomm_status_error(INSTCOMM_E_IMAGE_DIFF)},
      {instcomm_status_error(INSTCOMM_E_IMAGE_VERSION), 0, 0, instcomm_status_error(INSTCOMM_E_IMAGE_VERSION)},
  };
  for (const Case &c : cases) {
    g_cmp_status = c.status;
    g_equal = c.equal;
    g_images_equal = c.images;
    EXPECT_EQ(Run(), c.want);
  }
}

TEST_F(SelfTestTest, InstalledSetAgainstTheProfile) {
  ASSERT_EQ(unlink("/opt/fix/fix-b/one.txt"), 0);
  EXPECT_EQ(Run(), kMissing);
  // The file gets its old content back, "one" and a newline, so the next run gets past the file
  // check and reaches the comparison of the sets.
  ASSERT_EQ(inst_test::Shell("echo one > /opt/fix/fix-b/one.txt"), 0);
  g_profile_rpms = {"fix-a-1.0", "fix-b-1.0", "fix-c-1.0"};
  EXPECT_EQ(Run(), kPkgsDiff);  // a profile RPM that is not installed
  // The exemption is free text that is searched for the name, not a list of names.
  EXPECT_EQ(Run(nullptr, "excused: fix-c-1.0"), 0u);
  // The third RPM is not installed either, but passes as a host-OS RPM without any exemption text.
  g_profile_rpms = {"fix-a-1.0", "fix-b-1.0", "rovozaza-hostos-1.0"};
  EXPECT_EQ(Run(), 0u);
}

// Two faults are planted at once, yet Run returns 0: in verify mode findings go to the report and
// the anomaly flag, and the later checks still run.
TEST_F(SelfTestTest, VerifyModeReportsInOrder) {
  ASSERT_EQ(unlink("/opt/fix/fix-a/one.txt"), 0);
  g_equal = 0;
  inst_verify_info info = VerifyInfo();
  gl_verify.report = info.report;  // closed by the fixture
  EXPECT_EQ(Run(&info), 0u);
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
  const std::string report = ReportText();
  const char *order[] = {"SOFTWARE PROFILE VERIFICATION START\n",
                         "ERROR! Master & Local SWP mismatch found\n",
                         "SOFTWARE PROFILE VERIFICATION END\n",
                         " PACKAGE VERIFICATION START\n",
                         "fix-a-1.0 : ANOMALIES found\n",
                         " PACKAGE VERIFICATION END\n",
                         "RPMDB VERIFICATION START\n",
                         "No inconsistencies found\nRPMDB VERIFICATION END\n",
                         "SYMLINK VERIFICATION START\n",
                         "SYMLINK VERIFICATION END\n"};
  // Each search starts where the previous line was found, so the order is checked while other text
  // may stand between.
  size_t at = 0;
  for (const char *line : order) {
    const size_t found = report.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << report;
    at = found;
  }
}

// The same null master is an error status in normal mode, but a report line and an anomaly with
// status 0 in verify mode.
TEST_F(SelfTestTest, MissingProfiles) {
  EXPECT_EQ(instcomm_do_self_test(nullptr, &local_, nullptr, nullptr, nullptr, 0),
            instcomm_status_error(INSTCOMM_E_INVALID));
  inst_verify_info info = VerifyInfo();
  gl_verify.report = info.report;
  EXPECT_EQ(instcomm_do_self_test(nullptr, &local_, nullptr, &info, nullptr, 0), 0u);
  EXPECT_THAT(ReportText(), HasSubstr("ERROR:master software profile doesn't exist\n"));
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
}

// The package verification runs past its deadline: its child is killed and
// the test ends with 0x80f.
TEST_F(SelfTestTest, StalledVerificationEndsAtTheDeadline) {
  // The 120 s pause far outlasts the 500 ms deadline, so the child cannot finish by itself first.
  inst::verify::testing::SetSelfTestTimes(500ms, 500ms, 120s);
  inst_test::PutMarker("/tmp/inst_ut_agt_block_rpm_verify");
  EXPECT_EQ(Run(), instcomm_status_error(INSTCOMM_E_VERIFY_STALLED));
  // 500 ms is 0 in whole seconds, hence the "0 s" in the message.
  EXPECT_THAT(inst_test::InstallLog(),
              HasSubstr("ERROR! RPM self-test thread stalled more than 0 s, database must be corrupted\n"));
  // The run has removed the marker, so it cannot stall a later one.
  EXPECT_NE(access("/tmp/inst_ut_agt_block_rpm_verify", F_OK), 0);
  std::string sleeping;
  // Lists children of this process named exactly sleep; empty output shows that the killed child
  // left none behind.
  inst_test::ShellOut("pgrep -x -P " + std::to_string(getpid()) + " sleep", sleeping);
  EXPECT_EQ(sleeping, "");
}

TEST_F(SelfTestTest, Markers) {
  // The installation is good here, so the failure comes from the marker alone, and the run removes
  // that marker.
  inst_test::PutMarker("/tmp/inst_ut_force_self_test_failure");
  EXPECT_EQ(Run(), instcomm_status_error(INSTCOMM_E_FORCED_SELFTEST));
  EXPECT_NE(access("/tmp/inst_ut_force_self_test_failure", F_OK), 0);
  // Stays 0 to the end of the test, so each later pass is owed to a marker.
  g_equal = 0;
  inst_test::PutMarker("/tmp/inst_ut_force_self_test_ok");
  EXPECT_EQ(Run(), 0u);
  unlink("/tmp/inst_ut_force_self_test_ok");
  // A marker that is not root's counts for nothing.
  inst_test::PutMarker("/tmp/inst_ut_force_self_test_ok", 1000);
  EXPECT_EQ(Run(), instcomm_status_error(INSTCOMM_E_PROFILE_DIFF));
  // The result is ignored because SetUp has already made the directory for the load path.
  mkdir("/install", 0755);
  inst_test::PutMarker("/install/inst_ut_skip_self_test");
  EXPECT_EQ(Run(), 0u);
  unlink("/install/inst_ut_skip_self_test");
}

// The load path against the profile, both ways, exactly.
TEST_F(SelfTestTest, LoadPathAgainstTheProfile) {
  inst_verify_info info = VerifyInfo();
  gl_verify.report = info.report;
  // instcomm_verify_ldpath takes no info record, so the mode is set in the shared state.
  gl_verify.verify_mode = 1;
  EXPECT_EQ(instcomm_verify_ldpath(&local_, 2), 0u);
  EXPECT_EQ(ReportText(), "LOADPATH VERIFICATION START\nNo inconsistencies found\nLOADPATH VERIFICATION END\n");

  // fix-b-1.01 begins with the profile's fix-b-1.0, so a prefix match would hide the difference.
  // Both sides still hold two names, which gets the check past the count.
  WriteLdpath("fix-a-1.0:fix-b-1.01");
  // Reopening with "w" empties the report, so the next text comes from the next call alone.
  fclose(gl_verify.report);
  gl_verify.report = fopen("/tmp/report.txt", "w");
  EXPECT_EQ(instcomm_verify_ldpath(&local_, 2), 0u);
  EXPECT_THAT(ReportText(), HasSubstr("following packages from loadpath did not find a match in software profile\n"
                                      "fix-b-1.01\nfollowing packages from swprofile did not find a match in "
                                      "loadpath \nfix-b-1.0\nERROR: Anomalies found \n"));
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);

  // The old format counts first.
  WriteLdpath("fix-a-1.0:fix-b-1.0:fix-c-1.0");
  fclose(gl_verify.report);
  gl_verify.report = fopen("/tmp/report.txt", "w");
  EXPECT_EQ(instcomm_verify_ldpath(&local_, 2), 0u);
  EXPECT_THAT(ReportText(), HasSubstr("rpm count in swprofile and rpm count in ldpath do not match\n"));

  unlink("/install/instdb/local/tessarin_ldpath.txt");
  fclose(gl_verify.report);
  gl_verify.report = fopen("/tmp/report.txt", "w");
  // A load path that cannot be read is an error status even in verify mode, unlike a mismatch,
  // which returns 0.
  EXPECT_NE(instcomm_verify_ldpath(&local_, 2), 0u);
  EXPECT_THAT(ReportText(), HasSubstr("ERROR: failed to retrive loadptah for the node loadpath file may be corrupt\n"));
  EXPECT_EQ(instcomm_verify_ldpath(nullptr, 2), instcomm_status_error(INSTCOMM_E_INVALID));
  fclose(gl_verify.report);
  // The stream is closed, so the pointer must go too: the fixture would close it again, and the
  // next call needs to find no report.
  gl_verify.report = nullptr;
  EXPECT_EQ(instcomm_verify_ldpath(&local_, 2), instcomm_status_error(INSTCOMM_E_NO_REPORT_FILE));
}

// Profile RPMs carry the release and the architecture, where the old format's
// installed list and load path name NAME-VERSION: they match, in the self test
// and in the load-path check; a release is still never taken for another that
// begins with it (r1 against r10).
TEST_F(SelfTestTest, ProfileNamesWithReleaseAndArchitecture) {
  g_profile_rpms = {"fix-a-1.0-1.x86_64", "fix-b-1.0-1.x86_64"};
  EXPECT_EQ(Run(), 0u);
  // Both ways, with the sets as the load path and the profile give them.
  using inst::verify::SwpRpmsInstalled;
  // What the longer name has left over must be a whole release or architecture: ".x86_64" and
  // "-3.noarch" may be dropped, but ".19-3.x86_64" may not, although the name begins with m4-1.4.
  EXPECT_TRUE(SwpRpmsInstalled({"m4-1.4.19-3.x86_64"}, {"m4-1.4.19-3"}, nullptr));
  EXPECT_TRUE(SwpRpmsInstalled({"m4-1.4.19-3.noarch"}, {"m4-1.4.19"}, nullptr));
  EXPECT_FALSE(SwpRpmsInstalled({"m4-1.4.19-3.x86_64"}, {"m4-1.4"}, nullptr));
  EXPECT_FALSE(SwpRpmsInstalled({"foo-1.0-r1.x86_64"}, {"foo-1.0-r10"}, nullptr));
  EXPECT_FALSE(SwpRpmsInstalled({"foo-1.0-r10.x86_64"}, {"foo-1.0-r1"}, nullptr));

  // The mismatch cases keep two names on each side, so the old format's count does not answer
  // first. fix-b matches in each, which leaves just the fix-a names to be listed.
  struct Case {
    bool new_fmt;
    const char *ldpath;
    std::vector<std::string> profile;
    const char *want;
  } cases[] = {
      {false, "fix-a-1.0:fix-b-1.0", {"fix-a-1.0-1.x86_64", "fix-b-1.0-1.x86_64"}, "No inconsistencies found\n"},
      {true, "fix-a-1.0-1:fix-b-1.0-1", {"fix-a-1.0-1.x86_64", "fix-b-1.0-1.x86_64"}, "No inconsistencies found\n"},
      {false,
       "fix-a-1.0-r1:fix-b-1.0",
       {"fix-a-1.0-r10.x86_64", "fix-b-1.0-1.x86_64"},
       "following packages from loadpath did not find a match in software profile\nfix-a-1.0-r1\n"
       "following packages from swprofile did not find a match in loadpath \nfix-a-1.0-r10.x86_64\n"
       "ERROR: Anomalies found \n"},
      {true,
       "fix-a-1.0-r1:fix-b-1.0-1",
       {"fix-a-1.0-r10.x86_64", "fix-b-1.0-1.x86_64"},
       "following packages from loadpath did not find a match in software profile\nfix-a-1.0-r1\n"
       "following packages from swprofile did not find a match in loadpath \nfix-a-1.0-r10.x86_64\n"
       "ERROR: Anomalies found \n"},
  };
  for (const Case &c : cases) {
    g_inst_pkg_fmt_info.new_fmt = c.new_fmt ? 1 : 0;
    WriteLdpath(c.ldpath);
    g_profile_rpms = c.profile;
    // Null on the first pass, as this test opens no report earlier; afterwards it is the previous
    // case's stream.
    if (gl_verify.report != nullptr) fclose(gl_verify.report);
    gl_verify.report = fopen("/tmp/report.txt", "w");
    gl_verify.verify_mode = 1;
    EXPECT_EQ(instcomm_verify_ldpath(&local_, 2), 0u) << c.ldpath;
    EXPECT_EQ(ReportText(), std::string("LOADPATH VERIFICATION START\n") + c.want + "LOADPATH VERIFICATION END\n")
        << c.ldpath;
  }
  // The format flag is process-wide, and the other tests here expect the old format.
  g_inst_pkg_fmt_info.new_fmt = 0;
}

}  // namespace
