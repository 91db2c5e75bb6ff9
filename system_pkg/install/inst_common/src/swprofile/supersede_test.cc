#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "swprofile/swprofile_test_support.h"

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const uint64_t kNotTwoOwners = instcomm_status_error(INSTCOMM_E_NOT_TWO_OWNERS);

class SupersedeTest : public inst_test::SwprofileTest {};

TEST_F(SupersedeTest, ObsoletesAnsweredWithItemsEmptyAndFailing) {
  const std::string long_name(120, 'q');
  std::string many;
  for (int i = 0; i < 150; ++i) many += "smu-" + std::to_string(i) + "\\n";
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/a.rpm TRUE FALSE", 0, "smu-a\\nsmu-b\\n" + long_name + "\\n");
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/b.rpm FALSE TRUE", 0, "");
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/c.rpm TRUE TRUE", 5, "smu-c\\n");
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/many.rpm FALSE FALSE", 0, many);

  char **list = nullptr;
  uint32_t count = 99;
  ASSERT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/a.rpm", 1, 0), 0u);
  EXPECT_EQ(Take(list, count), (Texts{"smu-a", "smu-b", long_name}));
  EXPECT_EQ(inst_test::ReadFile(kFunctionsRecord), "inst_get_obsoletes_from_rpm 3\n[/tmp/a.rpm]\n[TRUE]\n[FALSE]\n");

  ASSERT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/b.rpm", 0, 1), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list, nullptr);

  // A failing function's list is still handed over, with its status.
  EXPECT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/c.rpm", 1, 1), kFailed);
  EXPECT_EQ(Take(list, count), (Texts{"smu-c"}));

  ASSERT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/many.rpm", 0, 0), 0u);
  ASSERT_EQ(count, 150u);  // more than a hundred names
  EXPECT_EQ(Take(list, count).back(), "smu-149");
}

TEST_F(SupersedeTest, ObsoletesFileMissingOrNullPath) {
  char **list = nullptr;
  uint32_t count = 99;
  EXPECT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/x.rpm", 0, 0), kFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(Log(), HasSubstr("Couldn't open file /tmp/obsoletes_smus_data_in_bundle\n"));
  count = 99;
  EXPECT_EQ(instcomm_get_superseded_relations(&list, &count, nullptr, 0, 0), kFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_THAT(Log(), HasSubstr("NULL pointer passed for pkg_path or pkg\n"));
}

TEST_F(SupersedeTest, ObsoletesPathReachesTheFunctionAsOneWord) {
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/a b;touch /tmp/pwned $(id).rpm FALSE FALSE", 0, "s\\n");
  char **list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/a b;touch /tmp/pwned $(id).rpm", 0, 0), 0u);
  EXPECT_EQ(Take(list, count), Texts{"s"});
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
  EXPECT_EQ(inst_test::ReadFile(kFunctionsRecord),
            "inst_get_obsoletes_from_rpm 3\n[/tmp/a b;touch /tmp/pwned $(id).rpm]\n[FALSE]\n[FALSE]\n");
}

// The function's answer is read only from the file this call had it write:
// a file left at its fixed path by an earlier run or planted there is never
// taken for an answer, a FIFO there does not block, a folder there fails the
// call before the function runs, and nothing is left at the path afterwards.
TEST_F(SupersedeTest, ObsoletesReadOnlyFromTheAnswerOfThisCall) {
  const std::string fixed = "/tmp/obsoletes_smus_data_in_bundle";
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/first.rpm FALSE FALSE", 0, "smu-earlier\\n");
  AnswerFunction("inst_get_obsoletes_from_rpm /tmp/answered.rpm FALSE FALSE", 0, "smu-own\\n");
  char **list = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/first.rpm", 0, 0), 0u);
  EXPECT_EQ(Take(list, count), Texts{"smu-earlier"});
  // An earlier run's answer is not this call's: the function gives none.
  EXPECT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/silent.rpm", 0, 0), kFailed);
  EXPECT_EQ(count, 0u);

  const struct {
    const char *what;
    std::function<void()> plant;
    const char *rpm;
    uint64_t want;
    Texts names;
  } cases[] = {
      {"planted file, no answer", [&] { Put(fixed, "smu-planted\n"); }, "/tmp/silent.rpm", kFailed, {}},
      {"planted file, an answer", [&] { Put(fixed, "smu-planted\n"); }, "/tmp/answered.rpm", 0, {"smu-own"}},
      {"planted link", [&] { fs::create_symlink("/tmp/elsewhere", fixed); }, "/tmp/answered.rpm", 0, {"smu-own"}},
      {"FIFO, an answer", [&] { ASSERT_EQ(mkfifo(fixed.c_str(), 0600), 0); }, "/tmp/answered.rpm", 0, {"smu-own"}},
      {"FIFO, no answer", [&] { ASSERT_EQ(mkfifo(fixed.c_str(), 0600), 0); }, "/tmp/silent.rpm", kFailed, {}},
  };
  Put("/tmp/elsewhere", "smu-elsewhere\n");
  for (const auto &c : cases) {
    fs::remove(fixed);
    c.plant();
    alarm(60);  // a blocked call ends the test program
    EXPECT_EQ(instcomm_get_superseded_relations(&list, &count, c.rpm, 0, 0), c.want) << c.what;
    alarm(0);
    EXPECT_EQ(Take(list, count), c.names) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(fixed))) << c.what;
  }
  EXPECT_EQ(inst_test::ReadFile("/tmp/elsewhere"), "smu-elsewhere\n");

  fs::remove(fixed);
  fs::create_directory(fixed);
  std::ofstream(kFunctionsRecord, std::ios::trunc).close();
  EXPECT_EQ(instcomm_get_superseded_relations(&list, &count, "/tmp/answered.rpm", 0, 0), kFailed);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(inst_test::ReadFile(kFunctionsRecord), "");
  fs::remove(fixed);
}

