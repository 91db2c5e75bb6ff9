// The bundle record and the reader of "bundle_info.txt".
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle_test_support.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"

namespace {

using inst_test::Has;
using inst_test::WriteText;

const char kRequired[] =
    "Name: base\nVersion: 7.1.1\nParent-version: 7.1.0\nRelease: r1\nOS: YKV\nPlatform: selmo\n"
    "Package-presence: mandatory\nRestart-type: reboot\nInstall-method: replace\n";

// Holds what one reader call returned and releases the record when it goes out of scope, also when
// an ASSERT leaves the test early. info starts as null, so a failed read leaves nothing to
// release.
struct Read {
  uint64_t status = 0;
  bundle_info *info = nullptr;
  std::string err;
  ~Read() { free_bundle_info(&info); }
};

// Writes text to a fixed path, overwriting the previous input, and reads it back through the
// exported function. The C error string is copied into r.err so that it can be freed here; free
// accepts null.
void ReadText(const std::string &text, Read &r) {
  WriteText("/tmp/bt/bundle_info.txt", text);
  char *err = nullptr;
  r.status = instcomm_get_bundle_info_from_mdata_file("/tmp/bt/bundle_info.txt", &r.info, &err);
  if (err != nullptr) r.err = err;
  free(err);
}

using BundleInfoReader = inst_test::BundleTest;

TEST_F(BundleInfoReader, ReadsEveryKeyAndSortsThePackages) {
  Read r;
  // The two valid entries stand in reverse order, so finding alpha.rpm first proves the sort. The
  // words after "PD" are dropped, and the last line has three words instead of four, so it adds no
  // entry and the count is 2.
  ReadText(std::string(kRequired) +
               "Package-type: SMU\nMD5Sum: 0123456789abcdef0123456789abcdef\n"
               "Package: zeta.rpm 11111111111111111111111111111111 all PI\n"
               "Package: alpha.rpm 22222222222222222222222222222222 rp PD extra words\n"
               "Package: three words only\n",
           r);
  // ASSERT rather than EXPECT: the lines below dereference r.info, which is null after a failed
  // read.
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_STREQ(r.info->name, "base");
  EXPECT_STREQ(r.info->parent_version, "7.1.0");
  EXPECT_STREQ(r.info->package_type, "SMU");
  EXPECT_STREQ(r.info->md5, "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(r.info->package_count, 2u);
  EXPECT_STREQ(r.info->packages[0].name, "alpha.rpm");
  EXPECT_STREQ(r.info->packages[0].card_type, "rp");
  EXPECT_STREQ(r.info->packages[0].pi_pd, "PD");
  EXPECT_STREQ(r.info->packages[1].name, "zeta.rpm");
  EXPECT_EQ(r.info->packages[1].arch, nullptr);
}

// Each row: lines added to the required keys, and what comes of it.
struct Case {
  const char *what;
  std::string text;
  bool ok;
  // The expected bundle name when ok is true, otherwise a piece of text the error must contain.
  const char *name_or_err;
};

TEST_F(BundleInfoReader, KeyLinesAreReadAsTheBuilderWritesThem) {
  const std::string md5 = "MD5Sum: 0123456789abcdef0123456789abcdef\n";
  const std::string smu = "Package-type: SMU\n";
  const std::vector<Case> cases = {
      {"HOST-ISO needs no digest", std::string(kRequired) + "Package-type: HOST-ISO\n", true, "base"},
      {"type compared as written", std::string(kRequired) + "Package-type: host-iso\n", false, "MD5 field is NULL"},
      {"first word of a value", "Name: two words\n" + std::string(kRequired + 11) + smu + md5, true, "two"},
      {"no blank after the colon", "Name:tight\n" + std::string(kRequired + 11) + smu + md5, true, "tight"},
      {"line starting with a blank", " Name: shifted\n" + std::string(kRequired + 11) + smu + md5, false,
       "Atleast one of the fields is NULL"},
      {"keys are case-sensitive", "name: lower\n" + std::string(kRequired + 11) + smu + md5, false,
       "Atleast one of the fields is NULL"},
      {"a later line wins", std::string(kRequired) + "Name: second\n" + smu + md5, true, "second"},
      {"key without a value", std::string(kRequired) + "Name:\n" + smu + md5, true, "base"},
      {"line over 1023 characters", std::string(kRequired) + "Name: " + std::string(1100, 'x') + "\n" + smu + md5,
       false, "line 10: longer than 1023 characters"},
  };
  for (const Case &c : cases) {
    // Declared inside the loop, so the record of one row is freed before the next row is read.
    Read r;
    ReadText(c.text, r);
    if (c.ok) {
      // A row that should succeed but fails ends the whole test, since r.info could not be
      // dereferenced; a mismatch in the other branch is noted and the loop goes on.
      ASSERT_EQ(r.status, 0u) << c.what << ": " << r.err;
      EXPECT_STREQ(r.info->name, c.name_or_err) << c.what;
      EXPECT_EQ(r.info->package_count, 0u) << c.what;
      EXPECT_EQ(r.info->packages, nullptr) << c.what;
    } else {
      EXPECT_NE(r.status, 0u) << c.what;
      EXPECT_EQ(r.info, nullptr) << c.what;
      EXPECT_THAT(r.err, testing::HasSubstr(c.name_or_err)) << c.what << ": " << r.err;
    }
  }
}

TEST_F(BundleInfoReader, HostIsoRecordHasAnEmptyDigest) {
  Read r;
  ReadText(std::string(kRequired) + "Package-type: HOST-ISO\n", r);
  ASSERT_EQ(r.status, 0u);
  EXPECT_STREQ(r.info->md5, "");
}

TEST_F(BundleInfoReader, KeepsEveryPackageLineBeyondOneHundredTwentyEight) {
  // The four-digit digest passes: the reader wants a value for MD5Sum but does not check its
  // length.
  std::string text = std::string(kRequired) + "Package-type: PACKAGE\nMD5Sum: 0123\n";
  // Counts down, so the file holds p1299 first and p1000 last. Adding 1000 keeps the numbers at
  // four digits, which makes the byte order of the names agree with their numeric order.
  for (int i = 299; i >= 0; --i) text += "Package: p" + std::to_string(1000 + i) + ".rpm d all PI\n";
  Read r;
  ReadText(text, r);
  ASSERT_EQ(r.status, 0u) << r.err;
  ASSERT_EQ(r.info->package_count, 300u);
  EXPECT_STREQ(r.info->packages[0].name, "p1000.rpm");
  EXPECT_STREQ(r.info->packages[299].name, "p1299.rpm");
}

TEST_F(BundleInfoReader, MissingFileAndNullArguments) {
  bundle_info *info = nullptr;
  char *err = nullptr;
  EXPECT_EQ(instcomm_get_bundle_info_from_mdata_file("/tmp/bt/none.txt", &info, &err),
            instcomm_status_error(INSTCOMM_E_FAILED));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("E:Failed to access() file /tmp/bt/none.txt"));
  free(err);
  EXPECT_EQ(info, nullptr);
  // A null err is accepted, both here and below where the record pointer is null.
  EXPECT_EQ(instcomm_get_bundle_info_from_mdata_file(nullptr, &info, nullptr),
            instcomm_status_error(INSTCOMM_E_INVALID));
  EXPECT_EQ(instcomm_get_bundle_info_from_mdata_file("/tmp/bt/none.txt", nullptr, nullptr),
            instcomm_status_error(INSTCOMM_E_INVALID));
  // A missing required value is the errno form of EINVAL.
  Read r;
  ReadText("Name: only\n", r);
  EXPECT_EQ(r.status, instcomm_status_errno(EINVAL));
}

TEST_F(BundleInfoReader, RecordForAnRpmHoldsBuffersOfTheGivenSizes) {
  bundle_info *info = nullptr;
  ASSERT_EQ(inst_common_alloc_bundle_info_for_rpm(&info), 0u);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->package_count, 0u);
  // One entry is ready for use although the count is 0, unlike a record read from a file without
  // package lines, whose packages pointer is null.
  ASSERT_NE(info->packages, nullptr);
  EXPECT_EQ(info->packages[0].name, nullptr);
  // Writes up to the byte before the last of each buffer, so a buffer shorter than its constant
  // would be overrun here and show up under a memory checker.
  memset(info->name, 'n', BUNDLE_RPM_NAME_SIZE - 1);
  memset(info->os, 'o', BUNDLE_RPM_OS_SIZE - 1);
  info->packages[0].name = strdup("one.rpm");
  free_bundle_info(&info);
  EXPECT_EQ(info, nullptr);
  free_bundle_info(&info);  // a second call does nothing

  bundle_pkg_info *list = nullptr;
  free_bundle_pkg_info_list(0, &list);
  bundle_pkg_info *kept = reinterpret_cast<bundle_pkg_info *>(0x1);
  free_bundle_pkg_info_list(0, &kept);  // a count of 0 leaves the pointer alone
  EXPECT_EQ(kept, reinterpret_cast<bundle_pkg_info *>(0x1));
}

}  // namespace
