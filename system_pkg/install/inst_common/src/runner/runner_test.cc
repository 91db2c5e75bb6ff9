// The command runners with real bash children, inside a private mount namespace.
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "instcomm_log.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "runner/argv_runner.h"
#include "runner/captured_run.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "runner/db_locks.h"
#include "runner/runner_settings.h"
#include "runner/runner_test_support.h"

namespace {

using namespace std::chrono_literals;
using inst_test::ReadAll;

const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

// The budget, the stall length, the rpm deadline and the quiet flag belong to the whole process.
// SetUp puts them back to their production values before each test, because a test that shortens
// one leaves it that way.
class RunnerTest : public inst_test::SystemPathsTest {
 protected:
  void SetUp() override {
    inst_test::SystemPathsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    inst::runner::testing::SetCommandBudget(360s);
    inst::runner::testing::SetStallDuration(300s);
    inst::runner::testing::SetRpmDeadline(300s);
    (void)inst::runner::TakeQuietFlag();
  }
  void TearDown() override {
    // A marker left behind would lift the budget of later tests; the two variables set the exit
    // codes of the shell functions the tests call.
    unlink("/tmp/wise");
    unsetenv("INSTALL_FUNCTIONS_EXIT_clear_install_logs");
    unsetenv("INSTALL_FUNCTIONS_EXIT_is_tmpfs_mounted");
  }
};

TEST_F(RunnerTest, WsystemReturnsTheRawWaitStatus) {
  EXPECT_EQ(wsystem("exit 0"), 0);
  EXPECT_EQ(wsystem("exit 1"), 256);
  EXPECT_EQ(wsystem("exit 3"), 768);
  // A shell ended by a signal gives -1, not the raw status 9; the signal number is found in the
  // log alone.
  EXPECT_EQ(wsystem("kill -9 $$"), -1);
  EXPECT_NE(Log().find("Cmd killed by signal. Waitpid status = 0x0009\n"), std::string::npos);
  EXPECT_EQ(wsystem(nullptr), -1);
  EXPECT_NE(Log().find("wsystem : Command argument is NULL\n"), std::string::npos);
}

TEST_F(RunnerTest, WsystemRunsInItsOwnGroupAndHidesSecretLines) {
  // $$ is the pid of bash, so a process group id equal to it means the shell leads a group of its
  // own.
  EXPECT_EQ(wsystem("test $(ps -o pgid= $$) -eq $$"), 0);
  // The program true ignores its arguments, so the script name here does nothing but make
  // CommandIsSecret match. The same line goes through five runners, and one search of the log at
  // the end covers them all.
  EXPECT_EQ(wsystem("true inst_sftp_download.sh user:secret"), 0);
  EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "true inst_sftp_download.sh user:secret"), 0u);
  EXPECT_EQ(inst_runcmd(nullptr, 0, "true inst_sftp_download.sh user:secret"), 0u);
  char *none = nullptr;
  EXPECT_EQ(inst_runcmd_buffer("true inst_sftp_download.sh user:secret", &none), 0u);
  EXPECT_EQ(wsystem_popen("true inst_sftp_download.sh user:secret", nullptr), 0);
  EXPECT_EQ(Log().find("secret"), std::string::npos);
  // An ordinary line is still logged, which shows that the search above did not pass merely
  // because nothing was written.
  EXPECT_NE(Log().find("wsystem: test $(ps -o pgid= $$) -eq $$\n"), std::string::npos);
}

// A helper process whose thread runs wsystem and then dies leaves no command behind.
TEST_F(RunnerTest, WsystemChildDiesWithItsParent) {
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    // wsystem blocks for as long as its command runs, so it gets a thread while the helper's main
    // thread watches for the pid file. The pid is written under another name and moved into place,
    // so the file is not seen half written, and exec lets sleep keep that pid.
    std::thread([] {
      (void)wsystem("echo $$ > /tmp/shellpid.tmp; mv /tmp/shellpid.tmp /tmp/shellpid; exec sleep 100");
    }).detach();
    // Waits up to 200 * 20 ms = 4 s for the command to be under way; leaving earlier could end the
    // helper before there was a command to outlive it.
    for (int i = 0; i < 200 && access("/tmp/shellpid", F_OK) != 0; ++i) usleep(20000);
    // _exit skips the exit handlers and the test framework state copied from the parent.
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(helper, &st, 0), helper);
  const pid_t sleeper = static_cast<pid_t>(std::stol(ReadAll("/tmp/shellpid")));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    inst_test::GroupAlive(sleeper);  // reaps it once it has died
    // Signal 0 only asks whether the process exists. An unreaped zombie still counts as existing,
    // hence the reaping on the line before.
    gone = kill(sleeper, 0) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the command outlived its parent";
  if (!gone) kill(sleeper, SIGKILL);
}

TEST_F(RunnerTest, OutbuffCapturesStdoutAndLogsBothStreams) {
  char out[64] = "stale";
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "echo %s; echo %s >&2", "first", "second"), 0u);
  EXPECT_STREQ(out, "first");
  const std::string log = Log();
  EXPECT_NE(log.find("\nRun cmd >> echo first; echo second >&2\n"), std::string::npos);
  EXPECT_NE(log.find("first\n"), std::string::npos);
  EXPECT_NE(log.find("second\n"), std::string::npos);
  EXPECT_NE(log.find("Cmd exited. Waitpid status = 0x0000, Exit status = 0\n"), std::string::npos);

  // Emptied so that the searches below see the second run alone.
  truncate(inst_test::InstallLogPath().c_str(), 0);
  inst_runcmd_nologs();
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "echo hidden-out; echo shown-err >&2"), 0u);
  EXPECT_STREQ(out, "hidden-out");
  // The text stands in the command as well as in its output, so one search shows that both stayed
  // out of the log. Standard error is logged even for a quiet run.
  EXPECT_EQ(Log().find("hidden-out"), std::string::npos);
  EXPECT_NE(Log().find("shown-err"), std::string::npos);
}

