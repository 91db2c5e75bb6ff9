// Package files with hostile names through every call that hands a file to
// rpm: rpm expands macros and glob patterns in package-file arguments, so each
// call must hand over a name rpm takes literally. The fixture: copies of one
// real package under hostile names beside a decoy, "a1.rpm", another package
// that "a[1].rpm", "a?.rpm" and "*.rpm" would expand to; a macro name would
// create the canary file. Also: a package path longer than an argument may be
// is refused, not cut to the path of another package.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_image.h"
#include "instcomm_ldpath.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "ldpath/ldpath_order.h"
#include "rpm/rpm_test_support.h"
#include "rpmcmd/rpm_args.h"
#include "rpmcmd/rpm_query.h"

namespace fs = std::filesystem;
using inst_test::Args;
using inst_test::RpmEntry;
using inst_test::RpmSpec;

namespace {

constexpr const char kGood[] = "hostile-good";
constexpr const char kOther[] = "hostile-other";
constexpr const char kDir[] = "/tmp/hostile";         // the image folder's parent
constexpr const char kRpmDir[] = "/tmp/hostile/rpm";  // the files, and the working directory

std::string BuildPackage(const char *name, const char *type, long buildtime) {
  RpmSpec s;
  s.name = name;
  s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", type}, {"Restarttype", "reboot"}});
  s.buildtime = buildtime;
  s.files = {{std::string("/opt/hostile/") + name, RpmEntry::kFile, std::string(name) + "\n"}};
  std::string why;
  const std::string f = inst_test::BuildRpm(s, &why);
  EXPECT_NE(f, "") << why;
  return f;
}

// The names of the installed packages, joined by ',' ("" for none), and the
// database emptied again.
std::string InstalledAndErase() {
  std::string out;
  (void)inst_test::ShellOut("rpm -qa --qf '%{NAME}\\n' | sort | paste -sd, -", out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  inst_test::EraseAllRpms();
  return out;
}

std::string NameOf(uint64_t st, const char *name) { return st == 0 && name != nullptr ? name : ""; }

class HostileFilesTest : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_test::EraseAllRpms();
    instcomm_rpm_cleanup_rpm_mdata_list();
    good_ = BuildPackage(kGood, "SMU", 1700000000);
    other_ = BuildPackage(kOther, "PACKAGE", 1600000000);
    ASSERT_FALSE(good_.empty() || other_.empty());
    fs::remove_all(kDir);
    fs::create_directories(kRpmDir);
    fs::create_directories("/install/tmp");
    fs::copy_file(other_, std::string(kRpmDir) + "/a1.rpm");
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(kRpmDir), 0);
  }
  void TearDown() override {
    if (cwd_[0] != '\0') (void)chdir(cwd_);
    instcomm_rpm_cleanup_rpm_mdata_list();
    g_inst_common_instagt_su_mode = 0;
    inst_test::NewFormatTest::TearDown();
  }
  bool Canary() const {
    return fs::exists(std::string(kRpmDir) + "/canary") || fs::exists(std::string(kDir) + "/canary");
  }
  std::string good_, other_;
  char cwd_[4096] = "";
};

// Each call that hands a package file to rpm, as what it read of the file (the
// package's name) or installed; "" when it refused or failed.
struct EntryPoint {
  const char *what;  // also the test's name
  std::function<std::string(const std::string &path)> read;
};

