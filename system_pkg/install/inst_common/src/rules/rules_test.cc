// The package-set rules on real packages built with rpmbuild and installed into
// the private rpm database: scenario tables whose verdicts rpm's own test
// install agrees with, the rows where the rules differ from rpm on purpose,
// and the pieces (provides, conflicts, composer, supersedence) on their own.
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "instcomm_compat.h"
#include "instcomm_status.h"
#include "bundle/bundle_test_support.h"
#include "image_kit.h"
#include "rpm/rpm_test_support.h"
#include "rules/rules_internal.h"

using inst_test::Args;
using testing::HasSubstr;

namespace {

const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);
const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

// A fixture package of the new format. Names carry the platform's name, so
// they are the maker's own and their requirements count.
struct Pkg {
  std::string name;
  std::string version = "1.0";
  std::string release = "r732";
  std::string type = "PACKAGE";
  std::string presence = "OPTIONAL";
  std::vector<std::string> requires_ = {}, provides = {}, conflicts = {}, obsoletes = {};
};

std::string Build(const Pkg &p) {
  inst_test::RpmSpec s;
  s.name = p.name;
  s.version = p.version;
  s.release = p.release;
  s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", p.type}, {"Packagepresence", p.presence}});
  s.requirements = p.requires_;
  s.provides = p.provides;
  s.conflicts = p.conflicts;
  s.obsoletes = p.obsoletes;
  std::string why;
  std::string file = inst_test::BuildRpm(s, &why);
  EXPECT_NE(file, "") << why;
  return file;
}

std::vector<std::string> BuildAll(const std::vector<Pkg> &pkgs) {
  std::vector<std::string> files;
  for (const Pkg &p : pkgs) files.push_back(Build(p));
  return files;
}

std::string Base(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// A software profile of the running version 7.3.2 and its image.
struct Profile {
  Profile() {
    inst_sw_profile_sdr_ext_mark_sdr(&ext);
    inst_sw_profile_sdr_mark_profile(&ext.sdr);
    inst_sw_profile_set_version(&ext.sdr.profile, version);
    inst_swp_package_set_name(&ext.sdr.profile.image, image);
    inst_sw_profile_mark_image(&ext.sdr.profile);
  }
  char version[8] = "7.3.2";
  char image[16] = "selmo-mini-x";
  inst_sw_profile_sdr_ext ext{};
};

struct Answer {
  uint64_t status = ~0ull;
  uint8_t flag = 7;
  std::string message;
  bool has_message = false;
};

class RulesTest : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    instcomm_rpm_cleanup_rpm_mdata_list();
    inst_test::EraseAllRpms();
    ASSERT_EQ(inst_test::PutBuildInfo("Name = selmo\nYKV version = 7.3.2\n"), "");
    std::filesystem::create_directories("/install/tmp");
  }
  void TearDown() override {
    instcomm_rpm_cleanup_rpm_mdata_list();
    inst_test::RemoveBuildInfo();
    inst_test::NewFormatTest::TearDown();
  }

  void Install(const std::vector<Pkg> &pkgs) {
    inst_test::EraseAllRpms();
    instcomm_rpm_cleanup_rpm_mdata_list();
    if (pkgs.empty()) return;
    ASSERT_EQ(inst_test::InstallRpms(BuildAll(pkgs)), "");
  }

  // The core on package files only.
  Answer Check(const std::vector<std::string> &files) {
    Args pkgs(files), origins(files);
    Answer a;
    char *msg = nullptr;
    a.status = instcomm_pkg_compat_check(nullptr, pkgs.count(), pkgs.get(), origins.get(), &a.flag, &msg, &profile_.ext,
                                         nullptr);
    a.has_message = msg != nullptr;
    if (msg != nullptr) a.message = msg;
    free(msg);
    return a;
  }

  Profile profile_;
  uint8_t flag_ = 0;
};

// rpm's verdict on installing the files beside the installed set.
bool RpmAccepts(const std::vector<std::string> &files) {
  std::string cmd = "rpm -U --test";
  for (const std::string &f : files) cmd += " " + inst_test::ShQuote(f);
  return inst_test::Shell(cmd + " >/dev/null 2>&1") == 0;
}

const Pkg kBase{.name = "selmo-base", .version = "1.5"};

std::string Unmet(const std::string &file, const std::string &name, const std::string &op, const std::string &ver) {
  return "Package Compatibility Check Failed.\nERROR: Package " + Base(file) + " requires " + name + " of version " +
         op + " " + ver + " which is not present in the system\nPlease install all pre-requisites for " + Base(file);
}

std::string Conflict(const std::string &pkg, const std::string &name) {
  return "Package Compatibility Check Failed.\nERROR: " + pkg + " conflicts with " + name +
         "\nConflicting packages cannot co-exist\nPlease exclude one of the conflicting packages and retry the "
         "operation";
}