TEST(SupCheckNeeded, Table) {
  inst_test::Args patterns({"xyz", "cde"}), none({});
  EXPECT_TRUE(instcomm_get_sup_check_needed("abcdef", patterns.get(), 2));
  EXPECT_FALSE(instcomm_get_sup_check_needed("abcdef", patterns.get(), 1));
  EXPECT_FALSE(instcomm_get_sup_check_needed("abcdef", none.get(), 0));
  EXPECT_FALSE(instcomm_get_sup_check_needed(nullptr, patterns.get(), 2));
  EXPECT_FALSE(instcomm_get_sup_check_needed("abcdef", nullptr, 2));
  char *with_null[] = {nullptr, const_cast<char *>("bc")};
  EXPECT_TRUE(instcomm_get_sup_check_needed("abcdef", with_null, 2));
}

// A package of the check with its list file and room for its supersedes.
struct Pkg {
  Pkg(const std::string &n, uint64_t ts, const Texts &lines, uint32_t t = 0) : name(n) {
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    if (!n.empty() && n.find('/') == std::string::npos) Put("/install/tmp/" + n, text);
    info.name = name.data();
    info.type = t;
    info.time_stamp = ts;
    info.supersedes = room;
  }
  ~Pkg() {
    for (uint32_t i = 0; i < info.supersedes_count; ++i) {
      if (owned[i]) free(room[i]);
    }
  }
  // An entry put in before the check (not freed by the test's list).
  void Recorded(const char *other) { room[info.supersedes_count++] = const_cast<char *>(other); }
  Texts Supersedes() const {
    Texts out;
    for (uint32_t i = 0; i < info.supersedes_count; ++i) out.push_back(room[i]);
    return out;
  }
  std::string name;
  sup_pkg_info info{};
  char *room[8] = {};
  bool owned[8] = {true, true, true, true, true, true, true, true};
};

