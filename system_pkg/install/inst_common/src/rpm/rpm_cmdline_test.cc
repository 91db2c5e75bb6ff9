// rpm command lines on real packages against the private database: the
// wrappers, the vectors they build, bad arguments and hostile package names.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "rpm/rpm_test_support.h"

namespace fs = std::filesystem;
using inst_test::Args;
using inst_test::Contains;
using inst_test::RpmEntry;
using inst_test::RpmSpec;

namespace {

// Runs the command builders on two small real packages, of which cmd-app requires cmd-base. The
// fixture empties the database and builds both files for each test, so a test starts with neither
// installed. Results are judged by the returned code, by the database and files afterwards, and by
// the command line in the install log. Tests that switch g_inst_pkg_fmt_info change how later
// commands run, so the format is set back after each test.
const uint32_t kFailed = static_cast<uint32_t>(instcomm_status_error(INSTCOMM_E_FAILED));

class RpmCmdlineTest : public inst_test::RpmLayerTest {
 protected:
  void SetUp() override {
    inst_test::RpmLayerTest::SetUp();
    // The base set-up may skip or fail; going on would build packages in an environment that is
    // not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    inst_test::EraseAllRpms();
    RpmSpec base;
    // The version stays at the default of RpmSpec, which has to satisfy the >= 1.0 that cmd-app
    // asks for.
    base.name = "cmd-base";
    base.files = {{"/opt/cmd/base.conf", RpmEntry::kFile, "base\n"}};
    RpmSpec app;
    app.name = "cmd-app";
    app.version = "2.0";
    app.requirements = {"cmd-base >= 1.0"};
    app.files = {{"/opt/cmd/app", RpmEntry::kFile, "app\n"}};
    base_ = inst_test::BuildRpm(base);
    app_ = inst_test::BuildRpm(app);
    // An empty path means there is no package file, so the test stops here instead of failing
    // later in rpm.
    ASSERT_NE(base_, "");
    ASSERT_NE(app_, "");
  }
  // Needed even after a failed assertion, since a test may stop while the new format is set.
  void TearDown() override { g_inst_pkg_fmt_info.new_fmt = 0; }
  // Goes by the exit status of rpm -q. The name enters the shell line unquoted, so only plain
  // names may be passed.
  static bool Installed(const std::string &name) { return inst_test::Shell("rpm -q " + name + " >/dev/null") == 0; }
  std::string base_, app_;
};

TEST_F(RpmCmdlineTest, InstallQueryVerifyEraseThroughTheWrappers) {
  Args both({base_, app_});
  // The combined mask must still install nothing, which the next line confirms.
  EXPECT_EQ(instcomm_rpm_install_no_deps_test(both.count(), both.get()), 0u);
  EXPECT_FALSE(Installed("cmd-base"));
  Args app_only({app_});
  // A missing dependency fails the test install, also on its retry.
  EXPECT_EQ(instcomm_rpm_install_test(app_only.count(), app_only.get()), kFailed);
  // Both files go in one call, so the requirement of cmd-app is met inside the same transaction.
  EXPECT_EQ(instcomm_rpm_install(both.count(), both.get()), 0u);
  EXPECT_TRUE(Installed("cmd-base"));
  EXPECT_TRUE(Installed("cmd-app"));
  EXPECT_EQ(inst_test::ReadFile("/opt/cmd/app"), "app\n");

  Args names({"cmd-base", "cmd-app"});
  EXPECT_EQ(instcomm_rpm_query_package_info(names.count(), names.get()), 0u);
  EXPECT_EQ(instcomm_rpm_query_package_file_list(names.count(), names.get()), 0u);
  EXPECT_EQ(instcomm_rpm_query_all(), 0u);
  EXPECT_EQ(instcomm_rpm_verify_package(names.count(), names.get()), 0u);
  EXPECT_EQ(instcomm_rpm_verify_all(), 0u);
  // The new text is 8 bytes instead of 4, so the verification that passed just before must now
  // fail.
  std::ofstream("/opt/cmd/app") << "changed\n";
  EXPECT_EQ(instcomm_rpm_verify_package(names.count(), names.get()), kFailed);
  Args missing({"cmd-none"});
  EXPECT_EQ(instcomm_rpm_query_with_options(0, missing.count(), missing.get()), kFailed);

  Args base_name({"cmd-base"});
  EXPECT_EQ(instcomm_rpm_erase(base_name.count(), base_name.get()), kFailed);  // cmd-app needs it
  // Naming both packages satisfies the dependency that stopped the erase of cmd-base alone. As a
  // test run it leaves them installed for the real erase below.
  EXPECT_EQ(instcomm_rpm_erase_test(names.count(), names.get()), 0u);
  EXPECT_TRUE(Installed("cmd-base"));
  EXPECT_EQ(instcomm_rpm_erase_with_options(RPM_OPTION_NODEPS, names.count(), names.get()), 0u);
  EXPECT_FALSE(Installed("cmd-base"));
  EXPECT_FALSE(Installed("cmd-app"));
}

// Most of these packages do not exist, so the results are ignored and only the logged command line
// counts.
TEST_F(RpmCmdlineTest, VectorsFollowModeAndMask) {
  auto run = [](uint32_t mode, uint32_t mask, std::vector<std::string> &p) {
    Args a(p);
    return instcomm_rpm_create_rpm_command_by_mode(mode, mask, a.count(), a.get());
  };
  struct Row {
    uint32_t mode, mask;
    std::vector<std::string> pkgs;
    std::string line;
  };
  // Mask 0x3 is bits 0x1 and 0x2, --test and --nodeps. In 0x104 only 0x100 has a row in the table,
  // so --list alone appears. 0x1ab selects all six options, in table order.
  const std::vector<Row> rows = {
      {RPM_MODE_INSTALL, 0x3, {"a.rpm", "b.rpm"}, "rpm -i --test --nodeps a.rpm b.rpm"},
      {RPM_MODE_QUERY, 0x104, {"x"}, "rpm -q --list x"},
      {RPM_MODE_QUERY, 0x1ab, {"x"}, "rpm -q --test --nodeps --noscripts --allmatches --info --list x"},
      {RPM_MODE_QUERY_ALL, 0, {}, "rpm -qa"},
      {RPM_MODE_VERIFY_ALL, 0, {}, "rpm -Va"},
      {RPM_MODE_ERASE, 0x8, {"y"}, "rpm -e --noscripts y"},
      {RPM_MODE_VERIFY, 0, {std::string(1023, 'p')}, "rpm -V " + std::string(1023, 'p')},
  };
  // Taken by copy because the lambda wants a list it may change.
  for (auto r : rows) {
    // Shortened so that the row with 1023 letters does not flood the output.
    SCOPED_TRACE(r.line.substr(0, 60));
    // Emptied for each row, so a line that is found was written by this row.
    truncate((std::string("/var/log/install/") + program_invocation_short_name + ".log").c_str(), 0);
    (void)run(r.mode, r.mask, r.pkgs);
    EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("The command is: " + r.line + "\n"));
  }
}