// Rows where the rules and rpm's test install must agree: requires with and
// without versions and every operator, provides of the new set, conflicts
// versioned and not, both ways between new and installed packages.
TEST_F(RulesTest, VerdictsAgreeWithRpm) {
  struct Row {
    const char *what;
    std::vector<Pkg> installed, added;
    bool compatible;
    // Expected message; the first added package's file is the one named.
    enum { kNone, kUnmet, kConflict } kind = kNone;
    std::string a = {}, b = {}, c = {};
  };
  const Pkg other{.name = "selmo-other"};
  const std::vector<Row> rows = {
      {"versioned requirement met", {kBase}, {{.name = "selmo-app", .requires_ = {"selmo-base >= 1.0"}}}, true},
      {"versioned requirement unmet",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-base >= 2.0"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       ">=",
       "2.0"},
      {"requirement without version met", {kBase}, {{.name = "selmo-app", .requires_ = {"selmo-base"}}}, true},
      {"requirement without version unmet",
       {other},
       {{.name = "selmo-app", .requires_ = {"selmo-base"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       "",
       ""},
      {"= met", {kBase}, {{.name = "selmo-app", .requires_ = {"selmo-base = 1.5"}}}, true},
      {"= unmet",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-base = 1.6"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       "=",
       "1.6"},
      {"< met", {kBase}, {{.name = "selmo-app", .requires_ = {"selmo-base < 2.0"}}}, true},
      {"< unmet",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-base < 1.5"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       "<",
       "1.5"},
      {"> met", {kBase}, {{.name = "selmo-app", .requires_ = {"selmo-base > 1.4"}}}, true},
      {"> unmet",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-base > 1.5"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       ">",
       "1.5"},
      {"<= met", {kBase}, {{.name = "selmo-app", .requires_ = {"selmo-base <= 1.5"}}}, true},
      {"<= unmet",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-base <= 1.4"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       "<=",
       "1.4"},
      {">= unmet on the last component",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-base >= 1.6"}}},
       false,
       Row::kUnmet,
       "selmo-base",
       ">=",
       "1.6"},
      {"provide of the new set",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-cap >= 1.0"}},
        {.name = "selmo-lib", .provides = {"selmo-cap = 1.2"}}},
       true},
      {"provide of the new set too old",
       {kBase},
       {{.name = "selmo-app", .requires_ = {"selmo-cap >= 2.0"}},
        {.name = "selmo-lib", .provides = {"selmo-cap = 1.2"}}},
       false,
       Row::kUnmet,
       "selmo-cap",
       ">=",
       "2.0"},
      {"conflict with an installed package",
       {kBase},
       {{.name = "selmo-app", .conflicts = {"selmo-base"}}},
       false,
       Row::kConflict,
       "",
       "selmo-base"},
      {"versioned conflict met",
       {kBase},
       {{.name = "selmo-app", .conflicts = {"selmo-base < 2.0"}}},
       false,
       Row::kConflict,
       "",
       "selmo-base"},
      {"versioned conflict not met", {kBase}, {{.name = "selmo-app", .conflicts = {"selmo-base < 1.0"}}}, true},
      {"conflict with another new package",
       {kBase},
       {{.name = "selmo-app", .conflicts = {"selmo-cap"}}, {.name = "selmo-lib", .provides = {"selmo-cap = 1.2"}}},
       false,
       Row::kConflict,
       "",
       "selmo-cap"},
      {"installed package conflicts with a new provide",
       {kBase, {.name = "selmo-old", .conflicts = {"selmo-cap"}}},
       {{.name = "selmo-lib", .provides = {"selmo-cap = 1.2"}}},
       false,
       Row::kConflict,
       "selmo-old-1.0-r732.noarch",
       "selmo-cap"},
      {"nothing in common", {kBase}, {{.name = "selmo-app"}}, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Install(row.installed);
    const std::vector<std::string> files = BuildAll(row.added);
    EXPECT_EQ(RpmAccepts(files), row.compatible);
    const Answer a = Check(files);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.flag, row.compatible ? 1 : 0);
    std::string want;
    if (row.kind == Row::kUnmet) want = Unmet(files[0], row.a, row.b, row.c);
    if (row.kind == Row::kConflict) want = Conflict(row.a.empty() ? Base(files[0]) : row.a, row.b);
    EXPECT_EQ(a.message, want);
    EXPECT_EQ(a.has_message, !want.empty());
  }
}

// The five places where the rules decide otherwise than rpm, each with the
// rules' own verdict.
TEST_F(RulesTest, WhereTheRulesDifferFromRpm) {
  // A provided version with fewer components than the required one is passed
  // over, so 7.3 does not meet < 7.3.1 here while rpm takes it as older.
  Install({{.name = "selmo-base", .version = "7.3"}});
  std::vector<std::string> files = BuildAll({{.name = "selmo-app", .requires_ = {"selmo-base < 7.3.1"}}});
  EXPECT_TRUE(RpmAccepts(files));
  Answer a = Check(files);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message, Unmet(files[0], "selmo-base", "<", "7.3.1"));

  // A package's conflict with its own provide refuses the set.
  Install({kBase});
  files = BuildAll({{.name = "selmo-self", .provides = {"selmo-selfcap = 1.0"}, .conflicts = {"selmo-selfcap"}}});
  EXPECT_TRUE(RpmAccepts(files));
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message, Conflict(Base(files[0]), "selmo-selfcap"));

  // A conflict between two installed packages counts against any new set.
  inst_test::EraseAllRpms();
  instcomm_rpm_cleanup_rpm_mdata_list();
  ASSERT_EQ(inst_test::InstallRpms(BuildAll({kBase, {.name = "selmo-old", .conflicts = {"selmo-base"}}})), "");
  files = BuildAll({{.name = "selmo-app"}});
  EXPECT_TRUE(RpmAccepts(files));
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message, Conflict("selmo-old-1.0-r732.noarch", "selmo-base"));

  // An upgraded package keeps its old provides: a requirement only the
  // installed version meets is met.
  Install({{.name = "selmo-lib", .provides = {"selmo-oldcap = 1.0"}}});
  files = BuildAll({{.name = "selmo-lib", .version = "2.0"}, {.name = "selmo-app", .requires_ = {"selmo-oldcap"}}});
  EXPECT_FALSE(RpmAccepts(files));
  a = Check(files);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.flag, 1) << a.message;

  // Only the admin-plane and YKV groups count as installed: an installed
  // package of another group gives no active release, so the upgrade of it is
  // weighed against the running version.
  inst_test::EraseAllRpms();
  instcomm_rpm_cleanup_rpm_mdata_list();
  inst_test::RpmSpec foreign;
  foreign.name = "selmo-opt";
  foreign.release = "r731";
  foreign.group = "Other";
  ASSERT_EQ(inst_test::InstallRpms({inst_test::BuildRpm(foreign), Build(kBase)}), "");
  files = BuildAll({{.name = "selmo-opt", .version = "2.0", .release = "r731"}});
  EXPECT_TRUE(RpmAccepts(files));
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_THAT(a.message, HasSubstr("Package selmo-opt of version [r731] is incompatible with the current active "
                                   "version [r732]"));
  // The same package in the admin-plane group is the active release.
  Install({{.name = "selmo-opt", .release = "r731"}});
  a = Check(files);
  EXPECT_EQ(a.flag, 1) << a.message;
}

