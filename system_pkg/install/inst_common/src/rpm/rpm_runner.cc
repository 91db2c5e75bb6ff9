// The rpm runner: every rpm command and rpm-database pipeline of the install
// libraries runs here, as a child process in a process group of its own, with a
// deadline. A run past the deadline is taken for a locked or damaged database:
// its whole group is killed and reaped, the database is checked and its lock
// files removed, and the command runs once more. No thread is ever cancelled.
#include "rpm/rpm_runner.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "inst_errmsg.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "c_boundary.h"
#include "runner/captured_run.h"
#include "runner/rpm_args.h"
#include "runner/runner_settings.h"
#include "runner/shell_quote.h"

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char kStallMarker[] = "/tmp/inst_ut_fail_command";
constexpr const char kLockFiles[] = "/rpmdb/lib/rpm/__db*.* /var/lib/rpm/__db*.*";

std::atomic<int64_t> g_deadline_ms{300000};

uint64_t Failed() { return instcomm_status_error(INSTCOMM_E_FAILED); }

// One run of the command within what is left of the deadline. debug 1: the
// captured runner's status (standard error logged); debug 0: the shell's wait
// status, all bits set when nothing could be started.
uint64_t RunAttempt(const std::string &cmd, bool debug, Clock::time_point deadline, bool *hit) {
  const milliseconds left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  const inst::runner::CapturedRun run = inst::runner::RunShellCaptured(cmd, nullptr, 0, left);
  *hit = run.cap_hit;
  if (debug) return run.status;
  const inst::runner::ChildOutcome &o = run.outcome;
  const int64_t st = o.started() && o.waited ? o.wait_status : -1;
  instcomm_log("%s: Command = %s. Return = %d\n", "wsystem_popen", cmd.c_str(), static_cast<int>(st));
  return static_cast<uint64_t>(st);
}

uint64_t Worker(const char *cmd, bool debug, uint8_t *stalled) {
  const Clock::time_point deadline = Clock::now() + inst::rpm::WorkerDeadline();
  const long deadline_s = static_cast<long>(inst::rpm::WorkerDeadline().count() / 1000);
  bool hit = false;
  uint64_t result = 0;
  if (inst::runner::RootMarkerPresent(kStallMarker)) {
    RPM_UTIL_LOG("", "stalling rpm command for 300s\n");
    unlink(kStallMarker);
    // The stall is a real child, so the deadline meets it as it would a hung rpm.
    const long ms = static_cast<long>(inst::runner::StallDuration().count());
    char sleep_cmd[64];
    snprintf(sleep_cmd, sizeof sleep_cmd, "sleep %ld.%03ld", ms / 1000, ms % 1000);
    (void)RunAttempt(sleep_cmd, debug, deadline, &hit);
  } else {
    result = RunAttempt(cmd, debug, deadline, &hit);
    if (!hit && result != 0) {
      RPM_UTIL_LOG("", "RPM command failed to execute. Retrying\n");
      uint8_t in_use = 0;
      if (instcomm_check_rpmdb_sanity(&in_use) == 0) {
        result = RunAttempt(cmd, debug, deadline, &hit);
        if (result == 0) {
          RPM_UTIL_LOG("", "RPM executed successfully on retry\n");
        } else if (!hit) {
          RPM_UTIL_LOG("", "RPM command failed to execute. Retrying\n");
        }
      } else if (in_use != 0) {
        RPM_UTIL_LOG("", "RPMDB in use. Delay and retry\n");
        std::this_thread::sleep_for(std::min(milliseconds(1000), std::chrono::duration_cast<milliseconds>(
                                                                     std::max(Clock::duration(0), deadline - Clock::now()))));
      }
    }
  }
  if (hit) {
    RPM_LOG("d", "ERROR! RPM CMD thread stalled more than %d s, database must be corrupted\n",
            static_cast<int>(deadline_s));
    RPM_LOG("", "Killed the RPM  thread as it failed to join successfully\n");
    *stalled = 1;
    result = Failed();
  } else if (result != 0) {
    RPM_LOG("D", "RPM command thread returned error=%ld\n", static_cast<long>(result));
  }
  sync();
  sync();
  return result;
}

