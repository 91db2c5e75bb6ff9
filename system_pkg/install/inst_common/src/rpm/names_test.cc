// Names, versions, package kinds and software-profile entries as tables.
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

namespace {

// Checks the name parsers and their small helpers, version comparison, service-pack and vendor
// detection, and the splitting of software-profile entries. The larger tests loop over a table of
// inputs and expected results, with SCOPED_TRACE or a message naming the row that fails. Tests on
// the NameTest fixture depend on an environment variable and the global format record, which are
// set before and reset after each of them. Records and strings handed out by the library are freed
// inside the loop that asked for them.
const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

// Turns a null field into "-", so that rows can expect null and a mismatch compares and prints
// text, not pointers. An empty string stays distinct from null.
std::string S(const char *p) { return p != nullptr ? p : "-"; }

// The maker's platform is "selmo" and the new format is in force.
class NameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PLATFORM_NAME", "selmo", 1);
    g_inst_pkg_fmt_info.new_fmt = 1;
  }
  void TearDown() override {
    unsetenv("PLATFORM_NAME");
    // Resets the whole record, not just new_fmt, so a test that changes the global leaves nothing
    // behind for the next one.
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
};

TEST_F(NameTest, FileNames) {
  // The fields of a failing row are those filled in before the parser gave up: foo-1-2.x86_64.rpm
  // returns -1 but has its architecture and extension.
  struct Row {
    const char *file;
    uint32_t type;
    int32_t rc;
    const char *name, *version, *rel, *ddts, *vm, *arch, *ext;
  };
  const Row rows[] = {
      {"selmo-base-1.0.0.0-r612.x86_64.rpm", 8, 0, "selmo-base", "1.0.0.0", "r612", nullptr, nullptr, "x86_64", "rpm"},
      {"selmo-base-1.0.0.1-r612.QMT12345.x86_64.rpm", 8, 0, "selmo-base", "1.0.0.1", "r612", "QMT12345", nullptr,
       "x86_64", "rpm"},
      {"selmo-base-1.0.0.0-r612.x86_64", 8, 0, "selmo-base", "1.0.0.0", "r612", nullptr, nullptr, "x86_64", "rpm"},
      {"selmo-base-1.0-r1.admin.x86_64.rpm", 8, 0, "selmo-base", "1.0", "r1", nullptr, "admin", "x86_64", "rpm"},
      {"selmo-base-1.0-r1.HOST.RPM", 8, 0, "selmo-base", "1.0", "r1", nullptr, "HOST", nullptr, "RPM"},
      {"nodots", 8, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"image-7.3.2.iso", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "iso"},
      {"foo-1.0-r1.rpmnew", 8, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "rpmnew"},
      // Another vendor's package: once the architecture is gone no "." is left.
      {"foo-1-2.x86_64.rpm", 8, -1, nullptr, nullptr, nullptr, nullptr, nullptr, "x86_64", "rpm"},
      {"selmo-base-1-r1.host.rpm", 8, -1, nullptr, nullptr, nullptr, nullptr, "host", nullptr, "rpm"},
      {"selmo-base.1.0.rpm", 8, -1, nullptr, nullptr, "base.1.0", nullptr, nullptr, nullptr, "rpm"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    // Left uninitialised on purpose of the check: the parser has to clear the record itself for
    // the null expectations to hold.
    rpm_name_mdata md;
    EXPECT_EQ(instcomm_get_rpm_mdata_from_filename(r.file, &md, r.type), r.rc);
    EXPECT_EQ(S(md.name), S(r.name));
    EXPECT_EQ(S(md.version), S(r.version));
    EXPECT_EQ(S(md.release), S(r.rel));
    EXPECT_EQ(S(md.ddts), S(r.ddts));
    EXPECT_EQ(S(md.vm), S(r.vm));
    EXPECT_EQ(S(md.arch), S(r.arch));
    EXPECT_EQ(S(md.extension), S(r.ext));
    ASSERT_NE(md.text, nullptr);
    // The row of type 0 ends in iso and returns before the first cut, so its text must still equal
    // the input.
    if (r.type == 0) {
      EXPECT_STREQ(md.text, r.file);  // not cut
    }
    // Failed rows are freed as well, because the copy of the name is made before parsing starts.
    free_rpm_mdata(&md);
    EXPECT_EQ(md.text, nullptr);
  }
  rpm_name_mdata md;
  // A null argument is refused before the record is touched, so md holds nothing here and must not
  // be freed.
  EXPECT_EQ(instcomm_get_rpm_mdata_from_filename(nullptr, &md, 8), -1);
  EXPECT_EQ(instcomm_get_rpm_mdata_from_filename("a", nullptr, 8), -1);
}

TEST_F(NameTest, VmKindOfAName) {
  struct Row {
    const char *file;
    uint32_t kind;
  };
  // The last row has host as its vm part but rovozaza in its name, and the name wins with 2. A
  // name without a vm part gives 3, the same as ykv.
  for (const Row r : {Row{"selmo-base-1.0-r1.admin.x86_64.rpm", 2}, Row{"selmo-base-1.0-r1.host.x86_64.rpm", 1},
                      Row{"selmo-base-1.0-r1.ykv.x86_64.rpm", 3}, Row{"selmo-base-1.0-r1.x86_64.rpm", 3},
                      Row{"selmo-rovozaza-1.0-r1.host.x86_64.rpm", 2}}) {
    SCOPED_TRACE(r.file);
    rpm_name_mdata md;
    ASSERT_EQ(instcomm_get_rpm_mdata_from_filename(r.file, &md, 8), 0);
    // 99 is not a kind the function assigns, so a call that wrote nothing would show up.
    uint32_t kind = 99;
    EXPECT_EQ(instcomm_get_vm_type_for_repo(&md, &kind), 0u);
    EXPECT_EQ(kind, r.kind);
    free_rpm_mdata(&md);
  }
}

TEST_F(NameTest, RpmAndImageNames) {
  // These names carry no rpm extension. A dotted suffix ends up in arch or stays in the release,
  // and image rows expect a release built from the version, such as r732 from 7.3.2.
  struct Row {
    const char *in;
    int32_t rc;
    const char *name, *version, *rel, *arch;
  };
  const Row rows[] = {
      {"selmo-base-1.0.0.0-r612.x86_64", 0, "selmo-base", "1.0.0.0", "r612", "x86_64"},
      {"selmo-base-1.0.0.1-r612.QMT12345.x86_64", 0, "selmo-base", "1.0.0.1", "r612.QMT12345", "x86_64"},
      {"selmo-base-1.0.0.1-r612.QMT12345.host", 0, "selmo-base", "1.0.0.1", "r612.QMT12345.host", nullptr},
      {"selmo-golden-x86_64-7.3.2-v1", 0, "selmo-golden-x86_64", "7.3.2", "r732.v1", nullptr},
      {"selmo-golden-x86_64-7.3.2", 0, "selmo-golden-x86_64", "7.3.2", "r732", nullptr},
      {"foo-1.0-r1.noarch", 0, "foo", "1.0", "r1", "noarch"},                         // another vendor's
      {"selmo-mini-x86_64-7.3.2", 0, "selmo-mini-x86_64", "7.3.2", "r732", nullptr},  // a bundle image
      {"nohyphen", -1, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.in);
    rpm_name_mdata md;
    EXPECT_EQ(instcomm_get_rpm_mdata_from_rpmname(r.in, &md), r.rc);
    EXPECT_EQ(S(md.name), S(r.name));
    EXPECT_EQ(S(md.version), S(r.version));
    EXPECT_EQ(S(md.release), S(r.rel));
    EXPECT_EQ(S(md.arch), S(r.arch));
    // This parser leaves a QMT part inside the release, unlike the file-name parser, which moves
    // it to ddts.
    EXPECT_EQ(md.ddts, nullptr);
    free_rpm_mdata(&md);
  }
  // A long version fits the exported 50-byte buffer cut, never past it.
  const std::string long_version(200, '7');
  rpm_name_mdata md;
  ASSERT_EQ(instcomm_get_rpm_mdata_from_rpmname(("selmo-mini-" + long_version).c_str(), &md), 0);
  // Of the 50 bytes, one goes to the r and one to the terminator, which leaves 48 of the 200
  // digits.
  EXPECT_EQ(std::string(md.release), "r" + long_version.substr(0, 48));
  free_rpm_mdata(&md);
}

TEST_F(NameTest, SmallNameHelpers) {
  char name[64], version[64];
  EXPECT_EQ(instcomm_rpm_get_name_version_from_rpm("foo-1.2", name, version), 0u);
  EXPECT_STREQ(name, "foo");
  EXPECT_STREQ(version, "1.2");
  EXPECT_EQ(instcomm_rpm_get_name_version_from_rpm("abc", name, version), 0u);
  EXPECT_STREQ(name, "");
  EXPECT_STREQ(version, "bc");
  EXPECT_EQ(instcomm_rpm_get_name_version_from_rpm("-x", name, version), 0u);
  EXPECT_STREQ(version, "x");
  EXPECT_EQ(instcomm_rpm_get_name_version_from_rpm(nullptr, name, version), instcomm_status_error(INSTCOMM_E_INVALID));
  EXPECT_EQ(instcomm_rpm_get_name_version_from_rpm("a-1", nullptr, version), instcomm_status_error(INSTCOMM_E_INVALID));
  EXPECT_EQ(check_hypen_count("a-b--c"), 3u);
  EXPECT_EQ(check_hypen_count(nullptr), 0u);
  // A text without a dot, such as 73, has no room for the added r and must come back unchanged.
  for (const auto &[in, out] :
       std::vector<std::pair<std::string, std::string>>{{"7.3.2", "r732"}, {"7.3", "r73"}, {"73", "73"}, {"..", "r"}}) {
    std::string t = in;
    replace_dots(t.data());
    // Compared as C strings because t keeps its old size: after ".." becomes "r", size() is still
    // 2 and only the terminator marks the new end.
    EXPECT_STREQ(t.c_str(), out.c_str()) << in;
  }
}

TEST(VersionTest, ComparesDottedNumbers) {
  // diff is the expected difference at the first unequal number, so 7.4.2 against 7.4.10 gives 2 -
  // 10 = -8. Extra numbers on the left are ignored, but a left side that runs out first is a
  // failure, as with 7.4 against 7.4.1.
  struct Row {
    const char *a, *b;
    uint64_t st;
    std::optional<int32_t> diff;
  };
  const Row rows[] = {
      {"7.4.1", "7.4.1", 0, 0},    {"7.4.2", "7.4.10", 0, -8},    {"7.10", "7.9", 0, 1},
      {"7.4.1.23", "7.4.1", 0, 0}, {"7.4", "7.4.1", kFailed, {}}, {"7..4", "7.4", 0, 0},
      {"7.4I", "7.4", 0, 0},       {"r612", "r611", 0, 0},        {"", "", 0, 0},
      {"", "1", kFailed, {}},      {" -3.1", "2.1", 0, -5},       {"8.0", "7.99", 0, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
    int32_t diff = 12345;
    char *err = nullptr;
    EXPECT_EQ(instcomm_compare_versions(r.a, r.b, &diff, &err), r.st);
    // A row without a diff is a failure, and the starting value 12345 must then be untouched.
    EXPECT_EQ(diff, r.diff.value_or(12345));
    EXPECT_EQ(err, nullptr);
  }
  int32_t diff = 12345;
  // A null version is expected to succeed without writing diff.
  EXPECT_EQ(instcomm_compare_versions(nullptr, "1", &diff, nullptr), 0u);
  EXPECT_EQ(diff, 12345);
}

TEST_F(NameTest, ServicePacksAndOtherVendors) {
  struct Row {
    const char *path;
    uint8_t sp;
  };
  // A match needs digits between "-sp" and a following hyphen: selmo-sp12-1.0 counts, while
  // selmo-sp-1.0 and selmo-sp1 do not. Directories take part too, so /d-sp7-x/ gives 1, and
  // /d-sp9x/ gives 0 even with selmo-sp1- after it.
  for (const Row r : {Row{"/x/selmo-sp12-1.0.tar", 1}, Row{"selmo-sp-1.0", 0}, Row{"selmo-spa1-1.0", 0},
                      Row{"/selmo/x-sp1-1.0", 0}, Row{"/d-sp9x/selmo-sp1-1.0", 0}, Row{"/d-sp7/selmo-base-1", 0},
                      Row{"/d-sp7-x/selmo-base-1", 1}, Row{"selmo-sp1", 0}}) {
    EXPECT_EQ(instcomm_is_sp(r.path), r.sp) << r.path;
  }
  EXPECT_EQ(instcomm_is_sp(nullptr), 0);
  EXPECT_EQ(instcomm_is_tp_pkg("foo-1.0", 0), 1);
  EXPECT_EQ(instcomm_is_tp_pkg("selmo-base-1.0", 0), 0);
  // Done last because it changes the global the checks above rely on; in the old format foo is no
  // longer reported as another vendor's.
  g_inst_pkg_fmt_info.new_fmt = 0;
  EXPECT_EQ(instcomm_is_tp_pkg("foo-1.0", 0), 0);
}

TEST_F(NameTest, SoftwareProfileEntries) {
  struct Row {
    const char *entry;
    uint64_t st;
    const char *name, *version, *rel, *err;
  };
  // Entries split from the right, so my-pkg keeps its hyphen. Two hyphens are required, but the
  // parts after them may be empty: "a--" gives empty strings, not nulls.
  const Row rows[] = {
      {"a-b-c", 0, "a", "b", "c", nullptr},
      {"my-pkg-1.0-r1", 0, "my-pkg", "1.0", "r1", nullptr},
      {"a--", 0, "a", "", "", nullptr},
      // A failure hands out no part, not even the release reached first.
      {"a-b", kFailed, nullptr, nullptr, nullptr, "E:Failed to parse package name a-b in software profile;"},
      {"abc", kFailed, nullptr, nullptr, nullptr, "E:Failed to parse package name abc in software profile;"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.entry);
    // All four start as null, so the frees below do nothing for parts a row did not receive.
    char *name = nullptr, *version = nullptr, *rel = nullptr, *err = nullptr;
    EXPECT_EQ(instcomm_split_swp_pkg_entry(r.entry, &name, &version, &rel, &err), r.st);
    EXPECT_EQ(S(name), S(r.name));
    EXPECT_EQ(S(version), S(r.version));
    EXPECT_EQ(S(rel), S(r.rel));
    EXPECT_EQ(S(err), S(r.err));
    free(name);
    free(version);
    free(rel);
    free(err);
  }
  EXPECT_EQ(instcomm_split_swp_pkg_entry(nullptr, nullptr, nullptr, nullptr, nullptr),
            instcomm_status_error(INSTCOMM_E_INVALID));
  char *rel = nullptr;
  // Outputs the caller does not want may be null; the release is still delivered.
  EXPECT_EQ(instcomm_split_swp_pkg_entry("x-1-2", nullptr, nullptr, &rel, nullptr), 0u);
  EXPECT_STREQ(rel, "2");
  free(rel);
}

}  // namespace