uint64_t Check(std::vector<Pkg *> pkgs, const char *new_name, uint64_t ts, uint8_t *out,
               const Texts &patterns = {"smu"}) {
  std::vector<sup_pkg_info *> arr;
  for (Pkg *p : pkgs) arr.push_back(&p->info);
  inst_test::Args pat(patterns);
  return instcomm_check_new_supersedes_active(arr.data(), static_cast<uint32_t>(arr.size()), new_name, ts, pat.count(),
                                              pat.get(), out);
}

TEST_F(SupersedeTest, NewPackageSupersedesAnOlderOne) {
  fs::remove_all("/install/tmp");
  Pkg fresh("smu-new", 10, {"a", "b", "c"}), old("smu-old", 5, {"a", "b"});
  old.info.check_superseded = 1;
  old.info.superseded = 1;  // stale: the check decides afresh
  uint8_t out = 7;
  ASSERT_EQ(Check({&old, &fresh}, "smu-new", 10, &out), 0u);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(fresh.Supersedes(), Texts{"smu-old"});
  EXPECT_EQ(old.info.superseded, 1);
  EXPECT_EQ(fresh.info.superseded, 0);
  EXPECT_THAT(Log(), HasSubstr("Checking for already superseded SMU"));
  EXPECT_THAT(Log(), HasSubstr("pks smu-new fully supersedes smu-old\n"));
  EXPECT_THAT(Log(), HasSubstr("File lengths f1=2 and f2=0\n"));
}

TEST_F(SupersedeTest, ActivePackageSupersedesTheNewOneInEitherOrder) {
  for (bool active_first : {true, false}) {
    fs::remove_all("/install/tmp");
    Pkg fresh("smu-new", 10, {"a", "b"}), active("smu-act", 20, {"a", "b", "c"});
    uint8_t out = 0;
    std::vector<Pkg *> order = active_first ? std::vector<Pkg *>{&active, &fresh} : std::vector<Pkg *>{&fresh, &active};
    ASSERT_EQ(Check(order, "smu-new", 10, &out), 0u);
    EXPECT_EQ(out, 1) << active_first;
    EXPECT_EQ(active.Supersedes(), Texts{"smu-new"});
    EXPECT_EQ(fresh.info.superseded, 1) << active_first;
    EXPECT_EQ(active.info.superseded, 0);
  }
  EXPECT_THAT(Log(), HasSubstr("pks smu-act FULLY supersedes smu-new\n"));
}

TEST_F(SupersedeTest, ListFileComparisonTable) {
  const struct {
    Texts fresh_lines, other_lines;
    uint64_t other_ts;
    uint8_t want_out;
    bool want_fresh_supersedes, want_other_superseded;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}, 5, 0, true, true},     // equal lists: the new (first named) one wins
      {{"a", "b"}, {"a", "b"}, 15, 1, false, false},  // equal lists: the active (first named) one wins
      {{"a", "b"}, {"a", "c"}, 5, 0, false, false},   // neither holds the other
      {{"a"}, {"a", "b"}, 5, 0, false, false},        // the older one holds more
      {{"a", "b", "c"}, {"b"}, 15, 0, false, false},  // the newer active one holds less
  };
  for (const auto &c : cases) {
    fs::remove_all("/install/tmp");
    Pkg fresh("smu-new", 10, c.fresh_lines), other("smu-other", c.other_ts, c.other_lines);
    uint8_t out = 9;
    ASSERT_EQ(Check({&fresh, &other}, "smu-new", 10, &out), 0u);
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(!fresh.Supersedes().empty(), c.want_fresh_supersedes);
    EXPECT_EQ(other.info.superseded, c.want_other_superseded);
  }
  EXPECT_THAT(Log(), HasSubstr("pks smu-new and smu-other are not superseded\n"));
  EXPECT_THAT(Log(), HasSubstr("pks smu-other and smu-new are NOT superseded\n"));
}

