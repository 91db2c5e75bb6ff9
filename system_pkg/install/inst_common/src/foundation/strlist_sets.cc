// Set operations on string lists: adding without duplicates, removing,
// de-duplicating, differences, common counts and sorting. The lists are the
// caller's; each operation works in place on them.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_strlist.h"
#include "instcomm_status.h"

namespace {

const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

int Ascending(const void *a, const void *b) {
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

int Descending(const void *a, const void *b) { return Ascending(b, a); }

void LogNull(const char *function, int line) {
  INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", function, line);
}

void LogNumbered(char **list, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) INST_TRACE("ds", "  %d. %s\n", static_cast<int>(i + 1), list[i]);
}

}  // namespace

extern "C" {

uint64_t instcomm_add_to_list(char ***list, uint32_t *count, char **add, uint32_t add_count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(kInvalid, [&]() -> uint64_t {
    if (list == nullptr || count == nullptr || add == nullptr) return kInvalid;
    if (add_count == 0) {
      INST_TRACE("s", "INFO: %s to_add_list count is 0\n", fn);
      return 0;
    }
    const uint32_t old_count = *count;
    const size_t slots = static_cast<size_t>(old_count) + add_count;
    char **grown = static_cast<char **>(realloc(*list, slots * sizeof(char *)));
    if (grown == nullptr) return kInvalid;
    uint64_t status = 0;
    uint32_t n = old_count;
    for (uint32_t i = 0; i < add_count; ++i) {
      const size_t len = strlen(add[i]);
      const char *duplicate = nullptr;
      for (uint32_t k = 0; k < old_count && duplicate == nullptr; ++k) {
        if (strncmp(grown[k], add[i], len) == 0) duplicate = grown[k];
      }
      if (duplicate != nullptr) {
        INST_TRACE("s", "DEBUG: skipped adding duplicate package %s\n", duplicate);
        continue;
      }
      INST_TRACE("s", "DEBUG: adding %s to the list\n", add[i]);
      char *copy = strdup(add[i]);
      if (copy == nullptr) {
        status = kInvalid;
        break;
      }
      grown[n++] = copy;
    }
    *list = grown;
    *count = n;
    return status;
  });
}

uint64_t instcomm_remove_from_list(char ***list, uint32_t *count, char **remove, uint32_t remove_count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(kInvalid, [&]() -> uint64_t {
    if (list == nullptr || count == nullptr || remove == nullptr) {
      LogNull(fn, __LINE__);
      return kInvalid;
    }
    char **entries = *list;
    uint32_t n = *count;
    INST_TRACE("", "DEBUG: Printing original list\n");
    LogNumbered(entries, n);
    INST_TRACE("", "DEBUG: Printing list to delete\n");
    LogNumbered(remove, remove_count);
    for (uint32_t r = 0; r < remove_count; ++r) {
      for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(entries[i], remove[r]) != 0) continue;
        free(entries[i]);
        memmove(&entries[i], &entries[i + 1], (n - i - 1) * sizeof(char *));
        --n;
        break;
      }
    }
    if (n == 0 && entries != nullptr) {
      free(entries);
      *list = nullptr;
      entries = nullptr;
    }
    INST_TRACE("", "DEBUG: Printing original list after removal\n");
    LogNumbered(entries, n);
    *count = n;
    return 0;
  });
}

void sort_ascending(char **list, int32_t count) {
  if (list == nullptr || count <= 0) return;
  qsort(list, static_cast<size_t>(count), sizeof(char *), Ascending);
}

void sort_descending(char **list, int32_t count) {
  if (list == nullptr || count <= 0) return;
  qsort(list, static_cast<size_t>(count), sizeof(char *), Descending);
}

