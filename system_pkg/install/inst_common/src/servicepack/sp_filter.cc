// Taking the RPMs of service packs out of package lists, names compared
// without their architecture suffix.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_sp.h"
#include "servicepack/sp_common.h"
#include "servicepack/sp_info.h"

using inst::Status;

namespace {

// A macro and not a function, so that __LINE__ gives the line of the check that failed.
#define SP_NULL_LOG(fn) INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", fn, __LINE__)

std::string NoArch(const char *name) {
  std::string copy = name != nullptr ? name : "";
  instcomm_strip_arch_from_package_name(copy.data());
  // The cut shortens the C string in place but leaves the size of the std::string as it was.
  // Without the resize, leftover characters would make the comparison with a cut name fail.
  copy.resize(strlen(copy.c_str()));
  return copy;
}

// Host-OS and other vendors' packages that are not SMUs: an inactive service
// pack may carry one that is active on its own.
bool Spared(const char *pkg) {
  return (instcomm_is_hostos_pkg(pkg) != 0 || instcomm_is_tp_pkg(pkg, 1) != 0) && is_smu_pkg(pkg, nullptr) == 0;
}

// Numbers start at 1. A null list logs nothing and a null entry is shown as "(nil)", so callers
// may log before they have checked the contents.
void LogList(char *const *list, uint32_t n) {
  for (uint32_t i = 0; i < n && list != nullptr; ++i) {
    INST_TRACE("ds", "  %d. %s\n", static_cast<int32_t>(i + 1), list[i] != nullptr ? list[i] : "(nil)");
  }
}

// Each service-pack RPM (architecture already cut) removes the first package
// with the same architecture-free name.
void RemoveMatches(char ***pkgs, uint32_t *count, const std::vector<std::string> &sp_rpms, bool sparing) {
  char **list = *pkgs;
  // A null list counts as empty, whatever *count says.
  uint32_t n = list != nullptr ? *count : 0;
  for (const std::string &rpm : sp_rpms) {
    for (uint32_t j = 0; j < n; ++j) {
      // Null entries match nothing; they stay in the list and in its count.
      if (list[j] == nullptr) continue;
      if (sparing && Spared(list[j])) {
        INST_TRACE("s",
                   "INFO: Found [%s] TP/Hostos pkg, Inactive SP can have active tp/hostos base/smu Skipping delete\n",
                   list[j]);
        // The search goes on behind a spared package, so a later package with the same cut name
        // can still be removed for this RPM.
        continue;
      }
      if (NoArch(list[j]) != rpm) continue;
      if (sparing) INST_TRACE("ss", "DEBUG: Matched %s with %s\n", list[j], rpm.c_str());
      free(list[j]);
      // Closes the gap so that the order is kept. With n = 3 and j = 0 two pointers move down, n
      // becomes 2 and slot 2, which still held a copy of the last pointer, is cleared. For the
      // last entry nothing moves.
      memmove(&list[j], &list[j + 1], (n - j - 1) * sizeof(char *));
      list[--n] = nullptr;
      // One RPM takes out one package at most. To remove two packages that differ only in
      // architecture, the name must be in sp_rpms twice.
      break;
    }
  }
  // An emptied list is freed as a whole, so the caller ends up with NULL and 0 and has nothing
  // left to free.
  if (n == 0 && list != nullptr) {
    free(list);
    list = nullptr;
  }
  *pkgs = list;
  *count = n;
}

Status Delete(const char *fn, char ***pkgs, uint32_t *count, char **sp_rpms, uint32_t sp_count, bool sparing) {
  // A null sp_rpms is accepted as long as its count is 0; the package list then loses no names.
  if (pkgs == nullptr || count == nullptr || (sp_rpms == nullptr && sp_count != 0)) {
    SP_NULL_LOG(fn);
    return Status::Invalid();
  }
  INST_TRACE("", "DEBUG: Printing original list\n");
  LogList(*pkgs, *count);
  INST_TRACE("", "DEBUG: Printing list to delete\n");
  LogList(sp_rpms, sp_count);
  std::vector<std::string> cut;
  for (uint32_t i = 0; i < sp_count; ++i) {
    if (sp_rpms[i] == nullptr) continue;
    // Cuts the caller's own strings, so they must be writable and are shorter after the call. The
    // names are copied into cut before RemoveMatches touches the package list.
    instcomm_strip_arch_from_package_name(sp_rpms[i]);
    cut.emplace_back(sp_rpms[i]);
  }
  RemoveMatches(pkgs, count, cut, sparing);
  INST_TRACE("", "DEBUG: Printing original list after removal\n");
  LogList(*pkgs, *count);
  return Status::OK();
}

// The merged, sorted and de-duplicated RPM names of every entry, and the
// entries' names.
Status Merge(const service_pack &sp, std::vector<std::string> &rpms, std::vector<std::string> &names) {
  // The count is used only when presence bit 0 is set; without it the list reads as empty and the
  // result is still OK.
  const uint32_t n = marsh_presence_test(sp.presence, 0) ? sp.count : 0;
  for (uint32_t i = 0; i < n && sp.sp_details != nullptr; ++i) {
    const sp_detail &e = sp.sp_details[i];
    if (e.name == nullptr) {
      INST_TRACE("s", "ERROR : %s\n", "instcomm_get_rpms_from_sp_list");
      return Status::Invalid();
    }
    INST_TRACE("s", "SPINFO: SP NAME  %s\n", e.name);
    // Names go in file order of the entries, with repeats kept; only the RPMs are sorted and
    // de-duplicated below. An entry without RPMs still adds its name.
    names.emplace_back(e.name);
    const uint32_t k = e.rpms != nullptr ? e.rpm_count : 0;
    INST_TRACE("d", "INFO: Fetched rp count %d\n", static_cast<int32_t>(k));
    for (uint32_t j = 0; j < k; ++j) {
      if (e.rpms[j] == nullptr) {
        INST_TRACE("s", "ERROR : %s\n", "instcomm_get_rpms_from_sp_list");
        return Status::Invalid();
      }
      rpms.emplace_back(e.rpms[j]);
      if (inst::sp::SpDebug()) {
        INST_TRACE("sd", "SPDEBUG: Rpm %s Index %d\n", e.rpms[j], static_cast<int32_t>(rpms.size() - 1));
      }
    }
  }
  // The order is descending, and unique depends on it because it drops only neighbouring repeats.
  // For example b-1, a-1, a-1, c-1 becomes c-1, b-1, a-1, a-1 and then c-1, b-1, a-1.
  std::sort(rpms.begin(), rpms.end(), std::greater<>());
  rpms.erase(std::unique(rpms.begin(), rpms.end()), rpms.end());
  return Status::OK();
}

// Merges the RPMs of all entries into a temporary list, has Delete take them out of *pkgs and
// frees the temporary list. The entries' names go to the caller when both name outputs are given.
Status Filter(const char *fn, char ***pkgs, uint32_t *count, char ***names, uint32_t *name_count,
              const service_pack *sp, bool sparing) {
  if (pkgs == nullptr || count == nullptr || sp == nullptr) {
    SP_NULL_LOG(fn);
    return Status::Invalid();
  }
  // These need their start values: instcomm_get_rpms_from_sp_list leaves its outputs alone when
  // the merged list is empty, and n then has to read 0.
  char **rpms = nullptr;
  uint32_t n = 0;
  if (const Status st = Status::Code(instcomm_get_rpms_from_sp_list(sp, &rpms, &n, names, name_count)); !st.ok()) {
    return st;
  }
  Status st;
  if (n != 0) {
    st = Delete(fn, pkgs, count, rpms, n, sparing);
    if (!st.ok()) INST_TRACE("", "ERROR: Failed to find rpms excluding sp rpms");
  }
  // Reached after a failed Delete too, so the temporary list is released either way.
  inst_free_string_list(n, &rpms);
  return st;
}

}  // namespace