// Mandatory packages and releases: the rules of the maker's own packages.
TEST_F(RulesTest, MandatoryPackagesAndReleases) {
  Install({kBase});
  // Two mandatory packages and an SMU after them: both named, the SMU not
  // examined.
  std::vector<std::string> files =
      BuildAll({{.name = "selmo-m1", .presence = "MANDATORY"},
                {.name = "selmo-m2", .presence = "MANDATORY"},
                {.name = "selmo-smu", .release = "r731.QMTab12345", .type = "SMU", .presence = "MANDATORY"}});
  Answer a = Check(files);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message,
            "Following packages are mandatory pkgs, Please don't provide mandatory packages as input, they will be "
            "activated as part of ISO\n " +
                Base(files[0]) + "\n " + Base(files[1]) + "\n");

  // An optional package of release r731 beside the installed r732 of its name.
  Install({{.name = "selmo-opt", .release = "r732"}});
  files = BuildAll({{.name = "selmo-opt", .release = "r731"}});
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message,
            "Operation not allowed. Package selmo-opt of version [r731] is incompatible with the current active "
            "version [r732].\nPlease install package(s) of version [r732] or include an ISO if you intend to upgrade "
            "to [r731]\n");

  // Without an installed package of its name the base version decides: an SMU
  // whose release key is the running version's passes, another does not.
  Install({kBase});
  files = BuildAll({{.name = "selmo-fix", .release = "r732.QMTab12345", .type = "SMU"}});
  a = Check(files);
  EXPECT_EQ(a.flag, 1) << a.message;
  files = BuildAll({{.name = "selmo-fix", .release = "QMTab12345.r731", .type = "SMU"}});
  instcomm_rpm_cleanup_rpm_mdata_list();
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message,
            "Operation not allowed. Package selmo-fix of version [QMTab12345.r731] is incompatible with the current "
            "active version [r732].\nPlease install package(s) of version [r732] or include an ISO if you intend to "
            "upgrade to [QMTab12345.r731]\n");
}

// An SMU's "=" requirement must agree in release as well as version.
TEST_F(RulesTest, SmuEqualRequirementChecksRelease) {
  Install({{.name = "selmo-base", .version = "7.3.1", .release = "r732"}});
  const Pkg smu{.name = "selmo-fix", .release = "r732.QMTab12345", .type = "SMU", .requires_ = {"selmo-base = 7.3.1"}};
  std::vector<std::string> files = BuildAll({smu});
  Answer a = Check(files);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(a.flag, 1) << a.message;
  Install({{.name = "selmo-base", .version = "7.3.1", .release = "r733"}});
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message,
            "Operation not allowed. Package selmo-fix of version [r732] is incompatible with the current active "
            "version [r733].\nPlease install package(s) of version [r733] or include an ISO if you intend to upgrade "
            "to [r732]\n");
}

// What the core refuses to decide, and what it reports then.
TEST_F(RulesTest, CoreFailuresWriteNothing) {
  uint8_t flag = 7;
  char *msg = reinterpret_cast<char *>(&flag);
  EXPECT_EQ(instcomm_pkg_compat_check(nullptr, 0, nullptr, nullptr, &flag, &msg, nullptr, nullptr), 22u);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(msg, reinterpret_cast<char *>(&flag));
  EXPECT_EQ(instcomm_pkg_compat_check(nullptr, 0, nullptr, nullptr, &flag, nullptr, nullptr, nullptr), kInvalid);
  // An image file without packages: compatible, nothing read.
  msg = reinterpret_cast<char *>(&flag);
  EXPECT_EQ(instcomm_pkg_compat_check("/nonexistent/iso_info.txt", 0, nullptr, nullptr, &flag, &msg, nullptr, nullptr),
            0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  // Nothing installed: the set cannot be weighed.
  Install({});
  const std::vector<std::string> files = BuildAll({{.name = "selmo-app"}});
  const Answer a = Check(files);
  EXPECT_EQ(a.status, kFailed);
  EXPECT_EQ(a.flag, 7);
  EXPECT_FALSE(a.has_message);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("installed pkg list is empty: installed_pkg_count=0"));
  // The image layer needs the origins even for an image alone.
  EXPECT_EQ(instcomm_pkg_compat_check_iso("/x.iso", 0, nullptr, nullptr, &flag, &msg, nullptr), kInvalid);
}

