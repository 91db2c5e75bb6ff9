// The framework as a program sees it: the sample suite runs as a child process
// and its report is read back line by line.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/tkit.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Starts the sample through the shell, collects its exit code and output lines, and compares them
// with the report expected for each command line. The tests share no state, since each RunSample
// call starts a new process. Tests that match a whole report with PASS or FAIL lines pass it
// through Untimed first, because elapsed times differ between runs. Expected texts repeat the
// names and messages registered in tkit_sample.c, so both files must change together. The last
// test calls the API directly, without a run.
struct Result {
  int exit_code = -1;  // 128 + signal when a signal ended it
  std::vector<std::string> lines;
};

// Runs the sample with `args` (shell words) and `env` prepended; stdout only.
Result RunSample(const std::string& args, const std::string& env = "") {
  // The environment text comes first so that sh reads it as an assignment for this one command.
  // Arguments are not quoted here, so a caller must quote wildcards itself.
  const std::string cmd = env + " " TKIT_SAMPLE " " + args + " 2>/dev/null";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  // If the pipe can't be opened, the result keeps exit code -1 and no lines.
  if (p == nullptr) return r;
  char buf[4096];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    // fgets keeps the newline, which is cut off below; a line of more than 4095 characters would
    // arrive as several entries.
    std::string line = buf;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    r.lines.push_back(line);
  }
  const int st = pclose(p);
  if (WIFEXITED(st)) r.exit_code = WEXITSTATUS(st);
  // popen runs the command under sh, which reports a signal as 128 + n.
  return r;
}

// Lines without the elapsed time of PASS and FAIL lines.
std::vector<std::string> Untimed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::string l : lines) {
    const size_t open = l.find(" (");
    if ((l.rfind("PASS ", 0) == 0 || l.rfind("FAIL ", 0) == 0) && open != std::string::npos) {
      const size_t close = l.find(" s)", open);
      // Removes the time and keeps what follows it. In "PASS F1/C1 (0.01 s)" open is 10 and close
      // is 16, so 9 characters go and "PASS F1/C1" stays.
      if (close != std::string::npos) l.erase(open, close + 3 - open);
    }
    out.push_back(l);
  }
  return out;
}

TEST(TkitRun, FoldersCasesAndFixturesRunInOrder) {
  // Without arguments every enabled case runs in the order of registration, and teardowns run in
  // reverse order of their set-ups. The disabled cases and the folder EMPTY leave no line.
  const Result r = RunSample("");
  EXPECT_EQ(r.exit_code, 1);  // FAILS fails
  EXPECT_THAT(
      Untimed(r.lines),
      ElementsAre("setup F1 a", "setup F1 b", "RUN  F1/C1 - fixtures and cookie", "setup C1 1", "setup C1 2",
                  "body C1 cookie 1234", "teardown C1 2", "teardown C1 1 cookie 5678", "PASS F1/C1",
                  "RUN  F1/C2 - variables", "body C2 X=5 Y=-1", "PASS F1/C2", "RUN  F1/FAILS - a failed check",
                  "CHECK FAILED F1/FAILS at sample.c:77 (fails_body): expected failure 42", "body FAILS goes on",
                  "FAIL F1/FAILS: expected failure 42", "teardown F1 a", "setup F2",
                  "RUN  F2/D1 - second folder's case", "body D1", "PASS F2/D1", "teardown F2", "setup F3",
                  "RUN  F3/E1 - third folder's case", "body E1", "PASS F3/E1", "RUN  F3/E2 - third folder's other case",
                  "body E1", "PASS F3/E2", "teardown F3", "5 passed, 1 failed", "run returned 1"));
}

