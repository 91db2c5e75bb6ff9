// SMUs that come in more than one version, and package names tested against
// shell-style wildcard patterns.
#include <regex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "swprofile/profile_records.h"

using inst::Status;
using LogBatch = instcomm::install_log::Batch;

namespace {

struct PairHash {
  size_t operator()(const std::pair<uint32_t, std::string_view> &p) const {
    return std::hash<std::string_view>()(p.second) * 31 + p.first;
  }
};

// Heads under construction; freed unless handed over. Each head's chain keeps
// its tail and length; a long chain also a set of its texts, so that appending
// walks neither.
struct Heads {
  static constexpr uint32_t kScanUpTo = 8;  // chains this short are searched by a scan

  inst_one_to_n_mapping *items = nullptr;
  uint32_t count = 0;
  std::vector<inst_one_to_n_mapping *> tails;
  std::vector<uint32_t> lengths;
  std::unordered_set<std::pair<uint32_t, std::string_view>, PairHash> texts;  // of the long chains

  ~Heads() {
    if (items != nullptr) inst_free_one_to_n_mapping_td_list(count, &items);
  }
  uint32_t Add(char *name) {
    items[count].name = name;
    tails.push_back(&items[count]);
    lengths.push_back(0);
    return count++;
  }
  // Appends a node for full at the chain's end; false when out of memory.
  bool Append(uint32_t head, char *full) {
    auto *node = static_cast<inst_one_to_n_mapping *>(calloc(1, sizeof(inst_one_to_n_mapping)));
    if (node == nullptr) return false;
    node->name = full;
    tails[head]->next = node;
    tails[head] = node;
    if (++lengths[head] > kScanUpTo) {
      if (lengths[head] == kScanUpTo + 1) {
        for (auto *n = items[head].next; n != node; n = n->next) texts.emplace(head, n->name);
      }
      texts.emplace(head, full);
    }
    return true;
  }
  // Appends a node for full unless the chain already holds that text; false
  // when out of memory.
  bool AppendUnique(uint32_t head, char *full) {
    if (lengths[head] > kScanUpTo) {
      if (texts.contains({head, full})) return true;
    } else {
      for (auto *n = items[head].next; n != nullptr; n = n->next) {
        if (strcmp(n->name, full) == 0) return true;
      }
    }
    return Append(head, full);
  }
  // Hands the heads over, shrunk to their number (no array for none).
  void Release(inst_one_to_n_mapping **out, uint32_t *out_count) {
    *out_count = count;
    if (count == 0) {
      free(items);
      *out = nullptr;
    } else {
      auto *shrunk = static_cast<inst_one_to_n_mapping *>(realloc(items, count * sizeof *items));
      *out = shrunk != nullptr ? shrunk : items;
    }
    items = nullptr;
    count = 0;
  }
};

}  // namespace

