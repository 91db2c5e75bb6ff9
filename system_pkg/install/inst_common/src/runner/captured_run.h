// The engine of inst_runcmd_outbuff, for callers that need more than its status.
#ifndef INST_RUNNER_CAPTURED_RUN_H
#define INST_RUNNER_CAPTURED_RUN_H

#include <stdint.h>

#include <string>

#include "runner/child_run.h"

namespace inst::runner {

struct CapturedRun {
  uint64_t status = 0;    // 0 only for exit code 0 within the budget, else 0x801
  ChildOutcome outcome;   // how the child ended
};

// Runs an already formatted command line as inst_runcmd_outbuff does (log lines,
// suffix, budget, group kill); out/out_size as there.
CapturedRun RunShellCaptured(const std::string &cmd, char *out, int out_size);

}  // namespace inst::runner

#endif