const std::vector<EntryPoint> &EntryPoints() {
  static const std::vector<EntryPoint> kAll = {
      {"MetadataLookup",
       [](const std::string &p) {
         rpm_mdata *md = nullptr;
         const uint64_t st = instcomm_rpm_get_rpm_mdata_from_file(p.c_str(), &md);
         const std::string name = NameOf(st, md != nullptr ? md->name : nullptr);
         instcomm_rpm_cleanup_package_mdata(&md);
         return name;
       }},
      {"MetadataOfAList",
       [](const std::string &p) {
         const std::string decoy = std::string(kRpmDir) + "/a1.rpm";
         Args files({p, decoy});
         rpm_mdata **mds = nullptr;
         const uint64_t st = instcomm_rpm_get_rpm_mdata_from_files(files.count(), files.get(), &mds, nullptr);
         std::string name;
         if (st == 0) {
           name = NameOf(st, mds[0]->name);
           if (mds[1]->name == nullptr || std::string(mds[1]->name) != kOther) name = "decoy misread";
           for (int i = 0; i < 2; ++i) instcomm_rpm_cleanup_package_mdata(&mds[i]);
           free(mds);
         }
         return name;
       }},
      {"LoadPathPackageListNewFormat",
       [](const std::string &p) {
         installed_rpm_entry *list = nullptr;
         uint32_t n = 0;
         char *files[] = {const_cast<char *>(p.c_str())};
         const uint64_t st = instcomm_ldpath_get_pkg_list_from_rpms(&list, &n, nullptr, files, 1, nullptr);
         const std::string name = NameOf(st, n == 1 ? list[0].pkg_name : nullptr);
         if (st == 0) instcomm_ldpath_pkg_list_delete(&list, n);
         return name;
       }},
      {"LoadPathPackageListOldFormat",
       [](const std::string &p) {
         g_inst_pkg_fmt_info.new_fmt = 0;
         installed_rpm_entry *list = nullptr;
         uint32_t n = 0;
         char *files[] = {const_cast<char *>(p.c_str())};
         const uint64_t st = instcomm_ldpath_get_pkg_list_from_rpms(&list, &n, nullptr, files, 1, nullptr);
         g_inst_pkg_fmt_info.new_fmt = 1;
         const std::string name = NameOf(st, n == 1 ? list[0].pkg_name : nullptr);
         if (st == 0) instcomm_ldpath_pkg_list_delete(&list, n);
         return name;
       }},
      {"BuildTime",
       [](const std::string &p) {
         uint64_t when = 0;
         char *err = nullptr;
         const uint64_t st = instcomm_get_package_buildtime(kRpmDir, p.c_str(), &when, nullptr, 0, &err);
         free(err);
         if (st != 0) return std::string();
         return std::string(when == 1700000000 ? kGood : when == 1600000000 ? kOther : "unknown build time");
       }},
      {"BundleInformation",
       [](const std::string &p) {
         uint8_t found = 0;
         bundle_info *info = nullptr;
         uint64_t when = 0;
         char *err = nullptr;
         const uint64_t st = instcomm_get_bundle_info_all(p.c_str(), nullptr, &found, nullptr, nullptr, nullptr,
                                                          nullptr, &info, &when, &err);
         free(err);
         const std::string name = NameOf(st, info != nullptr ? info->name : nullptr);
         free_bundle_info(&info);
         return name;
       }},
      {"SmuCheck",
       [](const std::string &p) {
         uint8_t smu = 7;
         const uint64_t st = instcomm_is_smu_package(nullptr, p.c_str(), &smu, 0);
         if (st != 0) return std::string();
         return std::string(smu == 1 ? kGood : kOther);
       }},
      {"ImageRpmFolderThenItsMetadata",
       [](const std::string &p) {
         // The listing gives file names; the caller asks for each one's
         // metadata from the folder's parent, the working directory it leaves.
         uint32_t n = 0;
         char **names = nullptr;
         const std::string iso = std::string(kDir) + "/image.iso";
         inst_test::PutMarker(iso);
         const uint64_t st = instcomm_extract_rpm_from_iso(iso.c_str(), kDir, 1, 254, 0, nullptr, &n, &names);
         std::string name;
         const std::string want = fs::path(p).filename().string();
         for (uint32_t i = 0; st == 0 && i < n; ++i) {
           if (want != names[i]) continue;
           rpm_mdata *md = nullptr;
           const uint64_t got = instcomm_rpm_get_rpm_mdata_from_file((std::string("rpm/") + names[i]).c_str(), &md);
           name = NameOf(got, md != nullptr ? md->name : nullptr);
           instcomm_rpm_cleanup_package_mdata(&md);
         }
         inst_free_string_list(n, &names);
         EXPECT_EQ(chdir(kRpmDir), 0);
         return name;
       }},
      {"FileList",
       [](const std::string &p) {
         int n = 0;
         char **files = nullptr;
         if (instcomm_extract_filesincluded_in_rpm(p.c_str(), &n, &files) != 0) return std::string();
         std::string all;
         for (int i = 0; i < n; ++i) all += std::string(files[i]) + "\n";
         inst_free_string_list(static_cast<uint32_t>(n), &files);
         const bool good = all.find("/opt/hostile/hostile-good") != std::string::npos;
         const bool other = all.find("/opt/hostile/hostile-other") != std::string::npos;
         return std::string(good && !other ? kGood : other ? kOther : "");
       }},
      {"ArchiveSizeForIgnoresize",
       [](const std::string &p) {
         uint8_t safe = 0;
         char msg[512] = "";
         const uint64_t st = instcomm_is_safe_for_ignoresize("/tmp", p.c_str(), &safe, msg, sizeof msg);
         // Several files (a pattern) give several sizes, which read as none.
         return std::string(st == 0 && safe == 1 ? kGood : "");
       }},
      {"Install",
       [](const std::string &p) {
         Args pkg({p});
         (void)instcomm_rpm_install(pkg.count(), pkg.get());
         return InstalledAndErase();
       }},
      {"InstallWithOptionsOldFormat",
       [](const std::string &p) {
         g_inst_pkg_fmt_info.new_fmt = 0;
         Args opts({"-Uv", "--nodeps"});
         Args pkg({p});
         (void)instcomm_rpm_run_command_with_options(opts.count(), opts.get(), pkg.count(), pkg.get(), nullptr);
         g_inst_pkg_fmt_info.new_fmt = 1;
         return InstalledAndErase();
       }},
      {"InstallWithOptionsNewFormat",
       [](const std::string &p) {
         Args opts({"--install", "--nodeps"});
         Args pkg({p});
         (void)instcomm_rpm_run_command_with_options(opts.count(), opts.get(), pkg.count(), pkg.get(), nullptr);
         return InstalledAndErase();
       }},
      {"CommandLine",
       [](const std::string &p) {
         // The caller's words: a file operand that could read as an option
         // comes after "--".
         Args argv({"rpm", "--root", "/", "-ivh", "--", p});
         (void)instcomm_rpm_process_cli(argv.count(), argv.get(), nullptr);
         return InstalledAndErase();
       }},
  };
  return kAll;
}

