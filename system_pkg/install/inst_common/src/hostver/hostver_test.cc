// Install-path mounts, admin-plane versions from a real RPM database, listings
// and names, inside a private mount namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "hostver_settings.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_hostver.h"
#include "instcomm_status.h"
#include "private_mounts.h"
#include "install_kit.h"
#include "version_answer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const uint64_t kFailed = INSTCOMM_ERROR(INSTCOMM_E_FAILED);
const uint64_t kInvalid = INSTCOMM_ERROR(INSTCOMM_E_INVALID);

// The fifth field of a mountinfo line is the mount point. Mounts stacked on one point have a line
// each, so a second bind shows as 2. The kernel writes a blank in a path as an escape, so this
// comparison suits points without blanks.
int MountCount(const std::string& point) {
  std::ifstream in("/proc/self/mountinfo");
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, at;
    f >> id >> parent >> dev >> root >> at;
    if (at == point) ++n;
  }
  return n;
}

TEST(InstallNames, ActionsAndCardTypes) {
  const std::pair<uint32_t, const char*> actions[] = {
      {0, "unknown"},  {1, "add"},           {2, "prepare"},         {3, "activate"}, {4, "commit"},
      {5, "remove"},   {6, "prepare clean"}, {7, "deactivate"},      {8, "verify"},   {9, "unknown"},
      {10, "extract"}, {11, "unknown"},      {0xFFFFFFFF, "unknown"}};
  for (const auto& [action, name] : actions) EXPECT_STREQ(instmgr_fsm_get_action_string(action), name) << action;
  // Of the cards 0 to 19, the four numbers 0, 2, 3 and 15 give 0 and the others give 1.
  for (uint32_t card = 0; card < 20; ++card) {
    const bool not_rp = card == 0 || card == 2 || card == 3 || card == 15;
    EXPECT_EQ(inst_is_rp_install(card), not_rp ? 0 : 1) << card;
  }
}

// The version is what follows the first colon of the first line, so "a:b:c" gives "b:c" and the
// name before the colon is not checked. A trailing carriage return is dropped. An empty version on
// the first line is final, even when a second line has one.
TEST(VersionAnswer, FirstMatchingLineOnly) {
  using inst::hostver::VersionAnswer;
  struct Case {
    const char* answer;
    VersionAnswer result;
    const char* version;
  };
  const Case cases[] = {
      {"rovozaza-hostos:1.2.3", VersionAnswer::kOk, "1.2.3"},
      {"rovozaza-hostos:1.2.3\nrovozaza-hostos.all:9.9", VersionAnswer::kOk, "1.2.3"},
      {"rovozaza-hostos:7.0\r\n", VersionAnswer::kOk, "7.0"},
      {"rovozaza-hostos:", VersionAnswer::kEmpty, ""},
      {"rovozaza-hostos:\nother:1", VersionAnswer::kEmpty, ""},
      {"rovozaza-hostos", VersionAnswer::kNoColon, ""},
      {"", VersionAnswer::kNoColon, ""},
      {"a:b:c", VersionAnswer::kOk, "b:c"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case shows that the failing results leave no version behind.
    std::string v;
    EXPECT_EQ(inst::hostver::ParseVersionAnswer(c.answer, &v), c.result) << c.answer;
    EXPECT_EQ(v, c.version) << c.answer;
  }
}

class HostverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    // A new /tmp for each test keeps marker files and canaries of one test from reaching another.
    ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
    // Five attempts have four pauses between them, so a query that keeps failing waits about 40 ms
    // here instead of 4 s.
    inst::hostver::testing::SetRetryPause(10ms);
  }
  // The package format is a process-wide setting that selects the query, so a test that changes it
  // must not pass it on.
  void TearDown() override { g_inst_pkg_fmt_info.new_fmt = 0; }
};