TEST_F(RpmCmdlineTest, BadArgumentsRunNothing) {
  Args one({"a.rpm"});
  Args with_null({"a.rpm", "b.rpm"});
  // The count stays 2, so the null lies inside the list and not behind it.
  with_null.ptrs[1] = nullptr;
  EXPECT_EQ(instcomm_rpm_install(0, one.get()), RPM_CMD_EINVAL);
  EXPECT_EQ(instcomm_rpm_install(2, with_null.get()), RPM_CMD_EINVAL);
  EXPECT_EQ(instcomm_rpm_erase(1, nullptr), RPM_CMD_EINVAL);
  // The list is valid, so it is the unknown mode 4 that is refused.
  EXPECT_EQ(instcomm_rpm_create_rpm_command_by_mode(4, 0, one.count(), one.get()), RPM_CMD_EINVAL);
  // A mode that needs no packages still checks a list it is given.
  EXPECT_EQ(instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_QUERY_ALL, 0, 2, with_null.get()), RPM_CMD_EINVAL);
  // A package argument is never cut: one too long is refused.
  Args too_long({std::string(1024, 'p')});
  EXPECT_EQ(instcomm_rpm_create_rpm_command_by_mode(RPM_MODE_VERIFY, 0, too_long.count(), too_long.get()),
            RPM_CMD_EINVAL);
  char *err = nullptr;
  EXPECT_EQ(instcomm_rpm_run_command_with_options(0, one.get(), 1, one.get(), &err), RPM_CMD_EINVAL);
  // Argument errors return before an error text is made.
  EXPECT_EQ(err, nullptr);
  EXPECT_THAT(inst_test::InstallLog(), testing::Not(testing::HasSubstr("The command is")));
  // A start value other than 0 shows that the call itself wrote the zero.
  uint32_t n = 7;
  char **names = nullptr;
  EXPECT_EQ(instcomm_rpm_get_user_specified_rpm_options(0x44, &n, &names), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(instcomm_rpm_get_user_specified_rpm_options(0x1, nullptr, &names), RPM_CMD_EINVAL);
}

// The options a mask selects are printed as they are picked, then as handed over.
TEST_F(RpmCmdlineTest, SelectedOptionsArePrinted) {
  const rpm_option_list_entry *table = nullptr;
  uint32_t rows = 0;
  ASSERT_EQ(instcomm_rpm_get_supported_rpm_option_list(&table, &rows), 0u);
  // The test reads rows 0 and 2 of the table.
  ASSERT_GE(rows, 3u);
  uint32_t n = 0;
  char **names = nullptr;
  testing::internal::CaptureStderr();
  // Skipping row 1 separates the two indexes: the second option picked has index 1 but comes from
  // row 2.
  ASSERT_EQ(instcomm_rpm_get_user_specified_rpm_options(table[0].ol_option_bit | table[2].ol_option_bit, &n, &names),
            0u);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(n, 2u);
  for (const std::string &line : std::vector<std::string>{
           std::string("RPM DEBUG: user_option_names_tmp[0]=") + table[0].ol_option_name + "\n",
           std::string("RPM DEBUG: user_option_names_tmp[1]=") + table[2].ol_option_name + "\n",
           std::string("RPM DEBUG: (*user_option_names_p)[1]=") + table[2].ol_option_name + "\n"}) {
    EXPECT_THAT(err, testing::HasSubstr(line));
  }
  // The list was handed over, so releasing it falls to the caller.
  inst_free_string_list(n, &names);
}