class HostileNamesAt : public HostileFilesTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HostileNamesAt, NoNameIsExpandedByRpm) {
  const EntryPoint &e = EntryPoints()[GetParam()];
  const std::vector<std::string> hostile = {
      "%(touch canary).rpm", "%{lua:io.open('canary','w')}.rpm", "a[1].rpm", "a?.rpm", "*.rpm", "b{c,d}.rpm",
      "~root.rpm",           "--eval=%(touch canary).rpm",
  };
  for (const std::string &name : hostile) {
    fs::copy_file(good_, std::string(kRpmDir) + "/" + name);
  }
  // Relative, as the image folder's names come, and absolute.
  {
    for (const std::string &name : hostile) {
      for (const std::string &path : {name, std::string(kRpmDir) + "/" + name}) {
        SCOPED_TRACE(path);
        instcomm_rpm_cleanup_rpm_mdata_list();
        const std::string read = e.read(path);
        EXPECT_FALSE(Canary());
        fs::remove(std::string(kRpmDir) + "/canary");
        fs::remove(std::string(kDir) + "/canary");
        // A name that begins with '-' may be refused where names of that form
        // always were; every other name reads the file it names.
        if (path[0] == '-') {
          EXPECT_TRUE(read == kGood || read.empty()) << read;
        } else {
          EXPECT_EQ(read, kGood);
        }
        ASSERT_EQ(fs::current_path(), kRpmDir);
      }
    }
  }
  // The aliases are gone with the calls.
  for (const auto &d : fs::directory_iterator("/tmp")) {
    EXPECT_EQ(d.path().filename().string().rfind("rpm_arg.", 0), std::string::npos) << d.path();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, HostileNamesAt, ::testing::Range<size_t>(0, EntryPoints().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) { return EntryPoints()[i.param].what; });

// The load path's chroot form reads the file inside the root: the alias must be
// there too.
TEST_F(HostileFilesTest, ChrootQueryReadsTheFileInsideTheRoot) {
  const std::string root = "/tmp/hostile-root";
  ASSERT_EQ(inst_test::MakeChrootRpm(root), "");
  fs::create_directories(root + "/pkgs");
  fs::copy_file(other_, root + "/pkgs/a1.rpm");
  g_inst_pkg_fmt_info.new_fmt = 0;
  g_inst_common_instagt_su_mode = 1;
  for (const std::string name : {"%(touch canary).rpm", "a[1].rpm", "*.rpm"}) {
    SCOPED_TRACE(name);
    fs::copy_file(good_, root + "/pkgs/" + name);
    installed_rpm_entry *list = nullptr;
    uint32_t n = 0;
    const std::string inside = "/pkgs/" + name;
    char *files[] = {const_cast<char *>(inside.c_str())};
    ASSERT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&list, &n, root.c_str(), files, 1, nullptr), 0u);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0].pkg_name, kGood);
    instcomm_ldpath_pkg_list_delete(&list, n);
    EXPECT_FALSE(Canary());
    fs::remove(root + "/pkgs/" + name);
  }
  for (const auto &d : fs::directory_iterator(root)) {
    EXPECT_EQ(d.path().filename().string().rfind("rpm_arg.", 0), std::string::npos) << d.path();
  }
}