extern "C" uint64_t instcomm_get_rpms_from_sp_list(const service_pack *sp, char ***rpms, uint32_t *count, char ***names,
                                                   uint32_t *name_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (sp == nullptr || rpms == nullptr || count == nullptr) {
      SP_NULL_LOG("instcomm_get_rpms_from_sp_list");
      return Status::Invalid();
    }
    // The names are optional, but both outputs have to be given to receive them.
    const bool want_names = names != nullptr && name_count != nullptr;
    std::vector<std::string> merged, sp_names;
    const Status st = Merge(*sp, merged, sp_names);
    // With no RPMs the outputs are not written, so a caller should set them to NULL and 0
    // beforehand.
    if (st.ok() && !merged.empty()) {
      *rpms = inst::sp::HeapList(merged);
      *count = static_cast<uint32_t>(merged.size());
    }
    // This does not depend on st: when a later entry is malformed, the names gathered up to it are
    // still handed over, and the caller has to free them.
    if (want_names && !sp_names.empty()) {
      *names = inst::sp::HeapList(sp_names);
      *name_count = static_cast<uint32_t>(sp_names.size());
    }
    return st;
  });
}

extern "C" uint64_t instcomm_delete_sp_rpms_no_arch_match(char ***pkgs, uint32_t *count, char **sp_rpms,
                                                          uint32_t sp_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    return Delete("instcomm_delete_sp_rpms_no_arch_match", pkgs, count, sp_rpms, sp_count, false);
  });
}

