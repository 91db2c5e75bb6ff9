// GROUP attributes and predicates, installed-package lists (with provides and
// conflicts), the active package list, "rpm -qi" lines and service-pack names,
// on real packages in the private rpm database.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "rpm/rpm_runner.h"
#include "rpm/rpm_test_support.h"
#include "runner/rpm_policy.h"
#include "runner/runner_settings.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

// Runs the package list and group calls against real rpms: a test builds small packages with Pkg,
// installs them, makes the call and compares the answer with literals or with what the rpm command
// itself prints. The format flag, the su mode, PLATFORM_NAME and the stall settings are
// process-wide, so the fixture resets them around each test, and a test sets the ones it needs
// before the call they should affect. Lists come back as raw C memory that the test owns; the Take
// and Free helpers check or convert them and release them.
class ListsTest : public inst_test::RpmLayerTest {
 protected:
  // The base class goes first, then the database is emptied, because the tests expect exact counts
  // such as 3 or 400. Zeroing the format info also makes the old format the default: a test that
  // wants the new one has to say so.
  void SetUp() override {
    inst_test::RpmLayerTest::SetUp();
    instcomm_rpm_cleanup_rpm_mdata_list();
    inst_test::EraseAllRpms();
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
  // A failed ASSERT leaves a test body at once, so whatever a test changed is put back here and
  // not at the end of the test. Without this a leftover PLATFORM_NAME or su mode would change
  // which packages the next test sees.
  void TearDown() override {
    instcomm_rpm_cleanup_rpm_mdata_list();
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    g_inst_common_instagt_su_mode = 0;
    unsetenv("PLATFORM_NAME");
    inst::rpm::testing::SetWorkerDeadline(std::chrono::seconds(300));
    inst::runner::testing::SetStallDeadline(std::chrono::milliseconds(0));
    inst::runner::testing::SetStallDuration(std::chrono::seconds(300));
  }
  static void NewFormat() { g_inst_pkg_fmt_info.new_fmt = 1; }
};

// Only name, group and the two dependency lists are set. The rest stays at the RpmSpec defaults,
// which the tests count on when they spell out version 1.0, release 1 and noarch. The result is
// the path of the built file, as InstallRpms takes it.
std::string Pkg(const std::string &name, const std::string &group, std::vector<std::string> provides = {},
                std::vector<std::string> conflicts = {}) {
  RpmSpec s;
  s.name = name;
  s.group = group;
  s.provides = std::move(provides);
  s.conflicts = std::move(conflicts);
  return inst_test::BuildRpm(s);
}

// What one call for the installed list with provides and conflicts hands out.
struct FullList {
  // Tests unpack this struct with a structured binding, which goes by declaration order, so a
  // field moved or added here changes what each bound name means. Nothing is freed on destruction:
  // each list has to be handed to FreeList, TakeProvides or TakeConflicts.
  installed_rpm_entry *list = nullptr;
  int32_t count = 0;
  provide_info *provides = nullptr;
  int32_t provides_count = 0;
  conflicts_info *conflicts = nullptr;
  uint32_t conflicts_count = 0;
  uint64_t Get(char **err) {
    return instcomm_get_all_installed_rpms(&list, nullptr, &count, &provides, &provides_count, &conflicts,
                                           &conflicts_count, err);
  }
};

// The provides as "name[ relop version]" lines, the list freed.
std::string TakeProvides(provide_info *provides, int32_t count) {
  std::string lines;
  for (int32_t i = 0; i < count; ++i) {
    lines += provides[i].name;
    // An empty relop means a provide without a version, which rpm prints as the bare name. For
    // example {"capa", "=", "2.0"} becomes "capa = 2.0", so the joined text can be compared with
    // the output of "rpm --provides" as a whole.
    if (provides[i].relop[0] != '\0') lines += std::string(" ") + provides[i].relop + " " + provides[i].version;
    lines += "\n";
    free(provides[i].name);
    free(provides[i].relop);
    free(provides[i].version);
  }
  // The array goes last, since the strings are reached through it. The caller's pointer is stale
  // after this.
  free(provides);
  return lines;
}

// The conflicts as (name, package or "NULL") pairs, the list freed.
std::vector<std::pair<std::string, std::string>> TakeConflicts(conflicts_info *conflicts, uint32_t count) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (uint32_t i = 0; i < count; ++i) {
    // A null package shows as "NULL" to keep it apart from an empty string, which is the expected
    // answer when rpm finds no owner for the conflict.
    pairs.emplace_back(conflicts[i].name, conflicts[i].package != nullptr ? conflicts[i].package : "NULL");
    free(conflicts[i].name);
    free(conflicts[i].package);
  }
  free(conflicts);
  return pairs;
}

// A failing command is recorded but does not stop the test, as ASSERT cannot be used in a function
// that returns a value. The caller goes on with whatever the command printed.
std::string Out(const std::string &cmd) {
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(cmd, out), 0) << cmd;
  return out;
}

// n empty packages "<prefix>-NNN" of one GROUP, built with one rpmbuild run.
std::vector<std::string> ManyRpms(const std::string &prefix, int n, const std::string &group) {
  const std::string top = "/tmp/many-" + prefix;
  std::ofstream spec(top + ".spec");
  // The main package has no %files section, so rpmbuild writes no rpm for it; only the subpackages
  // below, each with an empty %files, become files.
  spec << "Name: " << prefix << "\nVersion: 1.0\nRelease: 1\nSummary: s\nLicense: none\nGroup: " << group
       << "\nBuildArch: noarch\n%description\nd\n";
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    // Counting from 1000 keeps the numbers four digits wide: i = 0 gives "bulk-1000" and i = 399
    // gives "bulk-1399".
    const std::string sub = prefix + "-" + std::to_string(1000 + i);
    spec << "%package -n " << sub << "\nSummary: s\nGroup: " << group << "\n%description -n " << sub
         << "\nd\n%files -n " << sub << "\n";
    files.push_back(top + "/RPMS/noarch/" + sub + "-1.0-1.noarch.rpm");
  }
  // Closed before rpmbuild starts, so the buffered end of the spec is on disk when it is read.
  spec.close();
  std::string out;
  // The 2>&1 puts rpmbuild's error text into out, which becomes the failure message. The empty
  // result then stops the caller at its check of the number of files.
  if (inst_test::ShellOut("rpmbuild -bb --quiet --define '_topdir " + top + "' " + top + ".spec 2>&1", out) != 0) {
    ADD_FAILURE() << out;
    return {};
  }
  return files;
}