// A 1034-character path whose first 1023 characters are the path of another
// package: cut, it installed that one. It is refused in both formats, and
// nothing is installed; a path of 1023 characters still installs.
TEST_F(HostileFilesTest, OverLongPackagePathIsRefusedNotCut) {
  std::string dir = kDir;
  while (dir.size() < 1023 - 200) dir += "/" + std::string(150, 'd');
  const std::string cut = dir + "/" + std::string(1023 - dir.size() - 1, 'p');
  ASSERT_EQ(cut.size(), 1023u);
  const std::string full = cut + ".x86_64.rpm";
  ASSERT_EQ(full.size(), 1034u);
  fs::create_directories(dir);
  fs::copy_file(other_, cut);
  fs::copy_file(good_, full);

  Args too_long({full});
  Args opts({"-i", "--nodeps"});
  EXPECT_EQ(instcomm_rpm_install(too_long.count(), too_long.get()), RPM_CMD_EINVAL);
  EXPECT_EQ(InstalledAndErase(), "");
  EXPECT_EQ(instcomm_rpm_verify_package(too_long.count(), too_long.get()), RPM_CMD_EINVAL);
  for (uint8_t fmt : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(fmt));
    g_inst_pkg_fmt_info.new_fmt = fmt;
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    EXPECT_EQ(
        instcomm_rpm_run_command_with_options(opts.count(), opts.get(), too_long.count(), too_long.get(), nullptr),
        RPM_CMD_EINVAL);
    EXPECT_EQ(InstalledAndErase(), "");
    EXPECT_THAT(inst_test::InstallLog(), testing::Not(testing::HasSubstr("The command is")));
  }
  Args fits({cut});
  EXPECT_EQ(instcomm_rpm_install(fits.count(), fits.get()), 0u);
  EXPECT_EQ(InstalledAndErase(), kOther);
}

