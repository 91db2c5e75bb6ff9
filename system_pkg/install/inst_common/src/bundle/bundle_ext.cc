// Lists of bundle_info_ext records: the activation order, the restart a set
// needs, the bundle names, and freeing.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle_util.h"
#include "base/c_boundary.h"
#include "inst_errmsg.h"
#include "inst_pkg_fmt.h"
#include "instcomm_bundle.h"
#include "instcomm_fileutil.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

namespace {

const char *Text(const char *s) { return s != nullptr ? s : ""; }

const char *BundleName(const bundle_info_ext &r) { return r.info != nullptr ? Text(r.info->name) : ""; }

// An SMU bundle; its package type is upper-cased in place, as callers see it
// afterwards.
bool IsSmu(bundle_info_ext &r) {
  if (r.info == nullptr || r.info->package_type == nullptr) return false;
  instcomm_convert_to_uppercase(r.info->package_type);
  return strcmp(r.info->package_type, "SMU") == 0;
}

// The package a requirement names: in the old format a requirement is a whole
// line of the requires query ("name", or "name >= 1.0", with its line feed),
// so its first word.
std::string_view RequiredName(const char *req) {
  std::string_view s = Text(req);
  const size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  s.remove_prefix(start);
  return s.substr(0, s.find_first_of(" \t\r\n"));
}

// Whether bundle p needs bundle q.
bool Needs(const bundle_info_ext &p, const bundle_info_ext &q) {
  // A bundle without a name is needed by none, even when its provides would match.
  if (p.rpm_count == 0 || p.requires_ == nullptr || q.info == nullptr || q.info->name == nullptr) return false;
  const bool new_fmt = g_inst_pkg_fmt_info.new_fmt == 1;
  for (uint32_t i = 0; i < p.rpm_count; ++i) {
    const pkg_require_info &r = p.requires_[i];
    if (r.name == nullptr || r.require_list == nullptr) continue;
    for (uint32_t j = 0; j < r.require_count; ++j) {
      const char *req = r.require_list[j].name;
      if (req == nullptr) continue;
      // In the new format a requirement is compared whole with what q provides, and q's name and
      // packages are not tried.
      if (new_fmt) {
        for (uint32_t k = 0; q.provides != nullptr && k < q.provides_count; ++k) {
          if (q.provides[k].name != nullptr && strcmp(req, q.provides[k].name) == 0) return true;
        }
        continue;
      }
      const std::string_view want = RequiredName(req);
      if (want.empty()) continue;
      if (want == q.info->name) return true;
      // The old format also accepts a package inside q: a requirement "foo-lib >= 1.0" is met by a
      // bundle holding foo-lib, whatever its version.
      for (uint32_t k = 0; q.info->packages != nullptr && k < q.info->package_count; ++k) {
        if (q.info->packages[k].name != nullptr && want == q.info->packages[k].name) return true;
      }
    }
  }
  return false;
}

// Older first, then by bundle name, then as given.
bool Earlier(const std::vector<bundle_info_ext> &v, size_t a, size_t b) {
  if (v[a].time != v[b].time) return v[a].time < v[b].time;
  const int c = strcmp(BundleName(v[a]), BundleName(v[b]));
  // The index breaks the last tie, so two distinct entries never compare equal and the result does
  // not depend on the scan order.
  return c != 0 ? c < 0 : a < b;
}

// Orders one group so that a bundle comes after those it needs, the earliest
// ready one first. Bundles that need each other are reported and then placed
// by time and name. False when there was such a cycle.
bool DependencyOrder(const std::vector<bundle_info_ext> &v, std::vector<size_t> group, std::vector<size_t> &out) {
  bool acyclic = true;
  // Each round places one bundle and removes it, so the loop ends even with cycles, and a placed
  // bundle no longer holds back those that need it. If A (time 10) needs B (time 20), round one
  // finds only B ready and round two takes A: B, A.
  while (!group.empty()) {
    auto ready = [&](size_t x) {
      return std::none_of(group.begin(), group.end(), [&](size_t y) { return y != x && Needs(v[x], v[y]); });
    };
    size_t best = group.size();
    for (size_t i = 0; i < group.size(); ++i) {
      if (ready(group[i]) && (best == group.size() || Earlier(v, group[i], group[best]))) best = i;
    }
    // No entry was ready, so each one left needs another that is left. The earliest is taken
    // anyway: if A and B need each other and A is older, A goes out with an error, after which B
    // is ready.
    if (best == group.size()) {
      acyclic = false;
      best = 0;
      for (size_t i = 1; i < group.size(); ++i) {
        if (Earlier(v, group[i], group[best])) best = i;
      }
      for (size_t y : group) {
        if (y != group[best] && Needs(v[group[best]], v[y])) {
          BUNDLE_LOG("sss", "%s: Error pkg %s and pkg %s have pre-reqs on each other\n",
                     "instcomm_bundle_info_ext_list_sort", BundleName(v[group[best]]), BundleName(v[y]));
        }
      }
    }
    out.push_back(group[best]);
    group.erase(group.begin() + static_cast<std::ptrdiff_t>(best));
  }
  return acyclic;
}

inst::Status SortForActivation(bundle_info_ext *list, uint32_t count, bool activate) {
  // A shallow copy: the records' pointers are shared, so the upper-casing in IsSmu reaches the
  // caller's strings, and list can be overwritten in the new order without losing entries.
  std::vector<bundle_info_ext> v(list, list + count);
  std::vector<size_t> plain, smu;
  for (size_t i = 0; i < v.size(); ++i) (IsSmu(v[i]) ? smu : plain).push_back(i);
  std::vector<size_t> order;
  bool acyclic = true;
  if (g_inst_pkg_fmt_info.new_fmt != 1) {
    // Old format: plain bundles go by name alone.
    std::stable_sort(plain.begin(), plain.end(),
                     [&](size_t a, size_t b) { return strcmp(BundleName(v[a]), BundleName(v[b])) < 0; });
    order = plain;
  } else {
    acyclic = DependencyOrder(v, plain, order);
  }
  // SMUs go behind all plain bundles, and needs between the two groups are not looked at. The call
  // stands left of && so that it runs even after a cycle among the plain ones; skipped, it would
  // leave order short and the tail of list stale.
  acyclic = DependencyOrder(v, smu, order) && acyclic;
  // Deactivation runs backwards: SMUs first, and a bundle before those it needs.
  if (!activate) std::reverse(order.begin(), order.end());
  // The list is rewritten even when a cycle makes the result a failure.
  for (size_t i = 0; i < order.size(); ++i) list[i] = v[order[i]];
  return acyclic ? inst::Status::OK() : inst::Status::Failed();
}

}  // namespace