TEST_F(RulesTest, ProvidesAndConflictsOfFiles) {
  const std::vector<std::string> files =
      BuildAll({{.name = "selmo-p1", .provides = {"selmo-a = 1.0", "selmo-b"}},
                {.name = "selmo-p2", .provides = {"selmo-c >= 2.0"}, .conflicts = {"selmo-x < 3", "selmo-y"}}});
  Args pkgs(files);
  provide_info *provides = nullptr;
  uint32_t n = 0;
  char *err = nullptr;
  ASSERT_EQ(instcomm_get_provides_info_from_files(pkgs.count(), pkgs.get(), &provides, &n, &err), 0u);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < n; ++i) {
    got.push_back(std::string(provides[i].name) + "|" + provides[i].relop + "|" + provides[i].version);
  }
  inst::rules::FreeProvides(provides, n);
  // Each package provides itself too, after what its spec declares.
  EXPECT_EQ(got, (std::vector<std::string>{"selmo-a|=|1.0", "selmo-b||", "selmo-p1|=|1.0-r732", "selmo-c|>=|2.0",
                                           "selmo-p2|=|1.0-r732"}));
  conflicts_info *conflicts = nullptr;
  ASSERT_EQ(instcomm_get_conflicts_info_from_files(pkgs.count(), pkgs.get(), &conflicts, &n, &err), 0u);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(conflicts[0].name, "selmo-x < 3");
  EXPECT_EQ(conflicts[1].package, Base(files[1]));
  inst::rules::FreeConflicts(conflicts, n);
  // Files without conflicts: no array at all.
  Args first({files[0]});
  conflicts = reinterpret_cast<conflicts_info *>(&n);
  ASSERT_EQ(instcomm_get_conflicts_info_from_files(1, first.get(), &conflicts, &n, &err), 0u);
  EXPECT_EQ(conflicts, nullptr);
  EXPECT_EQ(n, 0u);
  // A file that is not there: the lookup's failure, with what came before.
  Args with_missing({files[0], "/root/none.rpm"});
  provides = nullptr;
  EXPECT_NE(instcomm_get_provides_info_from_files(2, with_missing.get(), &provides, &n, &err), 0u);
  EXPECT_EQ(n, 3u);
  inst::rules::FreeProvides(provides, n);
  EXPECT_EQ(instcomm_get_provides_info_from_files(0, pkgs.get(), &provides, &n, &err), 22u);
  EXPECT_EQ(err, nullptr);
}

TEST_F(RulesTest, ConflictsCheckOnItsOwn) {
  auto P = [](const char *name, const char *ver) { return provide_info{(char *)name, (char *)ver, (char *)"="}; };
  std::vector<provide_info> provides = {P("bc", "1.0-1"), P("b", "2.0-1"), P("b", "2.0-1")};
  std::vector<conflicts_info> conflicts = {
      {(char *)"bc", (char *)"a"}, {(char *)"b", (char *)"a"}, {(char *)"b >= 3", (char *)"z"}};
  provide_info *p = provides.data();
  conflicts_info *c = conflicts.data();
  uint8_t flag = 1;
  char *msg = nullptr;
  ASSERT_EQ(instcomm_pkg_compat_check_conflicts(3, &c, 3, &p, &flag, &msg), 0u);
  EXPECT_EQ(flag, 0);
  // One line per pair, a line that is part of another still its own.
  EXPECT_EQ(std::string(msg),
            "Package Compatibility Check Failed.\nERROR: a conflicts with bc\nERROR: a conflicts with b\n"
            "Conflicting packages cannot co-exist\nPlease exclude one of the conflicting packages and retry the "
            "operation");
  free(msg);
  // Nothing met: flag and message as the caller left them.
  flag = 1;
  msg = reinterpret_cast<char *>(&flag);
  ASSERT_EQ(instcomm_pkg_compat_check_conflicts(1, &c, 0, &p, &flag, &msg), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, reinterpret_cast<char *>(&flag));
  conflicts_info *none = nullptr;
  EXPECT_EQ(instcomm_pkg_compat_check_conflicts(1, &none, 3, &p, &flag, &msg), kInvalid);
  // Many conflicts: the message stays within its 512 bytes.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("capability-number-" + std::to_string(i));
  std::vector<provide_info> many_p;
  std::vector<conflicts_info> many_c;
  for (const std::string &n : names) {
    many_p.push_back(P(n.c_str(), "1"));
    many_c.push_back({const_cast<char *>(n.c_str()), (char *)"pkg"});
  }
  p = many_p.data();
  c = many_c.data();
  msg = nullptr;
  ASSERT_EQ(instcomm_pkg_compat_check_conflicts(40, &c, 40, &p, &flag, &msg), 0u);
  EXPECT_EQ(strlen(msg), 511u);
  free(msg);
}