// rpm expands macros in the value of --root too: a root holding '%' is refused
// before anything runs, and each call that would hand it to rpm with --root
// (the old format's form) fails, with a line in the install log.
TEST_F(HostileFilesTest, ARootHoldingAMacroRunsNothing) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  const std::string root = std::string(kDir) + "/r%(touch${IFS}canary)";
  fs::create_directories(root);
  const char *r = root.c_str();
  const uint64_t invalid = INSTCOMM_ERROR(INSTCOMM_E_INVALID);
  const uint64_t failed = INSTCOMM_ERROR(INSTCOMM_E_FAILED);
  const struct Row {
    const char *what;
    std::function<uint64_t()> call;
    uint64_t status;
  } rows[] = {
      {"load path applied",
       [&] {
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_update_symlinks_from_ldpath_str("hostile-good-1.0", r, 3, 1, &err);
         free(err);
         return st;
       },
       invalid},
      {"load path made from what is installed",
       [&] {
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, r, 3, 1, 1, &err);
         free(err);
         return st;
       },
       invalid},
      {"links of a package repointed",
       [&] { return instcomm_ldpath_update_pkg_symlinks("hostile-good-1.0", "hostile-good-1.0", r, 3, 1); }, invalid},
      {"installed list",
       [&] {
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st = instcomm_get_all_installed_rpms(&list, r, &n, nullptr, nullptr, nullptr, nullptr, nullptr);
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         return st;
       },
       invalid},
      {"provides list",
       [&] {
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st = instcomm_get_provides_from_installed_rpms(&list, r, &n);
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         return st;
       },
       invalid},
      {"group of an installed package",
       [&] {
         char *group = nullptr;
         const uint64_t st = instcomm_rpm_get_group_str(kGood, "1.0", r, &group);
         free(group);
         return st;
       },
       uint64_t{ENOMEM}},  // the one failure this call gives
      {"details of an installed package",
       [&] {
         char **lines = nullptr;
         int32_t n = 0;
         const uint64_t st = instcomm_rpm_get_rpm_mdata_for_installed_pkg(kGood, r, &lines, &n);
         inst_free_string_list(static_cast<uint32_t>(n), &lines);
         return st;
       },
       failed},
      {"install into a partition",
       [&] {
         Args pkgs({good_});
         char *err = nullptr;
         const uint64_t st = instcomm_rpm_install_ykv_vm_prep(r, 1, pkgs.get(), 1, &err);
         free(err);
         return st;
       },
       RPM_CMD_EINVAL},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    EXPECT_EQ(row.call(), row.status);
    EXPECT_FALSE(Canary());
    EXPECT_FALSE(fs::exists("/canary"));
    EXPECT_FALSE(fs::exists(root + "/canary"));
    EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("RPMERROR: install root " + root + " holds '%'"));
  }
}

// A relative name is aliased by its path from the working directory; where
// that directory has no name any more the argument fails instead of aliasing
// a file beside the alias.
TEST(RpmFileArg, RelativeNamesNeedANamedWorkingDirectory) {
  using inst::rpm::RpmFileArg;
  char dir[] = "/tmp/rpm_arg_cwd.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  {
    const RpmFileArg named("a [1].rpm");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(fs::read_symlink(named.arg()), std::string(dir) + "/a [1].rpm");
  }
  ASSERT_EQ(rmdir(dir), 0);
  const RpmFileArg unnamed("a [1].rpm");
  EXPECT_EQ(unnamed.error(), ENOENT);
  EXPECT_EQ(unnamed.arg(), "");
  ASSERT_EQ(chdir("/"), 0);
}

