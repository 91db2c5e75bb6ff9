// wsystem_debug: a command whose standard error is kept for the log when it fails.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "base/unique_fd.h"
#include "runner/runner_internal.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

uint64_t RunDebug(const char *cmd, const char *out_path) {
  // A capture file of this call's own: created exclusively, so no link planted
  // under the name and no concurrent call can share it.
  std::string name = inst::runner::InstallTmpDir() + "/std_err.log.XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    INST_TRACE("ss", "%s: Failed to create a capture file: %s\n", "wsystem_debug", strerror(errno));
    return instcomm_status_error(INSTCOMM_E_OPEN);
  }
  close(fd);
  // Removed however the call ends: a cancel in the command's wait unwinds
  // past the end.
  struct Removed {
    const std::string &name;
    ~Removed() { unlink(name.c_str()); }
  } removed{name};
  const std::string line = std::string(cmd) + " 2>" + inst::runner::ShellQuotePath(name);

  uint64_t result;
  if (out_path != nullptr) {
    result = static_cast<uint64_t>(static_cast<int64_t>(wsystem_popen(line.c_str(), out_path)));
  } else {
    result = inst_runcmd_outbuff(nullptr, 0, "%s ", line.c_str());
  }
  if (result != 0) {
    INST_TRACE("s", "%s: Printing error log\n", "wsystem_debug");
    (void)print_err_file(name.c_str());
  }
  return result;
}

}  // namespace

extern "C" uint64_t print_err_file(const char *path) {
  if (path == nullptr) {
    INST_TRACE("s", "%s: Null file name\n", "print_err_file");
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  const inst::UniqueFile f(fopen(path, "r"));
  if (!f) {
    INST_TRACE("ss", "%s: Failed to open %s\n", "print_err_file", path);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f.get()) >= 0) INST_TRACE("s", "%s\n", line);
  free(line);
  return 0;
}

extern "C" uint64_t wsystem_debug(const char *cmd, const char *out_path) {
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (cmd == nullptr) return failed;
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), failed, [&] { return RunDebug(cmd, out_path); });
}