// The delete call clears the pointer it is given, but that is this function's own copy. The
// caller's variable still holds the old address and must be set again before a test relies on it
// being null.
void FreeList(installed_rpm_entry *list, int32_t n) {
  instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
  EXPECT_EQ(list, nullptr);
}

TEST_F(ListsTest, GroupItems) {
  // Splitting at '/' keeps empty items: "a/b//d" has four with the third empty, "x/" ends in an
  // empty one, and an empty group is one empty item, not none.
  const struct {
    const char *group;
    std::vector<std::string> items;
  } cases[] = {{"a/b//d", {"a", "b", "", "d"}}, {"", {""}}, {"x/", {"x", ""}}, {"one", {"one"}}};
  for (const auto &c : cases) {
    uint32_t n = 0;
    char **items = nullptr;
    ASSERT_EQ(instcomm_rpm_get_group_items(c.group, &n, &items), 0u) << c.group;
    EXPECT_EQ(std::vector<std::string>(items, items + n), c.items) << c.group;
    inst_free_string_list(n, &items);
  }
  char *item = nullptr;
  // Index 6 is within the permitted range, whose top is 8 as checked at the end of this test, but
  // the group has only five items. The failure therefore comes from the item count, and the log
  // names both numbers.
  EXPECT_EQ(instcomm_rpm_get_group_item("a/b/c/d/e", 6, &item), kFailed);
  EXPECT_THAT(inst_test::InstallLog(),
              testing::HasSubstr("ERROR! Group a/b/c/d/e has 5 items and the target index is 6"));
  EXPECT_EQ(instcomm_rpm_get_group_item("a/b", 9, &item), kFailed);
  EXPECT_EQ(instcomm_rpm_get_group_item("a/b", -1, &item), kFailed);
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("instcomm_rpm_get_group_item: Error! Index -1 is not valid"));
  // Indexes start at 0, so 1 picks "b". The item is the caller's to free.
  ASSERT_EQ(instcomm_rpm_get_group_item("a/b/c", 1, &item), 0u);
  EXPECT_STREQ(item, "b");
  free(item);
  EXPECT_EQ(instcomm_rpm_get_group_item(nullptr, 1, &item), kInvalid);
  EXPECT_EQ(instcomm_is_group_index_valid(8), 1);
  EXPECT_EQ(instcomm_is_group_index_valid(9), 0);
}

TEST_F(ListsTest, PredicatesOfBothFormats) {
  struct Case {
    uint8_t new_fmt;
    const char *name;
    const char *text;
    uint8_t smu, optional, pi;
  };
  // In the old-format rows the words SMU, OPTIONAL and PI stand as items 4, 5 and 6 of the group.
  // Case does not matter, but the whole item must match: "SMUx" does not count. A QMT part in the
  // name makes an SMU whatever the text says, and "okmykv-mpls" is optional and PI with no text at
  // all. In the new-format rows the text is a single attribute value.
  const Case cases[] = {
      {0, "pkg", "Tessarin/a/b/c/SMU/OPTIONAL/PI", 1, 1, 1},
      {0, "pkg", "Tessarin/a/b/c/smu/optional/pi", 1, 1, 1},
      {0, "pkg", "Tessarin/a/b/c/SMUx/MANDATORY/x", 0, 0, 0},
      {0, "pkg", "Tessarin/a", 0, 0, 0},
      {0, "pkg-QMT12345", "Tessarin/a", 1, 0, 0},
      {0, "okmykv-mpls", nullptr, 0, 1, 1},
      {1, "pkg", "smu", 1, 0, 0},
      {1, "pkg", "PI", 0, 0, 0},
      {1, "pkg-QMT1", "PI", 1, 0, 0},
      {1, "orlix-pkg", "MANDATORY", 0, 1, 0},
      {1, "pkg", "optional", 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.text != nullptr ? c.text : "NULL"));
    g_inst_pkg_fmt_info.new_fmt = c.new_fmt;
    EXPECT_EQ(is_smu_pkg(c.name, c.text), c.smu);
    EXPECT_EQ(is_optional_pkg(nullptr, c.name, c.text), c.optional);
    // New-format rows pass no text here, so their text column reaches only the two checks above.
    // That is why the row with "PI" as its text still expects 0.
    EXPECT_EQ(is_pi_pkg(c.name, c.new_fmt ? nullptr : c.text), c.pi);
  }
  NewFormat();
  // Without a name the answer is 0, even though the text alone says OPTIONAL.
  EXPECT_EQ(is_optional_pkg(nullptr, nullptr, "OPTIONAL"), 0);
  g_inst_pkg_fmt_info.new_fmt = 0;
  // The combined call gives 0 in the old format, although this name counts as an SMU and the text
  // says optional.
  EXPECT_EQ(is_optional_smu_pkg("pkg-QMT1", nullptr, "OPTIONAL"), 0);
  // The first three rows share kind 1 and differ only in the name, so there the name decides:
  // "image.host.iso" and "image-QMT1.iso" are turned down. The last row has another kind.
  for (const auto &[name, kind, host] : std::vector<std::tuple<const char *, uint32_t, uint8_t>>{
           {"image-7.4.1.iso", 1, 1}, {"image.host.iso", 1, 0}, {"image-QMT1.iso", 1, 0}, {"image.iso", 2, 0}}) {
    EXPECT_EQ(is_host_iso(name, kind), host) << name;
  }
}

