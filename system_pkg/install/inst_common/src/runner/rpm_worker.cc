// The body of the RPM layer's worker thread and the RPM database check it retries with.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "runner/captured_run.h"
#include "runner/child_run.h"
#include "runner/popen_run.h"
#include "runner/runner_settings.h"
#include "runner/trace_site.h"

namespace {
constexpr uint32_t kTraceBase = INSTCOMM_TP_BASE_SHELL + 60;
constexpr uint32_t kTraceEnd = INSTCOMM_TP_BASE_SHELL + 100;

constexpr const char kStallMarker[] = "/tmp/inst_ut_fail_command";
constexpr const char *kRpmDbDirs[2] = {"/rpmdb/lib/rpm", "/var/lib/rpm"};

struct ArgFree {
  void operator()(rpm_cmd_thread_arg *a) const {
    free(a->cmd);
    free(a);
  }
};

uint64_t RunOnce(const rpm_cmd_thread_arg &a) {
  if (a.debug != 0) return wsystem_debug(a.cmd, nullptr);
  return static_cast<uint64_t>(static_cast<int64_t>(wsystem_popen(a.cmd, nullptr)));
}

uint64_t CheckRpmDb(uint8_t *in_use) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  std::string pattern[2];
  for (int i = 0; i < 2; ++i) {
    struct stat st;
    if (stat(kRpmDbDirs[i], &st) == 0 && S_ISDIR(st.st_mode)) pattern[i] = std::string(kRpmDbDirs[i]) + "/__db*.*";
  }
  if (pattern[0].empty() && pattern[1].empty()) {
    INST_TRACE("", "ERROR: Unable to stat both rpmdb locations\n");
    return failed;
  }

  char out[256] = "";
  const std::string fuser = "FUSER_VERSION=1 fuser -s " + pattern[0] + " " + pattern[1];
  const inst::runner::CapturedRun check = inst::runner::RunShellCaptured(fuser, out, 255);
  INST_TRACE("s", "%s", out);
  const inst::runner::ChildOutcome &o = check.outcome;
  const bool exited = o.started() && o.waited && !o.timed_out && WIFEXITED(o.wait_status);
  const int code = exited ? WEXITSTATUS(o.wait_status) : -1;

  if (code == 1) {
    // fuser found no process on the files: they are stale and may go.
    char rm_out[256] = "";
    const uint64_t st = inst_runcmd_outbuff(rm_out, sizeof rm_out, "rm -rf %s %s ", pattern[0].c_str(),
                                            pattern[1].c_str());
    INST_TRACE("s", "%s", rm_out);
    return st;
  }
  if (code != 0) {
    // A missing fuser (127) or any error of its own says nothing about users of
    // the files: remove nothing.
    INST_TRACE("d", "ERROR: fuser check of rpmdb failed (exit %d), rpmdb left untouched\n", code);
    return failed;
  }

  std::string first;
  bool have_line = false;
  const inst::runner::PopenResult lsof =
      inst::runner::RunLikePopen("lsof | grep -e /rpmdb/lib/rpm -e /var/lib/rpm", [&](std::string_view chunk) {
        if (have_line) return;
        const size_t nl = chunk.find('\n');
        first.append(chunk.substr(0, nl));
        if (nl != std::string_view::npos || first.size() >= 255) have_line = true;
      });
  if (lsof.started) {
    if (first.size() > 255) first.resize(255);
    INST_TRACE("s", "ERROR: Processes using rpmdb are: %s\n", first.c_str());
  }
  if (in_use != nullptr) *in_use = 1;
  return failed;
}

void *RunWorker(rpm_cmd_thread_arg *raw) {
  std::unique_ptr<rpm_cmd_thread_arg, ArgFree> arg(raw);
  // Cancellation is kept to the waits for the command (and the stall), so a
  // cancel never lands inside the logger or the allocator.
  const bool cancel_setup_failed = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr) != 0 ||
                                   pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr) != 0;
  inst::runner::CancellableWaits waits;

  if (inst::runner::RootMarkerPresent(kStallMarker)) {
    INST_TRACE("", "stalling rpm command for 300s\n");
    unlink(kStallMarker);
    inst::runner::SleepCancellably(inst::runner::StallDuration());
    return nullptr;
  }
  if (cancel_setup_failed) INST_TRACE("", "Failed to set cancel type of thread to asynchronous\n");

  uint64_t result = RunOnce(*arg);
  if (result != 0) {
    INST_TRACE("", "RPM command failed to execute. Retrying\n");
    uint8_t in_use = 0;
    if (instcomm_check_rpmdb_sanity(&in_use) == 0) {
      result = RunOnce(*arg);
      if (result == 0) {
        INST_TRACE("", "RPM executed successfully on retry\n");
      } else {
        INST_TRACE("", "RPM command failed to execute. Retrying\n");
      }
    } else if (in_use != 0) {
      INST_TRACE("", "RPMDB in use. Delay and retry\n");
      inst::runner::SleepCancellably(std::chrono::seconds(1));
    }
  }
  return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

}  // namespace

extern "C" uint64_t instcomm_check_rpmdb_sanity(uint8_t *in_use) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), failed, [&] { return CheckRpmDb(in_use); });
}

extern "C" void *wsystem_wrap(void *arg) {
  if (arg == nullptr) return reinterpret_cast<void *>(static_cast<intptr_t>(-1));
  auto *a = static_cast<rpm_cmd_thread_arg *>(arg);
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  return inst::CallGuarded(reinterpret_cast<void *>(static_cast<intptr_t>(failed)),
                           reinterpret_cast<void *>(static_cast<intptr_t>(failed)), [&] { return RunWorker(a); });
}

extern "C" int inst_pthread_create(void *(*start)(void *), void *arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    pthread_t tid;
    rc = pthread_create(&tid, &attr, start, arg);
  }
  pthread_attr_destroy(&attr);
  return rc;
}

INST_TRACE_RANGE_CHECK();
