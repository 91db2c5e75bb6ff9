/*
 * Runs a job under a deadline and, when it fails or stalls, checks the rpm database before running
 * it again. RpmRun wraps RpmRunGuarded, which calls RunOnce at most twice; RunOnce takes the shell
 * path or the argument-vector path, depending on whether argv is empty. Before a check,
 * LetOtherRunsEnd waits on the counter that RunUnderWay keeps for the whole process. The check's
 * status and its in_use flag then decide whether the job runs again, and a stall is passed up to
 * RpmRun, which starts a fresh deadline.
 */
#include "runner/rpm_policy.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "base/fork_locks.h"
#include "rpm/rpm_log.h"
#include "runner/argv_runner.h"
#include "runner/captured_run.h"
#include "runner/child_run.h"
#include "runner/popen_run.h"
#include "rpmcmd/rpm_query.h"
#include "runner/db_locks.h"
#include "runner/runner_settings.h"
#include "foundation/util_trace.h"

namespace inst::runner {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char kStallMarker[] = "/tmp/inst_ut_fail_command";

std::atomic<int64_t> g_deadline_ms{300000};
std::atomic<int64_t> g_stall_deadline_ms{0};

// Clamped at zero, so a deadline already past gives an empty budget rather than a negative one.
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// One run of a command line within what is left of the deadline. debug: the
// captured runner's status (standard error logged); else the shell's wait
// status, all bits set when nothing could be started.
uint64_t RunLine(const std::string &cmd, bool debug, Clock::time_point deadline, bool *hit) {
  const CapturedRun run = RunShellCaptured(cmd, nullptr, 0, Left(deadline));
  *hit = run.cap_hit;
  if (debug) return run.status;
  const ChildOutcome &o = run.outcome;
  // An exit code sits in the second byte of a wait status, so "exit 3" comes back as 3 * 256 =
  // 768.
  const int64_t st = o.started() && o.waited ? o.wait_status : -1;
  instcomm_log("%s: Command = %s. Return = %d\n", "wsystem_popen", cmd.c_str(), static_cast<int>(st));
  return static_cast<uint64_t>(st);
}

// The rpm runs of this process under way. A load-path change runs some of its
// queries side by side; a database they hold is no sign of damage, so the
// check after a failed run first lets them end, a short while at most.
int g_runs = 0;
// The _any variant is needed because the waiters hold a ForkLock, not a std::mutex.
std::condition_variable_any g_runs_cv;

// A forked child has none of its parent's runs, nor their waiters.
void ResetRunsInChild() {
  g_runs = 0;
  // Built over the old object without destroying it first: the copied state may still count
  // waiters that do not exist in the child.
  new (&g_runs_cv) std::condition_variable_any;
}

inst::ForkLock g_runs_mu(inst::ForkLock::Kind::kPlain, ResetRunsInChild);

class RunUnderWay {
 public:
  RunUnderWay() {
    std::lock_guard<inst::ForkLock> l(g_runs_mu);
    ++g_runs;
  }
  ~RunUnderWay() {
    {
      std::lock_guard<inst::ForkLock> l(g_runs_mu);
      --g_runs;
    }
    // Notifies after the inner scope has released the lock, so a woken waiter can take it at once.
    g_runs_cv.notify_all();
  }
  // A copy would count one run down twice.
  RunUnderWay(const RunUnderWay &) = delete;
  RunUnderWay &operator=(const RunUnderWay &) = delete;
};

// Returns when the count reaches zero, after one second, or at the deadline, and does not say
// which; callers go on to the check in each case. The caller must not hold a RunUnderWay of its
// own, or the count could not reach zero.
void LetOtherRunsEnd(Clock::time_point deadline) {
  std::unique_lock<inst::ForkLock> l(g_runs_mu);
  g_runs_cv.wait_until(l, std::min(deadline, Clock::now() + std::chrono::seconds(1)), [] { return g_runs == 0; });
}

uint64_t RunOnce(const RpmJob &job, Clock::time_point deadline, bool *hit) {
  const RunUnderWay under_way;
  if (job.argv.empty()) return RunLine(job.line, job.debug, deadline, hit);
  // The retry writes to the same descriptor. Truncating does not move the offset, so without the
  // seek the second run would start past a hole of zero bytes.
  if (job.out_fd >= 0 && (ftruncate(job.out_fd, 0) != 0 || lseek(job.out_fd, 0, SEEK_SET) != 0)) {
    return Status::Failed().code();
  }
  ArgvRun run = RunArgv(job.argv, Left(deadline), false, job.out_fd, job.err, job.out_max);
  *hit = run.cap_hit;
  if (job.out != nullptr) {
    const std::optional<int> code = run.outcome.exit_code();
    job.out->text = std::move(run.out);
    job.out->ended = code.has_value();
    job.out->exit_code = code.value_or(-1);
  }
  return run.status;
}

void PauseForHeldDatabase(milliseconds most) { SleepCancellably(std::min(milliseconds(1000), most)); }

// Writes *in_use only when the database is held, so the caller must set it to 0 beforehand. One
// existing directory is enough to go on.
Status CheckRpmDb(uint8_t *in_use) {
  const Status failed = Status::Failed();
  std::vector<DbLockFiles> where;
  for (const DbLockFiles &w : SystemDbLockFiles()) {
    struct stat st;
    if (stat(w.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) where.push_back(w);
  }
  if (where.empty()) {
    INST_TRACE("", "ERROR: Unable to stat both rpmdb locations\n");
    return failed;
  }
  const DbLockRemoval r = RemoveDbLocksIfUnheld(where);
  // Files that were free but could not be unlinked still fail the check, with in_use left alone.
  if (r.state == DbLockRemoval::kRemoved) return r.unlink_failed ? failed : Status::OK();
  if (r.state == DbLockRemoval::kCheckFailed) {
    INST_TRACE("d", "ERROR: fuser check of rpmdb failed (exit %d), rpmdb left untouched\n", r.fuser_exit);
    return failed;
  }
  std::string first;
  bool have_line = false;
  // This listing only feeds the log; the result is a failure whatever it prints. A line may span
  // chunks: "bash 12" then "34\nrpm" gives "bash 1234".
  const PopenResult lsof = RunLikePopen("lsof | grep -e /rpmdb/lib/rpm -e /var/lib/rpm", [&](std::string_view chunk) {
    if (have_line) return;
    const size_t nl = chunk.find('\n');
    first.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos || first.size() >= 255) have_line = true;
  });
  if (lsof.started) {
    // One large chunk can overshoot the 255 bytes tested in the callback.
    if (first.size() > 255) first.resize(255);
    INST_TRACE("s", "ERROR: Processes using rpmdb are: %s\n", first.c_str());
  }
  if (in_use != nullptr) *in_use = 1;
  return failed;
}

}  // namespace