TEST_F(ListsTest, PredicatesLookUpInstalledPackages) {
  NewFormat();
  const std::string tagged =
      Pkg("pred-opt", inst_test::NewFormatGroup("rovozaza", {{"Packagepresence", "OPTIONAL"}, {"Packagetype", "SMU"}}));
  const std::string plain =
      Pkg("pred-plain", inst_test::NewFormatGroup("rovozaza", {{"Packagepresence", "MANDATORY"}}));
  ASSERT_EQ(inst_test::InstallRpms({tagged, plain}), "");
  // With null text the answer has to come from the package itself, looked up by name in the
  // database. An absent package counts as not optional and is not reported as an error.
  EXPECT_EQ(is_optional_pkg(nullptr, "pred-opt", nullptr), 1);
  EXPECT_EQ(is_optional_pkg(nullptr, "pred-plain", nullptr), 0);
  EXPECT_EQ(is_optional_pkg(nullptr, tagged.c_str(), nullptr), 1);  // an existing file: the package file
  EXPECT_EQ(is_optional_pkg(nullptr, "pred-absent", nullptr), 0);
  // The combined call returns the two bits together, not 0 or 1, so callers must test the bit they
  // want.
  EXPECT_EQ(is_optional_smu_pkg("pred-opt", nullptr, nullptr), RPM_PKG_OPTIONAL_BIT | RPM_PKG_SMU_BIT);
  EXPECT_EQ(is_optional_smu_pkg("pred-plain", nullptr, nullptr), 0);
  EXPECT_EQ(is_optional_smu_pkg(nullptr, nullptr, "OPTIONAL"), 0);
}

