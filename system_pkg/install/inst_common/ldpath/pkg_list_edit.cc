// The package list of a domain's next load path, made from its current load
// path: new packages put in place of the ones they replace, added behind the
// current entries, or named entries left out. Nothing is stored here.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_markers.h"
#include "ldpath/ldpath_order.h"
#include "rpmcmd/known_archs.h"
#include "src/rpm/rpm_shared.h"

namespace inst::ldpath {
namespace {

// The records of a list being built; freed unless handed over.
class Records {
 public:
  explicit Records(size_t capacity)
      : list_(static_cast<installed_rpm_entry *>(calloc(capacity > 0 ? capacity : 1, sizeof(installed_rpm_entry)))) {}
  ~Records() { DeletePackages(&list_, filled_); }
  Records(const Records &) = delete;
  Records &operator=(const Records &) = delete;
  bool ok() const { return list_ != nullptr; }
  installed_rpm_entry &Next() { return list_[filled_]; }
  // The record Next() gave is complete (or half made: it is freed with the rest).
  void Commit() { ++filled_; }
  uint32_t filled() const { return filled_; }
  const installed_rpm_entry &at(uint32_t i) const { return list_[i]; }
  void HandOver(installed_rpm_entry **out, uint32_t *count) {
    *out = list_;
    *count = filled_;
    list_ = nullptr;
    filled_ = 0;
  }

