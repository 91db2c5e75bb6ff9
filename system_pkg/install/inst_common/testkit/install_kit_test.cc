// The kit itself: packages as specified, the private database, the stand-ins.
#include "install_kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using inst_test::RpmEntry;
using inst_test::RpmSpec;

namespace {

std::string Out(const std::string& cmd) {
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(cmd, out), 0) << cmd << "\n" << out;
  return out;
}

RpmSpec Rich() {
  RpmSpec s;
  s.name = "kit-rich";
  s.version = "2.3.4";
  s.release = "r7";
  s.arch = "x86_64";
  s.group = inst_test::NewFormatGroup("rovozaza", {{"Suppcards", "rp,lc,all"}, {"Vmtype", "YKV"}});
  s.requirements = {"kit-base", "kit-lib >= 1.2"};
  s.provides = {"kit-feature", "kit-api = 3.0"};
  s.conflicts = {"kit-old < 2.0", "kit-other"};
  s.obsoletes = {"kit-legacy <= 1.0", "kit-gone"};
  s.files = {{"/opt/kit/rich/bin", RpmEntry::kDir, ""},
             {"/opt/kit/rich/bin/a tool", RpmEntry::kFile, "echo 'hi'\n"},
             {"/opt/kit/rich/link", RpmEntry::kLink, "bin/a tool"},
             {"/opt/kit/rich/state", RpmEntry::kGhost, ""}};
  return s;
}

class InstallKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    inst_test::EraseAllRpms();
  }
};

TEST_F(InstallKitTest, PackagesCarryWhatTheirRpmSpecFileSays) {
  std::string why;
  const std::string file = inst_test::BuildRpm(Rich(), &why);
  ASSERT_NE(file, "") << why;
  EXPECT_EQ(fs::path(file).filename(), "kit-rich-2.3.4-r7.x86_64.rpm");
  EXPECT_EQ(Out("rpm -qp --qf '%{NAME}|%{VERSION}|%{RELEASE}|%{ARCH}|%{BUILDTIME}|%{GROUP}' '" + file + "'"),
            "kit-rich|2.3.4|r7|x86_64|1700000000|rovozaza,Suppcards:rp,lc,all;Vmtype:YKV;");
  EXPECT_EQ(Out("rpm -qpR '" + file + "' | grep -v '^rpmlib('"), "kit-base\nkit-lib >= 1.2\n");
  EXPECT_EQ(Out("rpm -qp --provides '" + file + "'"),
            "kit-api = 3.0\nkit-feature\nkit-rich = 2.3.4-r7\nkit-rich(x86-64) = 2.3.4-r7\n");
  EXPECT_EQ(Out("rpm -qp --conflicts '" + file + "'"), "kit-old < 2.0\nkit-other\n");
  EXPECT_EQ(Out("rpm -qp --obsoletes '" + file + "'"), "kit-gone\nkit-legacy <= 1.0\n");

  // Asked again, the same file comes from the cache untouched.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  EXPECT_EQ(inst_test::BuildRpm(Rich()), file);
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);

  for (const char* arch : {"arm", "noarch", "x86_64"}) {
    RpmSpec s;
    s.name = "kit-multi";
    s.arch = arch;
    const std::string f = inst_test::BuildRpm(s, &why);
    ASSERT_NE(f, "") << why;
    EXPECT_EQ(Out("rpm -qp --qf '%{ARCH}' '" + f + "'"), arch);
  }
}

TEST_F(InstallKitTest, InstallsIntoThePrivateDatabase) {
  const std::string file = inst_test::BuildRpm(Rich());
  ASSERT_NE(file, "");
  ASSERT_EQ(inst_test::InstallRpms({file}), "");
  EXPECT_EQ(Out("rpm -qa"), "kit-rich-2.3.4-r7.x86_64\n");
  EXPECT_TRUE(fs::exists("/var/lib/rpm/rpmdb.sqlite"));
  EXPECT_EQ(Out("cat '/opt/kit/rich/bin/a tool'"), "echo 'hi'\n");
  EXPECT_EQ(fs::read_symlink("/opt/kit/rich/link"), "bin/a tool");
  EXPECT_FALSE(fs::exists("/opt/kit/rich/state"));
  EXPECT_EQ(Out("rpm -ql kit-rich"),
            "/opt/kit/rich/bin\n/opt/kit/rich/bin/a tool\n/opt/kit/rich/link\n/opt/kit/rich/state\n");
  inst_test::EraseAllRpms();
  EXPECT_EQ(Out("rpm -qa"), "");
  EXPECT_FALSE(fs::exists("/opt/kit/rich/link"));
}