TEST(TkitRun, VariablesFromTheCommandLine) {
  struct Row {
    std::string args;
    std::string expect;
  };
  // Values may be negative or hexadecimal, so 0x10 gives 16; 2147483647 is the largest 32-bit int.
  // When a name is given twice the last value wins, and a variable not given keeps the default
  // that c2_body passes.
  for (const Row& row : std::vector<Row>{{"X=7 C2", "body C2 X=7 Y=-1"},
                                         {"Y=-12 X=0x10 C2", "body C2 X=16 Y=-12"},
                                         {"X=2147483647 C2", "body C2 X=2147483647 Y=-1"},
                                         {"X=1 X=3 C2", "body C2 X=3 Y=-1"}}) {
    const Result r = RunSample(row.args);
    EXPECT_EQ(r.exit_code, 0) << row.args;
    EXPECT_THAT(r.lines, ::testing::Contains(row.expect)) << row.args;
    EXPECT_EQ(r.lines.back(), "run returned 0");
  }
}

TEST(TkitRun, BadCommandLinesRunNothing) {
  // In turn: no value, not a number, too large for an int, a name starting with a digit, no name,
  // an unknown option and an unknown case. The output isn't empty even so, as main still prints
  // the returned 2; hence the search for RUN lines only.
  for (const std::string args : {"X=", "X=abc", "X=99999999999", "1X=2", "=3", "--bogus", "NO_SUCH_CASE"}) {
    const Result r = RunSample(args);
    EXPECT_EQ(r.exit_code, 2) << args;
    for (const auto& l : r.lines) EXPECT_THAT(l, ::testing::Not(StartsWith("RUN"))) << args;
  }
}

TEST(TkitRun, SelectionByCaseFolderAndWildcard) {
  struct Row {
    std::string args;
    std::vector<std::string> runs;
  };
  // The quotes keep sh from expanding the star. In that row C1 is named last but runs first,
  // because cases run in registration order, not argument order.
  const std::vector<Row> rows = {
      {"C2", {"F1/C2"}},
      {"F2", {"F2/D1"}},
      {"F3/E2", {"F3/E2"}},
      {"'F3/E*' C1", {"F1/C1", "F3/E1", "F3/E2"}},
      {"ABORTS", {"F1/ABORTS"}},               // disabled, run because it is named
      {"F1", {"F1/C1", "F1/C2", "F1/FAILS"}},  // a folder name selects its enabled cases
  };
  for (const Row& row : rows) {
    const Result r = RunSample(row.args);
    std::vector<std::string> runs;
    for (const auto& l : r.lines) {
      // The name lies between the five-character prefix and " - ". In "RUN  F1/C2 - variables" the
      // separator is at 10, so 5 characters are taken from position 5.
      if (l.rfind("RUN  ", 0) == 0) runs.push_back(l.substr(5, l.find(" - ") - 5));
    }
    EXPECT_EQ(runs, row.runs) << row.args;
    // A folder without selected cases runs no fixture.
    for (const auto& l : r.lines) EXPECT_NE(l, "setup of a folder without cases");
  }
  // Only the selected folder's fixtures run.
  const Result r = RunSample("D1");
  EXPECT_THAT(Untimed(r.lines), ElementsAre("setup F2", "RUN  F2/D1 - second folder's case", "body D1", "PASS F2/D1",
                                            "teardown F2", "1 passed, 0 failed", "run returned 0"));
}

TEST(TkitRun, AbortAfterAFailedCheckStillClosesTheReport) {
  // C1 passes, ABORTS ends the process and D1 is never reached, which gives one passed, one failed
  // and one not run.
  const Result r = RunSample("C1 ABORTS D1");
  EXPECT_EQ(r.exit_code, 128 + SIGABRT);
  const auto lines = Untimed(r.lines);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines, ::testing::Contains("PASS F1/C1"));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("CHECK FAILED F1/ABORTS at")));
  // Counted from the end, since the closing lines are written last. No "run returned" line follows
  // them, because tkit_run never gets back to main.
  EXPECT_EQ(lines[lines.size() - 3], "FAIL F1/ABORTS: aborted after: fatal 7");
  EXPECT_EQ(lines[lines.size() - 2], "1 not run");
  EXPECT_EQ(lines.back(), "1 passed, 1 failed");
  for (const auto& l : lines) EXPECT_NE(l, "body D1");
}