TEST_F(ListsTest, GroupTextOfAnInstalledPackage) {
  const std::string tagged = Pkg("grp-tagged", inst_test::NewFormatGroup("rovozaza", {{"Suppcards", "rp,lc"}}));
  const std::string commas = Pkg("grp-commas", "Base,with,commas");
  ASSERT_EQ(inst_test::InstallRpms({tagged, commas}), "");
  char *group = nullptr;
  ASSERT_EQ(instcomm_rpm_get_group_str("grp-tagged", "1.0", nullptr, &group), 0u);
  // The attributes that NewFormatGroup added do not come back, only the group itself. The next
  // package shows that this is not a plain cut at the first comma: "Base,with,commas" has no
  // attributes and is returned whole.
  EXPECT_STREQ(group, "rovozaza");
  free(group);
  ASSERT_EQ(instcomm_rpm_get_group_str("grp-commas", "1.0", nullptr, &group), 0u);
  EXPECT_STREQ(group, "Base,with,commas");
  free(group);
  // free() leaves the old address in the variable, so it is cleared first; otherwise the check
  // that a failed call leaves it null would prove nothing.
  group = nullptr;
  EXPECT_EQ(instcomm_rpm_get_group_str("grp-absent", "1.0", nullptr, &group), 12u);
  EXPECT_EQ(group, nullptr);
  const std::string log = inst_test::InstallLog();
  size_t retries = 0;
  // Each search starts one character past the last hit, so every logged retry counts once. Three
  // are expected for the one absent package before the call gives up.
  for (size_t at = log.find("Failed to query the RPM group. Retrying..."); at != std::string::npos;
       at = log.find("Failed to query the RPM group. Retrying...", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 3u);
  EXPECT_THAT(log, testing::HasSubstr("Failed to create group_str"));
  EXPECT_EQ(instcomm_rpm_get_group_str("grp-tagged", nullptr, nullptr, &group), 12u);
}

// Under a root the database is read as the installed-package list reads it:
// with --root (no rpm needed inside the root), inside the root in su mode.
TEST_F(ListsTest, GroupTextUnderARoot) {
  const std::string root = "/tmp/grp-root";
  ASSERT_EQ(inst_test::InstallRpms({Pkg("grp-rooted", "Tessarin/a/b/c/SMU")}, root), "");
  char *group = nullptr;
  ASSERT_EQ(instcomm_rpm_get_group_str("grp-rooted", "1.0", root.c_str(), &group), 0u);
  EXPECT_STREQ(group, "Tessarin/a/b/c/SMU");
  free(group);
  group = nullptr;
  // In su mode the same root and package fail until an rpm exists inside the root. The flag is all
  // that differs from the successful call above, so this shows that the query really runs inside.
  g_inst_common_instagt_su_mode = 1;
  EXPECT_EQ(instcomm_rpm_get_group_str("grp-rooted", "1.0", root.c_str(), &group), 12u);  // no rpm inside
  EXPECT_EQ(group, nullptr);
  ASSERT_EQ(inst_test::MakeChrootRpm(root), "");
  EXPECT_EQ(instcomm_rpm_get_group_str("grp-rooted", "1.0", root.c_str(), &group), 0u);
  // Switched off as soon as the last su-mode call is done, so nothing after it runs in that mode.
  g_inst_common_instagt_su_mode = 0;
  EXPECT_STREQ(group, "Tessarin/a/b/c/SMU");
  free(group);
}

TEST_F(ListsTest, OldFormatInstalledList) {
  // Four packages for three results: the old format keeps the Tessarin group and any group with
  // YKV in it, even in the middle of a word as in "NOTYKVX". "Other/x" is the one left out.
  ASSERT_EQ(inst_test::InstallRpms({Pkg("old-smu", "Tessarin/a/b/c/SMU/OPTIONAL/PI"), Pkg("old-ykv", "YKV/x"),
                                    Pkg("old-other", "Other/x"), Pkg("old-word", "NOTYKVX")}),
            "");
  installed_rpm_entry *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(instcomm_get_all_installed_rpms(&list, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(count, 3);
  bool saw_smu = false;
  for (int32_t i = 0; i < count; ++i) {
    const installed_rpm_entry &e = list[i];
    // The old format knows no release, so the install path is name and version only, such as
    // "old-smu-1.0". The new format adds the release to both.
    EXPECT_EQ(e.release, nullptr);
    EXPECT_EQ(e.install_path, std::string(e.pkg_name) + "-1.0");
    // The build time comes with the list: SMUs are ordered by it.
    EXPECT_EQ(e.buildtime, std::stoll(Out("rpm -q --qf '%{BUILDTIME}' " + std::string(e.install_path))));
    EXPECT_GT(e.buildtime, 0);
    EXPECT_EQ(e.valid, 1);
    EXPECT_NE(std::string(e.pkg_name), "old-other");
    if (std::string(e.pkg_name) == "old-smu") {
      saw_smu = true;
      EXPECT_EQ(e.is_smu_pkg, 1);
      EXPECT_EQ(e.is_optional_pkg, 1);
      EXPECT_EQ(e.is_pi_pkg, 1);
    }
  }
  EXPECT_TRUE(saw_smu);
  FreeList(list, count);

  // A capacity the kept packages exceed fails; skipped groups use none of it.
  installed_rpm_entry *small = nullptr;
  // The count is an input as well: 0 sets no limit, while any other value is the most entries the
  // caller accepts. Three packages are kept, so 2 is too few, and the failed call must leave both
  // the pointer and the count as they were.
  int32_t cap = 2;
  EXPECT_EQ(instcomm_get_all_installed_rpms(&small, nullptr, &cap, nullptr, nullptr, nullptr, nullptr, nullptr),
            kFailed);
  EXPECT_EQ(small, nullptr);
  EXPECT_EQ(cap, 2);
  // Exactly enough for the three kept packages, though four are installed. This goes through the
  // provides call, to show that it counts the same way.
  cap = 3;
  ASSERT_EQ(instcomm_get_provides_from_installed_rpms(&small, nullptr, &cap), 0u);
  EXPECT_EQ(cap, 3);
  FreeList(small, cap);

  // Nothing installed: success, outputs untouched.
  inst_test::EraseAllRpms();
  installed_rpm_entry *none = nullptr;
  int32_t zero = 0;
  EXPECT_EQ(instcomm_get_all_installed_rpms(&none, nullptr, &zero, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(zero, 0);
  char *err = nullptr;
  // Without a place for the list the call is invalid, and the error text it hands out is the
  // caller's to free.
  EXPECT_EQ(instcomm_get_all_installed_rpms(nullptr, nullptr, &zero, nullptr, nullptr, nullptr, nullptr, &err),
            kInvalid);
  EXPECT_THAT(err != nullptr ? err : "", testing::HasSubstr("Hit an unexpected NULL pointer"));
  free(err);
}

// A NAME may hold BEL, VT and line feeds, the separators of the old format's
// list query, and so spell out records of packages that are not installed:
// a record of its own ahead of the package's, or one that takes the
// package's record start. Each record is read whole: the installed list and
// the provides list name the installed packages, each once, and pass over
// the one whose name cannot stand in a load path.
TEST_F(ListsTest, OldFormatListsReadEachRecordWhole) {
  // One whole record as the list query prints it: BEL starts it and VT divides name, version,
  // install path, build time and group. The group is one the old format keeps, so a reader that
  // merely split at the separators would report "fake" 6.6 as installed.
  const std::string fake = "\afake\v6.6\vfake-6.6\v1700000000\vYKV/x";
  const struct {
    const char *what;
    // The first name closes its own record early and puts the forged one after it. The second
    // drops the leading BEL, so the BEL that rpm prints for the real package opens the forged
    // record. Both end in a line feed and a BEL, so the package's true remaining fields would look
    // like yet another record.
    std::string name;
  } forgers[] = {
      {"a record ahead of its own", "e\n" + fake + "\n\a"},
      {"its own record start", fake.substr(1) + "\n\a"},
  };
  const std::vector<std::string> plain = {Pkg("lgood-smu", "Tessarin/a/b/c/SMU"), Pkg("lgood-ykv", "YKV/x")};
  for (const auto &f : forgers) {
    SCOPED_TRACE(f.what);
    // rpm -e cannot be handed such a name through xargs: a fresh database.
    ASSERT_EQ(inst_test::Shell("rm -rf /var/lib/rpm/* && rpm --initdb"), 0);
    RpmSpec s;
    s.group = "YKV/x";
    std::string why;
    const std::string forger = inst_test::BuildRpmNamed(s, f.name, &why);
    ASSERT_NE(forger, "") << why;
    std::vector<std::string> files = plain;
    files.push_back(forger);
    ASSERT_EQ(inst_test::InstallRpms(files), "");
    // Emptied after the install, so the skip message checked below can only come from the list
    // calls of this round.
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    // Both calls read the same kind of records and must give the same answer; wrapping them evens
    // out their different parameter lists.
    const std::function<uint64_t(installed_rpm_entry **, int32_t *)> lists[] = {
        [](installed_rpm_entry **l, int32_t *n) {
          return instcomm_get_all_installed_rpms(l, nullptr, n, nullptr, nullptr, nullptr, nullptr, nullptr);
        },
        [](installed_rpm_entry **l, int32_t *n) { return instcomm_get_provides_from_installed_rpms(l, nullptr, n); },
    };
    for (const auto &list_of : lists) {
      installed_rpm_entry *list = nullptr;
      int32_t count = 0;
      ASSERT_EQ(list_of(&list, &count), 0u);
      std::vector<std::string> names;
      for (int32_t i = 0; i < count; ++i) names.push_back(std::string(list[i].pkg_name) + " " + list[i].install_path);
      // Sorted because the order of the database is not what is tested here.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"lgood-smu lgood-smu-1.0", "lgood-ykv lgood-ykv-1.0"}));
      FreeList(list, count);
    }
    EXPECT_THAT(inst_test::InstallLog(),
                testing::HasSubstr("Package '" + f.name + "' skipped, its record cannot be read (bad name)"));
  }
  // The last forged package has to go before the next test, whose SetUp erases packages by name
  // and could not remove it.
  EXPECT_EQ(inst_test::Shell("rm -rf /var/lib/rpm/* && rpm --initdb"), 0);
}

TEST_F(ListsTest, ListsOfAnInstallRoot) {
  const std::string root = "/tmp/list-root";
  ASSERT_EQ(inst_test::MakeChrootRpm(root), "");
  inst_test::PutRootQueryWrapper(root);
  // Each package passes a different filter. The old format keeps only "lunder-old", by its group.
  // The new format keeps only "lunder-admin": "other-pkg" has the right group but not the
  // platform's name, and "lunder-old" has the name but an old-format group.
  ASSERT_EQ(inst_test::InstallRpms({Pkg("lunder-admin", "rovozaza"), Pkg("lunder-old", "Tessarin/a/b/c/SMU"),
                                    Pkg("other-pkg", "rovozaza")},
                                   root),
            "");
  // Old format: rpm --root; the platform filter is of the new format only.
  installed_rpm_entry *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(instcomm_get_all_installed_rpms(&list, root.c_str(), &count, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0].pkg_name, "lunder-old");
  EXPECT_EQ(list[0].is_smu_pkg, 1);
  FreeList(list, count);
  // New format: the root's packages of the platform, through the root's wrapper.
  NewFormat();
  setenv("PLATFORM_NAME", "lunder", 1);
  // Back to 0, because a count left from the first call would be taken as a limit for the second.
  count = 0;
  ASSERT_EQ(instcomm_get_all_installed_rpms(&list, root.c_str(), &count, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u)
      << inst_test::InstallLog();
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(list[0].pkg_name, "lunder-admin");
  EXPECT_STREQ(list[0].install_path, "lunder-admin-1.0-1");
  EXPECT_STREQ(list[0].release, "1");
  FreeList(list, count);
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("INFO: Using V2 rpm_query_wrapper"));
}

TEST_F(ListsTest, NewFormatListWithProvidesAndConflicts) {
  NewFormat();
  const std::string smu =
      Pkg("new-smu",
          inst_test::NewFormatGroup("rovozaza",
                                    {{"Suppcards", "rp"}, {"Packagetype", "SMU"}, {"Packagepresence", "OPTIONAL"}}),
          {"capa = 2.0"}, {"new-old < 1.0"});
  const std::string ykv = Pkg("new-ykv", "OKM-YKV", {}, {});
  const std::string other =
      Pkg("new-other", inst_test::NewFormatGroup("Other", {{"Suppcards", "rp"}}), {}, {"new-smu"});
  ASSERT_EQ(inst_test::InstallRpms({smu, ykv, other}), "");
  FullList all;
  char *err = nullptr;
  ASSERT_EQ(all.Get(&err), 0u) << (err != nullptr ? err : "");
  auto &[list, count, provides, provides_count, conflicts, conflicts_count] = all;
  // Two of the three installed packages are listed, but the provides and conflicts checked below
  // cover all three. The filter of the list does not apply to them.
  ASSERT_EQ(count, 2);
  for (int32_t i = 0; i < count; ++i) {
    const installed_rpm_entry &e = list[i];
    EXPECT_STREQ(e.release, "1");
    EXPECT_EQ(e.install_path, std::string(e.pkg_name) + "-1.0-1");
    EXPECT_EQ(e.buildtime, std::stoll(Out("rpm -q --qf '%{BUILDTIME}' " + std::string(e.install_path))));
    const bool is_smu = std::string(e.pkg_name) == "new-smu";
    EXPECT_EQ(e.is_smu_pkg, is_smu ? 1 : 0);
    EXPECT_EQ(e.is_optional_pkg, is_smu ? 1 : 0);
    EXPECT_EQ(e.is_pi_pkg, 0);
  }
  FreeList(list, count);
  // Provides of every installed package, as rpm prints them.
  const std::string names = Out("rpm -qa --qf '%{NAME} '");
  const std::string expected = Out("rpm -q " + names + " --provides");
  EXPECT_EQ(TakeProvides(provides, provides_count), expected);
  ASSERT_EQ(conflicts_count, 2u);
  std::vector<std::pair<std::string, std::string>> pairs = TakeConflicts(conflicts, conflicts_count);
  std::sort(pairs.begin(), pairs.end());
  // The second half of a pair is the package that declares the conflict, not the one it is aimed
  // at: new-smu carries "new-old < 1.0", so new-smu is named.
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"new-old < 1.0", "new-smu-1.0-1.noarch"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"new-smu", "new-other-1.0-1.noarch"}));
  struct stat sb;
  // Of the two output files only the one for conflicts is left on disk after the call.
  EXPECT_NE(stat("/var/log/installed_provides.output", &sb), 0);
  EXPECT_EQ(stat("/var/log/installed_conflicts.output", &sb), 0);
}

// A call that wants only the provides, or only the conflicts, gets them from
// the one wrapper run of its list, as rpm prints them.
TEST_F(ListsTest, ProvidesAloneAndConflictsAloneComeWithTheList) {
  NewFormat();
  const std::string group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "SMU"}});
  ASSERT_EQ(inst_test::InstallRpms(
                {Pkg("one-a", group, {"cap-a = 1.0"}, {"gone-a < 2.0"}), Pkg("one-b", group, {}, {"one-a"})}),
            "");
  const std::string names = Out("rpm -qa --qf '%{NAME} '");
  const std::string record = "/tmp/wrapper.record";
  setenv("RPM_QUERY_WRAPPER_RECORD", record.c_str(), 1);
  // The record gets one line per wrapper run, so it must start out missing for the final count of
  // 2 to mean the two list calls below. The rpm commands run through Out do not add to it.
  unlink(record.c_str());
  installed_rpm_entry *list = nullptr;
  int32_t count = 0;
  provide_info *provides = nullptr;
  int32_t provides_count = 0;
  ASSERT_EQ(
      instcomm_get_all_installed_rpms(&list, nullptr, &count, &provides, &provides_count, nullptr, nullptr, nullptr),
      0u);
  EXPECT_EQ(count, 2);
  FreeList(list, count);
  const std::string got = TakeProvides(provides, provides_count);
  EXPECT_EQ(got, Out("rpm -q " + names + " --provides"));

  // FreeList cleared only its own copy, and the old count would act as a limit, so both are set
  // again before the second call.
  list = nullptr;
  count = 0;
  conflicts_info *conflicts = nullptr;
  uint32_t conflicts_count = 0;
  ASSERT_EQ(
      instcomm_get_all_installed_rpms(&list, nullptr, &count, nullptr, nullptr, &conflicts, &conflicts_count, nullptr),
      0u);
  EXPECT_EQ(count, 2);
  FreeList(list, count);
  std::vector<std::pair<std::string, std::string>> pairs = TakeConflicts(conflicts, conflicts_count);
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"gone-a < 2.0", "one-a-1.0-1.noarch"},
                                                                     {"one-a", "one-b-1.0-1.noarch"}}));
  std::string calls;
  EXPECT_EQ(inst_test::ShellOut("wc -l < " + record, calls), 0);
  EXPECT_EQ(calls, "2\n");  // one wrapper run per list call
  unsetenv("RPM_QUERY_WRAPPER_RECORD");
}