TEST_F(InstallKitTest, WrapperServesCustomTagsFromGroup) {
  const std::string file = inst_test::BuildRpm(Rich());
  RpmSpec old;
  old.name = "kit-oldfmt";
  old.group = "Tessarin/x/x/x/SMU/OPTIONAL";
  const std::string old_file = inst_test::BuildRpm(old);
  ASSERT_EQ(inst_test::InstallRpms({file, old_file}), "");
  const std::string w = std::string(inst_test::kToolDir) + "rpm_query_wrapper";
  EXPECT_EQ(Out(w + " -qp --queryformat '%{NAME}:%{VMTYPE}:%{SUPPCARDS}:%{PACKAGETYPE}:%{GROUP}\\n' '" + file + "'"),
            "kit-rich:YKV:rp,lc,all:(none):rovozaza\n");
  EXPECT_EQ(Out(w + " -q --qf '%{NAME} %{vmtype} %{GROUP}\\n' kit-oldfmt kit-rich"),
            "kit-oldfmt (none) Tessarin/x/x/x/SMU/OPTIONAL\nkit-rich YKV rovozaza\n");
  // Not a query format: rpm's own answer and exit code.
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(w + " -q kit-none", out), 1);
  EXPECT_EQ(out, "package kit-none is not installed\n");
}

// The wrapper's serving as the library's queries rely on it: tags present and
// absent, keys in any case with white space around, the alias, the last of a
// key given twice, the group part, tags around a file list over several
// packages (each tag's text ends at its own end, not at the last package's),
// and operands after "--" that look like options.
TEST_F(InstallKitTest, WrapperServesTagsPerPackageAndLeavesOperandsAlone) {
  RpmSpec alias;
  alias.name = "kit-alias";
  alias.group = "grp, packagetype :SMU;YKVVersion:7.1.1;Pipd:first;Pipd:a:b;";
  alias.files = {{"/opt/kit/alias/one", RpmEntry::kFile, "1"}, {"/opt/kit/alias/two", RpmEntry::kFile, "2"}};
  ASSERT_EQ(inst_test::InstallRpms({inst_test::BuildRpm(Rich()), inst_test::BuildRpm(alias)}), "");
  const std::string w = std::string(inst_test::kToolDir) + "rpm_query_wrapper ";
  struct Case {
    std::string args, out;
    int code;
  };
  const Case cases[] = {
      {"-q --qf '%{NAME}|%{VMTYPE}|%{PackageType}|%{YKVRELEASE}|%{PIPD}|%{GROUP}\\n' kit-alias",
       "kit-alias|(none)|SMU|7.1.1|a:b|grp\n", 0},
      {"-q '--queryformat=%{NAME}|%{vmtype}|%{packagetype}|%{group}\\n' kit-rich", "kit-rich|YKV|(none)|rovozaza\n", 0},
      {"-q --qf '%{NAME} %{VMTYPE}\\n[%{BASENAMES}\\n]%{PACKAGETYPE}\\n' kit-rich kit-alias",
       "kit-rich YKV\nbin\na tool\nlink\nstate\n(none)\nkit-alias (none)\none\ntwo\nSMU\n", 0},
      {"-q --qf '%{NAME} %{VMTYPE}\\n' -- kit-rich --qf '%{VMTYPE}'",
       "kit-rich YKV\npackage --qf is not installed\npackage %{VMTYPE} is not installed\n", 2},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(inst_test::ShellOut(w + c.args, out), c.code) << c.args;
    EXPECT_EQ(out, c.out) << c.args;
  }
}

TEST_F(InstallKitTest, ATestRootWithRpmInside) {
  const std::string root = "/install/kit-root";
  ASSERT_EQ(inst_test::MakeChrootRpm(root), "");
  ASSERT_EQ(inst_test::InstallRpms({inst_test::BuildRpm(Rich())}, root), "");
  EXPECT_EQ(Out("chroot " + root + " rpm -qa"), "kit-rich-2.3.4-r7.x86_64\n");
  EXPECT_TRUE(fs::exists(root + "/opt/kit/rich/link"));
  EXPECT_EQ(Out("rpm -qa"), "");  // the private "/" database is another one
}

