// Supersedence: what installed SMUs obsolete (one record per package, one
// entry per obsoletes line), whether one of them supersedes a new kernel
// package, the software package that carries an SMU, and the split of an SMU
// text into defect id and version.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "instcomm_pkgclass.h"
#include "rules/rules_internal.h"

using inst::Status;

namespace inst::rules {
namespace {

constexpr const char kRecordsFn[] = "instcomm_get_supercede_info_from_installed_rpms";
constexpr const char kCheckFn[] = "instcomm_pkg_compat_check_kernel_supercede";
constexpr const char kParentFn[] = "instcomm_get_parent_pkg_for_rpm";
constexpr const char kSplitFn[] = "instcomm_get_ddts_and_version_from_smu";

// The tokens of an obsoletes line: runs of ' ' and '=' separate them; the line
// feed the query left on it is no part of the last one.
std::vector<std::string> ObsoletesTokens(std::string_view line) {
  // At most one line feed is taken off: "foo = 1.2\n" gives the tokens "foo" and "1.2".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" =", at);
    if (at == std::string_view::npos) break;
    size_t end = line.find_first_of(" =", at);
    if (end == std::string_view::npos) end = line.size();
    out.emplace_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// Expects a zeroed record and may leave it partly filled on failure; the caller then releases it
// with the rest of the array.
Status FillRecord(const char *name, pkg_supercede_info &rec) {
  RULES_LOG("s", "RPMINFO: Name %s\n", OrNull(name));
  if (name == nullptr) {
    RULES_LOG("sD", "RPMERROR: %s Failed to copy cur_supercede name info rc = %ld\n", kRecordsFn,
              static_cast<long>(Status::Invalid().code()));
    return Status::Invalid();
  }
  rec.name = strdup(name);
  if (rec.name == nullptr) {
    RULES_LOG("sD", "RPMERROR: %s Failed to copy cur_supercede name info rc = %ld\n", kRecordsFn,
              static_cast<long>(Status::NoMemory().code()));
    return Status::NoMemory();
  }
  rpm_mdata *md = nullptr;
  Status st = Status::Code(search_in_list(name, 1, &md, nullptr));
  if (!st.ok() || md == nullptr) {
    // A package without metadata would hide what it supersedes.
    if (st.ok()) st = Status::Failed();
    RULES_LOG("sD", "RPMERROR: %s Failed to find supersede inforc = %ld\n", kRecordsFn, static_cast<long>(st.code()));
    return st;
  }
  const rpm_mdata_str_list &lines = md->supercedes_all;
  // A null list counts as no lines, so the package gets a valid record without entries.
  const uint32_t n = lines.list != nullptr ? lines.count : 0;
  RULES_LOG("d", "RPMTESTING : supercede_count = %d \n", static_cast<int>(n));
  if (n == 0) return Status::OK();
  rec.supercede_list = static_cast<provide_info *>(calloc(n, sizeof(provide_info)));
  if (rec.supercede_list == nullptr) {
    RULES_LOG("Dsd", "RPMERROR: Failed to copy supercede info rc=%ld %s count = %d\n",
              static_cast<long>(Status::NoMemory().code()), name, static_cast<int>(n));
    return Status::NoMemory();
  }
  // The count is set once the zeroed array exists and before the entries are filled. If the third
  // of five lines fails, the release walks all five entries and finds null pointers in the
  // unfilled ones.
  rec.supercede_count = n;
  for (uint32_t i = 0; i < n; ++i) {
    if (lines.list[i] == nullptr) {
      RULES_LOG("Ds", "RPMERROR: Failed to copy supercede data rc=%ld %s\n",
                static_cast<long>(Status::Invalid().code()), name);
      return Status::Invalid();
    }
    const std::vector<std::string> tok = ObsoletesTokens(lines.list[i]);
    if (tok.empty()) {
      RULES_LOG("Ds", "RPMERROR: Failed to copy supercede pkg rc=%ld %s\n", static_cast<long>(Status::Invalid().code()),
                name);
      return Status::Invalid();
    }
    rec.supercede_list[i].name = Dup(tok[0]);
    // A line with a name alone, such as "foo", fails the whole record. The name stored above
    // already belongs to the record and is released with it.
    if (tok.size() < 2) {
      RULES_LOG("Ds", "RPMERROR: Failed to copy supercede ver rc=%ld %s\n", static_cast<long>(Status::Invalid().code()),
                name);
      return Status::Invalid();
    }
    rec.supercede_list[i].version = Dup(tok[1]);
  }
  return Status::OK();
}

// The package's name is the entry's, or the entry's followed by '-'.
bool Supersedes(const char *entry, const char *pkg) {
  // An empty entry has to be refused here: with a length of zero it would match an empty name or
  // one that starts with '-'.
  if (entry == nullptr || pkg == nullptr || entry[0] == '\0') return false;
  const size_t n = strlen(entry);
  // Reading pkg[n] stays in bounds, because n equal characters mean that pkg is at least n long.
  // The entry "kernel-a" matches "kernel-a-1.0" but not "kernel-ab".
  return strncmp(pkg, entry, n) == 0 && (pkg[n] == '\0' || pkg[n] == '-');
}

}  // namespace
}  // namespace inst::rules

extern "C" {

// All or nothing: one name that cannot be resolved fails the call, and *out is then left as it
// was. On success the records keep the order of names, and the caller releases them with
// free_pkg_supercede_info and the same count.
uint64_t instcomm_get_supercede_info_from_installed_rpms(uint32_t count, char **names, pkg_supercede_info **out) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (names == nullptr || out == nullptr) {
      RULES_NULL_LOG(kRecordsFn);
      return Status::Invalid();
    }
    if (count == 0) {
      *out = nullptr;
      return Status::OK();
    }
    // Freed with whatever was filled, on every way out but success.
    struct Records {
      pkg_supercede_info *list;
      uint32_t count;
      ~Records() { free_pkg_supercede_info(&list, count); }
    } made{static_cast<pkg_supercede_info *>(calloc(count, sizeof(pkg_supercede_info))), count};
    if (made.list == nullptr) {
      RULES_LOG("", "Error! Can't allocate package_list");
      return Status::PlainErrno(ENOMEM);
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (const Status rc = FillRecord(names[i], made.list[i]); !rc.ok()) return rc;
    }
    *out = made.list;
    // Clearing the pointer hands the array to the caller: the destructor then finds a null list
    // and frees nothing.
    made.list = nullptr;
    return Status::OK();
  });
}