TEST(TkitRun, FailedSetUpSkipsTheBodyButTearsDown) {
  // The case is disabled in the sample and runs here because it is named. Its teardown is expected
  // although its own set-up failed, and the folder's fixtures still frame it.
  const Result r = RunSample("SETUP_FAILS");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(Untimed(r.lines), ElementsAre("setup F1 a", "setup F1 b", "RUN  F1/SETUP_FAILS - a failed set-up",
                                            "setup SETUP_FAILS", HasSubstr("CHECK FAILED F1/SETUP_FAILS at"),
                                            "teardown SETUP_FAILS", "FAIL F1/SETUP_FAILS: set-up refused",
                                            "teardown F1 a", "0 passed, 1 failed", "run returned 1"));
}

TEST(TkitRun, FailedFolderSetUpFailsItsCases) {
  // Neither case gets a RUN line or a body; each is failed with the folder's message, which makes
  // 2 failed. The folder's teardown still runs.
  const Result r = RunSample("F3", "TKIT_SAMPLE_F3_FAIL=1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.lines, ElementsAre("setup F3", HasSubstr("CHECK FAILED F3 at"),
                                   "FAIL F3/E1: folder set-up failed: folder set-up refused",
                                   "FAIL F3/E2: folder set-up failed: folder set-up refused", "teardown F3",
                                   "0 passed, 2 failed", "run returned 1"));
}

TEST(TkitRun, CookieAskedWithoutOneFailsTheCase) {
  const Result r = RunSample("NO_COOKIE");
  // Matches a whole line, the one the body prints after getting NULL. The longer message below is
  // the framework's own, and it fails the case although the body makes no check.
  EXPECT_THAT(r.lines, ::testing::Contains("no cookie"));
  EXPECT_THAT(r.lines, ::testing::Contains(HasSubstr("no cookie for the running case")));
  EXPECT_EQ(r.lines[r.lines.size() - 2], "0 passed, 1 failed");
}

TEST(TkitRun, ListPrintsEveryCase) {
  // Cases are listed indented under their folder, and disabled ones are included with a mark.
  const Result r = RunSample("--list");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.lines, ::testing::Contains("  ABORTS - a failed check and abort (disabled)"));
  EXPECT_THAT(r.lines, ::testing::Contains("F2 - second folder"));
  for (const auto& l : r.lines) EXPECT_THAT(l, ::testing::Not(StartsWith("RUN")));
}

// Calls made outside a run, in this process.
TEST(TkitApi, ArgumentsAndCallsOutsideARun) {
  EXPECT_NE(tkit_create(nullptr), 0);
  tkit* h = nullptr;
  ASSERT_EQ(tkit_create(&h), 0);
  // The second argument has to be 0; any other value tried here yields no folder.
  EXPECT_EQ(tkit_create_test_folder(h, 1, "F", "flags"), nullptr);
  EXPECT_EQ(tkit_create_test_folder(h, 0, "", "empty name"), nullptr);
  tkit_item* f = tkit_create_test_folder(h, 0, "F", "folder");
  ASSERT_NE(f, nullptr);
  // A refused case must not take its name, as "C" is registered successfully just below.
  EXPECT_EQ(tkit_create_test_case(h, f, "C", "no body", nullptr, 1), nullptr);
  tkit_item* c = tkit_create_test_case(
      h, f, "C", "case", [] {}, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(tkit_create_test_case(
                h, c, "D", "a case is no folder", [] {}, 1),
            nullptr);
  // A fixture needs at least one function; the sample shows that a set-up alone is accepted.
  EXPECT_NE(tkit_add_fixture(c, nullptr, nullptr), 0);
  // Cookies belong to a running case, so outside a run none is created, while variables fall back
  // to their default.
  EXPECT_EQ(tkit_create_cookie(16), nullptr);
  EXPECT_EQ(tkit_get_int_var("NOT_SET", 0, 99), 99);
  EXPECT_EQ(tkit_check_(0, 1, "f", "g", 1, "fine"), 1);
  tkit_destroy(&h);
  EXPECT_EQ(h, nullptr);
  // A null address must be accepted and do nothing.
  tkit_destroy(nullptr);
}

}  // namespace