TEST_F(InstallKitTest, ProvidesHintReadsTheImageYaml) {
  std::ofstream("/install/img.yml") << "name: img\nx86_64_archs: x86_64 noarch\narm_archs: arm\n";
  const std::string tool = std::string(inst_test::kToolDir) + "provides_hint.py -f /install/img.yml ";
  EXPECT_EQ(Out(tool + "-x"), "x86_64 noarch\n");
  EXPECT_EQ(Out(tool + "-m"), "arm\n");
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(tool + "-x -f /install/none.yml", out), 1);
}

TEST_F(InstallKitTest, AnsweringToolsRecordAndAnswer) {
  std::ofstream("/tmp/install-tools.answers") << "get_rpms.py -v host base-1.0\t0\ta.rpm b.rpm\\n\n"
                                              << "pkg_hook.py -a x\t3\toops\n";
  unlink("/tmp/install-tools.record");
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(std::string(inst_test::kToolDir) + "get_rpms.py -v host base-1.0", out), 0);
  EXPECT_EQ(out, "a.rpm b.rpm\n");
  EXPECT_EQ(inst_test::ShellOut(std::string(inst_test::kToolDir) + "pkg_hook.py -a x", out), 3);
  EXPECT_EQ(out, "oops");
  EXPECT_EQ(Out("cat /tmp/install-tools.record"), "get_rpms.py -v host base-1.0\npkg_hook.py -a x\n");
}

// What the answering tools print without a line of their own: nothing, or for
// install-functions.py its own answer; a line answers its tool only, and
// before any answer of the tool's own.
TEST_F(InstallKitTest, AnsweringToolsWithoutALineOfTheirOwn) {
  const std::string rich = inst_test::BuildRpm(Rich());
  RpmSpec old;
  old.name = "kit-oldfmt";
  old.group = "Tessarin/x/x/x/SMU/OPTIONAL";
  const std::string old_file = inst_test::BuildRpm(old);
  ASSERT_EQ(inst_test::InstallRpms({rich}), "");
  ASSERT_EQ(inst_test::InstallRpms({old_file}), "");
  std::ofstream("/install/giso.txt") << "name: x\r\nGISO_LAYOUT: 3 \r\nGISO_LAYOUT: 4\n";
  std::ofstream("/tmp/install-tools.answers") << "install-functions.py get_platform_name\t4\tfrom\\nthe table\n"
                                              << "get_rpms.py -v other\t2\tnot mine\n";
  setenv("PLATFORM_NAME", "selmo", 1);
  struct Case {
    std::string call, out;
    int code;
  };
  const Case cases[] = {
      {"install-functions.py get_platform_name", "from\nthe table", 4},
      {"pkg_hook.py -v other", "", 0},
      {"get_rpms.py -v other x", "", 0},
      {"pkg_hook.py get_installed_rpm_list", "", 0},
      {"install-functions.py get_installed_rpm_list", "kit-rich-2.3.4-r7 kit-oldfmt-1.0-1\n", 0},
      {"install-functions.py get_giso_rpm_path /install/giso.txt", "3\n", 0},
      {"install-functions.py get_giso_rpm_path /install/none.txt", "", 1},
      {"install-functions.py get_rpm_release " + rich, "r7\n", 0},
      {"install-functions.py get_rpm_release /install/none.rpm", "failed\n", 0},
      {"install-functions.py check_rpm_supports_custom_tags " + rich, "1\n", 0},
      {"install-functions.py check_rpm_supports_custom_tags " + old_file, "0\n", 0},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(inst_test::ShellOut(std::string(inst_test::kToolDir) + c.call, out), c.code) << c.call;
    EXPECT_EQ(out, c.out) << c.call;
  }
  // Started by a relative path, the tool is still the file's name.
  std::string out;
  EXPECT_EQ(inst_test::ShellOut(
                std::string("cd ") + inst_test::kToolDir + " && ./install-functions.py get_platform_name", out),
            4);
  EXPECT_EQ(out, "from\nthe table");
  unsetenv("PLATFORM_NAME");
}

// A build folder that a test hides before it enters the kit (one under /tmp,
// as "cmake -B /tmp/build" makes it, under the test's own tmpfs over /tmp)
// still gives the kit its stand-ins: they are read when the program starts.
// Last in the file: the folder stays hidden after it.
TEST(InstallKitStartTest, StandInsOfAHiddenBuildFolder) {
  REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(inst_test::MountTmpfs(INST_KIT_TEST_BUILD_DIR, "size=1m"));
  ASSERT_EQ(inst_test::EnterInstallKit(), "");
  struct stat st {};
  ASSERT_EQ(stat((std::string(inst_test::kToolDir) + "rpm_query_wrapper").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
}

}  // namespace
