// Whether packages belong to a service pack, and the installed-package list
// that is never empty.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "instcomm_rpm.h"
#include "instcomm_sp.h"
#include "runner/argv_runner.h"
#include "servicepack/sp_common.h"

using inst::Status;

namespace {

// Asks a shell function whether packages belong to a service pack, and separately fetches the
// installed packages while treating an empty result as a failure. For the first, the numeric kind
// is turned into the word the script expects, for example 3 into "activated"; a kind without a
// word of its own is logged and becomes "installed". Packages that need no answer are dropped, and
// the rest go to the script as separate arguments. Its exit status decides the result, and its
// output becomes the caller's error text.
const char *OperationWord(int32_t kind) {
  switch (kind) {
    case 1:
      return "added";
    case 2:
      return "prepared";
    case 3:
      return "activated";
    case 5:
      return "removed";
    case 7:
      return "deactivated";
    default:
      INST_TRACE("d", "action type %d\n", kind);
      return "installed";
  }
}

}  // namespace

// Returns OK when the script exits with 0 or when no package is left to ask about. Only the first
// case sets *text to null, so callers should do that beforehand. On a script failure *text is a
// heap string for the caller to free.
extern "C" uint64_t instcomm_check_if_pkg_part_of_sp(char **pkgs, int32_t count, int32_t kind, const char *sp_dir,
                                                     char **text) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    // Unlike the list functions of this folder, a count of 0 is refused here.
    if (pkgs == nullptr || sp_dir == nullptr || text == nullptr || count <= 0) {
      INST_TRACE("DDDd", "Detected NULL pointer- pkgs=%p, sp_dir=%p, err_string=%p pkg_count=%d\n",
                 static_cast<void *>(pkgs), static_cast<const void *>(sp_dir), static_cast<void *>(text), count);
      return Status::Invalid();
    }
    const char *word = OperationWord(kind);
    std::vector<std::string> kept;
    std::string shown;
    for (int32_t i = 0; i < count; ++i) {
      const char *p = pkgs[i];
      if (p == nullptr || strpbrk(p, "*?") != nullptr) continue;
      // For a removal (kind 5) host-OS and third-party packages are asked about too; for any other
      // kind they are left out. Names with wildcards were dropped above for every kind.
      if (kind != 5 && (instcomm_is_tp_pkg(p, 1) != 0 || instcomm_is_hostos_pkg(p) != 0)) continue;
      kept.emplace_back(p);
      shown += p;
      shown += ' ';
    }
    if (kept.empty()) {
      INST_TRACE("", "INFO: All packages are host/tp packages\n");
      return Status::OK();
    }
    INST_TRACE("s", "DEBUG: pkg_list = %s\n", shown.c_str());
    // The folder, the word and each name reach the script function as
    // arguments of their own, never as shell text.
    std::vector<std::string> argv = {
        "/bin/bash", "-c",   "source /opt/vexil/tessarin/bin/install-functions.sh; get_sp_rpms_from_input \"$@\"",
        "bash",      sp_dir, word};
    // The lone "bash" in the array becomes $0, so "$@" starts at the folder: one kept package
    // gives the function three arguments, the folder, the word and the name.
    argv.insert(argv.end(), kept.begin(), kept.end());
    const inst::runner::ArgvRun run = inst::runner::RunArgv(argv);
    if (run.status == 0) {
      *text = nullptr;
      return Status::OK();
    }
    INST_TRACE("", "ERROR: Some rpms are part of SP\n");
    INST_TRACE("s", "ERROR: %s \n", run.out.c_str());
    // If the script printed nothing, *text keeps the value it came with.
    if (!run.out.empty()) *text = strdup(run.out.c_str());
    return Status::Failed();
  });
}

// On success the list has at least one entry and belongs to the caller, who releases it with
// instcomm_rpm_pkg_list_delete. On failure neither output is written.
extern "C" uint64_t instcomm_wrap_get_installed_rpms(installed_rpm_entry **list, int32_t *count) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    if (list == nullptr || count == nullptr) return Status::Invalid();
    constexpr const char kFn[] = "instcomm_wrap_get_installed_rpms";
    installed_rpm_entry *found = nullptr;
    int32_t n = 0;
    char *err = nullptr;
    const Status st =
        Status::Code(instcomm_get_all_installed_rpms(&found, nullptr, &n, nullptr, nullptr, nullptr, nullptr, &err));
    free(err);
    if (!st.ok()) {
      INST_TRACE("s", "%s: failed to get installed/active pkg list\n", kFn);
      // A negative n must not reach the unsigned parameter, where -1 would turn into 4294967295
      // entries.
      instcomm_rpm_pkg_list_delete(&found, n > 0 ? static_cast<uint32_t>(n) : 0);
      return st;
    }
    if (n > 0 && found != nullptr) {
      *list = found;
      *count = n;
      return Status::OK();
    }
    INST_TRACE("sds", "%s: installed pkg list is empty: installed_pkg_count=%d, installed_pkg_list is %s\n", kFn, n,
               found == nullptr ? "NULL" : "not NULL");
    instcomm_rpm_pkg_list_delete(&found, n > 0 ? static_cast<uint32_t>(n) : 0);
    // An empty list is an error even though the query itself succeeded, so callers need no check
    // for zero entries.
    return Status::Failed();
  });
}
