// The rpm runner's exported entry points: every rpm command and rpm-database
// query of the install libraries runs through runner/rpm_policy.h, as a child
// process in a process group of its own, with a deadline. A run past the
// deadline is taken for a locked or damaged database: its whole group is killed
// and reaped, the database is checked and its lock files removed, and the
// command runs once more. No thread is ever cancelled.
#include "rpm/rpm_runner.h"

#include <fcntl.h>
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
#include "rpm/rpm_shared.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "rpm/rpm_log.h"
#include "base/c_boundary.h"
#include "base/std_fds.h"
#include "runner/captured_run.h"
#include "rpmcmd/rpm_args.h"
#include "runner/runner_settings.h"
#include "runner/rpm_policy.h"
#include "rpmcmd/rpm_query.h"
#include "runner/db_locks.h"
#include "base/shell_quote.h"

namespace {
using inst::Status;

// The failure status of the calls that answer in 32 bits: the low half of the
// full code.
constexpr uint32_t kFailed32 = static_cast<uint32_t>(Status::Failed().code());

inst::runner::RpmJob LineJob(const char *cmd, bool debug) {
  inst::runner::RpmJob job;
  job.line = cmd;
  job.debug = debug;
  return job;
}
}  // namespace

extern "C" {

uint64_t instcomm_rpm_worker_thread(const char *cmd, uint8_t debug, uint8_t *stalled) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (stalled == nullptr || cmd == nullptr) {
      RPM_LOG("", "invalid input\n");
      return Status::Failed();
    }
    return Status::Code(inst::runner::RpmRunGuarded(LineJob(cmd, debug != 0), stalled));
  });
}

uint64_t instcomm_rpm_retry_on_failure(const char *cmd, uint8_t debug) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (cmd == nullptr) {
      RPM_LOG("", "invalid input\n");
      return Status::Failed();
    }
    return Status::Code(inst::runner::RpmRun(LineJob(cmd, debug != 0)));
  });
}

uint64_t morvane_private_rpm_query_to_fd(const char *const *argv, uint32_t argc, int out_fd) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (argv == nullptr || argc == 0 || out_fd < 0) {
      RPM_LOG("", "invalid input\n");
      return Status::Failed();
    }
    inst::runner::RpmJob job;
    for (uint32_t i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) return Status::Failed();
      job.argv.emplace_back(argv[i]);
    }
    job.out_fd = out_fd;
    // A query writes nothing: no syncs after it.
    job.sync_after = false;
    return Status::Code(inst::runner::RpmRun(job));
  });
}

void morvane_private_rpm_clear_root_db_locks(const char *root) {
  inst::CallGuardedVoid([&] {
    if (root != nullptr) (void)inst::runner::RemoveDbLocksIfUnheld({inst::runner::RootDbLockFiles(root)});
  });
}

uint32_t instcomm_rpm_process_cli(uint32_t argc, char **argv, char **err) {
  char *text = nullptr;
  const uint32_t result = inst::CallGuarded(0xFFFFFFFFu, 0xFFFFFFFFu, [&]() -> uint32_t {
    snprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, "Processing RPM CLI: arg_count=%d\n", static_cast<int>(argc));
    instcomm_log(" %s\n", rpm_debug_info_g);
    if (argc == 0 || argv == nullptr) {
      inst_errmsg_add_error(&text, "Failed to run the command %s\n", "");
      return kFailed32;
    }
    size_t sum = 0;
    std::string line;
    for (uint32_t i = 0; i < argc; ++i) {
      if (argv[i] == nullptr) {
        inst_errmsg_add_error(&text, "Failed to run the command %s\n", line.c_str());
        return kFailed32;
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
    const inst::rpm::RpmCommandArgs safe(std::vector<std::string>(argv, argv + argc));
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
      RPM_TRACE("dd", "RPM install operation completed successfully(rc=%d) using %u seconds.\n", static_cast<int>(rc),
                secs);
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
  return inst::CallGuarded(kFailed32, kFailed32, [&] {
    const std::string verbose = std::string(cmd) + " -v";
    return static_cast<uint32_t>(wsystem_debug(verbose.c_str(), nullptr));
  });
}

uint64_t instcomm_rebuild_rpmdb(void) {
  const inst::ExportedCall exported;
  const int marker = open("/tmp/rpm_rebuilddb.mrk", O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (marker >= 0) close(marker);
  // The environment files go only when no process holds them.
  uint8_t in_use = 0;
  (void)instcomm_check_rpmdb_sanity(&in_use);
  const uint64_t st = instcomm_rpm_retry_on_failure("rpm --rebuilddb", 1);
  (void)unlink("/tmp/rpm_rebuilddb.mrk");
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
  const inst::ExportedCall exported;
  if (rpm_process_running() != 0) return instcomm_status_error(INSTCOMM_E_RPM_RUNNING);
  (void)inst::runner::RemoveDbLocksIfUnheld(inst::runner::SystemDbLockFiles());
  return 0;
}

}  // extern "C"
