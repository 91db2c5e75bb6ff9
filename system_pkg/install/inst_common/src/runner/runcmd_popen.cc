// inst_runcmd and inst_runcmd_buffer: short commands whose output the caller reads.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "runner/popen_run.h"
#include "runner/runner_settings.h"
#include "foundation/util_trace.h"

namespace {
constexpr size_t kCommandBuffer = 4096;

// Relies on inst_runcmd having put a terminator in out[0]: a command that prints nothing may leave
// the buffer untouched, yet the trace at the end reads it as a string.
uint64_t RunToBuffer(const char *cmd, char *out, int out_size) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (!inst::runner::CommandIsSecret(cmd)) INST_TRACE("s", "Run cmd -> %s\n", cmd);
  errno = 0;
  // One byte is kept for the terminator, so a 100-byte buffer takes 99 characters.
  const size_t room = out != nullptr && out_size > 0 ? static_cast<size_t>(out_size) - 1 : 0;
  size_t len = 0;
  const inst::runner::PopenResult r = inst::runner::RunLikePopen(
      cmd,
      [&](std::string_view chunk) {
        // Output beyond the buffer is cut at the limit; nothing after a cut is
        // appended, so the text never has holes.
        if (out == nullptr || out_size <= 0) return;
        // len grows by no more than room - len, so the subtraction cannot wrap; once the buffer is
        // full, n is 0.
        const size_t n = std::min(chunk.size(), room - len);
        memcpy(out + len, chunk.data(), n);
        len += n;
        out[len] = '\0';
      },
      kCommandBuffer - 1);
  if (!r.started) {
    INST_TRACE("s", "ERROR: failed to start the command (%s)\n", strerror(r.setup_errno));
    return failed;
  }
  INST_TRACE("d", "Cmd exited with 0x%02x\n", r.status);
  INST_TRACE("s", "Output = %s\n", out != nullptr ? out : "");
  // Cut output is still a success; a nonzero wait status of whatever kind becomes the one failure
  // code.
  return r.status == 0 ? 0 : failed;
}

// *out must be null or a block from malloc, because it is handed to realloc; the caller frees it.
// New output replaces the old text, while a command without output leaves *out as it was.
uint64_t RunToHeap(const char *cmd, char **out) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (!inst::runner::CommandIsSecret(cmd)) INST_TRACE("s", "INFO: Run cmd -> %s\n", cmd);
  std::string text;
  const inst::runner::PopenResult r =
      inst::runner::RunLikePopen(cmd, [&](std::string_view chunk) { text.append(chunk); });
  if (!r.started) {
    INST_TRACE("s", "ERROR: failed to start the command (%s)\n", strerror(r.setup_errno));
    return failed;
  }
  // Remembered rather than returned at once, so the command's end is still traced. The old block
  // stays valid and in *out when realloc fails.
  bool memory_failed = false;
  if (!text.empty()) {
    char *grown = static_cast<char *>(realloc(*out, text.size() + 1));
    if (grown == nullptr) {
      INST_TRACE("ds", "ERROR: Unable to allocate memory %d(%s)\n", errno, strerror(errno));
      memory_failed = true;
    } else {
      memcpy(grown, text.data(), text.size());
      grown[text.size()] = '\0';
      *out = grown;
    }
  }
  int status = r.status;
  // -1 is no wait status, so it is sorted out before the macros decode anything.
  if (status == -1) {
    INST_TRACE("s", "ERROR: failed pclose due to %s\n", strerror(ECHILD));
  } else if (WIFEXITED(status)) {
    // For "exit 4" the wait status 1024 is reduced to 4 for the trace; zero stays zero, so the
    // test at the end still holds.
    status = WEXITSTATUS(status);
    INST_TRACE("d", "Command exited with status %d\n", status);
  } else if (WIFSIGNALED(status)) {
    INST_TRACE("d", "Command terminated due to signal %d\n", WTERMSIG(status));
  } else if (WIFSTOPPED(status)) {
    INST_TRACE("d", "Command got stopped with signal %d\n", WSTOPSIG(status));
  } else {
    INST_TRACE("d", "ERROR: command erred with return code %d", status);
  }
  INST_TRACE("d", "Cmd exited with %d\n", status);
  return status != 0 || memory_failed ? failed : 0;
}

}  // namespace

extern "C" uint64_t inst_runcmd(char *out, int out_size, const char *fmt, ...) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  // Done before the command is formatted, so a refused command leaves an empty string rather than
  // old text.
  if (out != nullptr && out_size > 0) out[0] = '\0';
  // A NULL fmt is refused as a command too long; the longest command is one
  // character short of the buffer's room.
  char cmd[kCommandBuffer];
  va_list ap;
  va_start(ap, fmt);
  const bool whole = inst::runner::FormatCommand(cmd, sizeof cmd, sizeof cmd - 2, fmt, ap);
  va_end(ap);
  if (!whole) {
    INST_TRACE("", "Command buffer limit exceeded.\n");
    return failed;
  }
  return inst::CallGuarded(failed, failed, [&] { return RunToBuffer(cmd, out, out_size); });
}

extern "C" uint64_t inst_runcmd_buffer(const char *cmd, char **out) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (cmd == nullptr || out == nullptr) {
    INST_TRACE("", "ERROR: NULL pointer passed\n");
    return failed;
  }
  return inst::CallGuarded(failed, failed, [&] { return RunToHeap(cmd, out); });
}