// Each conflict's package is what one "rpm -q --whatconflicts NAME" per line
// printed first (nothing when it failed): the one query for all of them gives
// the same pairs, in the same order, and the list logs the same lines.
TEST_F(ListsTest, ConflictsOfManyPackagesMatchOneQueryPerConflict) {
  NewFormat();
  const std::string group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "SMU"}});
  // Several packages conflict with one name; the first installed comes first.
  const std::vector<std::pair<std::string, std::vector<std::string>>> pkgs = {
      {"cfl-zeta", {"shared-name < 2.0", "only-zeta"}},
      {"cfl-alpha", {"shared-name", "(rich-a or rich-b)"}},
      {"cfl-mid", {"shared-name >= 1.0", "only-zeta"}},
      {"cfl-none", {}}};
  for (const auto &[name, conflicts] : pkgs) {
    // Installed one by one so that the order in the database is fixed: cfl-zeta comes first and is
    // therefore the first answer for every conflict on "shared-name". With --nodeps rpm does not
    // check the dependencies.
    ASSERT_EQ(inst_test::InstallRpms({Pkg(name, group, {}, conflicts)}, "", "--nodeps"), "") << name;
  }
  FullList all;
  ASSERT_EQ(all.Get(nullptr), 0u);
  auto &[list, count, provides, provides_count, conflicts, conflicts_count] = all;
  EXPECT_EQ(count, 4);
  FreeList(list, count);
  TakeProvides(provides, provides_count);

  std::vector<std::pair<std::string, std::string>> want;
  const std::string names = Out("rpm -qa --qf '%{NAME} '");
  std::string lines = Out("rpm -q " + names + " --conflicts");
  // Builds the expected pairs the slow way, one query per line. The query takes the text before
  // the first space, so "shared-name < 2.0" asks for "shared-name", and every version of that
  // conflict gets the same owner.
  for (size_t at = 0; at < lines.size();) {
    const size_t nl = lines.find('\n', at);
    const std::string line = lines.substr(at, nl - at);
    at = nl + 1;
    std::string owner;
    // The rich conflict is cut to "(rich-a", for which rpm finds nothing and fails. Its message is
    // dropped, so the expected owner is empty.
    if (inst_test::ShellOut("rpm -q --whatconflicts '" + line.substr(0, line.find(' ')) + "'", owner) != 0) {
      owner.clear();
    }
    want.emplace_back(line, owner.substr(0, owner.find('\n')));
  }
  // Three packages with two conflicts each and one with none. The check keeps the comparison below
  // from passing on two empty lists.
  ASSERT_EQ(want.size(), 6u);
  const std::vector<std::pair<std::string, std::string>> got = TakeConflicts(conflicts, conflicts_count);
  EXPECT_EQ(got, want);
  // Spelled out, so a change in rpm's own answer shows here too.
  using Pair = std::pair<std::string, std::string>;
  // "shared-name >= 1.0" is declared by cfl-mid, yet its owner here is cfl-zeta, because the query
  // by name returns the first package installed.
  for (const Pair &p : {Pair{"shared-name", "cfl-zeta-1.0-1.noarch"}, Pair{"(rich-a or rich-b)", ""},
                        Pair{"shared-name >= 1.0", "cfl-zeta-1.0-1.noarch"}}) {
    EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p.first;
  }

  const std::string log = inst_test::InstallLog();
  for (const auto &[line, times] :
       std::vector<std::pair<std::string, size_t>>{{"instcomm_get_rpm_provides_count: installed rpms : ", 1},
                                                   {"instcomm_get_rpm_conflicts_count: installed rpms : ", 1},
                                                   {"DEBUG: Installed rpms : ", 1}}) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, times) << line;
  }
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("RPM command failed to execute")));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("--whatconflicts")));
}