TEST_F(SupersedeTest, RecordsLeftOutOfTheCheck) {
  fs::remove_all("/install/tmp");
  Pkg fresh("smu-new", 10, {"a", "b"});
  Pkg other_name("pkg-plain", 5, {"a"});  // matches no selection pattern
  Pkg typed6("smu-six", 5, {"a"}, 6);     // types 6 and 7 take no part
  Pkg typed7("smu-seven", 5, {"a"}, 7);
  Pkg recorded("smu-done", 5, {"a"});  // already in the new package's list
  Pkg no_file("smu-nofile", 5, {});    // its list file is missing
  fs::remove("/install/tmp/smu-nofile");
  fresh.Recorded("smu-done");
  fresh.owned[0] = false;
  typed6.info.superseded = 1;
  uint8_t out = 9;
  ASSERT_EQ(Check({&fresh, &other_name, &typed6, &typed7, &recorded, &no_file}, "smu-new", 10, &out), 0u);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(fresh.Supersedes(), Texts{"smu-done"});
  EXPECT_EQ(typed6.info.superseded, 1);  // passed over, not even cleared
  const std::string log = Log();
  EXPECT_THAT(log, Not(HasSubstr("pkg-plain")));
  EXPECT_THAT(log, Not(HasSubstr("smu-six")));
  EXPECT_THAT(log, Not(HasSubstr("smu-done")));
  EXPECT_THAT(log, HasSubstr("ERROR! couldn't stat input file '/install/tmp/smu-nofile'"));
  EXPECT_THAT(log, HasSubstr("pks smu-new and smu-nofile are not superseded\n"));
}

TEST_F(SupersedeTest, BadArgumentsAndNamesThatLeaveTheListDirectory) {
  fs::remove_all("/install/tmp");
  Pkg fresh("smu-new", 10, {"a", "b"});
  uint8_t out = 9;
  EXPECT_EQ(Check({&fresh}, "smu-absent", 10, &out), 0u);
  EXPECT_EQ(out, 0);
  EXPECT_THAT(Log(), HasSubstr("ERROR: bad array index\n"));
  out = 9;
  EXPECT_EQ(instcomm_check_new_supersedes_active(nullptr, 1, "x", 1, 0, nullptr, &out), 0u);
  EXPECT_EQ(out, 9);
  EXPECT_THAT(Log(), HasSubstr("NULL parameters passed\n"));

  // A list file outside /install/tmp is never read.
  Put("/install/elsewhere", "a\n");
  Pkg sneaky("smu-../elsewhere", 5, {});
  ASSERT_EQ(Check({&fresh, &sneaky}, "smu-new", 10, &out), 0u);
  EXPECT_TRUE(fresh.Supersedes().empty());
  EXPECT_EQ(sneaky.info.superseded, 0);
}

// Installed packages: shared-a and shared-b both own /opt/shared/conf and
// "/opt/shared/two words"; solo
// owns /opt/solo/conf and /opt/solo/gone.
class ChecksupTest : public inst_test::SwprofileTest {
 protected:
  void SetUp() override {
    SwprofileTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_test::EraseAllRpms();
    fs::remove_all("/opt/shared");
    fs::remove_all("/opt/solo");
    std::vector<std::string> files;
    for (const char *name : {"shared-a", "shared-b"}) {
      inst_test::RpmSpec spec;
      spec.name = name;
      spec.files = {{"/opt/shared/conf", inst_test::RpmEntry::kFile, "shared\n"},
                    {"/opt/shared/two words", inst_test::RpmEntry::kFile, "shared\n"}};
      files.push_back(inst_test::BuildRpm(spec));
    }
    inst_test::RpmSpec solo;
    solo.name = "solo";
    solo.files = {{"/opt/solo/conf", inst_test::RpmEntry::kFile, "solo\n"},
                  {"/opt/solo/gone", inst_test::RpmEntry::kFile, "gone\n"}};
    files.push_back(inst_test::BuildRpm(solo));
    for (const auto &f : files) ASSERT_NE(f, "");
    ASSERT_EQ(inst_test::InstallRpms(files), "");
  }
  // `rpm -V` of the packages into report; the 8-flag form drops the ninth flag.
  void Report(const std::string &pkgs, const std::string &report, bool eight_flags) {
    std::string out;
    inst_test::ShellOut("rpm -V " + pkgs, out);
    ASSERT_FALSE(out.empty());
    std::string text;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      std::string line = out.substr(at, nl - at);
      if (eight_flags && line.size() > 9 && line[9] == ' ' && line.rfind("missing", 0) != 0) line.erase(8, 1);
      text += line + "\n";
      at = nl + 1;
    }
    std::ofstream(report) << text;
  }
};