extern "C" {

uint64_t instcomm_check_for_multiple_version_smu(char **names1, uint32_t count1, char **full1, char **names2,
                                                 uint32_t count2, char **full2, inst_one_to_n_mapping **map1,
                                                 uint32_t *map1_count, inst_one_to_n_mapping **map2,
                                                 uint32_t *map2_count) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if ((names1 == nullptr && count1 != 0) || (names2 == nullptr && count2 != 0) || map1 == nullptr ||
        map2 == nullptr || map1_count == nullptr || map2_count == nullptr || (full1 == nullptr && count1 != 0) ||
        (full2 == nullptr && count2 != 0)) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    if (count2 == 0) {
      INST_TRACE("", "input SMU cnt is 0\n");
      return Status::OK();
    }
    Heads first, second;
    first.items = static_cast<inst_one_to_n_mapping *>(calloc(count1 == 0 ? 1 : count1, sizeof *first.items));
    second.items = static_cast<inst_one_to_n_mapping *>(calloc(count2, sizeof *second.items));
    if (first.items == nullptr || second.items == nullptr) return Status::NoMemory();

    first.tails.reserve(count1);
    first.lengths.reserve(count1);
    second.tails.reserve(count2);
    second.lengths.reserve(count2);
    // Each name of the second list: its first and last places and how many
    // there are; later[i] is the next place of names2[i]'s name.
    struct Places {
      uint32_t first, last, count;
    };
    std::unordered_map<std::string_view, Places> places;
    places.reserve(count2);
    std::vector<uint32_t> later(count2, UINT32_MAX);
    std::vector<const Places *> in_order;  // by first place
    for (uint32_t i = 0; i < count2; ++i) {
      auto [it, added] = places.try_emplace(names2[i], Places{i, i, 0});
      if (added) {
        in_order.push_back(&it->second);
      } else {
        later[it->second.last] = i;
        it->second.last = i;
      }
      ++it->second.count;
    }

    // Names repeated in the second list, in the order of their first places,
    // with every full name that carries them: the first two as they are, the
    // later ones once each.
    LogBatch log;
    for (const Places *p : in_order) {
      if (p->count < 2) continue;
      const uint32_t i = p->first;
      const uint32_t second_place = later[i];
      const uint32_t head = second.Add(names2[i]);
      if (!second.Append(head, full2[i]) || !second.Append(head, full2[second_place])) return Status::NoMemory();
      INST_TRACE_BATCHED(log, "s", "\t\t%s \n", names2[i]);
      for (uint32_t k = later[second_place]; k != UINT32_MAX; k = later[k]) {
        if (!second.AppendUnique(head, full2[k])) return Status::NoMemory();
      }
    }
    // Names of the first list that the second list holds.
    std::unordered_map<std::string_view, uint32_t> first_heads;
    for (uint32_t l = 0; l < count1; ++l) {
      if (!places.contains(names1[l])) continue;
      auto [it, added] = first_heads.try_emplace(names1[l], first.count);
      if (added) {
        first.Add(names1[l]);
        INST_TRACE_BATCHED(log, "ss", "\t\t%s  %s\n", names1[l], full1[l]);
      }
      if (!first.AppendUnique(it->second, full1[l])) return Status::NoMemory();
    }
    second.Release(map2, map2_count);
    first.Release(map1, map1_count);
    return Status::OK();
  });
}

uint64_t instcomm_pattern_match(const char *pkg_name, const char *pattern, uint8_t *match) {
  const char *const fn = __func__;  // the lambda below has a name of its own
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (pkg_name == nullptr || pattern == nullptr || match == nullptr) {
      SWP_LOG_NULL(fn);
      return Status::Invalid();
    }
    // '*' and '?' become ".*" and ".?"; everything else keeps its meaning in an
    // extended expression.
    std::string expr = "^";
    for (const char *p = pattern; *p != '\0'; ++p) {
      if (*p == '*' || *p == '?') expr += '.';
      expr += *p;
    }
    expr += '$';
    INST_TRACE("s", "Recomputed pattern is: %s\n", expr.c_str());
    regex_t re;
    const int rc = regcomp(&re, expr.c_str(), REG_EXTENDED);
    if (rc != 0) {
      INST_TRACE("d", "Could not compile regex: %d\n", rc);
      return Status::Failed();
    }
    std::string text = pkg_name;
    if (g_inst_pkg_fmt_info.new_fmt != 0) {
      // The name without a known architecture suffix.
      if (const char *arch = instcomm_get_arch_from_pkg_name(text.data()); arch != nullptr) {
        text.resize(static_cast<size_t>(arch - text.data() - 1));
      }
    }
    Status status;
    const int res = regexec(&re, text.c_str(), 0, nullptr, 0);
    if (res == 0) {
      INST_TRACE("ss", "Match pkg_name %s pattern %s\n", pkg_name, pattern);
      *match = 1;
    } else if (res == REG_NOMATCH) {
      INST_TRACE("ss", "NO Match pkg_name %s pattern %s\n", pkg_name, pattern);
    } else {
      char why[100];
      regerror(res, &re, why, sizeof why);
      INST_TRACE("s", "Regex match failed: %s\n", why);
      status = Status::Failed();
    }
    regfree(&re);
    return status;
  });
}

}  // extern "C"
