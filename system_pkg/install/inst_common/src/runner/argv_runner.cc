/*
 * Runs a command straight from its argument vector and sorts its output as it arrives. RunChild
 * hands each chunk to a lambda, which logs standard error or adds it to the caller's string, and
 * appends standard output to the result or writes it to a descriptor. The lambda shares a failure
 * flag with the code after the run, so a command that exits with zero still fails when its output
 * could not be kept.
 */
#include "runner/argv_runner.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "instcomm_status.h"
#include "runner/run_trace.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// Standard error kept for a caller that takes it: what the log would take.
constexpr size_t kErrKeptMax = 1u << 20;
}  // namespace

namespace inst::runner {

ArgvRun RunArgv(const std::vector<std::string> &argv, std::optional<std::chrono::milliseconds> cap, bool log_out,
                int out_fd, std::string *err, size_t out_max) {
  ArgvRun run;
  run.status = instcomm_status_error(INSTCOMM_E_FAILED);
  if (argv.empty()) return run;
  const bool quiet = TakeQuietFlag();
  const std::string line = QuotedCommandLine(argv);
  if (!quiet && !CommandIsSecret(line)) INST_TRACE("s", "\nRun cmd >> %s\n", line.c_str());

  ChildSpec spec;
  spec.path = argv[0];
  spec.search_path = true;
  spec.argv = argv;
  auto budget = CommandBudget();
  // A cap equal to the budget does not count as the cap, so cap_hit stays false then.
  const bool capped = cap && (!budget || *cap < *budget);
  if (capped) budget = cap;
  bool write_failed = false;
  size_t kept = 0;
  auto not_kept = [&](int e) {
    INST_TRACE("ss", "%s: output not kept - %s\n", argv[0].c_str(), strerror(e));
    write_failed = true;
  };
  run.outcome = RunChild(spec, budget, [&](Stream which, std::string_view chunk) {
    if (which == Stream::kErr && err != nullptr) {
      if (err->size() < kErrKeptMax) err->append(chunk.substr(0, kErrKeptMax - err->size()));
      return;
    }
    if (which == Stream::kErr || (!quiet && log_out)) LogChunk(chunk);
    // After a failure the chunks are still taken and dropped, so the child does not block on a
    // full pipe.
    if (which != Stream::kOut || write_failed) return;
    // Output past the caller's bound is not held: the run fails instead.
    if (chunk.size() > out_max - kept) return not_kept(EFBIG);
    kept += chunk.size();
    if (out_fd < 0) {
      run.out.append(chunk);
      return;
    }
    while (!chunk.empty()) {
      const ssize_t n = write(out_fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return not_kept(n < 0 ? errno : ENOSPC);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  });
  const ChildOutcome &o = run.outcome;
  run.cap_hit = capped && o.timed_out;
  if (!o.started()) {
    INST_TRACE("sss", "%s: %s failure: %s\n", argv[0].c_str(), o.setup_step, strerror(o.setup_errno));
    return run;
  }
  if (o.exec_errno != 0) INST_TRACE("ss", "%s: exec failed - %s\n", argv[0].c_str(), strerror(o.exec_errno));
  if (!TraceChildEnd(o)) return run;
  if (o.exited_zero() && !write_failed) run.status = 0;
  return run;
}

}  // namespace inst::runner
