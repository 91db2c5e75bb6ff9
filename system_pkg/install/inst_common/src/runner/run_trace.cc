/*
 * Turns a child's output and the way it ended into trace lines, decoding the wait status only when
 * the wait itself succeeded.
 */
#include "runner/run_trace.h"

#include <string.h>
#include <sys/wait.h>

#include <string>

#include "foundation/util_trace.h"

namespace inst::runner {

void LogChunk(std::string_view chunk) {
  // Drops one character at most, so "a\n\n" still logs a blank line.
  if (!chunk.empty() && (chunk.back() == '\n' || chunk.back() == '\r')) chunk.remove_suffix(1);
  const std::string text(chunk);
  INST_TRACE("s", "%s\n", text.c_str());
}

bool TraceChildEnd(const ChildOutcome &o) {
  // Does not return: a timed-out child was also waited for, and its end is traced below.
  if (o.timed_out) INST_TRACE("", "select() timedout waiting for output\n");
  if (!o.waited) {
    INST_TRACE("s", "Cmd waitpid error = %s\n", strerror(o.wait_errno));
    return false;
  }
  const int st = o.wait_status;
  if (WIFEXITED(st)) {
    INST_TRACE("dd", "Cmd exited. Waitpid status = 0x%04X, Exit status = %d\n", st, WEXITSTATUS(st));
  } else if (WIFSIGNALED(st)) {
    INST_TRACE("d", "Cmd killed by signal. Waitpid status = 0x%04X\n", WTERMSIG(st));
  } else if (WIFSTOPPED(st)) {
    INST_TRACE("d", "Cmd stoped ,status = 0x%04X\n", WSTOPSIG(st));
  }
  return true;
}

}  // namespace inst::runner