uint64_t RetryOnFailure(const char *cmd, bool debug) {
  uint8_t stalled = 0;
  uint64_t result = Worker(cmd, debug, &stalled);
  if (result == 0 || stalled == 0) return result;

  RPM_LOG("s", "INFO: Retrying command %s upon timeout.\n", cmd);
  uint8_t in_use = 0;
  uint64_t st = instcomm_check_rpmdb_sanity(&in_use);
  if (st != 0 && in_use != 0) {
    RPM_LOG("", "INFO: RPMDB in use. Delay and retry\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    in_use = 0;
    st = instcomm_check_rpmdb_sanity(&in_use);
  }
  if (st != 0) {
    RPM_LOG("", "ERROR: RPMDB still in use. Unable to continue\n");
    return st;
  }
  char out[256] = "";
  (void)inst_runcmd_outbuff(out, sizeof out, "rm -f %s", kLockFiles);
  stalled = 0;
  result = Worker(cmd, debug, &stalled);
  if (result != 0) {
    RPM_LOG("s", "ERROR: Unable to run command %s upon retry.\n", cmd);
    return result;
  }
  return 0;
}

}  // namespace

namespace inst::rpm {

milliseconds WorkerDeadline() { return milliseconds(g_deadline_ms.load()); }

namespace testing {
void SetWorkerDeadline(milliseconds d) { g_deadline_ms = d.count(); }
}  // namespace testing

}  // namespace inst::rpm

extern "C" {

uint64_t instcomm_rpm_worker_thread(const char *cmd, uint8_t debug, uint8_t *stalled) {
  if (stalled == nullptr || cmd == nullptr) {
    RPM_LOG("", "invalid input\n");
    return Failed();
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), Failed(),
                           [&] { return Worker(cmd, debug != 0, stalled); });
}

uint64_t instcomm_rpm_retry_on_failure(const char *cmd, uint8_t debug) {
  if (cmd == nullptr) {
    RPM_LOG("", "invalid input\n");
    return Failed();
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), Failed(),
                           [&] { return RetryOnFailure(cmd, debug != 0); });
}

