// wsystem: a command line run by bash in a process group of its own.
#include <string.h>
#include <sys/wait.h>

#include "instcomm_runner.h"
#include "base/c_boundary.h"
#include "runner/child_run.h"
#include "runner/runner_settings.h"
#include "runner/trace_site.h"

namespace {
constexpr uint32_t kTraceBase = INSTCOMM_TP_BASE_SHELL;
constexpr uint32_t kTraceEnd = INSTCOMM_TP_BASE_SHELL + 20;

// Returns the raw wait status of a bash that exited, so exit 3 comes back as 768 and callers must
// decode it. Any other ending is traced and becomes -1.
int RunWsystem(const char *cmd) {
  using namespace inst::runner;
  // The command text reaches the trace only if CommandIsSecret does not flag it.
  if (!CommandIsSecret(cmd)) INST_TRACE("ss", "%s: %s\n", "wsystem", cmd);
  ChildSpec spec;
  spec.path = "/bin/bash";
  spec.argv = {"bash", "-c", cmd};
  spec.capture_out = false;
  spec.capture_err = false;
  spec.own_group = true;
  spec.hangup_on_parent_death = true;
  spec.group_signal_handlers = true;
  spec.exec_fail_code = 255;
  const ChildOutcome o = RunChild(spec, std::nullopt, {});
  if (!o.started()) {
    INST_TRACE("ss", "%s(): Failed to fork --> %s\n", "wsystem", strerror(o.setup_errno));
    return -1;
  }
  // A failed exec is only traced here; the wait status below still decides the result.
  if (o.exec_errno != 0) INST_TRACE("ss", "%s: execl failed - %s\n", "wsystem", strerror(o.exec_errno));
  if (!o.waited) {
    INST_TRACE("s", "ERROR: waitpid() returned error - %s\n", strerror(o.wait_errno));
    return -1;
  }
  const int st = o.wait_status;
  if (WIFEXITED(st)) return st;
  if (WIFSIGNALED(st)) {
    INST_TRACE("d", "Cmd killed by signal. Waitpid status = 0x%04X\n", WTERMSIG(st));
  } else if (WIFSTOPPED(st)) {
    INST_TRACE("d", "Cmd stoped ,status = 0x%04X\n", WSTOPSIG(st));
  } else {
    INST_TRACE("", "Child exited ungracefully\n");
  }
  return -1;
}

}  // namespace

extern "C" int wsystem(const char *cmd) {
  if (cmd == nullptr) {
    INST_TRACE("s", "%s : Command argument is NULL\n", "wsystem");
    return -1;
  }
  return inst::CallGuarded(-1, -1, [&] { return RunWsystem(cmd); });
}

// Must stay below the last INST_TRACE, since __COUNTER__ grows with each use. A counter of 20 here
// still passes, 21 stops the build.
INST_TRACE_RANGE_CHECK();