TEST_F(ChecksupTest, ChangedFilesNeedTwoOwnersInBothLayouts) {
  std::ofstream("/opt/shared/conf") << "changed and longer\n";
  for (bool eight : {false, true}) {
    Report("shared-a", "/tmp/shared.report", eight);
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/shared.report"), 0u)
        << inst_test::ReadFile("/tmp/shared.report");
  }
  std::ofstream("/opt/solo/conf") << "changed\n";
  fs::remove("/opt/solo/gone");
  for (bool eight : {false, true}) {
    Report("solo", "/tmp/solo.report", eight);
    const std::string text = inst_test::ReadFile("/tmp/solo.report");
    EXPECT_THAT(text, HasSubstr("missing"));
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/solo.report"), kNotTwoOwners) << text;
  }
}

// The path is the whole rest of the line after the fixed columns, in either
// layout: a path with a blank is found owned twice, and a path ending in an
// rpm option is asked about as the path it is (no command runs).
TEST_F(ChecksupTest, PathIsTheRestOfTheLine) {
  std::ofstream("/opt/shared/two words") << "changed and longer\n";
  for (bool eight : {false, true}) {
    Report("shared-a", "/tmp/blank.report", eight);
    const std::string text = inst_test::ReadFile("/tmp/blank.report");
    ASSERT_THAT(text, HasSubstr(" /opt/shared/two words\n"));
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/blank.report"), 0u) << text;
  }
  for (const char *flags : {"S.5....T.", "S.5....T"}) {
    std::ofstream("/tmp/eval.report") << flags << "  c /opt/shared/conf --eval=%(:>/tmp/canary)\n";
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/eval.report"), kNotTwoOwners) << flags;
    EXPECT_FALSE(fs::exists("/tmp/canary")) << flags;
  }
}

TEST_F(ChecksupTest, CraftedLinesAndAnUnreadableReport) {
  const struct {
    const char *report;
    uint64_t want;
  } cases[] = {
      {".M.......  c /opt/solo/conf\n", 0},              // third flag not 5: ignored
      {"..5......  c /opt/solo/conf\n", kNotTwoOwners},  // digest only
      {"S.5....T   c /opt/solo/conf\n", kNotTwoOwners},  // eight flags
      {"S.5....T.  c /opt/shared/conf\n", 0},
      {"S.5....T.  c /opt/nobody/owns-this\n", kNotTwoOwners},
      {"missing     /opt/solo/gone\n", 0},
      {"S.5\n", 0},  // too short to count
  };
  for (const auto &c : cases) {
    std::ofstream("/tmp/crafted.report") << c.report;
    EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/crafted.report"), c.want) << c.report;
  }
  EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/no-such.report"), kFailed);
  EXPECT_THAT(Log(),
              HasSubstr("Error opening /tmp/no-such.report for including in krono (No such file or directory)\n"));
}

// A report that cannot be read whole accounts for nothing: a FIFO at its name
// is refused at once, never waited on, and a line longer than any line the
// reader holds ends the check as a failure rather than a pass.
TEST_F(ChecksupTest, FifoAndEndlessLineAreFailures) {
  ASSERT_EQ(mkfifo("/tmp/fifo.report", 0600), 0);
  alarm(60);  // a blocked call ends the test program
  EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/fifo.report"), kFailed);
  alarm(0);

  std::ofstream("/tmp/long.report") << "S.5....T.  c /opt/shared/conf\n" << std::string(3u << 20, 'x') << "\n";
  EXPECT_EQ(instcomm_verify_rpm_checksup(nullptr, "/tmp/long.report"), kFailed);
}

}  // namespace
}  // namespace inst_test
