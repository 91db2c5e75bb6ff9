// A command run from an argument vector, without a shell: for callers whose
// arguments come from outside and need no shell features.
#ifndef INST_RUNNER_ARGV_RUNNER_H
#define INST_RUNNER_ARGV_RUNNER_H

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "runner/child_run.h"
#include "base/shell_quote.h"

namespace inst::runner {

struct ArgvRun {
  uint64_t status = 0;  // 0 only for exit code 0 within the budget, else 0x801
  ChildOutcome outcome;
  std::string out;       // the whole standard output
  bool cap_hit = false;  // the caller's cap, not the command budget, ended it
};

// Runs argv[0] (searched in PATH) with argv in a process group of its own under
// the same budget, logging and quiet flag as inst_runcmd_outbuff; standard
// error is logged, standard output returned whole (and logged unless quiet or
// log_out is false). A cap shortens the budget for this run.
// With out_fd set, standard output is written there instead (a failed write
// fails the run); with err set, standard error is added to it (its first MiB),
// not logged. Standard output past out_max bytes is not kept and fails the run.
ArgvRun RunArgv(const std::vector<std::string> &argv, std::optional<std::chrono::milliseconds> cap = std::nullopt,
                bool log_out = true, int out_fd = -1, std::string *err = nullptr, size_t out_max = SIZE_MAX);

}  // namespace inst::runner

#endif
