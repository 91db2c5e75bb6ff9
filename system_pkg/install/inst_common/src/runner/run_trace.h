// Trace lines the command runners share: a command's output, and how a child
// that was started ended.
#ifndef INST_RUNNER_RUN_TRACE_H
#define INST_RUNNER_RUN_TRACE_H

#include <string_view>

#include "runner/child_run.h"

namespace inst::runner {

// One chunk of output as a line of its own: its final line end belongs to the
// log line.
void LogChunk(std::string_view chunk);

// The end of a started child: a used-up budget, then a failed wait, or the exit
// code, the signal that killed it or the one that stopped it. False when the
// child could not be waited for (its wait status says nothing).
bool TraceChildEnd(const ChildOutcome &o);

}  // namespace inst::runner

#endif