TEST_F(RulesTest, ComposerTexts) {
  provide_info req{(char *)"selmo-lib", (char *)"7.3.1", (char *)">="};
  char *msg = nullptr;
  // With an image the profile is not read.
  iso_info image{};
  ASSERT_EQ(instcomm_compose_n_print_errors("a.rpm", &req, "selmo-lib-7.3.1", &msg, nullptr, &image), 0u);
  EXPECT_STREQ(msg,
               "Package Compatibility Check Failed.\nERROR: SMU a.rpm requires selmo-lib-7.3.1 which is not part of "
               "the new software installation");
  free(msg);
  // The old format: another version than the active one names the image.
  g_inst_pkg_fmt_info.new_fmt = 0;
  ASSERT_EQ(instcomm_compose_n_print_errors("a.rpm", &req, "selmo-lib-7.3.1", &msg, &profile_.ext, nullptr), 0u);
  EXPECT_STREQ(msg,
               "Package Compatibility Check Failed.\nERROR: SMU a.rpm is not compatible with active software "
               "selmo-mini-x");
  free(msg);
  req.version = profile_.version;
  ASSERT_EQ(instcomm_compose_n_print_errors("a.rpm", &req, "selmo-lib-7.3.2", &msg, &profile_.ext, nullptr), 0u);
  EXPECT_STREQ(msg,
               "Package Compatibility Check Failed.\nERROR: Package a.rpm requires selmo-lib-7.3.2 which is not "
               "present in the system");
  free(msg);
  // Without the data a text needs: status and an empty text.
  inst_sw_profile_sdr_ext empty{};
  EXPECT_EQ(instcomm_compose_n_print_errors("a.rpm", &req, "x", &msg, &empty, nullptr), 22u);
  EXPECT_STREQ(msg, "");
  free(msg);
  EXPECT_EQ(instcomm_compose_n_print_errors(nullptr, &req, "x", &msg, &empty, nullptr), kInvalid);
  EXPECT_STREQ(msg, "");
  free(msg);
}

TEST_F(RulesTest, OldRequiresCheck) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  provide_info reqs[] = {{(char *)"selmo-a", (char *)"7.3.2", nullptr}, {(char *)"selmo-b", (char *)"7.3.2", nullptr}};
  pkg_require_info rec{};
  rec.file_name = (char *)"new.rpm";
  rec.version = profile_.version;
  rec.require_list = reqs;
  rec.require_count = 2;
  Args base({"selmo-a-7.3.2", "selmo-c-7.3.2"});
  uint8_t flag = 7;
  char *msg = nullptr;
  ASSERT_EQ(instcomm_pkg_compat_check_requires(1, &rec, base.count(), base.get(), &flag, &msg, &profile_.ext, nullptr),
            0u);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(msg,
               "Package Compatibility Check Failed.\nERROR: Package new.rpm requires selmo-b-7.3.2 which is not "
               "present in the system");
  free(msg);
  Args all({"selmo-a-7.3.2", "selmo-b-7.3.2"});
  ASSERT_EQ(instcomm_pkg_compat_check_requires(1, &rec, all.count(), all.get(), &flag, &msg, &profile_.ext, nullptr),
            0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  // No requirement at all: the version must be the active one; a mismatch is
  // a refusal like any other.
  pkg_require_info bare{};
  char other[] = "7.3.1";
  bare.version = other;
  ASSERT_EQ(instcomm_pkg_compat_check_requires(1, &bare, all.count(), all.get(), &flag, &msg, &profile_.ext, nullptr),
            0u);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(msg, "Package Compatibility Check Failed.\nERROR: Version mismatch");
  free(msg);
  Args with_null({"selmo-a-7.3.2"});
  with_null.ptrs[0] = nullptr;
  EXPECT_EQ(instcomm_pkg_compat_check_requires(1, &bare, 1, with_null.get(), &flag, &msg, &profile_.ext, nullptr), 22u);
}

TEST_F(RulesTest, SmuTextSplit) {
  char *ddts = nullptr, *ver = nullptr;
  ASSERT_EQ(instcomm_get_ddts_and_version_from_smu("a-b-c", &ddts, &ver), 0u);
  EXPECT_STREQ(ddts, "a-b");
  EXPECT_STREQ(ver, "c");
  free(ddts);
  free(ver);
  ASSERT_EQ(instcomm_get_ddts_and_version_from_smu("abc-", &ddts, &ver), 0u);
  EXPECT_STREQ(ddts, "abc");
  EXPECT_EQ(ver, nullptr);
  free(ddts);
  EXPECT_EQ(instcomm_get_ddts_and_version_from_smu("abc", &ddts, &ver), kInvalid);
}

// No work folder or mount of a call outlives it.
void ExpectNothingLeft() {
  EXPECT_EQ(inst_test::EntriesStartingWith("/install/tmp", "bundle."), std::vector<std::string>{});
  EXPECT_EQ(inst_test::EntriesStartingWith("/install/tmp", "bundle2."), std::vector<std::string>{});
  EXPECT_TRUE(inst_test::EntriesStartingWith("/install/tmp", "compat.").empty());
  EXPECT_TRUE(inst_test::EntriesStartingWith("/tmp", "iso.").empty());
  for (const std::string &m : inst_test::MountsUnder("/tmp")) EXPECT_EQ(m, "/tmp");
}