 private:
  installed_rpm_entry *list_;
  uint32_t filled_ = 0;
};

// A heap copy into *slot: 0x803 for a missing text, 0x802 without memory.
Status DupInto(char **slot, const char *text) {
  if (text == nullptr) return Status::Invalid();
  *slot = strdup(text);
  return *slot != nullptr ? Status::OK() : Status::NoMemory();
}

Status DupInto(char **slot, std::string_view text) {
  *slot = strndup(text.data(), text.size());
  return *slot != nullptr ? Status::OK() : Status::NoMemory();
}

// A copy or an allocation that failed: what is echoed, the entry, and st.
Status NoMemoryFor(Status st, const char *what, char **err) {
  INST_DEBUG(1, "%s", what);
  inst_errmsg_add_error(err, "Failed to allocate memory");
  return st;
}

// The text behind the last '-' of *rest (cut off, with the '-'); false when
// there is none.
bool CutLast(std::string_view *rest, std::string_view *tail) {
  const size_t dash = rest->rfind('-');
  if (dash == std::string_view::npos) return false;
  *tail = rest->substr(dash + 1);
  *rest = rest->substr(0, dash);
  return true;
}

constexpr const char kMarkerParseRel[] = "/tmp/err_msg_UT_stub_parse_pkg_rel";

// The release cut off an entry; false when it has none, or when the test
// marker says so (once).
bool CutRelease(std::string_view *rest, std::string_view *release) {
  if (!CutLast(rest, release)) return false;
  return !TakeRootMarker(kMarkerParseRel);
}

// Copies new package n into the next record of result unless a record of its
// entry is there already (*copied stays NULL then); the release only when
// with_release is set.
Status CopyNewPackage(const installed_rpm_entry &n, bool with_release, Records *result,
                      const installed_rpm_entry **copied, char **err) {
  for (uint32_t j = 0; j < result->filled(); ++j) {
    if (n.install_path != nullptr && strcmp(result->at(j).install_path, n.install_path) == 0) return Status::OK();
  }
  installed_rpm_entry &r = result->Next();
  result->Commit();
  Status st;
  const char *what = nullptr;
  if (!(st = DupInto(&r.install_path, n.install_path)).ok()) {
    what = "Error! Can't dup install path\n";
  } else if (!(st = DupInto(&r.pkg_name, n.pkg_name)).ok()) {
    what = "Error! Can't dup pkg_name\n";
  } else if (!(st = DupInto(&r.pkg_ver, n.pkg_ver)).ok()) {
    what = "Error! Can't dup pkg_ver\n";
  } else if (with_release && !(st = DupInto(&r.release, n.release)).ok()) {
    what = "Error! Can't dup release\n";
  }
  if (!st.ok()) return NoMemoryFor(st, what, err);
  r.buildtime = n.buildtime;
  r.valid = n.valid;
  r.is_pi_pkg = n.is_pi_pkg;
  r.is_optional_pkg = n.is_optional_pkg;
  r.is_smu_pkg = n.is_smu_pkg;
  *copied = &r;
  return Status::OK();
}

// Copies each new package into result unless a record of its entry is there
// already; hostos[j] tells whether result's record j is a host-OS package.
Status CopyNewPackages(const installed_rpm_entry *new_pkgs, uint32_t num_new, Records *result,
                       std::vector<bool> *hostos, char **err) {
  hostos->reserve(num_new);
  for (uint32_t i = 0; i < num_new; ++i) {
    const installed_rpm_entry *r = nullptr;
    if (const Status st = CopyNewPackage(new_pkgs[i], true, result, &r, err); !st.ok()) return st;
    if (r == nullptr) continue;
    char full[256];
    snprintf(full, 254, "%s-%s-%s", r->pkg_name, r->pkg_ver, r->release);
    hostos->push_back(instcomm_is_hostos_pkg(full) != 0);
  }
  return Status::OK();
}

// The name, version and release of a current entry; a failure with its
// entries when one cannot be cut off.
Status EntryParts(const char *entry, std::string_view *name, std::string_view *version, std::string_view *release,
                  char **err) {
  *name = entry;
  if (!CutRelease(name, release)) {
    INST_DEBUG(1, "Error! parse pkg rel\n");
    inst_errmsg_add_error(err, "Failed to parse package release for package %.*s", static_cast<int>(name->size()),
                          name->data());
    return Status::Failed();
  }
  if (!CutLast(name, version)) {
    INST_DEBUG(1, "Error! parse pkg ver\n");
    inst_errmsg_add_error(err, "Failed to parse package version for package %.*s", static_cast<int>(name->size()),
                          name->data());
    return Status::Failed();
  }
  return Status::OK();
}

// Whether one of the new packages (result's first `copied` records) of the
// entry's name takes its place. An SMU goes beside the package it fixes; a
// host-OS SMU and any other package take its place, and so does the entry
// itself activated again (an SMU too: a load path names an entry once).
bool ReplacedByNew(std::string_view name, std::string_view version, std::string_view release, const Records &result,
                   uint32_t copied, const std::vector<bool> &hostos) {
  for (uint32_t j = 0; j < copied; ++j) {
    const installed_rpm_entry &n = result.at(j);
    if (std::string_view(n.pkg_name) != name) continue;
    const bool same = n.pkg_ver != nullptr && n.release != nullptr && std::string_view(n.pkg_ver) == version &&
                      std::string_view(n.release) == release;
    if (same || !(n.is_smu_pkg == 1 && !hostos[j])) return true;
  }
  return false;
}

// The flags of a kept entry: from its listed facts when the listing answered
// it (as the lookups decide it, from the listed texts), else looked up.
void ClassifyKept(installed_rpm_entry *r, const char *entry, const morvane_private_rpm_fact *fact, const char *root) {
  r->is_pi_pkg = is_pi_pkg(entry, nullptr);
  if (fact != nullptr) {
    r->is_optional_pkg = is_optional_pkg(root, entry, fact->package_presence) != 0;
    r->is_smu_pkg = strcmp(fact->package_type, "SMU") == 0;
    return;
  }
  const uint16_t kind = is_optional_smu_pkg(entry, root, nullptr);
  r->is_optional_pkg = (kind & RPM_PKG_OPTIONAL_BIT) != 0;
  r->is_smu_pkg = (kind & RPM_PKG_SMU_BIT) != 0;
}

// Current entry `entry` in the next record of result, with its build time and
// flags (fact: its listed facts, NULL when the listing does not answer it
// alone), unless a new package replaces it: *replaced then, nothing kept.
Status KeepCurrentEntry(const char *entry, const morvane_private_rpm_fact *fact, uint32_t copied,
                        const std::vector<bool> &hostos, const char *root, Records *result, bool *replaced,
                        char **err) {
  *replaced = false;
  installed_rpm_entry &r = result->Next();
  Status st;
  if (!(st = DupInto(&r.install_path, entry)).ok()) {
    result->Commit();
    return NoMemoryFor(st, "Error! Can't dup install path\n", err);
  }
  uint64_t buildtime = fact != nullptr ? fact->buildtime : 0;
  if (fact == nullptr) st = Status::Code(instcomm_get_package_buildtime(nullptr, entry, &buildtime, root, 1, err));
  if (!st.ok()) {
    result->Commit();
    inst_errmsg_add_error(err, "Failed to get buildtime for package %s", entry);
    return st;
  }
  std::string_view name, version, release;
  if (!(st = EntryParts(entry, &name, &version, &release, err)).ok()) {
    result->Commit();
    return st;
  }
  if (ReplacedByNew(name, version, release, *result, copied, hostos)) {
    INST_DEBUG(1, "%s() skipping - %.*s\n\n", "instcomm_ldpath_replace_pkg_list", static_cast<int>(name.size()),
               name.data());
    free(r.install_path);
    r.install_path = nullptr;
    *replaced = true;
    return Status::OK();
  }
  result->Commit();
  if (!(st = DupInto(&r.pkg_name, name)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg name\n", err);
  if (!(st = DupInto(&r.pkg_ver, version)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg ver\n", err);
  if (!(st = DupInto(&r.release, release)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg rel\n", err);
  r.buildtime = static_cast<int64_t>(buildtime);
  r.valid = 1;
  ClassifyKept(&r, entry, fact, root);
  return Status::OK();
}

}  // namespace

// Under the root, as the lookups that the listing stands in for (build time,
// presence and type of an entry) ask there.
const FactsListing kReplaceFacts = {"facts of the replace", [](const char *root) { return root; }};

Status ReplacePackages(const installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath,
                       installed_rpm_entry **out, uint32_t *out_count, char **replaced_out, const char *root,
                       char **err) {
  LoadPathEntries current;
  Status st = SplitLoadPath(ldpath, &current, "Failed to get packages from loadpath string", err);
  if (!st.ok()) return st;
  Records result(static_cast<size_t>(current.count) + num_new);
  if (!result.ok()) {
    INST_DEBUG(1, "Error! Can't allocate package_list\n");
    return Status::NoMemory();
  }
  // What the current entries are ordered by (build time, presence and type)
  // from one listing of the installed packages; an entry the listing does not
  // answer alone is looked up, its metadata in one query for all such entries.
  const inst::rpm::ArchLookupScope arch_scope;
  const FactsRef facts = current.count > 0 ? InstalledFacts(kReplaceFacts, root) : nullptr;
  std::vector<morvane_private_rpm_fact> fact(current.count);
  std::vector<bool> known(current.count);
  std::vector<const char *> unknown;
  for (uint32_t i = 0; i < current.count; ++i) {
    known[i] = morvane_private_rpm_find_fact(facts.get(), current.list[i], &fact[i]) != 0;
    if (!known[i]) unknown.push_back(current.list[i]);
  }
  morvane_private_rpm_prefetch_installed(unknown.data(), static_cast<uint32_t>(unknown.size()), root);
  std::vector<bool> hostos;
  if (!(st = CopyNewPackages(new_pkgs, num_new, &result, &hostos, err)).ok()) return st;
  const uint32_t copied = result.filled();
  std::string replaced;
  for (uint32_t i = 0; i < current.count; ++i) {
    bool is_replaced = false;
    st = KeepCurrentEntry(current.list[i], known[i] ? &fact[i] : nullptr, copied, hostos, root, &result, &is_replaced,
                          err);
    if (!st.ok()) return st;
    if (!is_replaced) continue;
    if (!replaced.empty()) replaced += ':';
    replaced += current.list[i];
  }
  char *replaced_text = nullptr;
  if (!replaced.empty() && (replaced_text = strdup(replaced.c_str())) == nullptr) return Status::NoMemory();
  result.HandOver(out, out_count);
  *replaced_out = replaced_text;
  return Status::OK();
}

Status AddPackages(const installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath, installed_rpm_entry **out,
                   uint32_t *out_count, inst_pkg_info **info, uint32_t info_count, char **err) {
  LoadPathEntries current;
  Status st = SplitLoadPath(ldpath, &current, "Failed to get packages from loadpath string", err);
  if (!st.ok()) return st;
  Records result(static_cast<size_t>(current.count) + num_new);
  if (!result.ok()) return NoMemoryFor(Status::NoMemory(), "Error! Can't allocate package_list\n", err);
  const bool new_fmt = NewFormat();
  for (uint32_t i = 0; i < current.count; ++i) {
    const char *entry = current.list[i];
    installed_rpm_entry &r = result.Next();
    result.Commit();
    if (!(st = DupInto(&r.install_path, entry)).ok()) return NoMemoryFor(st, "Error! Can't dup install path\n", err);
    uint64_t buildtime = 0;
    for (uint32_t j = 0; info != nullptr && j < info_count; ++j) {
      if (info[j] != nullptr && strncmp(info[j]->name, entry, sizeof info[j]->name) == 0) {
        buildtime = info[j]->buildtime;
        break;
      }
    }
    std::string_view name = entry, version, release;
    if (!CutLast(&name, &version)) {
      INST_DEBUG(1, "Error! parse pkg ver\n");
      inst_errmsg_add_error(err, "Failed to parse package version for package %s", entry);
      return Status::Failed();
    }
    // A new-format entry holds the release too: name, version and release
    // apart, as the removal has them, so that two installed versions of one
    // name compare as versions. An entry of two parts stays as it was cut.
    std::string_view head = name, head_version;
    if (new_fmt && CutLast(&head, &head_version)) {
      release = version;
      version = head_version;
      name = head;
    }
    if (!(st = DupInto(&r.pkg_name, name)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg name\n", err);
    if (!(st = DupInto(&r.pkg_ver, version)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg ver\n", err);
    if (!release.empty() && !(st = DupInto(&r.release, release)).ok()) {
      return NoMemoryFor(st, "Error! Can't dup pkg rel\n", err);
    }
    r.buildtime = static_cast<int64_t>(buildtime);
  }
  for (uint32_t i = 0; i < num_new; ++i) {
    const installed_rpm_entry *r = nullptr;
    if (!(st = CopyNewPackage(new_pkgs[i], false, &result, &r, err)).ok()) return st;
  }
  result.HandOver(out, out_count);
  return Status::OK();
}

Status RemovePackages(char **names, uint32_t num_names, const char *ldpath, installed_rpm_entry **out,
                      uint32_t *out_count, char **err) {
  LoadPathEntries current;
  Status st = SplitLoadPath(ldpath, &current, "Failed to get packages from loadpath string", err);
  if (!st.ok()) return st;
  Records result(current.count);
  if (!result.ok()) return NoMemoryFor(Status::NoMemory(), "Error! Can't allocate package_list\n", err);
  const bool new_fmt = NewFormat();
  // A name loses its architecture suffix just before it is first compared:
  // only a suffix the node knows, as a version holds '.' too (m4-1.4.19-3).
  std::vector<bool> stripped(num_names, false);
  std::vector<std::string> archs;
  for (uint32_t i = 0; i < current.count; ++i) {
    const char *entry = current.list[i];
    bool drop = false;
    for (uint32_t j = 0; names != nullptr && j < num_names && !drop; ++j) {
      if (names[j] == nullptr) continue;
      if (!stripped[j] && new_fmt) {
        if (archs.empty()) archs = inst::rpm::KnownArchs();
        std::string name = names[j];
        if (inst::rpm::CutKnownArch(&name, archs)) names[j][name.size()] = '\0';
      }
      stripped[j] = true;
      drop = strcmp(entry, names[j]) == 0;
    }
    if (drop) continue;
    installed_rpm_entry &r = result.Next();
    result.Commit();
    if (!(st = DupInto(&r.install_path, entry)).ok()) return NoMemoryFor(st, "Error! Can't dup install path\n", err);
    std::string_view name = entry, version, release;
    if (new_fmt) {
      if (!CutRelease(&name, &release)) {
        INST_DEBUG(1, "Error! parse pkg rel\n");
        inst_errmsg_add_error(err, "Hit an internal error while parsing the package name to extract release string");
        return Status::Failed();
      }
      if (!(st = DupInto(&r.release, release)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg rel\n", err);
    }
    if (!CutLast(&name, &version)) {
      INST_DEBUG(1, "Error! parse pkg ver\n");
      inst_errmsg_add_error(err, "Hit an internal error while parsing the package name to extract version string");
      return Status::Failed();
    }
    if (!(st = DupInto(&r.pkg_name, name)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg name\n", err);
    if (!(st = DupInto(&r.pkg_ver, version)).ok()) return NoMemoryFor(st, "Error! Can't dup pkg ver\n", err);
  }
  result.HandOver(out, out_count);
  return Status::OK();
}

}  // namespace inst::ldpath

using inst::Status;
using namespace inst::ldpath;

extern "C" {

uint64_t instcomm_ldpath_replace_pkg_list(installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath,
                                          installed_rpm_entry **out, uint32_t *out_count, char **replaced,
                                          inst_pkg_info ** /*pkg_info*/, uint32_t /*pkg_info_count*/, const char *root,
                                          char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(3, "Entering function %s, num pkg %d \n", fn, static_cast<int>(num_new));
    if (out == nullptr || out_count == nullptr || replaced == nullptr || (num_new > 0 && new_pkgs == nullptr)) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      return Status::Invalid();
    }
    return ReplacePackages(new_pkgs, num_new, ldpath, out, out_count, replaced, root, &text);
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(3, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_add_pkg_list(installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath,
                                      installed_rpm_entry **out, uint32_t *out_count, inst_pkg_info **pkg_info,
                                      uint32_t pkg_info_count, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(3, "Entering function %s, num pkg %d \n", fn, static_cast<int>(num_new));
    if (out == nullptr || out_count == nullptr || (num_new > 0 && new_pkgs == nullptr)) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      return Status::Invalid();
    }
    return AddPackages(new_pkgs, num_new, ldpath, out, out_count, pkg_info, pkg_info_count, &text);
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(3, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_remove_pkg(char **names, uint32_t num_names, const char *ldpath, installed_rpm_entry **out,
                                    uint32_t *out_count, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(3, "Entering function %s, num pkg %d \n", fn, static_cast<int>(num_names));
    if (out == nullptr || out_count == nullptr) {
      INST_DEBUG(1, "Error! Parameter is NULL, %s, %d\n", fn, __LINE__);
      return Status::Invalid();
    }
    return RemovePackages(names, num_names, ldpath, out, out_count, &text);
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(3, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

uint64_t instcomm_ldpath_mod_pkg_list(char ***pkg_list_p, uint32_t *pkg_count_p) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (pkg_list_p == nullptr) {
      INST_DEBUG(1, "Error! pkg_list_p is NULL\n");
      return Status::Invalid();
    }
    if (pkg_count_p == nullptr) {
      INST_DEBUG(1, "Error! pkg_count_p is NULL\n");
      return Status::Invalid();
    }
    if (*pkg_list_p == nullptr || *pkg_count_p == 0) {
      INST_DEBUG(2, "pkg list is empty\n");
      return Status::OK();
    }
    const uint32_t old_count = *pkg_count_p;
    char **old = *pkg_list_p;
    auto **fresh = static_cast<char **>(calloc(old_count, sizeof(char *)));
    if (fresh == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate new pkg list\n");
      return Status::NoMemory();
    }
    uint32_t n = 0;
    Status status;
    for (uint32_t i = 0; i < old_count; ++i) {
      if (old[i] == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate pkg_name_cpy\n");
        status = Status::Invalid();
        break;
      }
      std::string_view head = old[i], tail;
      if (!CutLast(&head, &tail)) {
        INST_DEBUG(1, "Can't parse pkg name, %s\n", old[i]);
        continue;
      }
      const size_t dot = head.rfind('.');
      if (dot != std::string_view::npos) head = head.substr(0, dot);
      std::string formed(head);
      formed += '-';
      formed += tail;
      // A name is held in 255 characters; a longer one is refused, not cut.
      if (formed.size() > 255) {
        INST_DEBUG(1, "Error! Can't allocate new pkg str\n");
        status = Status::Invalid();
        break;
      }
      bool dup = false;
      for (uint32_t j = 0; j < n && !dup; ++j) dup = formed == fresh[j];
      if (dup) {
        INST_DEBUG(4, "Pkg %s already in the list\n", formed.c_str());
        continue;
      }
      if ((fresh[n] = strdup(formed.c_str())) == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate new pkg str\n");
        status = Status::NoMemory();
        break;
      }
      ++n;
    }
    for (uint32_t i = 0; i < old_count; ++i) free(old[i]);
    free(old);
    *pkg_list_p = fresh;
    *pkg_count_p = n;
    return status;
  });
}

}  // extern "C"
