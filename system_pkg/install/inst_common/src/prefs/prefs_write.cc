/*
 * Writes a small text file in place of an old one and turns the outcome into a status. The path is
 * joined and checked for length first, then ReplaceFileDurably does the work and reports the step
 * it reached. A failed creation keeps its errno in the status, while a failed write or rename
 * gives the general code and leaves its errno to the trace. Only a success goes on to the
 * system-wide sync.
 */
#include "prefs_write.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/durable_file.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"

namespace inst::prefs {

uint64_t WritePrefsFile(const char* func, const char* dir, const char* name, std::string_view content) {
  const std::string path = JoinPrefsPath(dir, name);
  if (path.empty()) {
    // The join gave nothing back, so the full name is built again for the trace.
    const std::string whole = std::string(dir) + name;
    INST_TRACE("ssds", "%s: Error! Can't open file %s (errno=%d: %s)\n", func, whole.c_str(), ENAMETOOLONG,
               strerror(ENAMETOOLONG));
    return instcomm_status_errno(ENAMETOOLONG);
  }
  const DurableWriteResult r = ReplaceFileDurably(path, content);
  switch (r.step) {
    case DurableWriteResult::Step::kOk:
      break;
    case DurableWriteResult::Step::kCreate:
      INST_TRACE("ssds", "%s: Error! Can't open file %s (errno=%d: %s)\n", func, path.c_str(), r.err, strerror(r.err));
      return instcomm_status_errno(r.err);
    case DurableWriteResult::Step::kWrite:
    case DurableWriteResult::Step::kRename:
      INST_TRACE("ssds", "%s: Error! Can't write file %s (errno=%d: %s)\n", func, path.c_str(), r.err, strerror(r.err));
      return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  // The rename is already durable; these keep the behaviour callers know of
  // pushing every other dirty buffer out too.
  sync();
  sync();
  sync();
  sched_yield();
  return 0;
}

}  // namespace inst::prefs