// The argument itself: literal names stay (an option-like one gets "./"), any
// other gets an alias that names the same file, gone with the object.
TEST(RpmFileArg, KeepsLiteralNamesAndAliasesTheRest) {
  using inst::rpm::RpmFileArg;
  struct Row {
    const char *path, *arg;
  } const kept[] = {{"/a/b-1.0_x+y.rpm", "/a/b-1.0_x+y.rpm"}, {"rel/a.rpm", "rel/a.rpm"}, {"--x.rpm", "./--x.rpm"}};
  for (const Row &r : kept) EXPECT_EQ(RpmFileArg(r.path).arg(), r.arg);
  EXPECT_EQ(RpmFileArg("").error(), EINVAL);
  std::string alias;
  {
    const RpmFileArg a("/x/%{y} [1]*?~.rpm");
    ASSERT_TRUE(a.ok());
    alias = a.arg();
    EXPECT_TRUE(inst::rpm::RpmTakesLiterally(alias)) << alias;
    EXPECT_EQ(fs::read_symlink(alias), "/x/%{y} [1]*?~.rpm");
  }
  EXPECT_FALSE(fs::exists(fs::path(alias).parent_path()));
  // In a command line only the package-file operands of a mode that takes files.
  using inst::rpm::RpmCommandArgs;
  const RpmCommandArgs install({"rpm", "--root", "a b", "-ivh", "--define", "x %(y)", "a[1].rpm", "ok.rpm"});
  ASSERT_TRUE(install.ok());
  EXPECT_EQ(install.words()[2], "a b");
  EXPECT_EQ(install.words()[5], "x %(y)");
  EXPECT_NE(install.words()[6], "a[1].rpm");
  EXPECT_EQ(install.words()[7], "ok.rpm");
  for (const std::vector<std::string> &names :
       {std::vector<std::string>{"rpm", "-e", "a[1]"}, {"rpm", "-qi", "a[1]"}, {"rpm", "-qf", "a[1]"}}) {
    EXPECT_EQ(RpmCommandArgs(names).words(), names);
  }
  EXPECT_NE(RpmCommandArgs({"rpm", "-qlvp", "a[1]"}).words()[2], "a[1]");
  EXPECT_NE(RpmCommandArgs({"rpm", "-q", "--package", "a[1]"}).words()[3], "a[1]");
  // Operands given apart follow "--": names as they are, package files made
  // literal.
  EXPECT_EQ(RpmCommandArgs({"rpm", "-e", "--test"}, {"-i", "--root=/x"}).words(),
            (std::vector<std::string>{"rpm", "-e", "--test", "--", "-i", "--root=/x"}));
  const RpmCommandArgs check({"rpm", "-K"}, {"--eval=%(y).rpm"});
  ASSERT_TRUE(check.ok());
  ASSERT_EQ(check.words().size(), 4u);
  EXPECT_EQ(check.words()[2], "--");
  EXPECT_TRUE(inst::rpm::RpmTakesLiterally(check.words()[3])) << check.words()[3];
  EXPECT_EQ(RpmCommandArgs({"rpm", "-qa"}, {}).words(), (std::vector<std::string>{"rpm", "-qa"}));
  // The query words: the operands behind "--", none without operands.
  using inst::rpm::RootForm;
  using inst::rpm::RpmQueryArgv;
  EXPECT_EQ(RpmQueryArgv("/r", RootForm::kRootOption, "-q", {"--qf", "%{NAME}"}, {"-i"}),
            (std::vector<std::string>{"rpm", "-q", "--root", "/r", "--qf", "%{NAME}", "--", "-i"}));
  EXPECT_EQ(RpmQueryArgv("/r", RootForm::kChroot, "-qa", {}, {}, "w"),
            (std::vector<std::string>{"chroot", "/r", "w", "-qa"}));
  EXPECT_EQ(RpmQueryArgv("-q", {}, {"-i"}), (std::vector<std::string>{"rpm", "-q", "--", "-i"}));
  // rpm expands macros in --root, chroot takes the root as it stands.
  EXPECT_EQ(RpmQueryArgv("/r%(x)", RootForm::kRootOption, "-qa", {}, {}), std::nullopt);
  EXPECT_EQ(RpmQueryArgv("/r%(x)", RootForm::kChroot, "-qa", {}, {}),
            (std::vector<std::string>{"chroot", "/r%(x)", "rpm", "-qa"}));
  // Operands that xargs reads from a list go after the query's "--".
  EXPECT_EQ(
      inst::rpm::RpmQueryListArgv("/w/names", "-q", {"--qf", "%{NAME}"}, "w"),
      (std::vector<std::string>{"xargs", "-r", "-d", "\\n", "-a", "/w/names", "w", "-q", "--qf", "%{NAME}", "--"}));
}

}  // namespace