TEST_F(RunnerTest, OutbuffStatusFamily) {
  char out[64];
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "echo kept; exit 3"), kFailed);
  // Output is copied to the caller before the status is decided, so a failing command still
  // delivers it.
  EXPECT_STREQ(out, "kept");
  EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "kill -9 $$"), kFailed);
  EXPECT_NE(Log().find("Cmd killed by signal. Waitpid status = 0x0009\n"), std::string::npos);
  strcpy(out, "untouched");
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, nullptr), kFailed);
  // A NULL format is refused before the buffer is touched, unlike inst_runcmd, which empties it
  // first.
  EXPECT_STREQ(out, "untouched");
  // Here bash itself starts and then exits with 127, so the failure arrives as an exit code and
  // not as a failed exec.
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "/nonexistent/tool"), kFailed);
}

// Only the final line end of the whole output goes; lines arriving apart stay
// apart; output after standard error closed is kept.
TEST_F(RunnerTest, OutbuffKeepsLinesApartAndLateOutput) {
  // For "a\n\n" three characters arrive, the last being a line end, so two are kept: "a\n". The
  // one-second sleep makes the two lines arrive in separate chunks, where trimming each chunk
  // would join them.
  const struct {
    const char *cmd;
    const char *want;
  } cases[] = {
      {"echo one; sleep 1; echo two", "one\ntwo"},
      {"echo e >&2; exec 2>&-; sleep 0.3; echo late", "late"},
      {"printf 'no newline'", "no newline"},
      {"printf 'a\\n\\n'", "a\n"},
      {"true", ""},
  };
  for (const auto &c : cases) {
    char out[256];
    EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "%s", c.cmd), 0u) << c.cmd;
    EXPECT_STREQ(out, c.want) << c.cmd;
  }
}

TEST_F(RunnerTest, OutbuffTenMebibytesWithInterleavedStderr) {
  constexpr size_t kLines = 1310720;  // "0000001\n" ... : 8 bytes each, 10 MiB
  std::string want;
  want.reserve(kLines * 8);
  char line[16];
  for (size_t i = 1; i <= kLines; ++i) {
    snprintf(line, sizeof line, "%07zu\n", i);
    want += line;
  }
  want.pop_back();  // the final line end only
  std::vector<char> out(kLines * 8 + 1);
  // Keeps the 10 MiB of standard output out of the log; the "err" lines travel on standard error
  // and are logged all the same.
  inst_runcmd_nologs();
  // The runner stops reading when bash ends, and bash does not wait for a
  // process substitution by itself: without the wait, awk's last lines may come
  // too late.
  const uint64_t st = inst_runcmd_outbuff(
      out.data(), static_cast<int>(out.size()),
      "seq -w 1 %zu | { tee >(awk 'NR %% 65536 == 0 { print \"err \" NR > \"/dev/stderr\" }') && wait $!; }", kLines);
  EXPECT_EQ(st, 0u);
  EXPECT_EQ(strlen(out.data()), want.size());
  EXPECT_TRUE(want == out.data()) << "captured output differs";
  const std::string log = Log();
  // awk prints one line for each 65536 it reads, so 1310720 / 65536 = 20 lines must be found.
  for (size_t n = 65536; n <= kLines; n += 65536) {
    EXPECT_NE(log.find("err " + std::to_string(n)), std::string::npos) << n;
  }

  // Cut to the buffer, still a success.
  char small[100];
  EXPECT_EQ(inst_runcmd_outbuff(small, sizeof small, "seq -w 1 %zu", kLines), 0u);
  // 99 characters and the terminator fill the buffer: twelve whole lines of 8 bytes make 96, and
  // three characters of the thirteenth follow.
  EXPECT_EQ(std::string(small), want.substr(0, 99));
}

TEST_F(RunnerTest, OutbuffCommandLengthLimits) {
  // bash shows the line it was given: the last 16 characters say whether the
  // suffix was appended.
  auto line_of = [](size_t len) {
    // The # turns the padding, and the suffix when there is one, into a shell comment, so the echo
    // is all that runs and it prints the tail of the line.
    std::string cmd = "echo \"${BASH_EXECUTION_STRING: -16}\" #";
    cmd.append(len - cmd.size(), 'x');
    return cmd;
  };
  char out[64];
  // The suffix has 16 characters and the limit is 10239, so 10223 is the longest command that
  // still gets it: 10223 + 16 = 10239. One character more and the line runs as given.
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "%s", line_of(10223).c_str()), 0u);
  EXPECT_STREQ(out, " ; E=$?; exit $E");
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "%s", line_of(10224).c_str()), 0u);
  EXPECT_EQ(std::string(out), std::string(16, 'x'));
  // The longest command accepted at all: 10239 characters and the terminator fill the 10240-byte
  // buffer.
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "%s", line_of(10239).c_str()), 0u);
  EXPECT_EQ(std::string(out), std::string(16, 'x'));
  strcpy(out, "as it was");
  // vsnprintf reports 10240, one over the limit, so nothing runs and the caller's buffer keeps its
  // text.
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "%s", line_of(10240).c_str()), kFailed);
  EXPECT_STREQ(out, "as it was");
  EXPECT_NE(Log().find("Command buffer creation failed: 10240\n"), std::string::npos);
  // The exit code still comes through the suffix.
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "false"), kFailed);
}

