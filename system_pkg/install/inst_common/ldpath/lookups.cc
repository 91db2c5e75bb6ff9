// Where a domain's package files lie, the load-path names of package files,
// and the packages a software profile lists.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "inst_strlist.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"
#include "platform/marsh_swp.h"
#include "platform/strcopy.h"
#include "instcomm_runner.h"
#include "base/shell_quote.h"

using inst::Status;
using namespace inst::ldpath;

namespace {

// Holds a malloc'd C string that a library call stores through &p, so an early return still frees
// it. An instance must not be copied: both copies would free the same pointer.
struct OwnedText {
  char *p = nullptr;
  ~OwnedText() { free(p); }
};

// Room for the text find prints. Only its first line is used.
constexpr size_t kFindOutput = 8192;

// The first path `find dir -name name` prints; empty when it prints none.
// False when find fails (a missing directory, for one). Both words are quoted,
// so nothing in the name or the directory is read as shell syntax.
bool FindFirst(const std::string &dir, const char *name, std::string *first) {
  const std::string cmd = inst::runner::QuotedCommandLine({"find", dir, "-name", name});
  INST_DEBUG(1, "cmd_str : %s\n\n", cmd.c_str());
  std::string out(kFindOutput, '\0');
  // The command goes in as an argument of "%s" and not as the format, so a percent sign in the
  // directory or the name stays literal.
  const Status st = Status::Code(inst_runcmd_outbuff(out.data(), static_cast<int>(out.size()), "%s", cmd.c_str()));
  INST_DEBUG(1, "system returned : %d\n\n", st.ok() ? 0 : 1);
  if (!st.ok()) {
    INST_DEBUG(1, "Error: find call returned error\n\n");
    return false;
  }
  // The string still has its full 8192 bytes here. Cutting it at the first NUL leaves just what
  // the command wrote; a buffer without one keeps its whole length, because c_str() ends there.
  out.resize(strlen(out.c_str()));
  // With "/r/a/x\n/r/b/x\n" this keeps "/r/a/x". Without a newline find() gives npos and the whole
  // text is taken, so empty output leaves *first empty.
  first->assign(out, 0, out.find('\n'));
  return true;
}

}  // namespace

extern "C" {

// Gives the caller a heap copy of the root of domain 2 or 3, to be released with free(). Another
// domain fails before root is looked at, so it yields Failed even when root is null.
uint64_t instcomm_get_package_root_path(uint32_t domain, char **root) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    const char *selected = nullptr;
    if (domain == 2) {
      selected = g_install_tessarin_package_root;
    } else if (domain == 3) {
      selected = g_install_ykv_package_root;
    } else {
      return Status::Failed();
    }
    if (root == nullptr || selected == nullptr) {
      INST_DEBUG(1, "Error! Can't copy package root path, strdup failed");
      return Status::Invalid();
    }
    char *copy = strdup(selected);
    *root = copy;
    // *root has been set to null by now, so the caller is not left with a stale pointer.
    if (copy == nullptr) {
      INST_DEBUG(1, "Error! Can't copy package root path, strdup failed");
      return Status::NoMemory();
    }
    return Status::OK();
  });
}

