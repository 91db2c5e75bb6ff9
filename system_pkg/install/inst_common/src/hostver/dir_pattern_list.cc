// Files of a directory whose paths contain a pattern.
#include <cstdlib>
#include <cstring>

#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_hostver.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"

extern "C" uint64_t instcomm_list_file_in_dir_matching_pattern(const char* dir, const char* pattern, uint32_t* count,
                                                               char*** list) {
  if (dir == nullptr) {
    INST_TRACE("", "ERROR: path is NULL \n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  if (count == nullptr) {
    INST_TRACE("", "ERROR: listcount is NULL \n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  if (list == nullptr) {
    INST_TRACE("", "ERROR: outlist is NULL \n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  uint32_t n = 0;
  char** paths = nullptr;
  if (const uint64_t rc = instcomm_get_file_list_from_dir(dir, &n, &paths, nullptr); rc != 0) {
    INST_TRACE("ssD", "%s: failed to get file list from directory %s: rc=%ld\n", __func__, dir, static_cast<long>(rc));
    return rc;
  }
  if (pattern == nullptr) {
    *count = n;
    *list = paths;
    return 0;
  }
  char** matching = n != 0 ? static_cast<char**>(calloc(n, sizeof(char*))) : nullptr;
  if (n != 0 && matching == nullptr) {
    INST_TRACE("", "ERROR: final_list mem allocation failed\n");
    inst_free_string_list(n, &paths);
    return 12;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (strstr(paths[i], pattern) == nullptr) continue;
    const char* slash = strrchr(paths[i], '/');
    char* copy = strdup(slash != nullptr ? slash + 1 : paths[i]);
    if (copy == nullptr) {
      INST_TRACE("", "ERROR: final_list mem allocation failed\n");
      inst_free_string_list(kept, &matching);
      inst_free_string_list(n, &paths);
      return 12;
    }
    matching[kept++] = copy;
  }
  inst_free_string_list(n, &paths);
  *count = kept;
  *list = matching;
  return 0;
}