TEST_F(RunnerTest, BudgetKillsTheGroupAndLeavesNoZombie) {
  inst::runner::testing::SetCommandBudget(800ms);
  char out[64];
  const auto start = std::chrono::steady_clock::now();
  // Leaves a background subshell, a background sleep and a foreground sleep in the group, so
  // killing the shell alone would not be enough.
  const inst::runner::CapturedRun run =
      inst::runner::RunShellCaptured("echo before; (sleep 100; echo late) & sleep 100 & sleep 100", out, sizeof out);
  // Far below the 100 s of the sleeps, so passing means that none of them was waited for, while a
  // slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(run.status, kFailed);
  EXPECT_TRUE(run.outcome.timed_out);
  // What was printed before the kill is still handed over, although the status is a failure.
  EXPECT_STREQ(out, "before");
  const std::string log = Log();
  EXPECT_NE(log.find("select() timedout waiting for output\n"), std::string::npos);
  EXPECT_NE(log.find("INFO: select timed-out. Returning error\n"), std::string::npos);
  const pid_t pgid = run.outcome.pid;
  // -1 means the shell is no longer a child of this process, so the runner has collected it; 0
  // would mean it was still running.
  EXPECT_EQ(waitpid(pgid, nullptr, WNOHANG), -1) << "the shell was not reaped";
  bool alive = true;
  // Group members other than the shell may take a moment to vanish after the kill, so this polls
  // for up to 100 * 50 ms = 5 s.
  for (int i = 0; i < 100 && alive; ++i) {
    alive = inst_test::GroupAlive(pgid);
    if (alive) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(alive) << "a process of the group survived";
}

TEST_F(RunnerTest, WiseMarkerCountsOnlyAsRootOwnedRegularFile) {
  // The command below takes 1.5 s, three times the budget, so it can succeed only when the marker
  // has lifted the budget.
  inst::runner::testing::SetCommandBudget(500ms);
  char out[32];
  // Not a regular file of root's: the budget holds.
  ASSERT_EQ(symlink("/etc/hostname", "/tmp/wise"), 0);
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "sleep 1.5; echo done"), kFailed);
  // The link has to go first: open with O_CREAT would follow it and leave a link in place instead
  // of a regular file.
  unlink("/tmp/wise");
  ASSERT_EQ(close(open("/tmp/wise", O_CREAT | O_WRONLY, 0644)), 0);
  // Now a regular file, but with an owner other than root, so only the ownership rule can reject
  // it.
  ASSERT_EQ(chown("/tmp/wise", 65534, 65534), 0);
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "sleep 1.5; echo done"), kFailed);
  // Root's regular file: no budget.
  ASSERT_EQ(chown("/tmp/wise", 0, 0), 0);
  EXPECT_EQ(inst_runcmd_outbuff(out, sizeof out, "sleep 1.5; echo done"), 0u);
  EXPECT_STREQ(out, "done");
}

TEST_F(RunnerTest, QuietFlagIsTakenByTheNextRunOnAnyThread) {
  inst_runcmd_nologs();
  // Joined before the next run starts, so it is certain which run takes the flag. It was set on
  // the main thread and is taken on this one, so it cannot be per thread.
  std::thread([] { EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "echo quiet-run"), 0u); }).join();
  EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "echo loud-run"), 0u);
  const std::string log = Log();
  EXPECT_EQ(log.find("quiet-run"), std::string::npos);
  // The second run is logged again, which shows that the first one cleared the flag.
  EXPECT_NE(log.find("Run cmd >> echo loud-run"), std::string::npos);
}

TEST_F(RunnerTest, RuncmdBufferLimitsAndCuts) {
  char out[100];
  std::string cmd = "echo ok #";
  // 4094 is the 4096-byte buffer less 2, the longest command inst_runcmd accepts; the one
  // character added below makes it refuse.
  cmd.append(4094 - cmd.size(), 'x');
  EXPECT_EQ(inst_runcmd(out, sizeof out, "%s", cmd.c_str()), 0u);
  EXPECT_STREQ(out, "ok\n");
  cmd += 'x';
  EXPECT_EQ(inst_runcmd(out, sizeof out, "%s", cmd.c_str()), kFailed);
  // The "ok" of the call before is gone because inst_runcmd empties the buffer before it looks at
  // the command.
  EXPECT_STREQ(out, "");
  // Output past the buffer is cut at the limit, never dropped chunk by chunk.
  EXPECT_EQ(inst_runcmd(out, sizeof out, "head -c 20000 /dev/zero | tr '\\0' y"), 0u);
  // 99 characters and the terminator fill the 100 bytes, and the cut does not turn the status into
  // a failure.
  EXPECT_EQ(std::string(out), std::string(99, 'y'));
  EXPECT_EQ(inst_runcmd(out, sizeof out, "exit 2"), kFailed);
  EXPECT_EQ(inst_runcmd(nullptr, 0, "true"), 0u);
}