// Searches the package directories of the stored load path in order and returns the first match as
// a heap string the caller frees. A file found nowhere is no error: the status is OK, *found is 0
// and *path is left untouched, so callers must test *found before reading *path. The name goes to
// find -name, which treats wildcards in it as a pattern.
uint64_t instcomm_get_full_filepath_from_ldpath(const char *name, uint32_t domain, uint8_t *found, char **path) {
  const char *const fn = __func__;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (found == nullptr || path == nullptr || name == nullptr) return Status::Invalid();
    *found = 0;
    // This function has no error parameter, so the message text ends with the scope and only the
    // status reaches the caller.
    OwnedText ldpath, err;
    Status st = Status::Code(instcomm_ldpath_get_local_ldpath_str(&ldpath.p, nullptr, domain, &err.p));
    if (!st.ok()) {
      INST_DEBUG(1, "Error: Failed to query ldpath string: 0x%lx\n\n", static_cast<unsigned long>(st.code()));
      return st;
    }
    INST_DEBUG(2, "%s: ldpath=%s\n\n", fn, ldpath.p != nullptr ? ldpath.p : "");
    LoadPathEntries entries;
    st = Status::Code(instcomm_ldpath_get_packages_from_ldpath_str(ldpath.p, &entries.list, &entries.count, &err.p));
    if (!st.ok()) {
      INST_DEBUG(1, "Error: Failed to get pkgs from ldpath string: 0x%lx\n\n", static_cast<unsigned long>(st.code()));
      return st;
    }
    // An empty load path is a failure, unlike a load path whose packages lack the file.
    if (entries.count == 0) {
      INST_DEBUG(1, "Error, no pkgs in ldpath string\n\n");
      return Status::Failed();
    }
    OwnedText root;
    st = Status::Code(instcomm_get_package_root_path(domain, &root.p));
    if (!st.ok()) {
      INST_DEBUG(1, "Error: Failed to get the package root\n\n");
      return st;
    }
    // Load path order decides between packages that hold the same name: with a:b and the file in
    // both, the path below a is returned and b is not searched.
    for (uint32_t i = 0; i < entries.count; ++i) {
      std::string first;
      // A failed find, such as for an entry whose directory is missing, only rules out that entry;
      // the search goes on with the next.
      if (!FindFirst(std::string(root.p) + "/" + entries.list[i], name, &first)) continue;
      if (first.empty()) continue;
      char *copy = strdup(first.c_str());
      if (copy == nullptr) {
        INST_DEBUG(1, "Error: Couldn't allocate memory\n\n");
        *path = nullptr;
        return Status::Failed();
      }
      *path = copy;
      *found = 1;
      return Status::OK();
    }
    return Status::OK();
  });
}

// Turns package files into load path names by a round trip: the files are read into package
// records, those are joined into one load path string, and that string is split again. The names
// thus have the form the load path itself uses.
uint64_t instcomm_ldpath_get_rpm_names_from_rpms(char ***names, uint32_t *count, char **rpm_files, uint32_t num_files,
                                                 char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  // The message text lives outside the guarded body, so whichever return ends the body, the
  // hand-over below still passes it on.
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s\n", fn);
    // Tested before names and count, so a call without input reports Failed with a message even if
    // those are null too.
    if (num_files == 0 || rpm_files == nullptr) {
      INST_DEBUG(1, "Error! No RPM provided\n");
      inst_errmsg_add_error(&text, "An internal error was encountered while getting the RPM file list\n");
      return Status::Failed();
    }
    if (names == nullptr || count == nullptr) return Status::Invalid();
    // The whole array is checked before the first package is read, so one null entry stops the
    // call early.
    for (uint32_t i = 0; i < num_files; ++i) {
      if (rpm_files[i] == nullptr) {
        INST_DEBUG(1, "Error! RPM %d is NULL\n", static_cast<int>(i));
        return Status::Failed();
      }
      INST_DEBUG(2, "Input RPM %d: %s\n", static_cast<int>(i), rpm_files[i]);
    }
    PackageList pkgs;
    Status st = PackagesFromFiles(&pkgs.list, &pkgs.count, nullptr, rpm_files, num_files, &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Can't query rpm pkgs, %ld\n", static_cast<long>(st.code()));
      return st;
    }
    if (pkgs.count == 0) {
      INST_DEBUG(1, "Error! No pkg returned\n");
      return Status::Failed();
    }
    OwnedText joined;
    st = Status::Code(instcomm_ldpath_create_ldpath_str(pkgs.list, pkgs.count, &joined.p, &text));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Get ldpath string failed %lx\n", static_cast<unsigned long>(st.code()));
      return st;
    }
    if (joined.p == nullptr) {
      INST_DEBUG(1, "Error! No pkg string returned\n");
      return Status::Failed();
    }
    INST_DEBUG(2, "rpm_pkg_str=%s\n", joined.p);
    // The split writes straight into the caller's names and count; the joined string is freed on
    // return.
    st = Status::Code(instcomm_ldpath_get_packages_from_ldpath_str(joined.p, names, count, &text));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n",
                 static_cast<unsigned long>(st.code()));
    }
    return st;
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}

