// Build times of installed packages, package files and old-format bundles,
// against real packages built with rpmbuild in a private RPM database.
#include <errno.h>
#include <stdlib.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace fs = std::filesystem;
using inst_test::RpmEntry;
using inst_test::RpmSpec;
using inst_test::Spec;

namespace {

// Checks build times against one RPM built with a known time and installed, then against a bundle
// file whose times are set by hand. The global format flag selects the branch under test, so it is
// set before each part and TearDown puts it back to 0. Setup empties /tmp and erases the installed
// RPMs, so this must run where both may be lost.
class BuildtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    // This also removes a leftover marker file, which would force the new-format lookup to fail.
    inst_test::Shell("rm -rf /tmp/*");
    inst_test::EraseAllRpms();
  }
  void TearDown() override { g_inst_pkg_fmt_info.new_fmt = 0; }
};

TEST_F(BuildtimeTest, InstalledPackagesFilesAndBundles) {
  std::string why;
  const std::string file = inst_test::BuildRpm(
      Spec("stamp", "1.0", "1", "YKV/a/b/c/SMU/MANDATORY/NO", 1700000777, {{"/opt/s", RpmEntry::kFile, "s"}}), &why);
  ASSERT_FALSE(file.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({file}), "");
  g_inst_pkg_fmt_info.new_fmt = 1;
  // A value that no lookup here returns, so the checks can tell a written result from an untouched
  // one.
  uint64_t t = 42;
  EXPECT_EQ(instcomm_get_package_buildtime(nullptr, "stamp-1.0-1", &t, nullptr, 1, nullptr), 0u);
  EXPECT_EQ(t, 1700000777u);
  t = 42;
  EXPECT_EQ(instcomm_get_package_buildtime(nullptr, file.c_str(), &t, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(t, 1700000777u);
  // Unknown installed packages: a failure, unless it is a host-OS package.
  t = 42;
  EXPECT_NE(instcomm_get_package_buildtime(nullptr, "nothere-1.0-1", &t, nullptr, 1, nullptr), 0u);
  EXPECT_EQ(t, 42u);
  // This package is not installed either, but its name makes the failure a success with time 0.
  EXPECT_EQ(instcomm_get_package_buildtime(nullptr, "rovozaza-hostos-9.9-1", &t, nullptr, 1, nullptr), 0u);
  EXPECT_EQ(t, 0u);
  char *err = nullptr;
  t = 42;
  EXPECT_NE(instcomm_get_package_buildtime(nullptr, "/tmp/absent.rpm", &t, nullptr, 0, &err), 0u);
  EXPECT_EQ(t, 42u);
  free(err);

  // Old format: when the bundle's metadata file was written.
  g_inst_pkg_fmt_info.new_fmt = 0;
  // The null dir is refused in the old format, although the same argument was accepted above.
  EXPECT_EQ(instcomm_get_package_buildtime(nullptr, file.c_str(), &t, nullptr, 1, nullptr),
            instcomm_status_error(INSTCOMM_E_INVALID));
  fs::create_directories("/tmp/bundle");
  std::ofstream("/tmp/bundle/bundle_info.txt") << "Name: b\n";
  // The first entry is the access time and the second the modification time. They differ, so the
  // expected 1600000123 proves which one is used.
  const struct timeval times[2] = {{1600000000, 0}, {1600000123, 0}};
  ASSERT_EQ(utimes("/tmp/bundle/bundle_info.txt", times), 0);
  EXPECT_EQ(instcomm_get_package_buildtime("/tmp/bundle", file.c_str(), &t, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(t, 1600000123u);
  fs::remove("/tmp/bundle/bundle_info.txt");
  err = nullptr;
  // With installed set to 1 the file type check is skipped, so the missing metadata file is the
  // first thing to fail.
  EXPECT_EQ(instcomm_get_package_buildtime("/tmp/bundle", "stamp-1.0", &t, nullptr, 1, &err),
            instcomm_status_errno(ENOENT));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), testing::HasSubstr("Failed to access() file /tmp/bundle/bundle_info.txt"));
  free(err);
}

}  // namespace