// An image of type 3 whose YKV folder holds the packages.
std::string MakeImage(const std::vector<std::string> &rpms, const std::string &iso, uint32_t type = 3) {
  const std::string dir = "/root/image-tree";
  std::filesystem::remove_all(dir);
  const std::string rpm_dir = type == 3 ? "rpm/ykv/" : type == 2 ? "rpm/tessarin/" : "rpm/";
  std::string info = "Name: selmo-mini Version: 7.3.2 Type: " + std::to_string(type) + "\n";
  std::vector<inst_test::TreeEntry> tree;
  for (const std::string &r : rpms) {
    std::ifstream in(r, std::ios::binary);
    tree.push_back({rpm_dir + Base(r), std::string(std::istreambuf_iterator<char>(in), {})});
    info += "Package: " + Base(r) + "\n";
  }
  tree.insert(tree.begin(), {"iso_info.txt", info});
  if (std::string e = inst_test::WriteTree(dir, tree); !e.empty()) return e;
  return inst_test::MakeIso(dir, iso);
}

// The image's packages take the installed packages' place.
TEST_F(RulesTest, ImageAsTheTarget) {
  ASSERT_EQ(inst_test::EnterImageKit(), "");
  Install({});
  const std::string base = Build(kBase);
  const std::string iso = "/root/target.iso";
  ASSERT_EQ(MakeImage({base, Build({.name = "selmo-lib", .provides = {"selmo-cap = 3.0"}})}, iso), "");
  char img_name[] = "selmo-mini", img_version[] = "7.3.2";
  iso_info image{};
  image.name = img_name;
  image.version = img_version;
  image.type = 3;
  installed_rpm_entry *list = nullptr;
  uint32_t n = 0;
  provide_info *provides = nullptr;
  uint32_t np = 0;
  ASSERT_EQ(instcomm_get_installed_rpms_from_iso(&image, iso.c_str(), &list, &n, &provides, &np), 0u);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(list[0].pkg_name, "selmo-base");
  EXPECT_STREQ(list[0].pkg_ver, "1.5");
  EXPECT_STREQ(list[0].install_path, "selmo-base-1.5-r732");
  EXPECT_STREQ(list[0].release, "r732");
  EXPECT_EQ(list[0].buildtime, 1700000000);
  EXPECT_EQ(list[0].valid, 1);
  EXPECT_EQ(list[0].is_optional_pkg, 1);
  EXPECT_EQ(list[0].is_smu_pkg, 0);
  instcomm_rpm_pkg_list_delete(&list, n);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < np; ++i)
    got.push_back(std::string(provides[i].name) + provides[i].relop + provides[i].version);
  inst::rules::FreeProvides(provides, np);
  EXPECT_EQ(got, (std::vector<std::string>{"selmo-base=1.5-r732", "selmo-cap=3.0", "selmo-lib=1.0-r732"}));
  ExpectNothingLeft();
  // Another type looks in another folder, which this image lacks.
  iso_info admin{};
  admin.type = 2;
  EXPECT_NE(instcomm_get_installed_rpms_from_iso(&admin, iso.c_str(), &list, &n, nullptr, nullptr), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0u);
  ExpectNothingLeft();

  // Through the image layer: met by the image, unmet with the image's text.
  std::vector<std::string> files = BuildAll({{.name = "selmo-app", .requires_ = {"selmo-cap >= 2.0"}}});
  Args pkgs(files);
  uint8_t flag = 7;
  char *msg = nullptr;
  ASSERT_EQ(instcomm_pkg_compat_check_iso(iso.c_str(), pkgs.count(), pkgs.get(), pkgs.get(), &flag, &msg, nullptr), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  files = BuildAll({{.name = "selmo-app2", .requires_ = {"selmo-base >= 2.0"}}});
  Args pkgs2(files);
  ASSERT_EQ(instcomm_pkg_compat_check_iso(iso.c_str(), pkgs2.count(), pkgs2.get(), pkgs2.get(), &flag, &msg, nullptr),
            0u);
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(msg, ("Package Compatibility Check Failed.\nERROR: SMU " + Base(files[0]) +
                     " requires selmo-base-2.0 which is not part of the new software installation")
                        .c_str());
  free(msg);
  // A package of another release than the image's is refused.
  files = BuildAll({{.name = "selmo-app3", .release = "r741"}});
  Args pkgs3(files);
  ASSERT_EQ(instcomm_pkg_compat_check_iso(iso.c_str(), 1, pkgs3.get(), pkgs3.get(), &flag, &msg, nullptr), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_THAT(std::string(msg), HasSubstr("of version [r741] is incompatible with the current active version [r732]"));
  free(msg);
  ExpectNothingLeft();
  // A path that is no image: the mount's failure, nothing left behind.
  EXPECT_NE(instcomm_get_installed_rpms_from_iso(&image, files[0].c_str(), &list, &n, nullptr, nullptr), 0u);
  ExpectNothingLeft();
}

// Bundles: package files of the new format stand for themselves.
TEST_F(RulesTest, BundlesOfPackages) {
  Install({kBase});
  const std::vector<std::string> files =
      BuildAll({{.name = "selmo-app", .requires_ = {"selmo-base >= 2.0"}}, {.name = "selmo-lib"}});
  Args bundles(files);
  uint8_t flag = 7;
  char *msg = nullptr;
  // Without a profile the unmet requirement's text cannot be made: no verdict.
  EXPECT_EQ(instcomm_pkg_compat_check_with_bundles(nullptr, bundles.count(), bundles.get(), &flag, &msg, 254, nullptr),
            22u);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(msg, nullptr);
  ASSERT_EQ(
      instcomm_pkg_compat_check_with_bundles(nullptr, bundles.count(), bundles.get(), &flag, &msg, 254, &profile_.ext),
      0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(std::string(msg), Unmet(files[0], "selmo-base", ">=", "2.0"));
  free(msg);
  ExpectNothingLeft();
  // No bundles: compatible, the message untouched; missing ones all named.
  msg = reinterpret_cast<char *>(&flag);
  ASSERT_EQ(instcomm_pkg_compat_check_with_bundles(nullptr, 0, nullptr, &flag, &msg, 254, nullptr), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, reinterpret_cast<char *>(&flag));
  Args missing({"/root/none-1.tar", "/root/none-2.tar"});
  EXPECT_EQ(instcomm_pkg_compat_check_with_bundles(nullptr, 2, missing.get(), &flag, &msg, 254, nullptr), 22u);
  const std::string log = inst_test::InstallLog();
  EXPECT_THAT(log, HasSubstr("Error! file /root/none-1.tar doesn't exist"));
  EXPECT_THAT(log, HasSubstr("Error! file /root/none-2.tar doesn't exist"));
}

// Old format: the base list, and an installed kernel SMU that supersedes a
// new kernel package, named by the profile's package that carries it.
TEST_F(RulesTest, OldFormatRequiresAndKernelSupersedence) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  auto old_pkg = [](const std::string &name, const std::string &type, std::vector<std::string> requires_ = {},
                    std::vector<std::string> obsoletes = {}) {
    inst_test::RpmSpec s;
    s.name = name;
    s.version = "7.3.2";
    s.group = "Tessarin/a/b/c/" + type + "/OPTIONAL";
    s.requirements = std::move(requires_);
    s.obsoletes = std::move(obsoletes);
    return inst_test::BuildRpm(s);
  };
  const std::string smu = "selmo-thirdparty-fix.QMTab12345";
  ASSERT_EQ(inst_test::InstallRpms(
                {old_pkg("selmo-base", "PACKAGE"), old_pkg(smu, "SMU", {}, {"selmo-thirdparty-drv = 7.3.2"})}),
            "");
  char pkg_name[] = "selmo-mini-fixes";
  char rpm_name[] = "selmo-thirdparty-fix.QMTab12345-7.3.2-1";
  char *rpms[] = {rpm_name};
  inst_swp_package carrier{};
  inst_swp_package_set_name(&carrier, pkg_name);
  inst_swp_package_set_rpms(&carrier, rpms, 1);
  inst_sw_profile_set_packages(&profile_.ext.sdr.profile, &carrier, 1);

  // A requirement met by the installed base, then superseded.
  std::vector<std::string> files = {old_pkg("selmo-thirdparty-drv", "PACKAGE", {"selmo-base"})};
  Answer a = Check(files);
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message,
            "Package Compatiblity Check Failed.\nERROR: SMU selmo-mini-fixes supercedes new software " + files[0]);
  // A name that only contains the entry's is not superseded.
  files = {old_pkg("selmo-thirdparty-drvx", "PACKAGE", {"selmo-base"})};
  a = Check(files);
  EXPECT_EQ(a.flag, 1) << a.message;
  // An unmet requirement: the first refusal is the message.
  files = {old_pkg("selmo-thirdparty-app", "PACKAGE", {"selmo-missing"})};
  a = Check(files);
  EXPECT_EQ(a.flag, 0);
  EXPECT_EQ(a.message, "Package Compatibility Check Failed.\nERROR: Package " + Base(files[0]) +
                           " requires selmo-missing-7.3.2 which is not present in the system");

  // The records on their own.
  char *names[] = {const_cast<char *>(smu.c_str())};
  pkg_supercede_info *sups = nullptr;
  ASSERT_EQ(instcomm_get_supercede_info_from_installed_rpms(1, names, &sups), 0u);
  ASSERT_EQ(sups[0].supercede_count, 1u);
  EXPECT_STREQ(sups[0].name, smu.c_str());
  EXPECT_STREQ(sups[0].supercede_list[0].name, "selmo-thirdparty-drv");
  EXPECT_STREQ(sups[0].supercede_list[0].version, "7.3.2");
  print_pkg_supercede_info(&sups[0]);
  EXPECT_STREQ(rpm_debug_info_g, "supercede_list[0]: name=selmo-thirdparty-drv, version=7.3.2\n");
  free_pkg_supercede_info(&sups, 1);
  EXPECT_EQ(sups, nullptr);
  char absent[] = "selmo-absent";
  char *none[] = {absent};
  sups = reinterpret_cast<pkg_supercede_info *>(&flag_);
  EXPECT_NE(instcomm_get_supercede_info_from_installed_rpms(1, none, &sups), 0u);
  EXPECT_EQ(sups, reinterpret_cast<pkg_supercede_info *>(&flag_));

  // The parent: the last package that carries the SMU's defect id.
  char *parent = nullptr;
  ASSERT_EQ(instcomm_get_parent_pkg_for_rpm("x.QMTab12345", &profile_.ext, &parent), 0u);
  EXPECT_STREQ(parent, "selmo-mini-fixes");
  free(parent);
  parent = nullptr;
  EXPECT_EQ(instcomm_get_parent_pkg_for_rpm("x.noid", &profile_.ext, &parent), 22u);
  inst_sw_profile_sdr_ext empty{};
  EXPECT_EQ(instcomm_get_parent_pkg_for_rpm("x.QMTab12345", &empty, &parent), 0u);
  EXPECT_EQ(parent, nullptr);
}