TEST_F(HostverTest, ListsFilesMatchingAPattern) {
  const std::string dir = "/var/log/repo_dir";
  // The directory gets a file system of its own, so the listing holds nothing but what this test
  // creates.
  ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=1m"));
  for (const char* f : {"a.rpm", "b.rpm", "notes.txt", "c.rpm.txt"}) std::ofstream(dir + "/" + f) << f;
  // A directory whose name matches the pattern; it must be missing from the results, which hold
  // files.
  fs::create_directories(dir + "/sub.rpm");
  auto list = [&](const char* pattern) {
    // Starts at a wrong count on purpose: a search without matches has to store 0, or the vector
    // below would be built from 99 entries.
    uint32_t n = 99;
    char** l = nullptr;
    EXPECT_EQ(instcomm_list_file_in_dir_matching_pattern(dir.c_str(), pattern, &n, &l), 0u);
    std::vector<std::string> got(l, l + n);
    inst_free_string_list(n, &l);
    // Directory order is not fixed, so the names are sorted before they are compared.
    std::sort(got.begin(), got.end());
    return got;
  };
  EXPECT_EQ(list(".rpm"), (std::vector<std::string>{"a.rpm", "b.rpm", "c.rpm.txt"}));
  // The pattern occurs in the directory part, so all four files match although the results are
  // base names.
  EXPECT_EQ(list("repo_dir"), (std::vector<std::string>{"a.rpm", "b.rpm", "c.rpm.txt", "notes.txt"}));
  EXPECT_EQ(list("nothing"), std::vector<std::string>{});
  EXPECT_EQ(list(nullptr),
            (std::vector<std::string>{dir + "/a.rpm", dir + "/b.rpm", dir + "/c.rpm.txt", dir + "/notes.txt"}));
  uint32_t n = 0;
  char** l = nullptr;
  EXPECT_EQ(instcomm_list_file_in_dir_matching_pattern(nullptr, ".rpm", &n, &l), kInvalid);
  EXPECT_EQ(instcomm_list_file_in_dir_matching_pattern(dir.c_str(), ".rpm", nullptr, &l), kInvalid);
  EXPECT_EQ(instcomm_list_file_in_dir_matching_pattern(dir.c_str(), ".rpm", &n, nullptr), kInvalid);
  // A failed listing leaves the caller's list pointer as it was, here null.
  EXPECT_NE(instcomm_list_file_in_dir_matching_pattern("/no/such/dir", ".rpm", &n, &l), 0u);
  EXPECT_EQ(l, nullptr);
}

TEST_F(HostverTest, AdminPlaneVersionFromTheRpmDatabase) {
  // The helper returns an empty string on success, so a failure prints its text.
  ASSERT_EQ(inst_test::MakeRpmDatabase({{"rovozaza-hostos", "7.3.2"}, {"rovozaza-hostos.all", "7.3.1"}}), "");
  char version[INSTCOMM_ROVOZAZA_VERSION_SIZE];
  g_inst_pkg_fmt_info.new_fmt = 1;  // both packages match: the first line counts
  ASSERT_EQ(instcomm_get_rovozaza_hostos_version(version), 0u);
  EXPECT_STREQ(version, "7.3.2");
  g_inst_pkg_fmt_info.new_fmt = 0;  // only the ".all" package matches
  ASSERT_EQ(instcomm_get_rovozaza_hostos_version(version), 0u);
  EXPECT_STREQ(version, "7.3.1");
  EXPECT_EQ(instcomm_get_rovozaza_hostos_version(nullptr), kInvalid);
}

// No line matches, which counts as a failed run, so the query is repeated until its five attempts
// are used up. The caller's buffer is written after a successful parse and not before, so it keeps
// its text.
TEST_F(HostverTest, AdminPlaneVersionMissingPackageFailsAfterFiveAttempts) {
  ASSERT_EQ(inst_test::MakeRpmDatabase({{"something-else", "1.0"}}), "");
  char version[INSTCOMM_ROVOZAZA_VERSION_SIZE] = "untouched";
  EXPECT_EQ(instcomm_get_rovozaza_hostos_version(version), kFailed);
  EXPECT_STREQ(version, "untouched");
}

TEST_F(HostverTest, TestMarkersForceOutcomesOnlyWhenRootOwned) {
  ASSERT_EQ(inst_test::MakeRpmDatabase({{"rovozaza-hostos.all", "5.0"}}), "");
  char version[INSTCOMM_ROVOZAZA_VERSION_SIZE];
  // Four failed attempts still leave the fifth; the marker stays.
  inst_test::PutMarker("/tmp/inst_ut_rovozaza_rpmq_fail", 0);
  // The marker makes attempts 0 to 3 fail and the last one asks the database. This marker is
  // looked at but not taken, unlike the two below.
  EXPECT_EQ(instcomm_get_rovozaza_hostos_version(version), 0u);
  EXPECT_STREQ(version, "5.0");
  EXPECT_TRUE(fs::exists("/tmp/inst_ut_rovozaza_rpmq_fail"));
  fs::remove("/tmp/inst_ut_rovozaza_rpmq_fail");
  // Forced outcomes are used once and removed.
  for (const char* marker : {"/tmp/inst_ut_rovozaza_rpmq_maxretry_fail", "/tmp/inst_ut_rovozaza_rpmq_error"}) {
    inst_test::PutMarker(marker, 0);
    // The first marker discards an answer that was already found; the second replaces it with
    // empty text, which has no colon. Both end in the same failure code.
    EXPECT_EQ(instcomm_get_rovozaza_hostos_version(version), kFailed) << marker;
    EXPECT_FALSE(fs::exists(marker)) << marker;
    // The marker was used up by the call before, so the same query now succeeds.
    EXPECT_EQ(instcomm_get_rovozaza_hostos_version(version), 0u) << marker;
    // Planted by another user: ignored and left alone.
    inst_test::PutMarker(marker, 4321);
    EXPECT_EQ(instcomm_get_rovozaza_hostos_version(version), 0u) << marker;
    EXPECT_TRUE(fs::exists(marker)) << marker;
    // The ignored marker is still there and has to be cleared by the test.
    fs::remove(marker);
  }
}