// Same removal as instcomm_delete_sp_rpms_no_arch_match, but packages that Spared accepts stay in
// the list.
extern "C" uint64_t instcomm_delete_sp_nontp_rpms_no_arch_match(char ***pkgs, uint32_t *count, char **sp_rpms,
                                                                uint32_t sp_count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    return Delete("instcomm_delete_sp_nontp_rpms_no_arch_match", pkgs, count, sp_rpms, sp_count, true);
  });
}

extern "C" uint64_t instcomm_filter_sprpms_from_pkg_list(char ***pkgs, uint32_t *count, char ***names,
                                                         uint32_t *name_count, const service_pack *sp) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    return Filter("instcomm_filter_sprpms_from_pkg_list", pkgs, count, names, name_count, sp, false);
  });
}

extern "C" uint64_t instcomm_filter_sp_nontp_rpms_from_pkg_list(char ***pkgs, uint32_t *count, char ***names,
                                                                uint32_t *name_count, const service_pack *sp) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    return Filter("instcomm_filter_sp_nontp_rpms_from_pkg_list", pkgs, count, names, name_count, sp, true);
  });
}

extern "C" uint64_t instcomm_remove_sp_rpms_from_list(const char *info_file, char ***pkgs, uint32_t *count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (count == nullptr) return Status::Invalid();
    // Tested before the other arguments, so an empty list is a success even when info_file or pkgs
    // is null.
    if (*count == 0) {
      INST_TRACE("", "INFO: No elements in orig list to delete\n");
      return Status::OK();
    }
    if (info_file == nullptr || pkgs == nullptr) return Status::Invalid();
    std::vector<std::string> rpms;
    // Type 7 joins VM types 1, 2 and 3, so the RPMs of all three are removed.
    if (const Status st = inst::sp::ReadSpRpms(info_file, 7, rpms); !st.ok()) {
      INST_TRACE("s", "ERROR: %s failed to process SP rpms \n", "instcomm_remove_sp_rpms_from_list");
      return st;
    }
    if (rpms.empty()) return Status::OK();
    std::vector<char *> raw;
    // Delete cuts the names in place, so raw points into the strings of rpms. That vector must not
    // grow or go away while raw is in use.
    for (std::string &r : rpms) raw.push_back(r.data());
    return Delete("instcomm_remove_sp_rpms_from_list", pkgs, count, raw.data(), static_cast<uint32_t>(raw.size()),
                  false);
  });
}