// Flattens a profile into one array: each package is followed by its rpms, which take over its
// build time. A first package with two rpms and a second with none give four records: package,
// rpm, rpm, package. On success the array and its records belong to the caller.
uint64_t instcomm_ldpath_get_pkgs_info_from_swprofile(inst_sw_profile_sdr_ext *profile, inst_pkg_info ***list,
                                                      uint32_t *count, char **err) {
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (profile == nullptr || list == nullptr || count == nullptr) return Status::Invalid();
    inst_sw_profile *p = inst_sw_profile_sdr_get_profile(inst_sw_profile_sdr_ext_get_sdr(profile));
    inst_swp_package *pkgs = p->packages;
    const uint32_t n_pkgs = p->packages_count;
    size_t total = 0;
    for (uint32_t i = 0; i < n_pkgs; ++i) {
      total += 1;
      // With a null list pointer the getter is used for its count alone. The filling loop below
      // must add the same number of records, since the array is sized from this total.
      if (inst_swp_package_has_rpms(&pkgs[i])) total += inst_swp_package_get_rpms(&pkgs[i], nullptr);
    }
    INST_DEBUG(2, "Found %d/%d pkgs in swprofile, \n\n", static_cast<int>(n_pkgs), static_cast<int>(total));
    // The total is summed as size_t but handed out as uint32_t, so a larger one is refused and not
    // cut short.
    if (total > UINT32_MAX) return Status::Invalid();
    // At least one slot is requested, because calloc may return null for zero elements and an
    // empty profile would then look like an allocation failure. Such a profile yields a non-null
    // array with count 0.
    auto **out = static_cast<inst_pkg_info **>(calloc(total > 0 ? total : 1, sizeof(inst_pkg_info *)));
    if (out == nullptr) {
      INST_DEBUG(1, "Error! Can't allocate local_pkg_info_list_pp for %d elements\n\n", static_cast<int>(total));
      inst_errmsg_add_error(&text, "Failed to allocate memory\n");
      return Status::NoMemory();
    }
    size_t filled = 0;
    // Appends one zeroed record and advances filled only once it is stored, so filled is exactly
    // the number of records to free after a failure.
    auto add = [&](const char *name, uint64_t buildtime) {
      auto *rec = static_cast<inst_pkg_info *>(calloc(1, sizeof(inst_pkg_info)));
      if (rec == nullptr) {
        INST_DEBUG(1, "Error! Can't allocate local_pkg_info_list_pp[%d]\n\n", static_cast<int>(filled));
        inst_errmsg_add_error(&text, "Failed to allocate memory\n");
        return false;
      }
      // A package without a name gets an empty one.
      tessarin_sstrncpy(rec->name, name != nullptr ? name : "", sizeof rec->name);
      rec->buildtime = buildtime;
      out[filled++] = rec;
      return true;
    };
    bool ok = true;
    for (uint32_t i = 0; i < n_pkgs && ok; ++i) {
      // A package without a build time gets 0, and so do its rpms.
      const uint64_t bt = inst_swp_package_has_build_time(&pkgs[i]) ? inst_swp_package_get_build_time(&pkgs[i]) : 0;
      ok = add(inst_swp_package_get_name(&pkgs[i]), bt);
      if (!ok || !inst_swp_package_has_rpms(&pkgs[i])) continue;
      char **rpms = nullptr;
      const uint32_t n = inst_swp_package_get_rpms(&pkgs[i], &rpms);
      for (uint32_t j = 0; j < n && ok; ++j) ok = add(rpms[j], bt);
    }
    // The caller's list and count have not been written yet, so a failure halfway frees the
    // partial array and leaves both as they were.
    if (!ok) {
      for (size_t i = 0; i < filled; ++i) free(out[i]);
      free(out);
      return Status::NoMemory();
    }
    *list = out;
    *count = static_cast<uint32_t>(total);
    return Status::OK();
  });
  inst_errmsg_hand_over(err, text);
  return status;
}

}  // extern "C"