milliseconds RpmDeadline() { return milliseconds(g_deadline_ms.load()); }

namespace testing {
void SetRpmDeadline(milliseconds d) { g_deadline_ms = d.count(); }
void SetStallDeadline(milliseconds d) { g_stall_deadline_ms = d.count(); }
}  // namespace testing

std::string RpmJob::Text() const { return argv.empty() ? line : QuotedCommandLine(argv); }

uint64_t RpmRunGuarded(const RpmJob &job, uint8_t *stalled) {
  // Fixed once for the first run, the waits and the retry together: with 300 s, a run that fails
  // after 200 s leaves at most 100 s for the rest.
  Clock::time_point deadline = Clock::now() + RpmDeadline();
  if (job.until && *job.until < deadline) deadline = *job.until;
  const long deadline_s = static_cast<long>(RpmDeadline().count() / 1000);
  bool hit = false;
  // Stays 0 when a stall ends before the deadline, so the call reports success although the job's
  // command did not run.
  uint64_t result = 0;
  if (RootMarkerPresent(kStallMarker)) {
    INST_TRACE("", "stalling rpm command for 300s\n");
    // Removed before the stall starts, so the next guarded run finds no marker and runs the real
    // command.
    unlink(kStallMarker);
    // The stall is a real child, so the deadline meets it as it would a hung rpm.
    const long ms = static_cast<long>(StallDuration().count());
    char sleep_cmd[64];
    // 300000 ms becomes "sleep 300.000" and 200 ms becomes "sleep 0.200".
    snprintf(sleep_cmd, sizeof sleep_cmd, "sleep %ld.%03ld", ms / 1000, ms % 1000);
    Clock::time_point stall_until = deadline;
    if (const milliseconds cut(g_stall_deadline_ms.load()); cut.count() > 0) {
      stall_until = std::min(deadline, Clock::now() + cut);
    }
    (void)RunLine(sleep_cmd, true, stall_until, &hit);
  } else {
    result = RunOnce(job, deadline, &hit);
    // A run that hit the deadline has no time left for a retry here.
    if (!hit && result != 0) {
      INST_TRACE("", "RPM command failed to execute. Retrying\n");
      uint8_t in_use = 0;
      LetOtherRunsEnd(deadline);
      if (instcomm_check_rpmdb_sanity(&in_use) == 0) {
        result = RunOnce(job, deadline, &hit);
        if (result == 0) {
          INST_TRACE("", "RPM executed successfully on retry\n");
        } else if (!hit) {
          INST_TRACE("", "RPM command failed to execute. Retrying\n");
        }
      } else if (in_use != 0) {
        INST_TRACE("", "RPMDB in use. Delay and retry\n");
        // The command is not run again on this branch; after the pause the first result goes back
        // to the caller.
        PauseForHeldDatabase(Left(deadline));
      }
    }
  }
  if (hit) {
    RPM_LOG("d", "ERROR! RPM CMD thread stalled more than %d s, database must be corrupted\n",
            static_cast<int>(deadline_s));
    RPM_LOG("", "Killed the RPM  thread as it failed to join successfully\n");
    *stalled = 1;
    result = Status::Failed().code();
  } else if (result != 0) {
    RPM_LOG("D", "RPM command thread returned error=%ld\n", static_cast<long>(result));
  }
  if (job.sync_after) {
    sync();
    sync();
  }
  return result;
}

