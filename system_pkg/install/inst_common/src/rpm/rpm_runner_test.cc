// The rpm runner: one retry after a failure, the deadline's kill and recovery,
// and the statistics of the command-line runner.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>

#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "platform/testing.hpp"
#include "rpm/rpm_runner.h"
#include "rpm/rpm_test_support.h"
#include "runner/runner_settings.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using inst_test::Contains;

namespace {

// Hands real shell commands to the exported calls and judges them by what they leave behind: lines
// in /tmp/runs, __db files that remain or vanish, and the text of the install log. The base
// fixture empties all three before a case, so counts start at zero. Cases that need a stall
// shorten the deadline first, and TearDown puts it back. Checks that look for running rpm
// processes go into a PID namespace of their own, and the last suite tests initialisation without
// the fixture.
const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

// Counts newlines, so one "echo run" is one line and the result equals the number of runs.
size_t Lines(const std::string &path) {
  const std::string text = inst_test::ReadFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RpmRunnerTest : public inst_test::RpmLayerTest {
 protected:
  void TearDown() override {
    // The settings outlive the test object, so a shortened one would carry over into the next
    // case.
    inst::rpm::testing::SetWorkerDeadline(300s);
    inst::runner::testing::SetStallDuration(300s);
  }
};

TEST_F(RpmRunnerTest, SuccessRunsOnce) {
  EXPECT_EQ(instcomm_rpm_retry_on_failure("echo run >> /tmp/runs", 1), 0u);
  EXPECT_EQ(Lines("/tmp/runs"), 1u);
}

TEST_F(RpmRunnerTest, ExitOneRunsTwiceAndFails) {
  struct Case {
    uint8_t debug;
    uint64_t want;
  };
  // With debug set the caller gets the library's failure code; without it, the raw wait status,
  // where exit code 1 is 1 << 8 = 0x100.
  for (const Case c : {Case{1, kFailed}, Case{0, 0x100}}) {
    SCOPED_TRACE(c.debug);
    // Without this the second round would count four lines instead of its own two.
    fs::remove("/tmp/runs");
    std::ofstream("/var/lib/rpm/__db.001") << "stale";
    EXPECT_EQ(instcomm_rpm_retry_on_failure("echo run >> /tmp/runs; exit 1", c.debug), c.want);
    EXPECT_EQ(Lines("/tmp/runs"), 2u);
    // Nobody held the environment file, so the check between the runs removed it.
    EXPECT_FALSE(fs::exists("/var/lib/rpm/__db.001"));
  }
  const std::string log = inst_test::InstallLog();
  EXPECT_THAT(log, testing::HasSubstr("RPM command failed to execute. Retrying\n"));
  // A plain failure and a timeout both lead to a retry, but only the timeout logs this wording.
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("upon timeout")));
}

TEST_F(RpmRunnerTest, StalledCommandIsKilledWithItsChildrenAndRetried) {
  inst::rpm::testing::SetWorkerDeadline(1500ms);
  // Present only for the first run, which deletes it; that is how the command tells its two runs
  // apart.
  std::ofstream("/tmp/first").close();
  std::ofstream("/var/lib/rpm/__db.002") << "stale";
  // The first run leaves a grandchild behind and hangs on it; the second ends.
  const char *cmd =
      "if [ -e /tmp/first ]; then rm /tmp/first; sleep 100 & echo $! > /tmp/grandchild; wait; fi; "
      "echo done >> /tmp/runs";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(instcomm_rpm_retry_on_failure(cmd, 1), 0u);
  // Far below the grandchild's 100 s sleep, so passing means the call did not wait for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // One line only: the first run was killed in its wait, before it reached the echo.
  EXPECT_EQ(inst_test::ReadFile("/tmp/runs"), "done\n");
  const pid_t grandchild = static_cast<pid_t>(std::stol(inst_test::ReadFile("/tmp/grandchild")));
  // The orphan is reparented to this process, a subreaper since SetUp, and Alive reaps it before
  // probing. An unreaped zombie would still answer kill(pid, 0) as if alive.
  EXPECT_FALSE(inst_test::Alive(grandchild));
  EXPECT_FALSE(fs::exists("/var/lib/rpm/__db.002"));
  const std::string log = inst_test::InstallLog();
  // The 1500 ms deadline is reported in whole seconds, hence 1.
  EXPECT_THAT(log, testing::HasSubstr("ERROR! RPM CMD thread stalled more than 1 s, database must be corrupted\n"));
  EXPECT_THAT(log, testing::HasSubstr(std::string("INFO: Retrying command ") + cmd + " upon timeout.\n"));
}