// Runs query once as it is, then again with the stall marker: the stalled run
// is killed at the deadline and run once more, and answers as the plain one.
void ExpectStallKilledAndRetried(const std::function<std::string()> &query, const std::string &retry_line) {
  // The plain answer is taken before the marker exists, and the log is emptied after it, so the
  // messages checked below belong to the stalled run alone.
  const std::string plain = query();
  truncate(instcomm::install_log::CurrentName().c_str(), 0);
  // The stall would run far past the deadline; it is ended at once as the
  // deadline would end it, and the retry keeps the whole deadline, so the real
  // query has room on a busy machine.
  inst::runner::testing::SetStallDeadline(std::chrono::milliseconds(200));
  inst::runner::testing::SetStallDuration(std::chrono::seconds(600));
  // The marker makes one command stall and is used up by it, which the stat below confirms. The
  // retry therefore finds no marker and runs normally.
  inst_test::PutMarker("/tmp/inst_ut_fail_command", 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(query(), plain);
  // Far below the 600 seconds the stall would last, so passing means the command was killed and
  // not waited for, while a slow machine still has plenty of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  struct stat sb;
  EXPECT_NE(stat("/tmp/inst_ut_fail_command", &sb), 0);
  const std::string log = inst_test::InstallLog();
  // The messages speak of 300 seconds although this test sets 200 milliseconds and 600 seconds:
  // their text does not follow the test settings.
  EXPECT_THAT(log, testing::HasSubstr("stalling rpm command for 300s\n"));
  EXPECT_THAT(log, testing::HasSubstr("ERROR! RPM CMD thread stalled more than 300 s, database must be corrupted\n"));
  EXPECT_THAT(log, testing::HasSubstr(retry_line));
  // A stall is mended inside one attempt of the group query's own loop.
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("Failed to query the RPM group")));
  inst::runner::testing::SetStallDeadline(std::chrono::milliseconds(0));
}

