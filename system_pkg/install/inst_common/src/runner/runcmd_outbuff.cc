// inst_runcmd_outbuff and its quiet flag.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "runner/captured_run.h"
#include "runner/run_trace.h"
#include "runner/runner_settings.h"
#include "foundation/util_trace.h"

namespace {
constexpr size_t kCommandBuffer = 10240;
}  // namespace

namespace inst::runner {
namespace {

constexpr size_t kChunk = 2047;
// Keeps the command's exit code as the shell's. (The 0.1 s linger that once let a
// reader stopping at the first end of file catch the last output buys nothing
// here: both pipes are read until both close.)
constexpr const char kSuffix[] = " ; E=$?; exit $E";

}  // namespace

CapturedRun RunShellCaptured(const std::string &cmd, char *out, int out_size,
                             std::optional<std::chrono::milliseconds> cap) {
  CapturedRun run;
  const bool quiet = TakeQuietFlag();
  if (!quiet && !CommandIsSecret(cmd)) INST_TRACE("s", "\nRun cmd >> %s\n", cmd.c_str());

  std::string line = cmd;
  if (cmd.size() + (sizeof kSuffix - 1) <= kCommandBuffer - 1) line += kSuffix;
  auto budget = CommandBudget();
  const bool capped = cap && (!budget || *cap < *budget);
  if (capped) budget = cap;

  // Only out_size bytes of the output are kept (one more than fits, so a final
  // line end just past the limit is still seen as the final one).
  const size_t keep = out != nullptr && out_size > 0 ? static_cast<size_t>(out_size) : 0;
  std::string captured;
  size_t total = 0;
  char last = '\0';

  ChildSpec spec;
  spec.path = "/bin/bash";
  spec.argv = {"bash", "-c", line};
  spec.exec_fail_code = 6;
  spec.chunk_size = kChunk;
  run.outcome = RunChild(spec, budget, [&](Stream which, std::string_view chunk) {
    if (which == Stream::kErr) {
      LogChunk(chunk);
      return;
    }
    if (!quiet) LogChunk(chunk);
    total += chunk.size();
    last = chunk.back();
    if (captured.size() < keep) captured.append(chunk.substr(0, keep - captured.size()));
  });
  const ChildOutcome &o = run.outcome;
  run.status = instcomm_status_error(INSTCOMM_E_FAILED);
  run.cap_hit = capped && o.timed_out;

  if (!o.started()) {
    if (quiet) SetQuietFlag();  // the flag belongs to a run that got as far as its pipes
    if (strcmp(o.setup_step, "pipe") == 0) {
      INST_TRACE("ss", "%s pipe error: %s\n", "inst_runcmd_outbuff", strerror(o.setup_errno));
    } else {
      INST_TRACE("ss", "%s fork failure: %s\n", "inst_runcmd_outbuff", strerror(o.setup_errno));
    }
    return run;
  }

  if (out != nullptr && out_size > 0) {
    size_t len = total;
    if (len > 0 && (last == '\n' || last == '\r')) --len;  // the final line end only
    len = std::min({len, captured.size(), keep - 1});
    memcpy(out, captured.data(), len);
    out[len] = '\0';
  }

  if (o.exec_errno != 0) INST_TRACE("ss", "%s: execl failed - %s\n", "inst_runcmd_outbuff", strerror(o.exec_errno));
  if (o.read_errno != 0) INST_TRACE("s", "Command output read error: %s\n", strerror(o.read_errno));
  if (!TraceChildEnd(o)) return run;
  if (o.exited_zero()) run.status = 0;
  if (o.timed_out) INST_TRACE("", "INFO: select timed-out. Returning error\n");
  return run;
}

}  // namespace inst::runner

extern "C" uint64_t inst_runcmd_outbuff(char *out, int out_size, const char *fmt, ...) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (fmt == nullptr) {
    INST_TRACE("s", "%s: NULL command.\n", "inst_runcmd_outbuff");
    return failed;
  }
  char cmd[kCommandBuffer];
  int len = 0;
  va_list ap;
  va_start(ap, fmt);
  const bool whole = inst::runner::FormatCommand(cmd, sizeof cmd, sizeof cmd - 1, fmt, ap, &len);
  va_end(ap);
  if (!whole) {
    INST_TRACE("d", "Command buffer creation failed: %d\n", len);
    return failed;
  }
  return inst::CallGuarded(failed, failed, [&] { return inst::runner::RunShellCaptured(cmd, out, out_size).status; });
}

extern "C" void inst_runcmd_nologs(void) {
  const inst::ExportedCall exported;
  inst::runner::SetQuietFlag();
}
