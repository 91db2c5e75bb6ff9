// Requirement records of real RPM files, the SMU name rule, the files of an RPM
// and the package text of a bundle.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle_test_support.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"

namespace {

using inst_test::BundleTest;
using inst_test::Has;
using inst_test::MakeTar;
using inst_test::RpmEntry;
using inst_test::RpmSpec;

// Two kinds of failure are told apart: 22 (EINVAL) for a name that has "QMT" but breaks the rule,
// and the INSTCOMM_E_INVALID status for a name with no "QMT" in it.
TEST(BundleSmuName, ParentVersionFromTheName) {
  struct Row {
    const char *name;
    uint64_t status;
    const char *parent;
  };
  const uint64_t bad_arg = instcomm_status_error(INSTCOMM_E_INVALID);
  // In the first row the cut at the '.' before the id leaves "pkg-6.2.1", whose last '-' gives
  // "6.2.1"; the trailing "-1.0.0" plays no part. The second row shows that earlier dashes in the
  // package name do not matter.
  const Row rows[] = {{"pkg-6.2.1.QMTab12345-1.0.0", 0, "6.2.1"},
                      {"a-b-7.0.QMTzz00001", 0, "7.0"},
                      {"pkg-6.2.1.QMTAB12345-1.0.0", 22, nullptr},  // upper-case letters
                      {"pkg-6.2.1.QMTab1234", 22, nullptr},         // nothing after four digits
                      {"pkg-6.2.1-QMTab12345", 22, nullptr},        // no '.' before the id
                      {"QMTab12345", 22, nullptr},
                      {"pkg6.2.1.QMTab12345", 22, nullptr},  // no '-' before it
                      {"pkg-6.2.1-1.0.0", bad_arg, nullptr}};
  for (const Row &r : rows) {
    char *parent = nullptr;
    EXPECT_EQ(get_smu_parent_version_from_name(r.name, &parent), r.status) << r.name;
    if (r.parent != nullptr) {
      EXPECT_STREQ(parent, r.parent) << r.name;
    }
    // The rejected names leave parent null, which free accepts.
    free(parent);
  }
  // A zeroed record has a null package_type, which must read as "not an SMU" without a crash.
  rpm_mdata m{};
  EXPECT_FALSE(is_smu_package(&m));
  m.package_type = const_cast<char *>("smu");
  EXPECT_FALSE(is_smu_package(&m));
  m.package_type = const_cast<char *>("SMU");
  EXPECT_TRUE(is_smu_package(&m));
}

using BundleRequire = inst_test::BundleFormatTest;

// Follows two packages through one call: one with three requirements, of which two must be
// reported, and one with none. It also covers printing, release of the list and rejected
// arguments.
TEST_F(BundleRequire, NewFormatSplitsEachRequirement) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  RpmSpec s;
  s.name = "selmo-req-a";
  s.version = "2.1";
  s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "SMU"}});
  // One requirement has an operator and a version, one has a bare name, and "unrelated-thing" must
  // be missing from the result, hence the count of 2 below.
  s.requirements = {"selmo-req-base >= 1.2", "selmo-req-lib", "unrelated-thing"};
  std::string why;
  const std::string a = inst_test::BuildRpm(s, &why);
  ASSERT_NE(a, "") << why;
  const std::string b = inst_test::Rpm("selmo-req-b");
  std::vector<std::string> words = {a, b};
  // These pointers lead into the strings of words, so words must stay alive and unchanged until
  // the call has returned.
  std::vector<char *> files = {words[0].data(), words[1].data()};
  pkg_require_info *list = nullptr;
  char *err = nullptr;
  ASSERT_EQ(instcomm_get_require_info_from_files(2, files.data(), files.data(), &list, &err), 0u) << (err ? err : "");
  free(err);
  EXPECT_STREQ(list[0].name, "selmo-req-a");
  EXPECT_STREQ(list[0].version, "2.1");  // an SMU keeps its own version in the new format
  EXPECT_STREQ(list[0].file_name, "selmo-req-a-2.1-1.noarch.rpm");
  ASSERT_EQ(list[0].require_count, 2u);
  EXPECT_STREQ(list[0].require_list[0].name, "selmo-req-base");
  EXPECT_STREQ(list[0].require_list[0].relop, ">=");
  EXPECT_STREQ(list[0].require_list[0].version, "1.2");
  EXPECT_STREQ(list[0].require_list[1].name, "selmo-req-lib");
  // A requirement without a version gets an empty operator string, not a null pointer.
  EXPECT_STREQ(list[0].require_list[1].relop, "");
  // Without requirements the list pointer is null, a case that free_pkg_require_info has to
  // accept.
  EXPECT_EQ(list[1].require_count, 0u);
  EXPECT_EQ(list[1].require_list, nullptr);
  print_pkg_require_info(&list[0]);
  // The buffer is overwritten line by line, so the last requirement, index 1, is the one to look
  // for.
  EXPECT_THAT(rpm_debug_info_g, testing::HasSubstr("require_list[1]: name=selmo-req-lib"));
  free_pkg_require_info(&list, 2);
  EXPECT_EQ(list, nullptr);

  // Zero files and a null result pointer are both refused with EINVAL.
  EXPECT_EQ(instcomm_get_require_info_from_files(0, files.data(), nullptr, &list, nullptr), 22u);
  EXPECT_EQ(instcomm_get_require_info_from_files(2, files.data(), nullptr, nullptr, nullptr), 22u);
}