// A stalled query of a list is killed at the deadline and run once more, as a
// stalled install is: the list comes out as without the stall.
TEST_F(ListsTest, StalledListQueryIsKilledAndRetried) {
  // One package for each kind of list: the old-format lists find "stall-old" by its group, and the
  // active list finds "stall-adm" by its Vmtype and the platform name set below.
  ASSERT_EQ(inst_test::InstallRpms({Pkg("stall-adm", inst_test::NewFormatGroup("rovozaza", {{"Vmtype", "TESSARIN"}})),
                                    Pkg("stall-old", "Tessarin/a/b/c/SMU")}),
            "");
  setenv("PLATFORM_NAME", "stall", 1);
  auto all = []() {
    installed_rpm_entry *list = nullptr;
    int32_t n = 0;
    std::vector<std::string> names;
    EXPECT_EQ(instcomm_get_all_installed_rpms(&list, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
    for (int32_t i = 0; i < n; ++i) names.push_back(std::string(list[i].pkg_name) + " " + list[i].install_path);
    // When nothing is found the call leaves the list null, so there is nothing to free.
    if (n > 0) FreeList(list, n);
    return names;
  };
  auto provides = []() {
    installed_rpm_entry *list = nullptr;
    int32_t n = 0;
    std::vector<std::string> names;
    EXPECT_EQ(instcomm_get_provides_from_installed_rpms(&list, nullptr, &n), 0u);
    for (int32_t i = 0; i < n; ++i) names.push_back(list[i].pkg_name);
    if (n > 0) FreeList(list, n);
    return names;
  };
  auto active = []() {
    char **list = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(instcomm_rpm_get_active_pkg_list(&list, &n), 0u);
    std::vector<std::string> names(list, list + n);
    inst_free_string_list(n, &list);
    free(list);
    return names;
  };
  const struct {
    const char *what;
    uint8_t new_fmt;
    std::function<std::vector<std::string>()> list;
    const char *query;
  } cases[] = {{"all installed", 0, all, "rpm -qa --queryformat"},
               {"provides", 0, provides, "rpm -qa --queryformat"},
               {"active", 1, active, "rpm -qa upon timeout"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    g_inst_pkg_fmt_info.new_fmt = c.new_fmt;
    // An empty list would match an equally empty one after the retry and prove nothing, so each
    // case must first give some packages.
    ASSERT_FALSE(c.list().empty());
    ExpectStallKilledAndRetried(
        [&c] {
          std::string joined;
          for (const std::string &name : c.list()) joined += name + "\n";
          return joined;
        },
        std::string("INFO: Retrying command ") + c.query);
  }
}

// The group query and the archive-size query run under the same deadline: a
// stalled one is killed and run once more, and answers as without the stall.
TEST_F(ListsTest, StalledGroupAndArchiveSizeQueriesAreKilledAndRetried) {
  const std::string file = Pkg("stall-grp", inst_test::NewFormatGroup("rovozaza", {{"Suppcards", "rp,lc"}}));
  ASSERT_EQ(inst_test::InstallRpms({file}), "");
  const struct {
    const char *what;
    std::function<std::string()> query;
    const char *command;
  } cases[] = {
      {"group",
       [] {
         char *group = nullptr;
         if (instcomm_rpm_get_group_str("stall-grp", "1.0", nullptr, &group) != 0) return std::string("failed");
         std::string text = group;
         free(group);
         return text;
       },
       "INFO: Retrying command rpm -q --qf "},
      {"archive size",
       [&file] {
         // Set to a value the call does not give as an answer, so the 1 expected at the end must
         // have been written by it.
         uint8_t safe = 9;
         char msg[512] = "";
         const uint64_t st = instcomm_is_safe_for_ignoresize("/tmp", file.c_str(), &safe, msg, sizeof msg);
         return std::to_string(st) + " " + std::to_string(safe) + " " + msg;
       },
       "INFO: Retrying command /opt/vexil/tessarin/bin/rpm_query_wrapper -qp --queryformat "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ExpectStallKilledAndRetried(c.query, c.command);
  }
  // The helper only compares two runs with each other, and two equal failures would pass. These
  // lines pin the real answers: the group text, then status 0, safe 1 and an empty message.
  EXPECT_EQ(cases[0].query(), "rovozaza");
  EXPECT_EQ(cases[1].query(), "0 1 ");
}

TEST_F(ListsTest, HundredsOfInstalledPackagesAreAllListed) {
  NewFormat();
  const std::vector<std::string> files =
      ManyRpms("bulk", 400, inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "SMU"}}));
  ASSERT_EQ(files.size(), 400u);
  // With --justdb rpm only writes the database records and puts no files in place, which is all a
  // list query reads.
  ASSERT_EQ(inst_test::InstallRpms(files, "", "--justdb"), "");
  installed_rpm_entry *list = nullptr;
  int32_t count = 0;
  ASSERT_EQ(instcomm_get_all_installed_rpms(&list, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(count, 400);
  int smus = 0;
  for (int32_t i = 0; i < count; ++i) smus += list[i].is_smu_pkg;
  EXPECT_EQ(smus, 400);
  FreeList(list, count);

  // The active list of the same database.
  setenv("PLATFORM_NAME", "bulk", 1);
  char **active = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(instcomm_rpm_get_active_pkg_list(&active, &n), 0u);
  EXPECT_EQ(n, 0u);  // none of them is of the admin plane or YKV
  inst_free_string_list(n, &active);
}

TEST_F(ListsTest, ActivePackageList) {
  setenv("PLATFORM_NAME", "lunder", 1);
  // Only the first two belong in the active list. "lunder-host" has the platform's name but a
  // Vmtype that is not listed, and "unrelated" has a listed Vmtype but not the name. The
  // lower-case "ykv" counts too.
  ASSERT_EQ(inst_test::InstallRpms({Pkg("lunder-adm", inst_test::NewFormatGroup("rovozaza", {{"Vmtype", "TESSARIN"}})),
                                    Pkg("lunder-ykv", inst_test::NewFormatGroup("rovozaza", {{"Vmtype", "ykv"}})),
                                    Pkg("lunder-host", inst_test::NewFormatGroup("rovozaza", {{"Vmtype", "host"}})),
                                    Pkg("unrelated", inst_test::NewFormatGroup("rovozaza", {{"Vmtype", "ykv"}}))}),
            "");
  char **list = nullptr;
  // Starts at a value other than 0, so the 0 checked below shows that the call wrote it.
  uint32_t n = 7;
  // The old format lists nothing and asks nothing.
  inst_test::Shell("rm -f /tmp/install-tools.record");
  ASSERT_EQ(instcomm_rpm_get_active_pkg_list(&list, &n), 0u);
  EXPECT_EQ(n, 0u);
  inst_free_string_list(n, &list);
  free(list);
  struct stat sb;
  // The tools' record was removed just before the call; that it is still missing shows that no
  // tool was run.
  EXPECT_NE(stat("/tmp/install-tools.record", &sb), 0);

  NewFormat();
  ASSERT_EQ(instcomm_rpm_get_active_pkg_list(&list, &n), 0u);
  std::vector<std::string> got(list, list + n);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"lunder-adm-1.0-1", "lunder-ykv-1.0-1"}));
  inst_free_string_list(n, &list);
  EXPECT_EQ(instcomm_rpm_get_active_pkg_list(nullptr, &n), 22u);
}