TEST_F(RunnerTest, RuncmdBufferToHeap) {
  char *out = nullptr;
  EXPECT_EQ(inst_runcmd_buffer("true", &out), 0u);
  // Without output there is no allocation, so the pointer stays null and there is nothing to free.
  EXPECT_EQ(out, nullptr);
  // The numbers come to 168894 bytes, more than a default Linux pipe holds at once, so the text
  // has to be put together from several reads.
  EXPECT_EQ(inst_runcmd_buffer("seq 1 30000", &out), 0u);
  ASSERT_NE(out, nullptr);
  std::string want;
  for (int i = 1; i <= 30000; ++i) want += std::to_string(i) + "\n";
  EXPECT_EQ(std::string(out), want);
  // Passes the block from the call before, which realloc resizes; the new text replaces the old
  // one and is not added to it.
  EXPECT_EQ(inst_runcmd_buffer("echo replaced", &out), 0u);
  EXPECT_STREQ(out, "replaced\n");
  free(out);
  // The next call may hand this pointer to realloc, so it must not keep the freed address.
  out = nullptr;
  EXPECT_EQ(inst_runcmd_buffer("kill -9 $$", &out), kFailed);
  EXPECT_NE(Log().find("Command terminated due to signal 9\n"), std::string::npos);
  EXPECT_EQ(inst_runcmd_buffer("exit 4", &out), kFailed);
  EXPECT_NE(Log().find("Command exited with status 4\n"), std::string::npos);
}

TEST_F(RunnerTest, WsystemPopenStatusOutputAndFile) {
  EXPECT_EQ(wsystem_popen("true", nullptr), 0);
  EXPECT_NE(Log().find("wsystem_popen: Output = \n"), std::string::npos);
  EXPECT_EQ(wsystem_popen("echo one; echo two", "/tmp/popen.out"), 0);
  EXPECT_EQ(ReadAll("/tmp/popen.out"), "one\ntwo\n");
  // The command itself succeeds here, so -1 reports the output file that could not be written. In
  // the next call the command fails, and its own status, 2 * 256 = 512, takes precedence.
  EXPECT_EQ(wsystem_popen("echo x", "/tmp/missing-dir/out"), -1);
  EXPECT_EQ(wsystem_popen("exit 2", "/tmp/missing-dir/out"), 512);
  EXPECT_EQ(wsystem_popen(nullptr, nullptr), -1);
  EXPECT_NE(Log().find("wsystem_popen: Command = exit 2. Return = 512\n"), std::string::npos);
}

TEST_F(RunnerTest, WsystemDebugKeepsStderrOfAFailureAndNoCaptureFile) {
  // A link planted under the old fixed name is not followed.
  ASSERT_EQ(close(open("/tmp/victim", O_CREAT | O_WRONLY, 0644)), 0);
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/std_err.log"), 0);
  // Without an output file a failure comes back as the library's failure code; the call further
  // down, which names a file, returns the wait status 256 instead.
  EXPECT_EQ(wsystem_debug("echo the-reason >&2; exit 4", nullptr), kFailed);
  std::string log = Log();
  EXPECT_NE(log.find("wsystem_debug: Printing error log\n"), std::string::npos);
  EXPECT_NE(log.find("the-reason\n"), std::string::npos);
  // Still empty, so the error text did not go through the planted link.
  EXPECT_EQ(ReadAll("/tmp/victim"), "");
  glob_t g{};
  // No match means the capture file was removed again after its text had been copied to the log.
  EXPECT_EQ(glob("/tmp/std_err.log.*", 0, nullptr, &g), GLOB_NOMATCH);
  globfree(&g);

  EXPECT_EQ(wsystem_debug("echo out; echo err-text >&2; exit 1", "/tmp/debug.out"), 256u);
  EXPECT_EQ(ReadAll("/tmp/debug.out"), "out\n");
  EXPECT_EQ(wsystem_debug("echo fine >&2", nullptr), 0u);
  EXPECT_EQ(wsystem_debug(nullptr, nullptr), kFailed);
}

TEST_F(RunnerTest, TmpfsDecidesWhereCapturesGo) {
  EXPECT_FALSE(instcomm_is_tmpfs_mounted());
  EXPECT_NE(Log().find("INFO: tmpfs not found \n"), std::string::npos);
  // From here on the same question gets the other answer, so the first check has to come before
  // the mount.
  ASSERT_TRUE(inst_test::MountTmpfs("/media/install_tmpfs"));
  EXPECT_TRUE(instcomm_is_tmpfs_mounted());
  EXPECT_NE(Log().find("INFO: tmpfs found\n"), std::string::npos);
  EXPECT_NE(Record().find("is_tmpfs_mounted 1\n[/media/install_tmpfs]\n"), std::string::npos);
  EXPECT_NE(Log().find("wsystem: source /opt/vexil/tessarin/bin/install-functions.sh;  is_tmpfs_mounted "
                       "/media/install_tmpfs\n"),
            std::string::npos);

  // The redirection is appended to the line, so it reaches its last command.
  EXPECT_EQ(wsystem_debug("sh -c 'readlink /proc/$$/fd/2 > /tmp/capture-name; exit 1'", nullptr), kFailed);
  // The inner sh reads the link of its own descriptor 2, which names the file that standard error
  // goes to. rfind with position 0 tests for a prefix, since the end of the name varies.
  EXPECT_EQ(ReadAll("/tmp/capture-name").rfind("/media/install_tmpfs/std_err.log.", 0), 0u);

  // An exit code of 2 is neither of the expected answers; it is logged and counts as not mounted,
  // although the mount is still there.
  setenv("INSTALL_FUNCTIONS_EXIT_is_tmpfs_mounted", "2", 1);
  EXPECT_FALSE(instcomm_is_tmpfs_mounted());
  EXPECT_NE(Log().find("ERROR: Unknown return value 2 from is_tmpfs_mounted \n"), std::string::npos);
  umount("/media/install_tmpfs");
}

