// Set operations on string lists: adding without duplicates, removing,
// de-duplicating, differences, common counts and sorting. The lists are the
// caller's; each operation works in place on them. Lists run to a hundred
// thousand entries: membership goes through hashing or a sorted index, never
// a scan per entry, and results keep the order of the plain nested loops.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

using LogBatch = instcomm::install_log::Batch;

void LogNumbered(LogBatch &log, char **list, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) INST_TRACE_BATCHED(log, "ds", "  %d. %s\n", static_cast<int>(i + 1), list[i]);
}

// The entries of a list sorted, with a range-minimum table over their places:
// the entries that begin with a text form one run of the sorted order, and the
// table gives the first of them in list order.
class PrefixIndex {
 public:
  PrefixIndex(char **entries, uint32_t count) : entries_(entries) {
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [entries](uint32_t a, uint32_t b) {
      const int c = strcmp(entries[a], entries[b]);
      return c < 0 || (c == 0 && a < b);
    });
    // first_[k][i]: the smallest place among sorted positions i .. i + 2^k - 1.
    first_.push_back(std::move(order));
    for (size_t width = 1; 2 * width <= count; width *= 2) {
      const std::vector<uint32_t> &prev = first_.back();
      std::vector<uint32_t> next(count - 2 * width + 1);
      for (size_t i = 0; i < next.size(); ++i) next[i] = std::min(prev[i], prev[i + width]);
      first_.push_back(std::move(next));
    }
  }

  // The first entry in list order that begins with text, or nullptr.
  const char *FirstBeginningWith(const char *text) const {
    const size_t len = strlen(text);
    const std::vector<uint32_t> &sorted = first_.front();
    const auto lo = std::partition_point(sorted.begin(), sorted.end(),
                                         [&](uint32_t i) { return strncmp(entries_[i], text, len) < 0; });
    const auto hi =
        std::partition_point(lo, sorted.end(), [&](uint32_t i) { return strncmp(entries_[i], text, len) == 0; });
    if (lo == hi) return nullptr;
    const size_t a = static_cast<size_t>(lo - sorted.begin());
    const size_t span = static_cast<size_t>(hi - lo);
    const int k = std::bit_width(span) - 1;
    const size_t b = a + span - (size_t{1} << k);
    return entries_[std::min(first_[static_cast<size_t>(k)][a], first_[static_cast<size_t>(k)][b])];
  }

 private:
  char **entries_;
  std::vector<std::vector<uint32_t>> first_;
};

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
    *list = grown;  // the old array is gone: the caller's pointer follows at once
    // Only the entries present at the start are compared with.
    std::optional<PrefixIndex> present;
    if (old_count > 0) present.emplace(grown, old_count);
    uint64_t status = 0;
    uint32_t n = old_count;
    LogBatch log;
    for (uint32_t i = 0; i < add_count; ++i) {
      const char *duplicate = present ? present->FirstBeginningWith(add[i]) : nullptr;
      if (duplicate != nullptr) {
        INST_TRACE_BATCHED(log, "s", "DEBUG: skipped adding duplicate package %s\n", duplicate);
        continue;
      }
      INST_TRACE_BATCHED(log, "s", "DEBUG: adding %s to the list\n", add[i]);
      char *copy = strdup(add[i]);
      if (copy == nullptr) {
        status = kInvalid;
        break;
      }
      grown[n++] = copy;
    }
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
    LogBatch log;
    INST_TRACE_BATCHED(log, "", "DEBUG: Printing original list\n");
    LogNumbered(log, entries, n);
    INST_TRACE_BATCHED(log, "", "DEBUG: Printing list to delete\n");
    LogNumbered(log, remove, remove_count);
    // Each string of remove takes the first equal entry still there: a text
    // given k times takes the first k equal entries.
    std::unordered_map<std::string_view, uint32_t> pending;
    pending.reserve(remove_count);
    for (uint32_t r = 0; r < remove_count; ++r) ++pending[remove[r]];
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (auto it = pending.find(entries[i]); it != pending.end() && it->second > 0) {
        --it->second;
        free(entries[i]);
        continue;
      }
      entries[kept++] = entries[i];
    }
    for (uint32_t i = kept; i < n; ++i) entries[i] = nullptr;
    n = kept;
    if (n == 0 && entries != nullptr) {
      free(entries);
      *list = nullptr;
      entries = nullptr;
    }
    INST_TRACE_BATCHED(log, "", "DEBUG: Printing original list after removal\n");
    LogNumbered(log, entries, n);
    *count = n;
    return 0;
  });
}

void sort_ascending(char **list, int32_t count) {
  const inst::CancelHold exported;
  if (list == nullptr || count <= 0) return;
  qsort(list, static_cast<size_t>(count), sizeof(char *), Ascending);
}

void sort_descending(char **list, int32_t count) {
  const inst::CancelHold exported;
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
    std::unordered_set<std::string_view> two;
    if (count1 > 0 && count2 > 0) {
      two.reserve(static_cast<size_t>(count2));
      for (int32_t k = 0; k < count2; ++k) two.insert((*list2)[k]);
    }
    for (int32_t i = 0; i < count1; ++i) {
      if (!two.contains((*list1)[i])) found[n++] = (*list1)[i];
    }
    if (n == 0) {
      free(found);
      return 0;
    }
    LogBatch log;
    for (int32_t i = 0; i < n; ++i) INST_TRACE_BATCHED(log, "s", "INFO: Mismatch rpm  %s\n", found[i]);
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
    // Each text of list 2: its first entry and how many entries carry it.
    struct Seen {
      const char *first;
      uint32_t times;
    };
    std::unordered_map<std::string_view, Seen> two;
    two.reserve(count2);
    for (uint32_t k = 0; k < count2; ++k) {
      ++two.try_emplace(list2[k], Seen{list2[k], 0}).first->second.times;
    }
    uint32_t n = 0;
    LogBatch log;
    for (uint32_t i = 0; i < count1; ++i) {
      // One line per entry of list 1 rather than per pair: a comparison of two
      // large lists must not flood the install log.
      const char *match = nullptr;
      if (auto it = two.find(list1[i]); it != two.end()) {
        n += it->second.times;
        match = it->second.first;
      }
      INST_TRACE_BATCHED(log, "ss", "Finding %s in %s", list1[i], match != nullptr ? match : "(not found)");
    }
    if (found != nullptr) *found = n;
    return 0;
  });
}

}  // extern "C"
