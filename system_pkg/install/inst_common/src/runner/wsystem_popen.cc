// wsystem_popen and write_file: a command's standard output into the log and a file.
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "base/std_fds.h"
#include "instcomm_runner.h"
#include "base/c_boundary.h"
#include "runner/child_run.h"
#include "runner/popen_run.h"
#include "runner/runner_settings.h"
#include "foundation/util_trace.h"

namespace {

// Returns -1 when the command could not be started, otherwise the status that RunLikePopen
// reports. The output is gathered in memory first, so the log and the file get it only after the
// run.
int RunPopen(const char *cmd, const char *out_path) {
  std::string output;
  const inst::runner::PopenResult r =
      inst::runner::RunLikePopen(cmd, [&](std::string_view chunk) { output.append(chunk); });
  if (!r.started) return -1;
  const int status = r.status;
  if (!inst::runner::CommandIsSecret(cmd)) {
    INST_TRACE("ssd", "%s: Command = %s. Return = %d\n", "wsystem_popen", cmd, status);
  }
  INST_TRACE("ss", "%s: Output = %s\n", "wsystem_popen", output.c_str());
  // A failed write turns only a status of 0 into -1; a command that failed itself keeps its own
  // status.
  if (out_path != nullptr && write_file(output.c_str(), out_path) != 0) return status != 0 ? status : -1;
  return status;
}

}  // namespace

extern "C" int wsystem_popen(const char *cmd, const char *out_path) {
  if (cmd == nullptr) return -1;
  return inst::CallGuarded(-1, -1, [&] { return RunPopen(cmd, out_path); });
}

extern "C" int write_file(const char *text, const char *path) {
  const inst::ExportedCall exported;
  if (text == nullptr || path == nullptr) return -1;
  FILE *f = fopen(path, "w");
  if (f == nullptr) {
    INST_TRACE("s", "%s: Writing to file failed\n", "write_file");
    return -1;
  }
  // The text ends at its first NUL byte. An empty text gives a length of 0, counts as written and
  // leaves an empty file.
  const size_t len = strlen(text);
  // The result is kept and not acted on yet, so that fclose still runs after a short write.
  const bool wrote = fwrite(text, 1, len, f) == len;
  // A full disk shows up at the flush in fclose: that is a failed write too.
  if (fclose(f) != 0 || !wrote) {
    INST_TRACE("s", "%s: Writing to file failed\n", "write_file");
    return -1;
  }
  INST_TRACE("sss", "%s: Command %s written to %s\n", "write_file", text, path);
  return 0;
}
