// Free space at a path, and the least free space an install operation needs.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "disk_size.h"
#include "instcomm_disk.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "runner/runner_settings.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

// Gives the bytes available to unprivileged users. 0 stands both for a full file system and for a
// failure, so a caller cannot tell them apart by the result.
extern "C" uint64_t instcomm_get_free_disk_space(const char* path) {
  const inst::ExportedCall exported;
  struct statvfs st {};
  if (path == nullptr || ::statvfs(path, &st) != 0) {
    INST_TRACE("sd", "Failed to stat %s, Errno = %d\n", path != nullptr ? path : "(null)", errno);
    return 0;
  }
  const uint64_t blocks = st.f_bavail;
  // statvfs counts blocks in units of f_frsize; f_bsize is used only when that field is 0.
  const uint64_t size = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const uint64_t free_bytes = blocks * size;
  INST_TRACE("DDD", "Current disk status: %llu free blocks of %lu bytes, total = %lu\n",
             static_cast<unsigned long long>(blocks), static_cast<unsigned long>(size),
             static_cast<unsigned long>(free_bytes));
  return free_bytes;
}

// A missing path is not an error here: the status is 0 and *avail_kb is -1, which the check below
// relies on. When measuring fails the status is an error and *avail_kb keeps its old value.
extern "C" uint64_t instcomm_get_avail_disk_space_in_kb(const char* path, int* avail_kb) {
  const inst::ExportedCall exported;
  if (path == nullptr || avail_kb == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (::access(path, F_OK) != 0) {
    INST_TRACE("s", "%s path doesn't exist\n", path);
    *avail_kb = -1;
    return 0;
  }
  const auto fs = inst::disk::MeasureFs(path);
  if (!fs) {
    INST_TRACE("sd", "Failed to stat %s, Errno = %d\n", path, errno);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  const int kb = inst::disk::KbAsInt(fs->avail_bytes);
  INST_TRACE("d", "Output = %d\n", kb);
  *avail_kb = kb;
  return 0;
}

// The marker is tested first, so it skips even the null checks. A message is written only for a
// missing path or too little space; the other errors leave msg as it was.
extern "C" uint64_t instcomm_check_and_report_disk_space_err(const char* path, char* msg, int msg_size) {
  const inst::ExportedCall exported;
  if (inst::runner::RootMarkerPresent("/tmp/inst_debug_skip_disk_space_check")) {
    INST_TRACE("", "DEBUG skipping disk space check \n");
    return 0;
  }
  if (path == nullptr || msg == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  int avail = 0;
  if (const uint64_t rc = instcomm_get_avail_disk_space_in_kb(path, &avail); rc != 0) return rc;
  // A path that does not exist has no room at all for what is to be put there.
  if (avail < 0) {
    if (msg_size > 0)
      snprintf(msg, static_cast<size_t>(msg_size), "Path %s does not exist; cannot proceed install operation", path);
    return instcomm_status_error(INSTCOMM_E_ACCESS);
  }
  // The comparison is strict, so exactly INSTCOMM_MIN_FREE_KB is enough.
  if (avail < INSTCOMM_MIN_FREE_KB) {
    // A negative msg_size would turn into a huge size_t in the cast, so nothing is written unless
    // it is positive.
    if (msg_size > 0) {
      snprintf(msg, static_cast<size_t>(msg_size),
               "Available free space in %s is %d KB. At least %d KB required in %s to proceed install operation", path,
               avail, INSTCOMM_MIN_FREE_KB, path);
    }
    return instcomm_status_error(INSTCOMM_E_LOW_SPACE);
  }
  return 0;
}