using inst::Status;

extern "C" {

uint64_t instcomm_bundle_info_ext_list_sort(bundle_info_ext *list, uint32_t count, uint8_t activate) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    // A list of one is left untouched, its package type not upper-cased either.
    if (list == nullptr || count < 2) return Status::OK();
    return SortForActivation(list, count, activate != 0);
  });
}

uint64_t instcomm_bundle_info_check_restart(bundle_info_ext *list, uint32_t count, int32_t *restart) {
  const inst::ExportedCall exported;
  if (list == nullptr || restart == nullptr) return 0;
  // 1 stands when no record says more. A reboot gives 3 but the scan goes on, since a later
  // manual-reload replaces it with 2 and ends the search.
  int32_t kind = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const char *rt = list[i].info != nullptr ? list[i].info->restart_type : nullptr;
    if (rt == nullptr) continue;
    if (strcmp(rt, "manual-reload") == 0) {
      kind = 2;
      break;
    }
    if (strcmp(rt, "reboot") == 0) kind = 3;
  }
  *restart = kind;
  return 0;
}

uint64_t instcomm_bundle_info_get_pkg_names(bundle_info_ext *list, uint32_t count, char ***names, char **err) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (list == nullptr || names == nullptr) return Status::OK();
    // calloc of zero bytes may return null, which would read as out of memory, so an empty list
    // still gets one slot. The zeroed slots also mean that after a failed strdup the array handed
    // over ends in nulls.
    char **out = static_cast<char **>(calloc(count != 0 ? count : 1, sizeof(char *)));
    Status st;
    if (out == nullptr) {
      st = Status::NoMemory();
    } else {
      for (uint32_t i = 0; i < count; ++i) {
        out[i] = strdup(Text(list[i].name));
        if (out[i] == nullptr) {
          st = Status::NoMemory();
          break;
        }
      }
      *names = out;
    }
    if (!st.ok()) {
      char *text = nullptr;
      inst_errmsg_add_error(&text, "Failed to allocate memory\n");
      inst_errmsg_hand_over(err, text);
    }
    return st;
  });
}

void free_bundle_info_ext_list(bundle_info_ext **list, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (list == nullptr || *list == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    // Each record owns its info, requires_, provides and name, so a shallow copy of a record must
    // not be used after this.
    bundle_info_ext &r = (*list)[i];
    free_bundle_info(&r.info);
    free_pkg_require_info(&r.requires_, r.rpm_count);
    if (r.provides != nullptr) {
      for (uint32_t k = 0; k < r.provides_count; ++k) {
        free(r.provides[k].name);
        free(r.provides[k].version);
        free(r.provides[k].relop);
      }
      free(r.provides);
    }
    free(r.name);
  }
  free(*list);
  *list = nullptr;
}

void print_bundle_info_ext_list(bundle_info_ext *, uint32_t) { const inst::ExportedCall exported; }

uint8_t instcomm_detect_multiple_hostos_rpms(char **names, uint32_t count) {
  const inst::ExportedCall exported;
  if (names == nullptr) return 0;
  std::string reference;
  for (uint32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr || strstr(names[i], "rovozaza-hostos") == nullptr) continue;
    char copy[256];
    snprintf(copy, sizeof copy, "%s", names[i]);
    instcomm_strip_arch_from_package_name(copy);
    // Drops what follows the last dot, so names differing only there count as one: with the
    // architecture off, "rovozaza-hostos-7.1.2" and "rovozaza-hostos-7.1.5" both leave
    // "rovozaza-hostos-7.1", while 7.2.0 leaves 7.2 and makes the result 1.
    char *dot = strrchr(copy, '.');
    if (dot == nullptr) continue;
    *dot = '\0';
    if (reference.empty()) {
      reference = copy;
    } else if (reference != copy) {
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