// The count must be the one the array was made with, as the array does not carry it. The caller's
// pointer becomes null, so a second call with it frees nothing.
void free_pkg_supercede_info(pkg_supercede_info **p, uint32_t count) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (p == nullptr) return;
  pkg_supercede_info *list = *p;
  for (uint32_t i = 0; list != nullptr && i < count; ++i) {
    free(list[i].name);
    free(list[i].version);
    for (uint32_t k = 0; list[i].supercede_list != nullptr && k < list[i].supercede_count; ++k) {
      free(list[i].supercede_list[k].name);
      free(list[i].supercede_list[k].version);
      free(list[i].supercede_list[k].relop);
    }
    free(list[i].supercede_list);
  }
  free(list);
  *p = nullptr;
}

void print_pkg_supercede_info(const pkg_supercede_info *info) {
  const inst::ExportedCall exported;
  using inst::rules::OrNull;
  if (info == nullptr) return;
  snprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, "%s: Package name=%s, version=%s, supercede_count=%d\n",
           "print_pkg_supercede_info", OrNull(info->name), OrNull(info->version),
           static_cast<int>(info->supercede_count));
  for (uint32_t i = 0; info->supercede_list != nullptr && i < info->supercede_count; ++i) {
    snprintf(rpm_debug_info_g, sizeof rpm_debug_info_g, "supercede_list[%d]: name=%s, version=%s\n",
             static_cast<int>(i), OrNull(info->supercede_list[i].name), OrNull(info->supercede_list[i].version));
  }
}

