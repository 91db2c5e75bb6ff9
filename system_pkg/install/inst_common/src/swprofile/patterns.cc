// SMUs that come in more than one version, and package names tested against
// shell-style wildcard patterns.
#include <regex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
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

namespace {

// Heads under construction; freed unless handed over.
struct Heads {
  inst_one_to_n_mapping *items = nullptr;
  uint32_t count = 0;
  ~Heads() {
    if (items != nullptr) inst_free_one_to_n_mapping_td_list(count, &items);
  }
  inst_one_to_n_mapping *Find(const char *name) {
    for (uint32_t i = 0; i < count; ++i) {
      if (strcmp(items[i].name, name) == 0) return &items[i];
    }
    return nullptr;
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

// Appends a node for full at the chain's end; false when out of memory.
bool Append(inst_one_to_n_mapping *head, char *full) {
  inst_one_to_n_mapping **at = &head->next;
  while (*at != nullptr) at = &(*at)->next;
  auto *node = static_cast<inst_one_to_n_mapping *>(calloc(1, sizeof(inst_one_to_n_mapping)));
  if (node == nullptr) return false;
  node->name = full;
  *at = node;
  return true;
}

// Appends a node for full unless the chain already holds that text; false when
// out of memory.
bool AppendUnique(inst_one_to_n_mapping *head, char *full) {
  inst_one_to_n_mapping **at = &head->next;
  for (; *at != nullptr; at = &(*at)->next) {
    if (strcmp((*at)->name, full) == 0) return true;
  }
  return Append(head, full);
}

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

    // Names repeated in the second list, with every full name that carries them.
    for (uint32_t i = 0; i < count2; ++i) {
      for (uint32_t k = i + 1; k < count2; ++k) {
        if (strcmp(names2[i], names2[k]) != 0) continue;
        inst_one_to_n_mapping *head = second.Find(names2[i]);
        if (head == nullptr) {
          head = &second.items[second.count++];
          head->name = names2[i];
          if (!Append(head, full2[i]) || !Append(head, full2[k])) return Status::NoMemory();
          INST_TRACE("s", "\t\t%s \n", names2[i]);
        } else if (!AppendUnique(head, full2[k])) {
          return Status::NoMemory();
        }
      }
    }
    // Names of the first list that the second list holds.
    for (uint32_t l = 0; l < count1; ++l) {
      for (uint32_t m = 0; m < count2; ++m) {
        if (strcmp(names1[l], names2[m]) != 0) continue;
        inst_one_to_n_mapping *head = first.Find(names1[l]);
        if (head == nullptr) {
          head = &first.items[first.count++];
          head->name = names1[l];
          INST_TRACE("ss", "\t\t%s  %s\n", names1[l], full1[l]);
        }
        if (!AppendUnique(head, full1[l])) return Status::NoMemory();
      }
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
