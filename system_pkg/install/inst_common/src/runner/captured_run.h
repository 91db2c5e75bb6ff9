// The engine of inst_runcmd_outbuff, for callers that need more than its status.
#ifndef INST_RUNNER_CAPTURED_RUN_H
#define INST_RUNNER_CAPTURED_RUN_H

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>

#include "runner/child_run.h"

namespace inst::runner {

struct CapturedRun {
  uint64_t status = 0;   // 0 only for exit code 0 within the budget, else 0x801
  ChildOutcome outcome;  // how the child ended
  bool cap_hit = false;  // the caller's cap, not the command budget, ended it
};

// Runs an already formatted command line as inst_runcmd_outbuff does (log lines,
// suffix, budget, group kill); out/out_size as there. A cap shortens the budget
// for this run.
CapturedRun RunShellCaptured(const std::string &cmd, char *out, int out_size,
                             std::optional<std::chrono::milliseconds> cap = std::nullopt);

}  // namespace inst::runner

#endif