// The names with a leading dash are refused by the argument check; the others reach rpm as one
// word and match no package. If a shell had read one of the touch texts as a command, /tmp/pwned
// would exist.
TEST_F(RpmCmdlineTest, HostilePackageNamesRunNothing) {
  const std::vector<std::string> hostile = {
      "a;touch /tmp/pwned", "$(touch /tmp/pwned)", "`touch /tmp/pwned`",         "a'b\"c",
      "name with blanks",   "x\ntouch /tmp/pwned", "--eval=%(touch /tmp/pwned)", "-e",
      "|touch /tmp/pwned"};
  for (const std::string &h : hostile) {
    SCOPED_TRACE(h);
    Args pkg({h});
    EXPECT_NE(instcomm_rpm_query_with_options(0, pkg.count(), pkg.get()), 0u);
    EXPECT_NE(instcomm_rpm_install(pkg.count(), pkg.get()), 0u);
    // The builder with options runs by format: through the rpm runner or the shell.
    for (uint8_t fmt : {0, 1}) {
      g_inst_pkg_fmt_info.new_fmt = fmt;
      Args opts({"-q"});
      EXPECT_NE(instcomm_rpm_run_command_with_options(opts.count(), opts.get(), pkg.count(), pkg.get(), nullptr), 0u);
    }
    // Back to zero before the next name, so the next round starts in the old format.
    g_inst_pkg_fmt_info.new_fmt = 0;
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
  }
  // A quoted name reaches rpm as the one word it is.
  Args blank({"name with blanks"});
  (void)instcomm_rpm_query_with_options(0, blank.count(), blank.get());
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("package name with blanks is not installed"));
}

TEST_F(RpmCmdlineTest, OptionsRunByFormat) {
  Args opts({"-iv", "--nodeps"});
  Args pkg({base_});
  g_inst_pkg_fmt_info.new_fmt = 1;
  char *err = nullptr;
  EXPECT_EQ(instcomm_rpm_run_command_with_options(opts.count(), opts.get(), pkg.count(), pkg.get(), &err), 0u);
  EXPECT_EQ(err, nullptr);
  EXPECT_TRUE(Installed("cmd-base"));
  // The -- comes from the prepared arguments and the last blank from the line builder, which puts
  // one after each word.
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("wsystem: rpm -iv --nodeps -- " + base_ + " \n"));

  Args erase_opts({"-e"});
  Args name({"cmd-base"});
  // The same call now has to use the runner, which logs the plain command without a --.
  g_inst_pkg_fmt_info.new_fmt = 0;
  EXPECT_EQ(instcomm_rpm_run_command_with_options(erase_opts.count(), erase_opts.get(), name.count(), name.get(), &err),
            0u);
  EXPECT_FALSE(Installed("cmd-base"));
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("The command is: rpm -e cmd-base\n"));

  // Failures hand up an error text in both formats.
  Args none({"/x/none.rpm"});
  for (uint8_t fmt : {0, 1}) {
    g_inst_pkg_fmt_info.new_fmt = fmt;
    // Reset on each round, so the text that is checked belongs to this format.
    err = nullptr;
    EXPECT_NE(instcomm_rpm_run_command_with_options(opts.count(), opts.get(), none.count(), none.get(), &err), 0u);
    ASSERT_NE(err, nullptr);
    // The message shows the caller's words in both formats, so the -- of the new-format line is
    // absent.
    EXPECT_THAT(err, testing::HasSubstr("E:Failed to run the command rpm -iv --nodeps /x/none.rpm")) << err;
    free(err);
  }

  // A new-format line longer than its buffer is refused, not cut.
  g_inst_pkg_fmt_info.new_fmt = 1;
  // No name exceeds 1023 characters, so the package check passes. Together they have 4100, already
  // over the 4095 allowed for the line before options and blanks are counted.
  Args huge({std::string(1000, 'a'), std::string(1000, 'b'), std::string(1000, 'c'), std::string(1000, 'd'),
             std::string(100, 'e')});
  err = nullptr;
  EXPECT_EQ(instcomm_rpm_run_command_with_options(opts.count(), opts.get(), huge.count(), huge.get(), &err), kFailed);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("Command too long"));
  free(err);
  // The refusal comes before wsystem, so the long line never reaches the log.
  EXPECT_THAT(inst_test::InstallLog(), testing::Not(testing::HasSubstr("wsystem: rpm -iv --nodeps aaaa")));
}

}  // namespace
