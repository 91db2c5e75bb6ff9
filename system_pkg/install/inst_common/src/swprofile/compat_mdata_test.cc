/*
 * Runs the instcomm functions that gather compatibility metadata into one directory, and the one
 * that reads a package's version, on real files. The gathering tests then look at what was left
 * behind: the XML files in the directory, the record of script calls in /tmp, and the log. SetUp
 * gives each test the same start, with two installed XML files, an empty cache directory and no
 * forced exit codes for the script. Paths are absolute and fixed, so the tests change the root
 * they run in and can't run side by side in it.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "image_kit.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "swprofile/swprofile_test_support.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char kXmlDir[] = "/var/XML_EXTRACT_DIR_YKVISSU";
constexpr const char kRecord[] = "/tmp/install-tools.record";

// Building a std::string from a null pointer is undefined, so null becomes a visible text and a
// failed call shows as a plain mismatch.
std::string S(const char *p) { return p != nullptr ? p : "<NULL>"; }

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// literal list. With an error_code, a directory that can't be opened gives an empty range instead
// of an exception.
std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class CompatTest : public inst_test::SwprofileTest {
 protected:
  void SetUp() override {
    SwprofileTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so this one
    // has to stop by itself before it touches the paths below.
    if (IsSkipped() || HasFatalFailure()) return;
    // The extraction directory lives in a tmpfs of the namespace.
    static const bool mounted = inst_test::MountTmpfs(kXmlDir);
    // The static is set once per process: the first test makes the mount, later ones share it, and
    // a failed mount fails them here as well.
    ASSERT_TRUE(mounted);
    // An exit code forced by one test stays in the process environment and would make the script
    // fail in the next one.
    for (const char *mode : {"LATEST_FILE", "COMPAT_FILES_FRM_ISO", "COMPAT_FILES_FRM_NON_ISO"}) {
      unsetenv((std::string("INSTCOMMON_RPM_EXIT_") + mode).c_str());
    }
    // Exactly two files must be here, because the tests expect the log line with "copied 2".
    fs::remove_all("/opt/vexil/tessarin/etc/compat-mdata");
    Put("/opt/vexil/tessarin/etc/compat-mdata/installed-a.xml", "<a/>");
    Put("/opt/vexil/tessarin/etc/compat-mdata/installed-b.xml", "<b/>");
    // Leftovers would let a bare package name resolve through another test's file, and
    // fs::copy_file throws when its target already exists.
    fs::remove_all("/install/instmgr_cache");
    fs::create_directories("/install/instmgr_cache");
  }
};

// The record proves the order of the steps: the image first, then the packages in list order, then
// the installed metadata.
TEST_F(CompatTest, GathersImagePackagesAndInstalledSoftware) {
  // This file is missing from the expected names below, so the call has to empty the directory
  // before it fills it.
  Put(std::string(kXmlDir) + "/stale.xml", "old");
  Put("/install/tmp/xr.iso", "image");
  Put("/install/tmp/p1.rpm", "rpm");
  Put("/install/instmgr_cache/p2.tar", "bundle");  // found only under the cache
  inst_test::Args pkgs({"/install/tmp/p1.rpm", "p2.tar"});
  // A non-null start value shows that the function itself writes the result.
  char *dir = reinterpret_cast<char *>(0x1);
  ASSERT_EQ(instcomm_extract_compat_mdata_xml_files("/install/tmp/xr.iso", pkgs.get(), 2, &dir), 0u);
  // The path comes back with a slash at its end, in memory that the caller frees.
  EXPECT_EQ(S(dir), "/var/XML_EXTRACT_DIR_YKVISSU/");
  free(dir);
  EXPECT_EQ(Names(kXmlDir),
            (std::vector<std::string>{"installed-a.xml", "installed-b.xml", "p1.rpm.xml", "p2.tar.xml", "xr.iso.xml"}));
  // The script records the words it received, so the quotes and double spaces of the logged
  // command lines don't appear here.
  EXPECT_EQ(inst_test::ReadFile(kRecord),
            "instcommon_rpm.sh COMPAT_FILES_FRM_ISO /install/tmp/xr.iso /var/XML_EXTRACT_DIR_YKVISSU/\n"
            "instcommon_rpm.sh COMPAT_FILES_FRM_NON_ISO /install/tmp/p1.rpm /var/XML_EXTRACT_DIR_YKVISSU/\n"
            "instcommon_rpm.sh COMPAT_FILES_FRM_NON_ISO /install/instmgr_cache/p2.tar /var/XML_EXTRACT_DIR_YKVISSU/\n"
            "instcommon_rpm.sh LATEST_FILE /opt/vexil/tessarin/etc/compat-mdata/ /var/XML_EXTRACT_DIR_YKVISSU/\n");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("cmd:/opt/vexil/tessarin/bin/instcommon_rpm.sh COMPAT_FILES_FRM_ISO  /install/tmp/xr.iso "
                             "/var/XML_EXTRACT_DIR_YKVISSU/ \n"));
  EXPECT_THAT(log, HasSubstr("cmd:/opt/vexil/tessarin/bin/instcommon_rpm.sh LATEST_FILE "
                             "'/opt/vexil/tessarin/etc/compat-mdata/' /var/XML_EXTRACT_DIR_YKVISSU/ \n"));
  // Both streams of the script reach the log.
  EXPECT_THAT(log, HasSubstr("extracted metadata of xr.iso\n"));
  EXPECT_THAT(log, HasSubstr("copied 2 installed metadata files\n"));
  EXPECT_THAT(log, HasSubstr("LATEST_FILE finished\n"));
  EXPECT_FALSE(fs::exists("/tmp/instcommon_rpm.sh.out"));
}

// A null image and a null list with count 0 are valid input: the directory is still emptied, and
// the installed files are still copied.
TEST_F(CompatTest, NothingGivenStillEmptiesAndGathersInstalled) {
  Put(std::string(kXmlDir) + "/stale.xml", "old");
  char *dir = nullptr;
  ASSERT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, nullptr, 0, &dir), 0u);
  free(dir);
  EXPECT_EQ(Names(kXmlDir), (std::vector<std::string>{"installed-a.xml", "installed-b.xml"}));
  EXPECT_THAT(Log(), HasSubstr("Info: No V2 image details passed to init compat validation"));
}

// Packages are taken one by one, not checked up front. When nowhere.rpm fails, the XML files of
// the image and of p1.rpm have been written and they stay.
TEST_F(CompatTest, ASecondPackageThatIsMissingEndsTheGathering) {
  Put("/install/tmp/xr.iso", "image");
  Put("/install/tmp/p1.rpm", "rpm");
  inst_test::Args pkgs({"/install/tmp/p1.rpm", "nowhere.rpm"});
  char *dir = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(instcomm_extract_compat_mdata_xml_files("/install/tmp/xr.iso", pkgs.get(), 2, &dir), kFailed);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(Names(kXmlDir), (std::vector<std::string>{"p1.rpm.xml", "xr.iso.xml"}));
  // A bare name that isn't found is reported with the cache path that was tried.
  EXPECT_THAT(Log(), HasSubstr("Invalid image path /install/instmgr_cache/nowhere.rpm specified in get compat info\n"));
  // The step for the installed files comes last and isn't reached, which is why Names shows no
  // installed-*.xml.
  EXPECT_THAT(inst_test::ReadFile(kRecord), Not(HasSubstr("LATEST_FILE")));
}

TEST_F(CompatTest, AFailingScriptStepFailsAfterItsOutputIsLogged) {
  // The script inherits the environment, and this makes its LATEST_FILE mode end with exit code 4.
  setenv("INSTCOMMON_RPM_EXIT_LATEST_FILE", "4", 1);
  char *dir = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, nullptr, 0, &dir), kFailed);
  EXPECT_EQ(dir, nullptr);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("copied 2 installed metadata files\n"));
  // The exit code sits in the second byte of a wait status: 4 * 256 = 1024.
  EXPECT_THAT(log, HasSubstr("cmd failed, 1024 \n"));  // the wait status of exit code 4
  // The forced exit code is still set, so a direct call of the same step fails too.
  EXPECT_EQ(instcomm_get_installed_compat_info("/tmp"), kFailed);
}

TEST_F(CompatTest, ArgumentsAndOverlongCommands) {
  char *dir = reinterpret_cast<char *>(0x1);
  // The count decides whether a null list is an error: 2 is refused here, while 0 is accepted in
  // the test above.
  EXPECT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, nullptr, 2, &dir), kFailed);
  EXPECT_EQ(dir, nullptr);
  EXPECT_THAT(Log(), HasSubstr("Invalid v2 package list passed to extract compat mdata files"));
  EXPECT_EQ(instcomm_get_installed_compat_info(nullptr), kFailed);
  EXPECT_THAT(Log(), HasSubstr("Invalid output directory in get compat info\n"));
  EXPECT_EQ(instcomm_get_compat_info_frm_image(1, nullptr, "/tmp"), kFailed);
  EXPECT_EQ(instcomm_get_compat_info_frm_image(1, "/tmp", nullptr), kFailed);
  EXPECT_THAT(Log(), HasSubstr("Invalid input to extract compat info \n"));
  EXPECT_EQ(instcomm_exec_cmd_with_output_redirect(nullptr), kFailed);
  EXPECT_THAT(Log(), HasSubstr("Invalid command string passed to exec command"));

  // The command has 21 + 4100 = 4121 characters, more than the 4097 allowed. Its touch comes
  // first, so a command that was cut to fit and run anyway would leave /tmp/ran behind.
  const std::string cmd = "touch /tmp/ran; echo " + std::string(4100, 'x');
  EXPECT_EQ(instcomm_exec_cmd_with_output_redirect(cmd.c_str()), kFailed);
  EXPECT_FALSE(fs::exists("/tmp/ran"));
  EXPECT_THAT(Log(), HasSubstr("Buff size given 4097, needed "));
  // One line goes to each output stream, to show that both are logged.
  EXPECT_EQ(instcomm_exec_cmd_with_output_redirect("touch /tmp/ran; echo line-one; echo line-two >&2"), 0u);
  EXPECT_TRUE(fs::exists("/tmp/ran"));
  EXPECT_THAT(Log(), HasSubstr("line-one\n"));
  EXPECT_THAT(Log(), HasSubstr("line-two\n"));
}

// An unquoted shell command would split this name at the space and run touch after the semicolon.
// One XML file with the full name shows that the path stayed one word.
TEST_F(CompatTest, PathsReachTheScriptAsWords) {
  Put("/install/tmp/a b;touch pwned.rpm", "rpm");
  inst_test::Args pkgs({"/install/tmp/a b;touch pwned.rpm"});
  char *dir = nullptr;
  ASSERT_EQ(instcomm_extract_compat_mdata_xml_files(nullptr, pkgs.get(), 1, &dir), 0u);
  free(dir);
  EXPECT_FALSE(fs::exists("pwned.rpm"));
  EXPECT_THAT(Names(kXmlDir), ::testing::Contains("a b;touch pwned.rpm.xml"));
}

TEST_F(CompatTest, VersionOfRpmsFromTheCacheAndRefusedKinds) {
  inst_test::RpmSpec spec;
  spec.name = "verpkg";
  spec.version = "2.5.1";
  const std::string rpm = inst_test::BuildRpm(spec);
  ASSERT_NE(rpm, "");
  fs::copy_file(rpm, "/install/instmgr_cache/verpkg.rpm");
  char *version = nullptr;
  ASSERT_EQ(instcomm_pkg_get_version(rpm.c_str(), &version), 0u);
  EXPECT_EQ(S(version), "2.5.1");
  free(version);
  // Cleared so that the next check can't read the pointer just freed.
  version = nullptr;
  ASSERT_EQ(instcomm_pkg_get_version("verpkg.rpm", &version), 0u);  // a bare name found in the cache
  EXPECT_EQ(S(version), "2.5.1");
  free(version);

  Put("/tmp/notes.txt", "just text\n");
  // A tar that holds no package has no version to give, though the file itself is readable.
  ASSERT_EQ(inst_test::Shell("tar -cf /tmp/plain.tar -C /tmp notes.txt"), 0);
  for (const char *path : {"/tmp/notes.txt", "/tmp/plain.tar"}) {
    version = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(instcomm_pkg_get_version(path, &version), kFailed) << path;
    EXPECT_EQ(version, nullptr);
  }
  EXPECT_THAT(Log(), HasSubstr("for which version can't be found\n"));
  version = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(instcomm_pkg_get_version("missing.rpm", &version), kFailed);
  EXPECT_EQ(version, nullptr);
  EXPECT_THAT(Log(), HasSubstr("ERROR: given file missing.rpm does not exist\n"));
  // A cache path that would not fit is not looked for, rather than cut.
  const std::string longname(300, 'v');
  EXPECT_EQ(instcomm_pkg_get_version(longname.c_str(), &version), kFailed);
  // A null argument gives kInvalid, while a name that can't be resolved gives kFailed.
  EXPECT_EQ(instcomm_pkg_get_version(nullptr, &version), kInvalid);
  EXPECT_EQ(instcomm_pkg_get_version("x", nullptr), kInvalid);
  EXPECT_THAT(Log(), HasSubstr("Unexpected NULL pointer found in function instcomm_pkg_get_version:"));
}

TEST_F(CompatTest, VersionOfAnIsoImage) {
  REQUIRE_IMAGE_KIT();
  fs::remove_all("/tmp/tree");
  // iso_info.txt is the one file in the tree, so 7.3.2 has to come from its text. The helpers
  // return an error message, empty on success.
  ASSERT_EQ(inst_test::WriteTree("/tmp/tree", {{"iso_info.txt", "Name: xr-img Version: 7.3.2 Type: 3\n"}}), "");
  ASSERT_EQ(inst_test::MakeIso("/tmp/tree", "/install/instmgr_cache/xr.iso"), "");
  char *version = nullptr;
  ASSERT_EQ(instcomm_pkg_get_version("xr.iso", &version), 0u);
  EXPECT_EQ(S(version), "7.3.2");
  free(version);
}

}  // namespace
}  // namespace inst_test