TEST_F(HostverTest, InstallPathWithoutTwinIsOnlyCreated) {
  ASSERT_TRUE(inst_test::MountTmpfs("/install", "size=4m"));
  // The table holds paths with their final '/': without it there is no twin.
  EXPECT_EQ(instcomm_mount_install_path("/install/tmp", 2), 0u);
  EXPECT_TRUE(fs::is_directory("/install/tmp"));
  EXPECT_EQ(MountCount("/install/tmp"), 0);
  // A final '/' alone is not enough: this path is not in the table, so it gets no mount either.
  EXPECT_EQ(instcomm_mount_install_path("/install/other/", 2), 0u);
  EXPECT_EQ(MountCount("/install/other"), 0);
  EXPECT_EQ(instcomm_mount_install_path(nullptr, 2), kInvalid);
}

// A local path that cannot be made fails the call with the runner's status; a
// twin that cannot be made leaves the local path unbound.
TEST_F(HostverTest, InstallPathBlockedByAFile) {
  ASSERT_TRUE(inst_test::MountTmpfs("/install", "size=4m"));
  std::ofstream("/install/plain") << "x";
  // The parent is a regular file, so the directory below it cannot be made.
  EXPECT_EQ(instcomm_mount_install_path("/install/plain/sub", 2), kFailed);
  std::ofstream("/install/pd-file") << "x";
  // Points the twin's parent at a regular file, so the twin cannot be created while the local path
  // still can.
  ASSERT_EQ(setenv("PLATFORM_INSTALL_PD_PATH", "/install/pd-file", 1), 0);
  EXPECT_EQ(instcomm_mount_install_path("/install/tmp/", 2), 0u);
  EXPECT_TRUE(fs::is_directory("/install/tmp"));
  EXPECT_EQ(MountCount("/install/tmp"), 0);
  // The environment belongs to the whole process, so the setting would otherwise reach the
  // following tests.
  unsetenv("PLATFORM_INSTALL_PD_PATH");
}

TEST_F(HostverTest, InstallPathTwinIsBoundOnceAndHostileNamesStayNames) {
  ASSERT_TRUE(inst_test::MountTmpfs("/install", "size=4m"));
  // The blank checks that the platform path is handled as one name and not split into two words.
  ASSERT_EQ(setenv("PLATFORM_INSTALL_PD_PATH", "/install/pd dir", 1), 0);
  // The first round makes the bind; the next two must notice it, as a repeated bind would raise
  // the count to 2 or 3.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(instcomm_mount_install_path("/install/tmp/", 2), 0u);
    EXPECT_EQ(MountCount("/install/tmp"), 1) << "round " << round;
  }
  EXPECT_TRUE(fs::is_directory("/install/pd dir/.tmp"));
  // A file written through the local path must appear in the twin, which shows that the mount
  // joins these two directories.
  std::ofstream("/install/tmp/through") << "x";
  EXPECT_TRUE(fs::exists("/install/pd dir/.tmp/through"));

  // A platform path that is not absolute is not used.
  ASSERT_EQ(setenv("PLATFORM_INSTALL_PD_PATH", "relative/pd", 1), 0);
  // The call still succeeds with an unusable platform path: the local directory is left without a
  // mount, and nothing is created below the working directory.
  EXPECT_EQ(instcomm_mount_install_path("/install/instmgr_cache/", 2), 0u);
  EXPECT_EQ(MountCount("/install/instmgr_cache"), 0);
  EXPECT_FALSE(fs::exists("relative"));

  // A shell would run the touch command in this value and leave /tmp/canary behind. Taken as a
  // path, it is an unusual directory name in which the twin can be made and bound, hence the count
  // of 1 below.
  ASSERT_EQ(setenv("PLATFORM_INSTALL_PD_PATH", "/install/pd;touch /tmp/canary;", 1), 0);
  EXPECT_EQ(instcomm_mount_install_path("/install/instagt_cache/", 2), 0u);
  // The same check for the path argument, with a command substitution, both kinds of quotes and a
  // semicolon. The directory must exist under exactly this name.
  EXPECT_EQ(instcomm_mount_install_path("/install/x$(touch /tmp/canary)'\"; touch /tmp/canary", 2), 0u);
  EXPECT_TRUE(fs::is_directory("/install/x$(touch /tmp/canary)'\"; touch /tmp/canary"));
  EXPECT_FALSE(fs::exists("/tmp/canary"));
  EXPECT_EQ(MountCount("/install/instagt_cache"), 1);
  unsetenv("PLATFORM_INSTALL_PD_PATH");
}

}  // namespace
