// Snapshots of the files below a directory.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "instcomm_runner.h"
#include "instcomm_snapshot.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// Writes a snapshot file whose first line is the time in seconds since the epoch and whose other
// lines are the regular files below a directory, sorted and relative to it. The exported function
// refuses null arguments and passes the rest to TakeSnapshot, which makes the file name absolute,
// quotes both paths and leaves the work to one shell command.
uint64_t TakeSnapshot(const char* dir, const char* snapshot_file) {
  if (::access(dir, F_OK) != 0) {
    INST_TRACE("sss", "WARNING: couldn't access dir_name(%s) passed for snapshot(%s): %s\n", dir, snapshot_file,
               strerror(errno));
    return static_cast<uint64_t>(-1);
  }
  // The command changes into dir: a relative snapshot name must be resolved
  // before, or the snapshot would land inside dir (and list itself).
  std::string abs;
  if (inst::Absolute(snapshot_file, abs) != 0) {
    INST_TRACE("", "ERROR: failed to take snapshot\n");
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  const std::string q_file = inst::runner::ShellQuotePath(abs);
  const std::string q_dir = inst::runner::ShellQuotePath(dir);
  // The order matters: the old file goes first, ">" starts a new one with the time, and ">>" adds
  // the names. If cd fails, find never runs, the status is non-zero and just the time line
  // remains. "%%s" reaches date as "%s".
  const uint64_t rc =
      inst_runcmd_outbuff(nullptr, 0, "rm -f %s;echo $(date +%%s) > %s;cd %s && find . -type f | sort -u >> %s",
                          q_file.c_str(), q_file.c_str(), q_dir.c_str(), q_file.c_str());
  if (rc != 0) INST_TRACE("", "ERROR: failed to take snapshot\n");
  return rc;
}

}  // namespace

extern "C" uint64_t instcomm_take_snapshot(const char* dir, const char* snapshot_file) {
  if (dir == nullptr || snapshot_file == nullptr) {
    INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&] { return TakeSnapshot(dir, snapshot_file); });
}