uint64_t instcomm_remove_from_list_optimized(char **list, uint32_t *count, char **remove, uint32_t remove_count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(kInvalid, [&]() -> uint64_t {
    if (count != nullptr && (*count == 0 || remove_count == 0)) return 0;
    if (list == nullptr || count == nullptr || remove == nullptr) {
      LogNull(fn, __LINE__);
      return kInvalid;
    }
    const uint32_t n = *count;
    sort_ascending(list, static_cast<int32_t>(n));
    sort_ascending(remove, static_cast<int32_t>(remove_count));
    // Kept entries move to the front, dropped ones collect behind them.
    uint32_t kept = 0, i = 0, r = 0;
    while (i < n && r < remove_count) {
      const int res = strcmp(list[i], remove[r]);
      INST_TRACE("ssd", "Get name : %s %s : res: %u\n", list[i], remove[r], static_cast<unsigned>(res));
      if (res == 0) {
        ++i;
        ++r;
      } else if (res < 0) {
        char *keep = list[i];
        list[i] = list[kept];
        list[kept++] = keep;
        ++i;
      } else {
        ++r;
      }
    }
    INST_TRACE("d", "PRE : Index value is %u\n", i);
    for (; i < n; ++i) {
      char *keep = list[i];
      list[i] = list[kept];
      list[kept++] = keep;
    }
    INST_TRACE("d", "Index value is %u\n", kept);
    for (uint32_t k = kept; k < n; ++k) {
      free(list[k]);
      list[k] = nullptr;
    }
    *count = kept;
    return 0;
  });
}

void remove_duplicates_from_list(char **list, uint32_t *count) {
  inst::CallGuardedVoid([&] {
    if (list == nullptr || count == nullptr || *count == 0) return;
    const uint32_t n = *count;
    sort_descending(list, static_cast<int32_t>(n));
    uint32_t kept = 1;
    for (uint32_t i = 1; i < n; ++i) {
      if (strcmp(list[i], list[kept - 1]) == 0) continue;
      INST_TRACE("dsds", "DEBUG: Swap %u:%s and %u:%s\n", kept, list[kept], i, list[i]);
      char *moved = list[i];
      list[i] = list[kept];
      list[kept] = moved;
      INST_TRACE("dsds", "DEBUG: After Swap %u:%s and %u:%s\n", kept, list[kept], i, list[i]);
      ++kept;
    }
    INST_TRACE("d", "DEBUG: Index value is %u\n", kept);
    for (uint32_t k = kept; k < n; ++k) {
      free(list[k]);
      list[k] = nullptr;
    }
    *count = kept;
  });
}

int32_t instcomm_match_lists(char ***list1, int32_t count1, char ***list2, int32_t count2, char ***result,
                             int32_t *result_count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(-1, [&]() -> int32_t {
    const size_t slots = count1 > 0 ? static_cast<size_t>(count1) : 1;
    char **found = static_cast<char **>(calloc(slots, sizeof(char *)));
    if (found == nullptr) {
      INST_TRACE("s", "cannot allocate memory in %s\n", fn);
      return -1;
    }
    int32_t n = 0;
    for (int32_t i = 0; i < count1; ++i) {
      bool present = false;
      for (int32_t k = 0; k < count2 && !present; ++k) present = strcmp((*list1)[i], (*list2)[k]) == 0;
      if (!present) found[n++] = (*list1)[i];
    }
    if (n == 0) {
      free(found);
      return 0;
    }
    for (int32_t i = 0; i < n; ++i) INST_TRACE("s", "INFO: Mismatch rpm  %s\n", found[i]);
    *result = found;
    *result_count = n;
    return 0;
  });
}

uint64_t find_list1_in_list2_count(char **list1, uint32_t count1, char **list2, uint32_t count2, uint32_t *found) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(kInvalid, [&]() -> uint64_t {
    if (list1 == nullptr || list2 == nullptr) {
      LogNull(fn, __LINE__);
      return kInvalid;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < count1; ++i) {
      // One line per entry of list 1 rather than per pair: a comparison of two
      // large lists must not flood the install log.
      const char *match = nullptr;
      for (uint32_t k = 0; k < count2; ++k) {
        if (strcmp(list1[i], list2[k]) != 0) continue;
        ++n;
        if (match == nullptr) match = list2[k];
      }
      INST_TRACE("ss", "Finding %s in %s", list1[i], match != nullptr ? match : "(not found)");
    }
    if (found != nullptr) *found = n;
    return 0;
  });
}

}  // extern "C"