// New format: rpm's test erase decides, its complaint the message.
TEST_F(RulesTest, DeactivationAgreesWithRpm) {
  auto arch_pkg = [](const std::string &name, std::vector<std::string> requires_ = {}) {
    inst_test::RpmSpec s;
    s.name = name;
    s.arch = "x86_64";
    s.requirements = std::move(requires_);
    return inst_test::BuildRpm(s);
  };
  const std::string base = arch_pkg("selmo-base");
  const std::string app = arch_pkg("selmo-app", {"selmo-base"});
  ASSERT_EQ(inst_test::InstallRpms({base, app}), "");
  auto heap_list = [](const std::vector<std::string> &v) {
    char **list = static_cast<char **>(calloc(v.size(), sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i) list[i] = strdup(v[i].c_str());
    return list;
  };
  Args gone({base});
  uint8_t flag = 7;
  char *msg = nullptr;
  ASSERT_EQ(instcomm_pkg_compat_check_for_deact(1, gone.get(), 1, heap_list({app}), &flag, &msg, 254), 0u);
  std::string rpm_says;
  EXPECT_NE(inst_test::ShellOut("rpm -e --test selmo-base-1.0-1.x86_64 2>&1", rpm_says), 0);
  EXPECT_EQ(flag, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::string(msg), rpm_says);
  EXPECT_THAT(std::string(msg), HasSubstr("selmo-base is needed by (installed) selmo-app-1.0-1.x86_64"));
  free(msg);
  Args leaf({app});
  ASSERT_EQ(instcomm_pkg_compat_check_for_deact(1, leaf.get(), 1, heap_list({base}), &flag, &msg, 254), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  // A package of another card's architecture is not this card's to remove:
  // nothing is left to test, and that is compatible.
  const std::string arm = "/root/selmo-base-1.0-1.arm.rpm";
  std::ofstream(arm) << "x";
  Args other({arm});
  ASSERT_EQ(instcomm_pkg_compat_check_for_deact(1, other.get(), 1, heap_list({app}), &flag, &msg, 254), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  // A path that is not there: 22 before anything runs, the active list freed.
  Args absent({"/root/none.rpm"});
  flag = 7;
  msg = reinterpret_cast<char *>(&flag);
  EXPECT_EQ(instcomm_pkg_compat_check_for_deact(1, absent.get(), 1, heap_list({app}), &flag, &msg, 254), 22u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(instcomm_pkg_compat_check_for_deact(1, gone.get(), 1, heap_list({app}), &flag, nullptr, 254), kInvalid);
}

// Old format: an active bundle whose RPM requires a plain package of a bundle
// being deactivated refuses; bundles of kernel packages are not taken.
TEST_F(RulesTest, OldFormatDeactivationOfBundles) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  auto old_pkg = [](const std::string &name, const std::string &type, std::vector<std::string> requires_ = {}) {
    inst_test::RpmSpec s;
    s.name = name;
    s.version = "7.3.2";
    s.group = "Tessarin/a/b/c/" + type + "/OPTIONAL";
    s.requirements = std::move(requires_);
    return inst_test::BuildRpm(s);
  };
  const std::string dir = "/root/bundles/";
  std::filesystem::create_directories(dir);
  auto bundle = [&](const std::string &name, const std::vector<std::string> &rpms) {
    const std::string path = dir + name;
    inst_test::MakeTar(path, inst_test::InfoText({}, rpms), rpms);
    return path;
  };
  const std::string base = bundle("base.tar", {old_pkg("selmo-base", "PACKAGE"), old_pkg("selmo-two", "PACKAGE")});
  const std::string fix = bundle("fix.tar", {old_pkg("selmo-fix", "SMU")});
  const std::string app = bundle("app.tar", {old_pkg("selmo-app", "PACKAGE", {"selmo-base", "selmo-two"})});
  const std::string user = bundle("user.tar", {old_pkg("selmo-user", "PACKAGE", {"selmo-fix"})});
  const std::string kernel = bundle("kernel.tar", {old_pkg("selmo-kernel-drv", "PACKAGE")});
  auto heap_list = [](const std::vector<std::string> &v) {
    char **list = static_cast<char **>(calloc(v.size(), sizeof(char *)));
    for (size_t i = 0; i < v.size(); ++i) list[i] = strdup(v[i].c_str());
    return list;
  };
  uint8_t flag = 7;
  char *msg = nullptr;
  // The first requirement that a deactivated package meets is the only one named.
  Args gone({base});
  ASSERT_EQ(instcomm_pkg_compat_check_for_deact(1, gone.get(), 2, heap_list({app, user}), &flag, &msg, 254), 0u);
  EXPECT_EQ(flag, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg,
               "E:Package Compatibility Check Failed.\nERROR: package app.tar requires base.tar which is being "
               "deactivated;");
  free(msg);
  // What only an SMU meets does not refuse; a bundle going away itself is not
  // weighed.
  Args fixes({fix});
  ASSERT_EQ(instcomm_pkg_compat_check_for_deact(1, fixes.get(), 1, heap_list({user}), &flag, &msg, 254), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  Args both({base, app});
  ASSERT_EQ(instcomm_pkg_compat_check_for_deact(2, both.get(), 1, heap_list({app}), &flag, &msg, 254), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  // A kernel bundle: 22, compatible flag and no message.
  Args kernels({kernel});
  flag = 7;
  EXPECT_EQ(instcomm_pkg_compat_check_for_deact(1, kernels.get(), 1, heap_list({app}), &flag, &msg, 254), 22u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg, nullptr);
  ExpectNothingLeft();
}

}  // namespace