uint64_t RpmRun(const RpmJob &job) {
  uint8_t stalled = 0;
  uint64_t result = RpmRunGuarded(job, &stalled);
  // An ordinary failure has had its retry inside RpmRunGuarded, so only a stall goes further.
  if (result == 0 || stalled == 0) return result;
  // The caller's own deadline leaves no time for the recovery.
  if (job.until && Clock::now() >= *job.until) return result;

  const std::string text = job.Text();
  RPM_LOG("s", "INFO: Retrying command %s upon timeout.\n", text.c_str());
  uint8_t in_use = 0;
  LetOtherRunsEnd(Clock::now() + RpmDeadline());
  uint64_t st = instcomm_check_rpmdb_sanity(&in_use);
  if (st != 0 && in_use != 0) {
    RPM_LOG("", "INFO: RPMDB in use. Delay and retry\n");
    SleepCancellably(std::chrono::seconds(1));
    // Cleared because the check sets the flag but does not reset it.
    in_use = 0;
    st = instcomm_check_rpmdb_sanity(&in_use);
  }
  if (st != 0) {
    RPM_LOG("", "ERROR: RPMDB still in use. Unable to continue\n");
    return st;
  }
  (void)RemoveDbLocksIfUnheld(SystemDbLockFiles());
  stalled = 0;
  result = RpmRunGuarded(job, &stalled);
  if (result != 0) {
    RPM_LOG("s", "ERROR: Unable to run command %s upon retry.\n", text.c_str());
    return result;
  }
  return 0;
}

}  // namespace inst::runner

extern "C" uint64_t instcomm_check_rpmdb_sanity(uint8_t *in_use) {
  using inst::Status;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] { return inst::runner::CheckRpmDb(in_use); });
}