TEST_F(RpmRunnerTest, StallMarkerStallsOnceThenTheCommandRuns) {
  inst::rpm::testing::SetWorkerDeadline(1s);
  // Much longer than the 1 s deadline, so the stalled run is sure to be cut off.
  inst::runner::testing::SetStallDuration(100s);
  inst_test::PutMarker("/tmp/inst_ut_fail_command", 0);
  EXPECT_EQ(instcomm_rpm_retry_on_failure("echo done >> /tmp/runs", 1), 0u);
  // The first run uses the marker up; otherwise the retry would stall as well.
  EXPECT_FALSE(fs::exists("/tmp/inst_ut_fail_command"));
  EXPECT_EQ(inst_test::ReadFile("/tmp/runs"), "done\n");
  // The message says 300s even though the stall is set to 100 s here.
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("stalling rpm command for 300s\n"));

  // A marker anyone could have made is not obeyed.
  fs::remove("/tmp/runs");
  inst_test::PutMarker("/tmp/inst_ut_fail_command", 65534);
  uint8_t stalled = 0;
  EXPECT_EQ(instcomm_rpm_worker_thread("echo done >> /tmp/runs", 1, &stalled), 0u);
  EXPECT_EQ(stalled, 0);
  // A marker that is ignored is also left in place, unlike the one above.
  EXPECT_TRUE(fs::exists("/tmp/inst_ut_fail_command"));
}

TEST_F(RpmRunnerTest, StallWhileTheDatabaseIsHeldGivesUp) {
  inst::rpm::testing::SetWorkerDeadline(1s);
  inst::runner::testing::SetStallDuration(100s);
  std::ofstream("/var/lib/rpm/__db.003") << "held";
  // The child keeps the environment file open until it is killed, which makes the database count
  // as in use.
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open("/var/lib/rpm/__db.003", O_RDONLY);
    (void)fd;
    pause();
    // _exit keeps a forked copy of the test program from running the parent's exit handlers.
    _exit(0);
  }
  // Waits up to 100 x 20 ms = 2 s for the child to have the file open. Started sooner, the
  // recovery could find it unheld and delete it.
  for (int i = 0; i < 100 && inst_test::Shell("fuser -s /var/lib/rpm/__db.003") != 0; ++i) usleep(20000);
  inst_test::PutMarker("/tmp/inst_ut_fail_command", 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(instcomm_rpm_retry_on_failure("echo done >> /tmp/runs", 1), kFailed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // the deadline and the one pause
  // The first run stalled before the command and the retry was refused, so the command never ran.
  EXPECT_FALSE(fs::exists("/tmp/runs"));
  EXPECT_TRUE(fs::exists("/var/lib/rpm/__db.003"));
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("ERROR: RPMDB still in use. Unable to continue\n"));
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
}

TEST_F(RpmRunnerTest, CommandLinesAreCountedOnceTheTablesExist) {
  char a0[] = "rpm", a1[] = "-q", a2[] = "name with blank";
  char *argv[] = {a0, a1, a2};
  // Holds only while nothing in this process has called instcomm_rpm_lib_init, since no code here
  // resets the handle. The suite that also calls it therefore comes later in the file.
  EXPECT_EQ(rpm_op_counter_hdl, nullptr);
  char *err = nullptr;
  EXPECT_EQ(instcomm_rpm_process_cli(3, argv, &err), static_cast<uint32_t>(kFailed));
  ASSERT_NE(err, nullptr);
  // The quotes show that the argument with blanks stayed one word.
  EXPECT_STREQ(err, "E:Failed to run the command rpm -q 'name with blank';");
  free(err);
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("The command is: rpm -q 'name with blank'\n"));
  EXPECT_EQ(rpm_card_type_str[1], nullptr);

  EXPECT_EQ(instcomm_rpm_lib_init(nullptr, nullptr), 0);
  EXPECT_STREQ(rpm_card_type_str[1], "rp");
  EXPECT_STREQ(rpm_card_type_str[254], "max");
  EXPECT_EQ(rpm_card_type_str[16], nullptr);
  char b2[] = "--version";
  char *ok[] = {a0, b2};
  EXPECT_EQ(instcomm_rpm_process_cli(2, ok, nullptr), 0u);
  EXPECT_EQ(instcomm_rpm_process_cli(3, argv, nullptr), static_cast<uint32_t>(kFailed));
  // Three command lines ran, but the first came before the table existed. The two after it count,
  // the failed one included.
  EXPECT_EQ(platform_test::gauge_cell("RPM_LIB", "RPM_OP_Counters", "INSTALL COUNTER"), std::optional<uint32_t>(2));
  uint32_t timed = 0;
  // Which bucket a run falls into depends on how long it took, so the buckets are summed.
  for (unsigned b = 0; b < 8; ++b)
    timed += platform_test::gauge_cell("RPM_LIB", "RPM_OP_Timers", "INSTALL TIME", b).value_or(0);
  EXPECT_EQ(timed, 2u);
  EXPECT_EQ(platform_test::gauge_cell("RPM_LIB", "RPM_OP_Counters", "QUERY COUNTER"), std::optional<uint32_t>(0));
}