uint32_t instcomm_rpm_process_cli(uint32_t argc, char **argv, char **err) {
  char *text = nullptr;
  const uint32_t result = inst::CallGuarded(0xFFFFFFFFu, 0xFFFFFFFFu, [&]() -> uint32_t {
    snprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, "Processing RPM CLI: arg_count=%d\n", static_cast<int>(argc));
    instcomm_log(" %s\n", rpm_debug_info_g);
    if (argc == 0 || argv == nullptr) {
      inst_errmsg_add_error(&text, "Failed to run the command %s\n", "");
      return static_cast<uint32_t>(Failed());
    }
    size_t sum = 0;
    std::string line;
    for (uint32_t i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) {
        inst_errmsg_add_error(&text, "Failed to run the command %s\n", line.c_str());
        return static_cast<uint32_t>(Failed());
      }
      sum += strlen(argv[i]) + 1;
      if (i != 0) line += ' ';
      // Words from outside (package paths above all) must stay single words.
      line += inst::runner::ShellQuote(argv[i]);
    }
    RPM_LOG("d", "Length of all the rpm's including the command: %d\n", static_cast<int>(sum));
    RPM_LOG("s", "The command is: %s\n", line.c_str());
    // rpm runs with package files under names it takes literally; the log and
    // the error text keep the caller's.
    const inst::runner::RpmCommandArgs safe(std::vector<std::string>(argv, argv + argc));
    if (!safe.ok()) {
      inst_errmsg_add_error(&text, "Failed to run the command %s (%s)\n", line.c_str(), strerror(safe.error()));
      return static_cast<uint32_t>(RPM_CMD_EINVAL);
    }
    std::string run;
    for (const std::string &w : safe.words()) run += (run.empty() ? "" : " ") + inst::runner::ShellQuote(w);

    const time_t start = time(nullptr);
    const bool timed = rpm_op_time_hdl != nullptr;
    const uint64_t stamp = timed ? tick_get_stamp_fast() : 0;
    inst_runcmd_nologs();
    const uint64_t st = instcomm_rpm_retry_on_failure(run.c_str(), 1);
    if (timed) instcomm_histogram_record(rpm_op_time_hdl, RPM_OP_INSTALL, stamp);
    instcomm_counter_bump(rpm_op_counter_hdl, RPM_OP_INSTALL);
    const uint32_t rc = static_cast<uint32_t>(st);
    const unsigned secs = static_cast<unsigned>(time(nullptr) - start);
    if (rc == 0) {
      RPM_TRACE("dd", "RPM install operation completed successfully(rc=%d) using %u seconds.\n", static_cast<int>(rc), secs);
    } else {
      RPM_TRACE("dd", "RPM install operation completed with failure (rc=%d) using %u seconds.\n", static_cast<int>(rc),
                secs);
      inst_errmsg_add_error(&text, "Failed to run the command %s\n", line.c_str());
    }
    return rc;
  });
  if (result == 0xFFFFFFFFu && text == nullptr) {
    instcomm_log("Failed to allocate memory");
    inst_errmsg_add_error(&text, "Failed to allocate memory\n");
  }
  inst_errmsg_hand_over(err, text);
  return result;
}

uint32_t instcomm_rpm_retry(const char *cmd) {
  if (cmd == nullptr) {
    RPM_LOG("s", "%s: Attempt to do null command", "instcomm_rpm_retry");
    return 0xFFFFFFFFu;
  }
  const int first = wsystem(cmd);
  if (first == 0) return 0;
  RPM_LOG("sd", "%s: First attempt to run command failed. rc = %d\n", "instcomm_rpm_retry", first);
  return inst::CallGuarded(static_cast<uint32_t>(Failed()), static_cast<uint32_t>(Failed()), [&] {
    const std::string verbose = std::string(cmd) + " -v";
    return static_cast<uint32_t>(wsystem_debug(verbose.c_str(), nullptr));
  });
}

uint64_t instcomm_rebuild_rpmdb(void) {
  (void)wsystem("touch /tmp/rpm_rebuilddb.mrk");
  // The environment files go only when no process holds them.
  uint8_t in_use = 0;
  (void)instcomm_check_rpmdb_sanity(&in_use);
  const uint64_t st = instcomm_rpm_retry_on_failure("rpm --rebuilddb", 1);
  (void)wsystem("rm -f /tmp/rpm_rebuilddb.mrk");
  return st;
}

uint8_t rpm_process_running(void) {
  // A process whose name is exactly "rpm": a listing grepped for the word also
  // matched every program with "rpm" in its name, the caller's own included.
  return inst::CallGuarded(uint8_t{0}, uint8_t{0}, []() -> uint8_t {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename().string();
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      FILE *f = fopen((e.path() / "comm").c_str(), "r");
      if (f == nullptr) continue;
      char comm[64] = "";
      const bool got = fgets(comm, sizeof comm, f) != nullptr;
      fclose(f);
      if (got && strcmp(comm, "rpm\n") == 0) return 1;
    }
    return 0;
  });
}

uint64_t rpm_remove_stale_db_lock(void) {
  if (rpm_process_running() != 0) return instcomm_status_error(INSTCOMM_E_RPM_RUNNING);
  (void)system("rm -rf /rpmdb/lib/rpm/__db*.* /var/lib/rpm/__db*.*");
  return 0;
}

}  // extern "C"
