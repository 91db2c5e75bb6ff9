// Files of a directory whose paths contain a pattern.
#include <cstdlib>
#include <cstring>

#include "base/c_boundary.h"
#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_hostver.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"

using inst::Status;

// Without a pattern the caller gets the full paths; with one, the base names of files whose path
// contains it. Count and list are written on success alone, and the caller then releases the list
// with inst_free_string_list.
extern "C" uint64_t instcomm_list_file_in_dir_matching_pattern(const char* dir, const char* pattern, uint32_t* count,
                                                               char*** list) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&, func = __func__] {
    if (dir == nullptr) {
      INST_TRACE("", "ERROR: path is NULL \n");
      return Status::Invalid();
    }
    if (count == nullptr) {
      INST_TRACE("", "ERROR: listcount is NULL \n");
      return Status::Invalid();
    }
    if (list == nullptr) {
      INST_TRACE("", "ERROR: outlist is NULL \n");
      return Status::Invalid();
    }
    uint32_t n = 0;
    char** paths = nullptr;
    if (const uint64_t rc = instcomm_get_file_list_from_dir(dir, &n, &paths, nullptr); rc != 0) {
      INST_TRACE("ssD", "%s: failed to get file list from directory %s: rc=%ld\n", func, dir, static_cast<long>(rc));
      return Status::Code(rc);
    }
    if (pattern == nullptr) {
      *count = n;
      *list = paths;
      return Status::OK();
    }
    // Sized for the case that every path matches. With n at 0 no allocation is made, so a null
    // pointer is not taken for lack of memory.
    char** matching = n != 0 ? static_cast<char**>(calloc(n, sizeof(char*))) : nullptr;
    if (n != 0 && matching == nullptr) {
      INST_TRACE("", "ERROR: final_list mem allocation failed\n");
      inst_free_string_list(n, &paths);
      return Status::PlainErrno(ENOMEM);
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
      // A plain, case-sensitive substring test on the full path: a pattern found in the directory
      // part matches every file.
      if (strstr(paths[i], pattern) == nullptr) continue;
      const char* slash = strrchr(paths[i], '/');
      char* copy = strdup(slash != nullptr ? slash + 1 : paths[i]);
      if (copy == nullptr) {
        INST_TRACE("", "ERROR: final_list mem allocation failed\n");
        // Frees the kept entries filled so far, not n.
        inst_free_string_list(kept, &matching);
        inst_free_string_list(n, &paths);
        return Status::PlainErrno(ENOMEM);
      }
      matching[kept++] = copy;
    }
    // The matches are copies, so the full list can go. With no match among n files, count is 0 but
    // the array is still allocated.
    inst_free_string_list(n, &paths);
    *count = kept;
    *list = matching;
    return Status::OK();
  });
}