// Runs body as the first process of a PID namespace of its own with its own
// /proc, so a probe of the running processes sees only what body starts (other
// programs on the machine run rpm too). body's result is the exit code.
int InOwnPidNamespace(int (*body)()) {
  // Two forks are needed: unshare(CLONE_NEWPID) moves only later children into the new namespace,
  // so the inner child is its first process.
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(100);
    const pid_t inner = fork();
    if (inner == 0) {
      // Mounts must be private first, or the new /proc could propagate to the rest of the machine.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(101);
      if (mount("proc", "/proc", "proc", 0, nullptr) != 0) _exit(102);
      _exit(body());
    }
    int st = 0;
    waitpid(inner, &st, 0);
    // Codes from 100 up mean the set-up failed, which keeps them apart from the small numbers body
    // returns.
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 103);
  }
  int st = 0;
  waitpid(outer, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 104;
}

// Returns the number of the first check that failed, or 0. It runs in a forked child, whose gtest
// failures would not reach the parent, so the exit code carries the result.
int StaleLockChecks() {
  std::ofstream("/var/lib/rpm/__db.004") << "stale";
  const pid_t rpm = fork();
  if (rpm == 0) {
    // /tmp/rpm is a copy of sleep; the kernel takes the process name from the file name, so it
    // shows up as "rpm" for 30 s.
    execl("/tmp/rpm", "rpm", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Until the exec the child still bears this program's name, so the probe has to wait, at most
  // 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && inst_test::ReadFile("/proc/" + std::to_string(rpm) + "/comm") != "rpm\n"; ++i)
    usleep(10000);
  if (rpm_process_running() != 1) return 1;
  if (rpm_remove_stale_db_lock() != instcomm_status_error(INSTCOMM_E_RPM_RUNNING)) return 2;
  if (!fs::exists("/var/lib/rpm/__db.004")) return 3;
  kill(rpm, SIGKILL);
  // Reaping matters: a zombie keeps its /proc entry and name, and would still be found as a
  // running rpm.
  waitpid(rpm, nullptr, 0);
  if (rpm_process_running() != 0) return 4;
  if (rpm_remove_stale_db_lock() != 0) return 5;
  if (fs::exists("/var/lib/rpm/__db.004")) return 6;
  return 0;
}

TEST_F(RpmRunnerTest, StaleLockRemovalWaitsForARunningRpm) {
  // A program merely named like rpm (this one) is no rpm process.
  fs::copy_file("/bin/sleep", "/tmp/rpm");
  EXPECT_EQ(InOwnPidNamespace(StaleLockChecks), 0);
}

TEST_F(RpmRunnerTest, TwoAttemptsOnTheCallingThread) {
  EXPECT_EQ(instcomm_rpm_retry("echo run >> /tmp/runs"), 0u);
  EXPECT_EQ(Lines("/tmp/runs"), 1u);
  // The second attempt gets " -v", which this command prints.
  EXPECT_NE(instcomm_rpm_retry("echo run >> /tmp/runs; echo $0 >/dev/null; false"), 0u);
  // One line from the first call and two from the failing one, 1 + 2 = 3.
  EXPECT_EQ(Lines("/tmp/runs"), 3u);
  EXPECT_EQ(instcomm_rpm_retry(nullptr), 0xFFFFFFFFu);
}

}  // namespace

namespace {

TEST(RpmLibInit, ATraceThatWillNotOpenLeavesTheRestSetUp) {
  // Makes only the next open fail, so the later initialisation in this test can open the trace.
  platform_test::krono_fail_next_open();
  EXPECT_EQ(instcomm_rpm_lib_init(nullptr, nullptr), 0);
  EXPECT_EQ(instcomm_rpm_krono_hdl_g, nullptr);
  EXPECT_NE(rpm_op_counter_hdl, nullptr);
  EXPECT_NE(rpm_op_time_hdl, nullptr);
  EXPECT_STREQ(rpm_card_type_str[0], "lc");
  // A second initialisation keeps the names it has.
  char *const rp = rpm_card_type_str[1];
  platform_test::krono_fail_next_enable();
  EXPECT_EQ(instcomm_rpm_krono_init(nullptr, nullptr) == 0, false);
  // The failure hits the first registration, the counters; the call still returns 0 because its
  // result is that of the timers.
  platform_test::gauge_fail_next_register();  // the counters
  EXPECT_EQ(instcomm_rpm_lib_init(nullptr, nullptr), 0);
  // Compares addresses, not text: a fresh copy of "rp" would have the same letters at another
  // address.
  EXPECT_EQ(rpm_card_type_str[1], rp);
  EXPECT_NE(instcomm_rpm_krono_hdl_g, nullptr);
}

}  // namespace
