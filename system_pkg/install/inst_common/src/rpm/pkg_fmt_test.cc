// The package-format switch on real installed packages of both formats, with
// its marker files; the setters and the getter.
#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "instcomm_status.h"
#include "rpm/rpm_test_support.h"

namespace fs = std::filesystem;
using inst_test::RpmSpec;

namespace {

// Checks how the packaging format is decided and how it is kept in the global record. The
// fixture's tests call instcomm_get_pkg_fmt_info against prepared packages and marker files in
// /tmp, and once with no rpm to be found, then compare the record with the caller's copy. The
// setter test needs no package: it copies through three setters and one getter.
// g_inst_pkg_fmt_info is shared by the whole process, so the tests put it back to zero when they
// end.
class PkgFmtTest : public inst_test::RpmLayerTest {
 protected:
  // Runs after a failed assertion too, so a format decided here cannot reach the setter test,
  // which begins by expecting zero.
  void TearDown() override { g_inst_pkg_fmt_info = inst_pkg_fmt_info{}; }
};

std::string Package(const std::string &name, const std::string &group) {
  RpmSpec s;
  s.name = name;
  s.group = group;
  return inst_test::BuildRpm(s);
}

TEST_F(PkgFmtTest, DecidedFromTheInstalledPackages) {
  // The pairs behind the name must not reach the result: the cases built on these two groups
  // expect just OKM-YKV and rovozaza.
  const std::string tagged = inst_test::NewFormatGroup("OKM-YKV", {{"Suppcards", "rp,lc"}, {"Vmtype", "YKV"}});
  const std::string admin = inst_test::NewFormatGroup("rovozaza", {{"Suppcards", "all"}});
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> packages;  // name, GROUP
    std::vector<std::pair<std::string, unsigned>> markers;      // path, owner
    uint8_t new_fmt;
    std::string group;
  };
  // The item-list package is the one case that ends with new_fmt 0. A group that matches nothing
  // still gives 1 and rovozaza.
  const std::vector<Case> cases = {
      {"new format, admin plane", {{"f-admin", admin}}, {}, 1, "rovozaza"},
      {"new format, router OS", {{"f-old", "Tessarin/a/b"}, {"f-ykv", tagged}}, {}, 1, "OKM-YKV"},
      {"plain group text", {{"f-plain", "rovozaza"}}, {}, 1, "rovozaza"},
      {"nothing matches: the default", {{"f-old", "Tessarin/a/b"}}, {}, 1, "rovozaza"},
      {"old-format items: unchanged", {{"f-items", "OKM-YKV/x/x/SMU/OPTIONAL"}}, {}, 0, ""},
      {"default marker wins", {{"f-ykv", tagged}}, {{"/tmp/inst_default_pkg_fmt.txt", 0}}, 1, "rovozaza"},
      {"foreign default marker ignored", {{"f-ykv", tagged}}, {{"/tmp/inst_default_pkg_fmt.txt", 65534}}, 1, "OKM-YKV"},
      {"custom text appended and stripped",
       {{"f-plain", "rovozaza"}},
       {{"/tmp/inst_ut_rpm4_support", 0}},
       1,
       "rovozaza"},
      {"custom text on an empty line", {}, {{"/tmp/inst_ut_rpm4_support", 0}}, 1, "rovozaza"},
      {"custom text after a router-OS group",
       {{"f-pykv", "OKM-YKV"}},
       {{"/tmp/inst_ut_rpm4_support", 0}},
       1,
       "OKM-YKV"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    inst_test::EraseAllRpms();
    // Removes the markers of the case before, which would otherwise decide this one as well, so it
    // has to come before PutMarker.
    inst_test::Shell("rm -rf /tmp/*");
    std::vector<std::string> files;
    for (const auto &[name, group] : c.packages) files.push_back(Package(name, group));
    // The empty-line case has no packages and leaves the database empty.
    if (!files.empty()) {
      ASSERT_EQ(inst_test::InstallRpms(files), "");
    }
    for (const auto &[path, owner] : c.markers) inst_test::PutMarker(path, owner);

    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    inst_pkg_fmt_info out;
    // A fill that is neither 0 nor 1 tells a written field from an untouched one; the memcmp below
    // relies on it for the old format.
    memset(&out, 0x5a, sizeof out);
    // Keeps the text terminated for the string comparison even if the call writes nothing.
    out.group[15] = '\0';
    const inst_pkg_fmt_info before = out;
    EXPECT_EQ(instcomm_get_pkg_fmt_info(&out), 0u);
    EXPECT_EQ(g_inst_pkg_fmt_info.new_fmt, c.new_fmt);
    EXPECT_STREQ(g_inst_pkg_fmt_info.group, c.group.c_str());
    if (c.new_fmt == 1) {
      EXPECT_EQ(out.new_fmt, 1);
      EXPECT_STREQ(out.group, c.group.c_str());
      EXPECT_EQ(out.async_a, 0);  // the caller's record is cleared first
    } else {
      EXPECT_EQ(memcmp(&out, &before, sizeof out), 0);  // left as it was
    }
    // The work file went with its private directory.
    for (const auto &e : fs::directory_iterator("/tmp"))
      EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("rpm_grp")));
  }
}