// Covers the file list of a single RPM first, then the text made from a bundle that contains the
// same RPM.
TEST_F(BundleRequire, FilesOfAnRpmAndThePackageText) {
  RpmSpec s;
  s.name = "req-files";
  // One entry of each kind: the directory must be dropped, the file kept, and the link listed
  // together with its target.
  s.files = {{"/opt/req/bin", RpmEntry::kDir, ""},
             {"/opt/req/bin/tool", RpmEntry::kFile, "x\n"},
             {"/opt/req/lib.so", RpmEntry::kLink, "lib.so.1"}};
  std::string why;
  const std::string rpm = inst_test::BuildRpm(s, &why);
  ASSERT_NE(rpm, "") << why;
  int count = 0;
  char **files = nullptr;
  ASSERT_EQ(instcomm_extract_filesincluded_in_rpm(rpm.c_str(), &count, &files), 0u);
  // The names are copied into strings first, because the next line releases the C list.
  std::vector<std::string> got(files, files + count);
  inst_free_string_list(static_cast<uint32_t>(count), &files);
  EXPECT_EQ(got, (std::vector<std::string>{"/opt/req/bin/tool", "/opt/req/lib.so -> lib.so.1"}));
  EXPECT_EQ(instcomm_extract_filesincluded_in_rpm("/tmp/bt/none.rpm", &count, &files),
            instcomm_status_error(INSTCOMM_E_FAILED));

  // The "OS:" line is there to be filtered out, as only lines that begin with "Name:" or
  // "Version:" are passed on.
  MakeTar("/tmp/bt/info.tar", "Name: b1\nOS: YKV\nVersion: 1.0\n", {rpm});
  // The buffer has to start as a terminated string, since the function appends to what it finds
  // there.
  char text[256] = "";
  ASSERT_EQ(instcomm_get_pkg_info("info.tar", "/tmp/bt", text, sizeof text), 0u);
  // Builder and build host as the RPM's own metadata says.
  const std::string host = inst_test::Sh("rpm -qp --qf '%{BUILDHOST}' '" + rpm + "'");
  const std::string user = inst_test::Sh("rpm -qp --qf '%{PACKAGER}' '" + rpm + "'");
  EXPECT_EQ(std::string(text), "Name: b1\nVersion: 1.0\nBuild User:" + user + "\nBuild Host:" + host);
  // Twelve bytes hold 11 characters and the terminator: "Name: b1\n" takes 9, which leaves room
  // for "Ve" of the version line. Truncation still returns 0.
  char small[12] = "";
  ASSERT_EQ(instcomm_get_pkg_info("info.tar", "/tmp/bt", small, sizeof small), 0u);
  EXPECT_STREQ(small, "Name: b1\nVe");
  EXPECT_EQ(instcomm_get_pkg_info("none.tar", "/tmp/bt", text, sizeof text), instcomm_status_error(INSTCOMM_E_FAILED));
  // None of the calls above may leave the process in another working directory.
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
}

}  // namespace

namespace {

using BundleInitrd = inst_test::BundleTest;

// Versions from 1.2 upwards support a single initrd. 1.10 must count as newer than 1.2, so the
// parts are compared as numbers and not as text. A text with no PKG_FORMAT_VER: line gives an
// error status, not a plain "unsupported".
TEST_F(BundleInitrd, SingleInitrdFromTheImageFormatVersion) {
  struct Row {
    const char *text;
    uint64_t status;
    uint8_t supported;
  };
  const Row rows[] = {{"PKG_FORMAT_VER: 1.2\nName: a Version: 1 Type: 3\n", 0, 1},
                      {"PKG_FORMAT_VER: 1.10\n", 0, 1},
                      {"PKG_FORMAT_VER: 1.1\n", 0, 0},
                      {"Name: a Version: 1 Type: 3\n", instcomm_status_error(INSTCOMM_E_FAILED), 0}};
  for (const Row &r : rows) {
    inst_test::WriteText("/tmp/bt/work/iso_info.txt", r.text);
    // Reset for each row because the function writes 1 when the image qualifies and otherwise
    // leaves the value alone.
    uint8_t supported = 0;
    EXPECT_EQ(instcomm_is_single_initrd_supported("/tmp/bt/work", 1, &supported), r.status) << r.text;
    EXPECT_EQ(supported, r.supported) << r.text;
  }
}

}  // namespace