// *compatible is read as well as written: the search runs only while it is 1, so the caller sets
// it beforehand. A reported match sets it to 0 and puts a text in *message that the caller frees;
// otherwise neither is touched. The status tells whether the check could be made, not what it
// found.
uint64_t instcomm_pkg_compat_check_kernel_supercede(uint32_t pkg_count, rpm_mdata **pkgs, char **origins,
                                                    uint32_t sup_count, pkg_supercede_info *sups, uint8_t *compatible,
                                                    char **message, inst_sw_profile_sdr_ext *profile) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (compatible == nullptr || message == nullptr || (pkg_count != 0 && (pkgs == nullptr || origins == nullptr)) ||
        (sup_count != 0 && sups == nullptr)) {
      RULES_NULL_LOG(kCheckFn);
      return Status::Invalid();
    }
    Status st;
    for (uint32_t i = 0; i < pkg_count && st.ok() && *compatible == 1; ++i) {
      const rpm_mdata *md = pkgs[i];
      if (md == nullptr || md->name == nullptr || !instcomm_is_kernel_pkg(md->name)) continue;
      for (uint32_t r = 0; r < sup_count && st.ok() && *compatible == 1; ++r) {
        const pkg_supercede_info &rec = sups[r];
        // Each break below leaves only this loop. The two outer loops end through their
        // conditions, on a failed status or a cleared *compatible; a lookup that succeeds without
        // a parent ends neither, and the next record is tried.
        for (uint32_t e = 0; rec.supercede_list != nullptr && e < rec.supercede_count; ++e) {
          if (!Supersedes(rec.supercede_list[e].name, md->name)) continue;
          // Starts out null because the lookup can return success without setting it.
          char *parent = nullptr;
          st = rec.name != nullptr ? Status::Code(instcomm_get_parent_pkg_for_rpm(rec.name, profile, &parent))
                                   : Status::Invalid();
          if (!st.ok() || parent == nullptr) {
            RULES_LOG("s", "Error! Cannot obtain parent package for RPM %s\n", OrNull(rec.name));
            free(parent);
            break;
          }
          char buf[1024];
          snprintf(buf, sizeof buf, "Package Compatiblity Check Failed.\nERROR: SMU %s supercedes new software %s",
                   parent, origins[i] != nullptr ? origins[i] : "(null)");
          free(parent);
          // The copy is made before either output changes, so a failed allocation leaves *message
          // and *compatible as they were.
          char *text = strdup(buf);
          if (text == nullptr) return Status::NoMemory();
          *message = text;
          *compatible = 0;
          break;
        }
      }
    }
    return st;
  });
}

// Success does not mean that a package was found: an empty profile or no match also returns OK and
// leaves *parent as it was. A name that is found is a heap copy for the caller to free.
uint64_t instcomm_get_parent_pkg_for_rpm(const char *rpm, inst_sw_profile_sdr_ext *profile, char **parent) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (profile == nullptr || rpm == nullptr || parent == nullptr) {
      RULES_NULL_LOG(kParentFn);
      return Status::Invalid();
    }
    if (!inst_sw_profile_sdr_ext_has_sdr(profile)) {
      RULES_LOG("", "SWPROFILE is empty\n");
      return Status::OK();
    }
    const inst_sw_profile *p = ProfileOf(profile);
    if (p == nullptr) return Status::OK();
    // The key runs from the defect id to the end of the text, version included. For
    // "a-QMTab12345-1.0" it is "QMTab12345-1.0", so "b-QMTab12345-1.0.x" in the profile matches
    // and "b-QMTab12345-2.0" does not.
    const char *key = strstr(rpm, "QMT");
    if (key == nullptr) return Status::PlainErrno(EINVAL);
    const uint32_t n = inst_sw_profile_has_packages(p) && p->packages != nullptr ? p->packages_count : 0;
    char *found = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
      const inst_swp_package &pkg = p->packages[i];
      for (uint32_t k = 0; pkg.rpms != nullptr && k < pkg.rpms_count; ++k) {
        const char *id = pkg.rpms[k] != nullptr ? strstr(pkg.rpms[k], "QMT") : nullptr;
        if (id == nullptr || strstr(id, key) == nullptr) continue;
        // The search does not stop at a match: the copy from an earlier one is released, and the
        // last matching package gives the name.
        free(found);
        // An empty string stands for a package without a name, since a null copy has to mean that
        // memory ran out.
        found = strdup(pkg.name != nullptr ? pkg.name : "");
        if (found == nullptr) return Status::NoMemory();
      }
    }
    if (found != nullptr) *parent = found;
    return Status::OK();
  });
}

// The cut is at the last '-': "QMTab12345-1.0" gives "QMTab12345" and "1.0", and earlier dashes
// stay in the id. A dash at the very end gives a null version with success. Both results are heap
// copies for the caller to free, and on failure neither output is written.
uint64_t instcomm_get_ddts_and_version_from_smu(const char *smu, char **ddts, char **version) {
  using namespace inst::rules;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (smu == nullptr || ddts == nullptr || version == nullptr) {
      RULES_NULL_LOG(kSplitFn);
      return Status::Invalid();
    }
    const char *dash = strrchr(smu, '-');
    if (dash == nullptr) {
      RULES_NULL_LOG(kSplitFn);
      return Status::Invalid();
    }
    char *id = strndup(smu, static_cast<size_t>(dash - smu));
    char *ver = dash[1] != '\0' ? strdup(dash + 1) : nullptr;
    // A null version is a failure only when there was text after the dash to copy.
    if (id == nullptr || (dash[1] != '\0' && ver == nullptr)) {
      free(id);
      free(ver);
      RULES_NULL_LOG(kSplitFn);
      return Status::Invalid();
    }
    RULES_LOG("ss", " ddts id is %s and version is %s\n", id, OrNull(ver));
    *ddts = id;
    *version = ver;
    return Status::OK();
  });
}

}  // extern "C"