TEST_F(RunnerTest, ClearInstallLogs) {
  EXPECT_EQ(instcomm_clear_install_logs(nullptr), 1u);
  // An empty record shows that the NULL argument was refused before the shell function ran.
  EXPECT_EQ(Record(), "");
  EXPECT_EQ(instcomm_clear_install_logs("all"), 0u);
  EXPECT_EQ(Record(), "clear_install_logs 1\n[all]\n");
  // The command text for an ordinary argument is the one the scripts know.
  EXPECT_NE(Log().find("Run cmd >> source /opt/vexil/tessarin/bin/install-functions.sh;  clear_install_logs all \n"),
            std::string::npos);
  EXPECT_NE(Log().find("clear install logs done successfuly\n"), std::string::npos);
  setenv("INSTALL_FUNCTIONS_EXIT_clear_install_logs", "1", 1);
  // The function's exit code 1 reaches the caller as the library's failure code, not as 1.
  EXPECT_EQ(instcomm_clear_install_logs("all"), kFailed);
  EXPECT_NE(Log().find("WARNING: clear_install_logs run is not clean \n"), std::string::npos);
}

// Worker thread body: stall marker, retry after the database check, cancellation.
rpm_cmd_thread_arg *WorkerArg(const char *cmd, uint32_t debug) {
  // The worker owns the argument and releases both the struct and its cmd with free, so both must
  // come from malloc; the caller must not touch them after the thread starts.
  auto *a = static_cast<rpm_cmd_thread_arg *>(malloc(sizeof(rpm_cmd_thread_arg)));
  a->cmd = strdup(cmd);
  a->debug = debug;
  return a;
}

uint64_t RunWorker(const char *cmd, uint32_t debug) {
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, nullptr, wsystem_wrap, WorkerArg(cmd, debug)), 0);
  void *ret = nullptr;
  EXPECT_EQ(pthread_join(t, &ret), 0);
  // The worker returns its status inside a pointer, and this undoes the same two casts in reverse.
  return static_cast<uint64_t>(reinterpret_cast<intptr_t>(ret));
}

// Adds an rpm database directory with two empty lock files, and on request a process that holds
// one of them open.
class RpmDbTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // After a skipped or failed set-up the files must not be created, since /var/lib/rpm could
    // then be the machine's own.
    if (IsSkipped() || HasFatalFailure()) return;
    mkdir("/var/lib/rpm", 0755);
    for (const char *f : {"/var/lib/rpm/__db.001", "/var/lib/rpm/__db.002"}) close(open(f, O_CREAT | O_WRONLY, 0644));
  }
  void TearDown() override {
    // holder_ is -1 unless HoldDb forked, and kill with -1 would signal every process this one is
    // allowed to reach.
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    RunnerTest::TearDown();
  }
  void HoldDb() {
    holder_ = fork();
    if (holder_ == 0) {
      // bash opens the lock file as descriptor 3, which stays open across exec, so the sleep goes
      // on holding it under the same pid.
      execl("/bin/bash", "bash", "-c", "exec 3</var/lib/rpm/__db.001; exec sleep 100", nullptr);
      _exit(127);
    }
    // The fork returns before the file is open, so the test goes on only once fuser reports a
    // holder; otherwise the check could find the file free.
    for (int i = 0; i < 100; ++i) {
      if (system("fuser -s /var/lib/rpm/__db.001") == 0) return;
      usleep(20000);
    }
    ADD_FAILURE() << "holder did not open the file";
  }
  pid_t holder_ = -1;
};

TEST_F(RpmDbTest, FreeFilesAreRemoved) {
  uint8_t in_use = 0;
  EXPECT_EQ(instcomm_check_rpmdb_sanity(&in_use), 0u);
  EXPECT_EQ(in_use, 0);
  // The directory itself must survive; only the lock files in it are removed.
  EXPECT_NE(access("/var/lib/rpm", F_OK), -1);
  EXPECT_EQ(access("/var/lib/rpm/__db.001", F_OK), -1);
  EXPECT_EQ(access("/var/lib/rpm/__db.002", F_OK), -1);
}

TEST_F(RpmDbTest, HeldFilesStay) {
  HoldDb();
  uint8_t in_use = 0;
  EXPECT_EQ(instcomm_check_rpmdb_sanity(&in_use), kFailed);
  EXPECT_EQ(in_use, 1);
  EXPECT_EQ(access("/var/lib/rpm/__db.001", F_OK), 0);
  EXPECT_NE(Log().find("ERROR: Processes using rpmdb are: "), std::string::npos);
}

TEST_F(RpmDbTest, MissingFuserRemovesNothing) {
  mkdir("/tmp/empty-bin", 0755);
  const std::string path = getenv("PATH");
  // With an empty directory as the whole PATH, fuser cannot be found. The old value is put back
  // before the expectations, so a failing one does not leave the process without its tools.
  setenv("PATH", "/tmp/empty-bin", 1);
  uint8_t in_use = 0;
  const uint64_t st = instcomm_check_rpmdb_sanity(&in_use);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(st, kFailed);
  // A check that could not run is a failure but not a sign of use, so the flag stays 0 and the
  // files stay in place.
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(access("/var/lib/rpm/__db.001", F_OK), 0);
}

TEST_F(RpmDbTest, NoDatabaseDirectory) {
  system("rm -rf /var/lib/rpm");
  // Also shows that a null in_use is accepted.
  EXPECT_EQ(instcomm_check_rpmdb_sanity(nullptr), kFailed);
  EXPECT_NE(Log().find("ERROR: Unable to stat both rpmdb locations\n"), std::string::npos);
  // The check gives up before looking for holders when neither directory exists.
  EXPECT_EQ(Log().find("fuser"), std::string::npos);
}

