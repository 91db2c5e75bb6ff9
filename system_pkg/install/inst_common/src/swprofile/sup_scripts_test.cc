/*
 * Runs the superseded-package calls on small profiles, with script answers set in advance for
 * exact command lines. A test first picks the format and gives the answers, then makes the call,
 * and last compares the package records, the log and the files that record what the scripts were
 * asked. The format is a global switch read by the called code: the old format asks shell
 * functions one package at a time, the new one asks install-functions.py about the whole profile
 * with the names joined by colons. Answers, records and log persist within a test, so tests that
 * repeat a call remove or empty them in between.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "inst_pkg_fmt.h"
#include "instcomm_swprofile.h"
#include "swprofile/swprofile_test_support.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class SupScriptsTest : public inst_test::SwprofileTest {
 protected:
  // The switch is global and affects the calls made after it, so a test can check the old format
  // first and then turn to the new one.
  void NewFormat() { g_inst_pkg_fmt_info.new_fmt = 1; }
  // The record has one entry per function call: its name and argument count, then each argument in
  // brackets on its own line. This shows word boundaries that a plain command line would hide.
  std::string Functions() { return inst_test::ReadFile(kFunctionsRecord); }
  std::string Tools() { return inst_test::ReadFile(kToolsRecord); }
};

// A list the record already holds, as the codec would have made it.
void GiveSupPkgs(inst_swp_package *p, const Texts &names) {
  // The array and each string are separate heap blocks, and nothing here frees them after the
  // setter call: they must outlive this helper because the record points to the list from then on.
  char **list = static_cast<char **>(calloc(names.size(), sizeof(char *)));
  for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
  inst_swp_package_set_sup_pkgs(p, list, static_cast<uint32_t>(names.size()));
}

// The first query gives words separated by blanks, and each word is then turned into a display
// name by a query of its own. pkg-two has no answer prepared, so it ends with no list at all, and
// its stale entry must not survive.
TEST_F(SupScriptsTest, OldFormatFillsTheListsFromTheRawWords) {
  TestProfile p;
  p.SetPackages({"pkg-one", "pkg-two"});
  GiveSupPkgs(&p.pkgs[1], {"stale"});  // released when cleared
  AnswerFunction("inst_get_superseded_info pkg-one", 0, "smu-a smu-bbbbbbbbbbbbbbbbbbbb\\n");
  AnswerFunction("inst_get_sup_display pkg-one smu-a", 0, "Display A\\n");
  AnswerFunction("inst_get_sup_display pkg-one smu-bbbbbbbbbbb", 0, "Display B");
  instcomm_verify_superseded_data(&p.ext);
  EXPECT_EQ(p.SupPkgs(0), (Texts{"Display A", "Display B"}));
  EXPECT_TRUE(inst_swp_package_has_sup_pkgs(&p.pkgs[0]));
  EXPECT_FALSE(inst_swp_package_has_sup_pkgs(&p.pkgs[1]));
  EXPECT_EQ(p.pkgs[1].sup_pkgs, nullptr);
  // The word of more than 15 characters reaches the display query cut to 15.
  EXPECT_EQ(Functions(),
            "inst_get_superseded_info 1\n[pkg-one]\n"
            "inst_get_sup_display 2\n[pkg-one]\n[smu-a]\n"
            "inst_get_sup_display 2\n[pkg-one]\n[smu-bbbbbbbbbbb]\n"
            "inst_get_superseded_info 1\n[pkg-two]\n");
  EXPECT_THAT(Log(), HasSubstr("The package is pkg-one\n"));
  EXPECT_THAT(Log(), HasSubstr("SCRIPT o/p smu-a smu-bbbbbbbbbbbbbbbbbbbb l:30\n"));
  EXPECT_THAT(Log(), HasSubstr("sup smu is Display B\n"));
}

TEST_F(SupScriptsTest, NoPackagesOrNoProfile) {
  TestProfile p;
  instcomm_verify_superseded_data(&p.ext);
  EXPECT_THAT(Log(), HasSubstr("No packages in sw profile\n"));
  instcomm_filter_superseded_smus(&p.ext);
  EXPECT_THAT(Log(), HasSubstr("SDR sw profile doesn't exist.\n"));
  EXPECT_THAT(Log(), HasSubstr("*** No pks found **\n"));
  EXPECT_THAT(Log(), HasSubstr("pkg count = 0\n"));
  // A null profile has no result to compare: the test passes here if both calls simply return.
  instcomm_verify_superseded_data(nullptr);
  instcomm_filter_superseded_smus(nullptr);
}

TEST_F(SupScriptsTest, NewFormatWalksTheFieldsPackageByPackage) {
  NewFormat();
  TestProfile p;
  p.SetPackages({"a", "b", "c"});
  GiveSupPkgs(&p.pkgs[2], {"stale"});
  AnswerTool("install-functions.py get_all_superseded_smus_count a:b:c", 0, "3\\n");
  // The answer is a run of fields, a count and then that many names for each package in profile
  // order. Here 2 takes s1 and s2 for a, 0 is followed by one empty field for b, and 1 takes s3
  // for c. The counts add up to the 3 of the first query.
  AnswerTool("install-functions.py get_all_superseded_smus a:b:c", 0, "2:s1:s2:0::1:s3\\n");
  instcomm_verify_superseded_data(&p.ext);
  EXPECT_EQ(p.SupPkgs(0), (Texts{"s1", "s2"}));
  EXPECT_FALSE(inst_swp_package_has_sup_pkgs(&p.pkgs[1]));
  EXPECT_EQ(p.SupPkgs(2), (Texts{"s3"}));
  EXPECT_EQ(Tools(),
            "install-functions.py get_all_superseded_smus_count a:b:c\n"
            "install-functions.py get_all_superseded_smus a:b:c\n");
  EXPECT_THAT(Log(), HasSubstr("sup_pkg_num: 3\n"));
  EXPECT_THAT(Log(), HasSubstr("sup_pkg: s2\n"));
}

// Each row stops the work at a different point. A count of 0, a count that is no number, or a
// failed count query ends it before the second query. With 1:s1:zz the count for b is unreadable,
// and with 1:s1:2:s2 b announces two names but only one follows; in both, the list already built
// for a stays.
TEST_F(SupScriptsTest, NewFormatAnswersThatEndTheWork) {
  NewFormat();
  const struct {
    const char *count_out;
    int count_code;
    const char *all_out;
    // The log is not emptied between rows, so each row needs a message that no earlier row has
    // written.
    const char *message;
    bool second_run;
    Texts first;
  } cases[] = {
      {"0", 0, "", "sup_pkg_num: 0\n", false, {}},
      {"x7", 0, "", "ERROR: Could not get supersede package count for a:b, sup_pkg_num=0\n", false, {}},
      {"", 3, "", "ERROR: Could not get supersede packgae count for smus a:b\n, rc=", false, {}},
      {"2", 0, "1:s1:zz", "ERROR: Could not get supersede package count for b, sup_cnt=0\n", true, {"s1"}},
      {"2", 0, "1:s1:2:s2", "ERROR: Unable to copy sup_pkg, err_msg:", true, {"s1"}},
  };
  for (const auto &c : cases) {
    // Both files go before each row: the answers are for the same two commands every time, and the
    // record must show only this row's queries.
    fs::remove("/tmp/install-tools.answers");
    fs::remove(kToolsRecord);
    TestProfile p;
    p.SetPackages({"a", "b"});
    GiveSupPkgs(&p.pkgs[1], {"stale"});
    AnswerTool("install-functions.py get_all_superseded_smus_count a:b", c.count_code, c.count_out);
    AnswerTool("install-functions.py get_all_superseded_smus a:b", 0, c.all_out);
    instcomm_verify_superseded_data(&p.ext);
    EXPECT_THAT(Log(), HasSubstr(c.message)) << c.count_out;
    // The blank after smus matters: the count query has _count at that place, so it cannot be
    // mistaken for the second query.
    EXPECT_EQ(Tools().find("get_all_superseded_smus a:b") != std::string::npos, c.second_run) << c.count_out;
    EXPECT_EQ(p.SupPkgs(0), c.first) << c.count_out;
    EXPECT_FALSE(inst_swp_package_has_sup_pkgs(&p.pkgs[1])) << c.count_out;  // cleared before the work
  }
}

// With one package there is nothing to compare it with, so no tool runs. The two calls still
// differ: the first drops the stale list, while the second leaves the flag alone.
TEST_F(SupScriptsTest, NewFormatSinglePackageIsNotChecked) {
  NewFormat();
  TestProfile p;
  p.SetPackages({"only"});
  GiveSupPkgs(&p.pkgs[0], {"stale"});
  inst_swp_package_set_is_superseded(&p.pkgs[0], 1);
  instcomm_verify_superseded_data(&p.ext);
  instcomm_filter_superseded_smus(&p.ext);
  EXPECT_FALSE(inst_swp_package_has_sup_pkgs(&p.pkgs[0]));
  EXPECT_EQ(p.pkgs[0].is_superseded, 1);  // left as it was
  EXPECT_THAT(Log(), HasSubstr("No supersede check will be done for None or Single package\n"));
  EXPECT_FALSE(fs::exists(kToolsRecord));
}

// A trailing newline is accepted after TRUE, a trailing blank is not. A nonzero exit code
// overrides the output, and the flag set beforehand on the third package is dropped, whereas a
// failed query in the new format keeps the flags.
TEST_F(SupScriptsTest, OldFormatFlagsNeedExactlyTrue) {
  TestProfile p;
  p.SetPackages({"yes", "blank", "fails"});
  inst_swp_package_set_is_superseded(&p.pkgs[2], 1);
  AnswerFunction("inst_check_smu_superseded yes", 0, "TRUE\\n");
  AnswerFunction("inst_check_smu_superseded blank", 0, "TRUE ");
  AnswerFunction("inst_check_smu_superseded fails", 1, "TRUE");
  instcomm_filter_superseded_smus(&p.ext);
  EXPECT_EQ(p.pkgs[0].is_superseded, 1);
  EXPECT_TRUE(inst_swp_package_has_is_superseded(&p.pkgs[0]));
  EXPECT_EQ(p.pkgs[1].is_superseded, 0);
  EXPECT_FALSE(inst_swp_package_has_is_superseded(&p.pkgs[2]));
  EXPECT_THAT(Log(), HasSubstr("The result is TRUE\n"));
  EXPECT_THAT(Log(), HasSubstr("pkg count = 3\n"));
}

TEST_F(SupScriptsTest, NewFormatFlagsFromOneCharacterPerPackage) {
  NewFormat();
  TestProfile p;
  p.SetPackages({"a", "b", "c"});
  inst_swp_package_set_is_superseded(&p.pkgs[2], 1);
  // Position n of the answer belongs to package n: 1 flags a and 0 clears b. There is no character
  // for c, which counts as not superseded, so its earlier flag is cleared too.
  AnswerTool("install-functions.py are_smus_superseded a:b:c", 0, "10");  // shorter than the list
  instcomm_filter_superseded_smus(&p.ext);
  EXPECT_EQ(p.pkgs[0].is_superseded, 1);
  EXPECT_EQ(p.pkgs[1].is_superseded, 0);
  EXPECT_EQ(p.pkgs[2].is_superseded, 0);
  EXPECT_THAT(Log(), HasSubstr("Marking following packages as superseded:\n"));
  EXPECT_THAT(Log(), HasSubstr("\ta\n"));

  // The next answer is for the same command line, so the earlier one is removed first.
  fs::remove("/tmp/install-tools.answers");
  AnswerTool("install-functions.py are_smus_superseded a:b:c", 0, "000");
  instcomm_filter_superseded_smus(&p.ext);
  EXPECT_EQ(p.pkgs[0].is_superseded, 0);
  EXPECT_THAT(Log(), HasSubstr("\tNone\n"));

  fs::remove("/tmp/install-tools.answers");
  // The previous step cleared this flag. It is set again so that a reset on failure would show.
  inst_swp_package_set_is_superseded(&p.pkgs[1], 1);
  AnswerTool("install-functions.py are_smus_superseded a:b:c", 2, "111");
  instcomm_filter_superseded_smus(&p.ext);
  EXPECT_EQ(p.pkgs[1].is_superseded, 1);  // a failed query leaves the flags
  EXPECT_THAT(Log(), HasSubstr("ERROR: Could not get packages' suprsede info\n"));
}

// The single-package query reports through its return value, so a failed script, a null name and a
// name with no prepared answer all read as false. Unlike the list calls, it does ask the tool in
// the new format although only one package is involved.
TEST_F(SupScriptsTest, OnePackageInBothFormats) {
  AnswerFunction("inst_check_smu_superseded old-yes", 0, "TRUE\\n");
  AnswerFunction("inst_check_smu_superseded old-blank", 0, "TRUE ");
  AnswerFunction("inst_check_smu_superseded old-fail", 4, "TRUE");
  EXPECT_TRUE(instcomm_is_smu_superseded("old-yes"));
  EXPECT_FALSE(instcomm_is_smu_superseded("old-blank"));
  EXPECT_FALSE(instcomm_is_smu_superseded("old-fail"));
  EXPECT_FALSE(instcomm_is_smu_superseded(nullptr));
  EXPECT_THAT(Log(), HasSubstr("instcomm_is_smu_superseded: NULL pointer arg\n"));
  EXPECT_THAT(Log(), HasSubstr("old-yes is fully superseded\n"));
  NewFormat();
  AnswerTool("install-functions.py is_smu_superseded new-yes", 0, "TRUE\\n");
  EXPECT_TRUE(instcomm_is_smu_superseded("new-yes"));
  EXPECT_FALSE(instcomm_is_smu_superseded("new-other"));
  EXPECT_THAT(Log(), HasSubstr("The pkg is new-yes\n"));
}

// Each name holds a command that would create a file if a shell parsed it, in three spellings:
// after a semicolon, in $( ) and in backquotes. The files must not appear, and the record must
// show the whole name as one argument.
TEST_F(SupScriptsTest, NamesReachTheScriptsAsWords) {
  TestProfile p;
  p.SetPackages({"a;touch /tmp/pwned", "$(touch /tmp/pwned2)"});
  instcomm_filter_superseded_smus(&p.ext);
  instcomm_verify_superseded_data(&p.ext);
  EXPECT_FALSE(instcomm_is_smu_superseded("`touch /tmp/pwned3`"));
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_FALSE(fs::exists("/tmp/pwned2"));
  EXPECT_FALSE(fs::exists("/tmp/pwned3"));
  EXPECT_THAT(Functions(), HasSubstr("inst_check_smu_superseded 1\n[a;touch /tmp/pwned]\n"));
}

TEST_F(SupScriptsTest, CacheValidationOnlyInTheOldFormat) {
  instcomm_need_sup_cache_refresh();
  EXPECT_EQ(Functions(), "inst_superseded_validate_cache 0\n");
  EXPECT_THAT(Log(), HasSubstr("Deleted sup data cache\n"));
  // Without this the entry of the first call would still be there for the later checks of the
  // record.
  fs::remove(kFunctionsRecord);
  setenv("INSTALL_FUNCTIONS_EXIT_inst_superseded_validate_cache", "1", 1);
  // The first call already logged the deletion message. The log is emptied so that its absence can
  // be tested after the function exits with 1.
  truncate(instcomm::install_log::CurrentName().c_str(), 0);
  instcomm_need_sup_cache_refresh();
  unsetenv("INSTALL_FUNCTIONS_EXIT_inst_superseded_validate_cache");
  EXPECT_THAT(Log(), Not(HasSubstr("Deleted sup data cache\n")));
  fs::remove(kFunctionsRecord);
  NewFormat();
  instcomm_need_sup_cache_refresh();
  // The record was removed just before, so a file here would mean that the new format had called a
  // shell function.
  EXPECT_FALSE(fs::exists(kFunctionsRecord));
}

}  // namespace
}  // namespace inst_test