TEST_F(PkgFmtTest, AFailedQueryFallsBackToTheDefault) {
  // Without rpm the query fails: default format, status 0.
  fs::create_directories("/tmp/bin");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string path = getenv("PATH");
  setenv("PATH", "/tmp/bin", 1);
  inst_pkg_fmt_info out{};
  EXPECT_EQ(instcomm_get_pkg_fmt_info(&out), 0u);
  // Put back before the expectations, so that later rpm commands are found again.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(g_inst_pkg_fmt_info.new_fmt, 1);
  EXPECT_STREQ(g_inst_pkg_fmt_info.group, "rovozaza");
  EXPECT_THAT(inst_test::InstallLog(),
              testing::HasSubstr("failed to get group info, defaulting to new packaging format\n"));
}

TEST(PkgFmtSetters, CopyFormatAndGroupOnly) {
  EXPECT_EQ(g_inst_pkg_fmt_info.new_fmt, 0);
  EXPECT_STREQ(g_inst_pkg_fmt_info.group, "");
  // Sets the two async fields to 7 and 9, values that differ from the 1 and 2 in the input below.
  // If a setter copied the whole record, they would change.
  instcomm_rpm_set_async_options(7, 9);
  EXPECT_EQ(g_inst_pkg_fmt_info.new_fmt, 0);
  EXPECT_STREQ(g_inst_pkg_fmt_info.group, "");
  inst_pkg_fmt_info in{};
  // Fifteen letters and the terminator fill the 16 bytes exactly.
  memcpy(in.group, "ABCDEFGHIJKLMNO", 16);
  in.new_fmt = 1;
  in.async_a = 1;
  in.async_b = 2;
  for (void (*set)(const inst_pkg_fmt_info *) :
       {instcomm_rpm_set_pkg_fmt_info, instcomm_ldpath_set_pkg_fmt_info, instcomm_utils_set_pkg_fmt_info}) {
    // Cleared on each round so that the setter under test has to write both fields itself. The
    // null call after it must leave them as they are.
    g_inst_pkg_fmt_info.new_fmt = 0;
    g_inst_pkg_fmt_info.group[0] = '\0';
    set(&in);
    set(nullptr);
    EXPECT_EQ(g_inst_pkg_fmt_info.new_fmt, 1);
    EXPECT_STREQ(g_inst_pkg_fmt_info.group, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(g_inst_pkg_fmt_info.async_a, 7);
    EXPECT_EQ(g_inst_pkg_fmt_info.async_b, 9);
  }
  // A group text without its NUL inside the 16 bytes is cut to 15 characters.
  char longer[21] = "ABCDEFGHIJKLMNOPQRST";
  memcpy(in.group, longer, 16);
  instcomm_rpm_set_pkg_fmt_info(&in);
  EXPECT_STREQ(g_inst_pkg_fmt_info.group, "ABCDEFGHIJKLMNO");
  inst_pkg_fmt_info got{};
  // The getter must leave this field alone, just as the setters do; 42 differs from the 7 in the
  // record.
  got.async_a = 42;
  instcomm_rpm_get_pkg_fmt_info(&got);
  instcomm_rpm_get_pkg_fmt_info(nullptr);
  EXPECT_EQ(got.new_fmt, 1);
  EXPECT_STREQ(got.group, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(got.async_a, 42);
  // This test has no fixture to reset the record, so it does so itself, async values included.
  g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
}

}  // namespace