TEST_F(RpmDbTest, WorkerRetriesOnceAfterTheCheck) {
  EXPECT_EQ(RunWorker("exit 0", 0), 0u);
  // Fails, database free: removed, run again (fails again).
  EXPECT_EQ(RunWorker("exit 3", 0), 768u);
  std::string log = Log();
  EXPECT_NE(log.find("RPM command failed to execute. Retrying\n"), std::string::npos);
  // The check between the two runs deleted the lock files, which is why the second run was
  // allowed.
  EXPECT_EQ(access("/var/lib/rpm/__db.001", F_OK), -1);
  // Succeeds on the retry.
  truncate(inst_test::InstallLogPath().c_str(), 0);
  // The first run creates the file and fails, the second finds it and succeeds, so a result of 0
  // proves that there were two runs.
  EXPECT_EQ(RunWorker("test -e /tmp/second || { touch /tmp/second; exit 1; }", 1), 0u);
  EXPECT_NE(Log().find("RPM executed successfully on retry\n"), std::string::npos);
}

TEST_F(RpmDbTest, WorkerWithDatabaseInUseEndsWithTheFirstResult) {
  HoldDb();
  // 5 * 256 = 1280 is the status of the first run: with the database held, the worker pauses and
  // does not run the command again.
  EXPECT_EQ(RunWorker("exit 5", 0), 1280u);
  EXPECT_NE(Log().find("RPMDB in use. Delay and retry\n"), std::string::npos);
}

// A run of this process that holds the database (a load-path change runs
// queries side by side) is let end before a failed run's check: the check
// finds the database free instead of in use.
TEST_F(RpmDbTest, AFailedRunsCheckLetsThisProcesssOtherRunsEnd) {
  // Holds the file for 0.5 s, less than the one second LetOtherRunsEnd waits at most, so the
  // failing run below should find it released.
  std::thread holder([] { EXPECT_EQ(RunWorker("exec 3</var/lib/rpm/__db.001; sleep 0.5", 0), 0u); });
  bool held = false;
  // Waits until the hold can be seen; if the failing run started earlier, there would be nothing
  // for it to wait for and the test would prove little.
  for (int i = 0; i < 100 && !(held = system("fuser -s /var/lib/rpm/__db.001") == 0); ++i) usleep(10000);
  EXPECT_TRUE(held);
  EXPECT_EQ(RunWorker("exit 3", 0), 768u);
  holder.join();
  const std::string log = Log();
  EXPECT_NE(log.find("RPM command failed to execute. Retrying\n"), std::string::npos);
  // Both messages belong to a held database, so their absence shows that the check ran after the
  // other run had ended.
  EXPECT_EQ(log.find("RPMDB in use"), std::string::npos);
  EXPECT_EQ(log.find("Processes using rpmdb"), std::string::npos);
}