TEST_F(ListsTest, InfoLinesOfAnInstalledPackage) {
  ASSERT_EQ(inst_test::InstallRpms({Pkg("info-pkg", "Tessarin/a")}), "");
  const std::string expected = Out("rpm -qi info-pkg");
  // The second round follows the failed query of the first, and must return the same complete
  // lines with nothing left over in front of them.
  for (int round = 0; round < 2; ++round) {
    char **lines = nullptr;
    int32_t n = 0;
    ASSERT_EQ(instcomm_rpm_get_rpm_mdata_for_installed_pkg("info-pkg", nullptr, &lines, &n), 0u);
    std::string joined;
    for (int32_t i = 0; i < n; ++i) joined += std::string(lines[i]) + "\n";
    EXPECT_EQ(joined, expected);
    inst_free_string_list(static_cast<uint32_t>(n), &lines);
    // A failed query leaves nothing for the next call to read first.
    char **none = nullptr;
    EXPECT_EQ(instcomm_rpm_get_rpm_mdata_for_installed_pkg("info-absent", nullptr, &none, &n), kFailed);
    EXPECT_EQ(none, nullptr);
  }
}

TEST_F(ListsTest, ServicePackNames) {
  // The same rpm appears twice in sp1, yet sp1 must be named once.
  char *sp1_rpms[] = {const_cast<char *>("a-1.0.x86_64.rpm"), const_cast<char *>("a-1.0.x86_64.rpm")};
  char *sp2_rpms[] = {const_cast<char *>("b-1.0.x86_64.rpm"), const_cast<char *>("xa-1.0.x86_64.rpm")};
  sp_detail details[3] = {};
  details[0].name = const_cast<char *>("sp1");
  details[0].rpms = sp1_rpms;
  details[0].rpm_count = 2;
  details[1].name = const_cast<char *>("sp2");
  details[1].rpms = sp2_rpms;
  details[1].rpm_count = 2;
  details[2].name = const_cast<char *>("sp3");
  for (sp_detail &d : details) d.presence[0] = 0x3;  // as a decoded record has them
  // Matching is by substring: "a-1.0" also occurs in "xa-1.0.x86_64.rpm", so sp2 is found along
  // with sp1. A null rpm name selects every pack that has rpms, which leaves out sp3.
  service_pack sp{details, 3, {1}};
  const struct {
    const char *rpm;
    std::vector<std::string> names;
  } cases[] = {{"a-1.0", {"sp1", "sp2"}}, {nullptr, {"sp1", "sp2"}}, {"b-1.0", {"sp2"}}, {"zzz", {}}};
  for (const auto &c : cases) {
    char **names = nullptr;
    uint32_t n = 99;
    sp_detail *dups = nullptr;
    ASSERT_EQ(instcomm_get_sp_names_from_rpm(&sp, c.rpm, &names, &n, &dups), 0u);
    EXPECT_EQ(std::vector<std::string>(names, names + n), c.names);
    // The details come in the same order as the names and are copies of their own: the content of
    // each is released first, then the array. sp1 still counts 2 rpms, so its repeated entry is
    // copied as it stands.
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_STREQ(dups[i].name, names[i]);
      EXPECT_EQ(dups[i].rpm_count, 2u);
      marsh_sp_detail_free_ext(&dups[i], free, nullptr, 0);
    }
    free(dups);
    inst_free_string_list(n, &names);
    free(names);
  }
  char **names = nullptr;
  uint32_t n = 5;
  sp_detail *dups = nullptr;
  // No service pack at all is a success that leaves the count untouched, unlike a search without a
  // match, which writes 0. A missing place for the names is an error.
  EXPECT_EQ(instcomm_get_sp_names_from_rpm(nullptr, "a", &names, &n, &dups), 0u);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(instcomm_get_sp_names_from_rpm(&sp, "a", nullptr, &n, &dups), kInvalid);
}

}  // namespace
}  // namespace inst_test