// The lock files of a root's database go only when nobody holds any of them;
// the root is a directory name, not a pattern, and only the lock files match.
TEST_F(RpmDbTest, RootLockFilesGoOnlyWhenFree) {
  // Read as a pattern, this name would also match /tmp/lockroot-x: the bracket takes the "r" and
  // the star the rest. The lock file there must therefore still exist at the end.
  const std::string db = "/tmp/lock[root]*/rpmdb/lib/rpm";
  ASSERT_EQ(system(("mkdir -p '" + db + "' /tmp/lockroot-x/rpmdb/lib/rpm").c_str()), 0);
  for (const char *name : {"__db.001", "__db.002", "__db.010", "Packages"}) {
    close(open((db + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644));
  }
  close(open("/tmp/lockroot-x/rpmdb/lib/rpm/__db.001", O_CREAT | O_WRONLY, 0644));
  const pid_t holder = fork();
  if (holder == 0) {
    execl("/bin/bash", "bash", "-c", ("exec 3<'" + db + "/__db.002'; exec sleep 100").c_str(), nullptr);
    _exit(127);
  }
  for (int i = 0; i < 100 && system(("fuser -s '" + db + "/__db.002'").c_str()) != 0; ++i) usleep(20000);
  const std::vector<inst::runner::DbLockFiles> where = {inst::runner::RootDbLockFiles("/tmp/lock[root]*")};
  // Only __db.002 is held, yet __db.001 must stay too: one holder protects the whole set.
  EXPECT_EQ(inst::runner::RemoveDbLocksIfUnheld(where).state, inst::runner::DbLockRemoval::kHeld);
  EXPECT_EQ(access((db + "/__db.001").c_str(), F_OK), 0);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  const inst::runner::DbLockRemoval r = inst::runner::RemoveDbLocksIfUnheld(where);
  EXPECT_EQ(r.state, inst::runner::DbLockRemoval::kRemoved);
  // __db.001 and __db.002 count; __db.010 and Packages lie outside the pattern and are checked to
  // be still there.
  EXPECT_EQ(r.found, 2u);
  EXPECT_NE(access((db + "/__db.001").c_str(), F_OK), 0);
  EXPECT_NE(access((db + "/__db.002").c_str(), F_OK), 0);
  EXPECT_EQ(access((db + "/__db.010").c_str(), F_OK), 0);
  EXPECT_EQ(access((db + "/Packages").c_str(), F_OK), 0);
  EXPECT_EQ(access("/tmp/lockroot-x/rpmdb/lib/rpm/__db.001", F_OK), 0);
}

// Lock file paths reach the check as plain paths whatever they hold: shell
// syntax in a directory's name is neither run nor split, and the files go only
// when nobody holds them (a file this process holds open counts).
TEST_F(RpmDbTest, LockPathsWithShellSyntaxArePlainPaths) {
  const char *const kRan = "/tmp/shell-ran";
  // Several of these names would create the file kRan if a shell ever expanded them; the others
  // hold a space, quotes, a pipe, a star or a line break, which would split or change the path.
  const char *const dirs[] = {"/tmp/lock dir",
                              "/tmp/lock;touch /tmp/shell-ran",
                              "/tmp/lock$(touch /tmp/shell-ran)",
                              "/tmp/lock`touch /tmp/shell-ran`",
                              "/tmp/lock'\"|&>x*",
                              "/tmp/lock\ntouch x"};
  for (const char *dir : dirs) {
    for (const bool held : {true, false}) {
      SCOPED_TRACE(std::string(dir) + (held ? ", held" : ", free"));
      std::filesystem::create_directories(dir);
      const std::string a = std::string(dir) + "/__db.001", b = std::string(dir) + "/__db.002";
      for (const std::string &f : {a, b}) ASSERT_EQ(close(open(f.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
      // An open descriptor of this very process makes the file held; with -1 nothing is open. The
      // holder lives to the end of the loop body, so it covers the removal and the checks after
      // it.
      inst::UniqueFd holder(held ? open(a.c_str(), O_RDONLY | O_CLOEXEC) : -1);
      const inst::runner::DbLockRemoval r = inst::runner::RemoveDbLocksIfUnheld({{dir, "__db.00*"}});
      EXPECT_EQ(r.found, 2u);
      EXPECT_EQ(r.state, held ? inst::runner::DbLockRemoval::kHeld : inst::runner::DbLockRemoval::kRemoved);
      EXPECT_EQ(access(a.c_str(), F_OK) == 0, held);
      EXPECT_EQ(access(b.c_str(), F_OK) == 0, held);
      EXPECT_NE(access(kRan, F_OK), 0);
      // Some names contain slashes and so became nested directories. Element 2 of the path, after
      // "/" and "tmp", is the topmost one, and removing it clears everything for the next round.
      std::filesystem::remove_all(std::filesystem::path("/tmp") / *std::next(std::filesystem::path(dir).begin(), 2));
    }
  }
}

TEST_F(RunnerTest, WorkerStallMarker) {
  // Much shorter than the 300 s deadline, so the stall ends by itself and the result is 0,
  // although the worker's own command did not run.
  inst::runner::testing::SetStallDuration(200ms);
  ASSERT_EQ(close(open("/tmp/inst_ut_fail_command", O_CREAT | O_WRONLY, 0644)), 0);
  EXPECT_EQ(RunWorker("touch /tmp/ran", 0), 0u);
  EXPECT_NE(Log().find("stalling rpm command for 300s\n"), std::string::npos);
  // The marker is used up by one run.
  EXPECT_NE(access("/tmp/inst_ut_fail_command", F_OK), 0);
  EXPECT_NE(access("/tmp/ran", F_OK), 0);
}

// The thread body keeps the rpm runner's deadline as its other entry point
// does: a hanging command, or the stall the marker starts, is killed with its
// group when the deadline comes, and the result is the stall's failure.
TEST_F(RunnerTest, WorkerMeetsTheDeadline) {
  inst::runner::testing::SetRpmDeadline(1s);
  // Both the stall and the hanging command would last 100 s, so only the 1 s deadline can end
  // either of them in time.
  inst::runner::testing::SetStallDuration(100s);
  struct Case {
    const char *what;
    bool marker;
  };
  for (const Case c : {Case{"hanging command", false}, Case{"stall marker", true}}) {
    SCOPED_TRACE(c.what);
    // Both cases log the same message, so the first one's must not be left for the second to find.
    truncate(inst_test::InstallLogPath().c_str(), 0);
    if (c.marker) {
      ASSERT_EQ(close(open("/tmp/inst_ut_fail_command", O_CREAT | O_WRONLY, 0644)), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunWorker("echo $$ > /tmp/hung.pid; exec sleep 100", 1), kFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_NE(Log().find("ERROR! RPM CMD thread stalled more than 1 s, database must be corrupted\n"),
              std::string::npos);
    // In the stall case the command is not started, so there is no pid file to read.
    if (!c.marker) {
      const pid_t pid = atoi(ReadAll("/tmp/hung.pid").c_str());
      ASSERT_GT(pid, 0);
      // Collects dead children first: an unreaped one would still answer signal 0 and look alive.
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      EXPECT_NE(kill(pid, 0), 0);
    }
  }
}

// The RPM layer cancels a stalled worker: the cancel lands in the wait for the
// command, so the log and the allocator stay usable.
TEST_F(RunnerTest, WorkerCanBeCancelledWhileItWaits) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, wsystem_wrap, WorkerArg("sleep 3", 1)), 0);
  // Gives the worker time to reach the wait for its command, the place where the cancel is meant
  // to land; the command lasts 3 s.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(pthread_cancel(t), 0);
  void *ret = nullptr;
  ASSERT_EQ(pthread_join(t, &ret), 0);
  EXPECT_EQ(ret, PTHREAD_CANCELED);
  // If the cancelled thread had left a lock held in the logger or the allocator, these calls could
  // hang.
  EXPECT_EQ(instcomm_log("after cancel\n"), 0);
  EXPECT_EQ(inst_runcmd_outbuff(nullptr, 0, "true"), 0u);
}

TEST_F(RunnerTest, DetachedThreadStarter) {
  // Static because the thread is detached and could still write here after the test has returned;
  // it also lets the lambda stay without captures, as a plain function pointer requires.
  static std::atomic<int> ran{0};
  ASSERT_EQ(inst_pthread_create(
                [](void *) -> void * {
                  ran = 1;
                  return nullptr;
                },
                nullptr),
            0);
  // A detached thread cannot be joined, so this polls for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && ran == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, 1);
}

TEST_F(RunnerTest, ArgvRunnerPassesWordsAsGiven) {
  const inst::runner::ArgvRun r = inst::runner::RunArgv({"printf", "%s|", "a b", "$(touch /tmp/x)", "-n", "it's"});
  EXPECT_EQ(r.status, 0u);
  // printf repeats its format for each argument, so the bars show where every word ended and that
  // none was split or expanded.
  EXPECT_EQ(r.out, "a b|$(touch /tmp/x)|-n|it's|");
  EXPECT_NE(access("/tmp/x", F_OK), 0);
  // The log shows a line that could be pasted into a shell: words with special characters are
  // quoted, -n is not, and the apostrophe is closed, escaped and reopened.
  EXPECT_NE(Log().find("Run cmd >> printf '%s|' 'a b' '$(touch /tmp/x)' -n 'it'\\''s'\n"), std::string::npos);
  const inst::runner::ArgvRun missing = inst::runner::RunArgv({"no-such-program-here"});
  EXPECT_EQ(missing.status, kFailed);
  // The exec error reaches the caller, which tells a missing program from one that ran and failed,
  // like false below.
  EXPECT_EQ(missing.outcome.exec_errno, ENOENT);
  EXPECT_EQ(inst::runner::RunArgv({"false"}).status, kFailed);
}

// A job's output has ended, with an exit code, only when its program ran to an
// exit: a program that could not start, or one a signal ended, has not, whatever
// code the runner gave its child.
TEST_F(RunnerTest, RpmOutputEndsOnlyWithAnExitOfTheProgram) {
  // "exit 127" stands beside the missing program because a shell reports a missing command with
  // that same code; here the first counts as ended and the second does not.
  const struct {
    std::vector<std::string> argv;
    bool ended;
    int exit_code;
  } cases[] = {{{"sh", "-c", "exit 0"}, true, 0},
               {{"sh", "-c", "exit 3"}, true, 3},
               {{"sh", "-c", "exit 127"}, true, 127},
               {{"sh", "-c", "kill -9 $$"}, false, -1},
               {{"/tmp/no-such-rpm", "-qa"}, false, -1}};
  for (const auto &c : cases) {
    inst::runner::RpmOutput out;
    inst::runner::RpmJob job;
    job.argv = c.argv;
    job.out = &out;
    job.sync_after = false;
    (void)inst::runner::RpmRun(job);
    EXPECT_EQ(out.ended, c.ended) << job.Text();
    EXPECT_EQ(out.exit_code, c.exit_code) << job.Text();
  }
}

// Output past the caller's bound is not held, in memory or in its file, and
// fails the run; standard error kept for the caller stops at its first MiB.
TEST_F(RunnerTest, ArgvRunnerHoldsOutputToItsBound) {
  const std::vector<std::string> lots = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"};
  std::string err;
  const inst::runner::ArgvRun over = inst::runner::RunArgv(lots, std::nullopt, false, -1, &err, 1u << 20);
  EXPECT_EQ(over.status, kFailed);
  // The program writes 3000000 bytes and the bound is 1048576, so the run fails and no more than
  // the bound is held in memory.
  EXPECT_LE(over.out.size(), 1u << 20);
  EXPECT_EQ(err.size(), 1u << 20);
  EXPECT_NE(Log().find("sh: output not kept - File too large\n"), std::string::npos);
  // The bound equals the output exactly, which shows that it is inclusive. Standard error over its
  // own limit does not fail the run.
  const inst::runner::ArgvRun within = inst::runner::RunArgv(lots, std::nullopt, false, -1, &err, 3000000);
  EXPECT_EQ(within.status, 0u);
  EXPECT_EQ(within.out.size(), 3000000u);
}

// A thread cancelled while a guarded exported call waits for its command
// unwinds through the call: the join sees PTHREAD_CANCELED, the command is
// killed and reaped on the way (no child of ours is left), and later calls
// work.
TEST_F(RunnerTest, CancelledWsystemUnwindsAndTheProcessGoesOn) {
  const std::string pid_file = "/tmp/cancelled_wsystem.pid";
  std::string cmd = "echo $$ > " + pid_file + "; exec sleep 30";
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void *arg) -> void * {
                  const int r = wsystem(static_cast<const std::string *>(arg)->c_str());
                  return reinterpret_cast<void *>(static_cast<intptr_t>(r));
                },
                &cmd),
            0);
  pid_t pid = 0;
  for (int i = 0; i < 3000 && pid <= 0; ++i) {
    std::this_thread::sleep_for(10ms);
    // A missing or still empty file reads as 0, so the loop goes on until a real pid is there and
    // the command is known to run.
    pid = atoi(ReadAll(pid_file).c_str());
  }
  ASSERT_GT(pid, 0);
  ASSERT_EQ(pthread_cancel(thread), 0);
  void *result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  int status = 0;
  // -1 with ECHILD means this process has no child at all, neither running nor waiting to be
  // reaped.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(kill(pid, 0), 0);
  // A fresh command gives its usual status, 3 * 256 = 768, so the cancelled call left nothing
  // behind that disturbs the runner.
  EXPECT_EQ(wsystem("exit 3"), 768);
  truncate(inst_test::InstallLogPath().c_str(), 0);
  EXPECT_EQ(instcomm_log("after the cancel\n"), 0);
  EXPECT_NE(Log().find("after the cancel\n"), std::string::npos);
}

}  // namespace
