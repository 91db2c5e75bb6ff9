// Binding the platform-dependent twin of an install work path over it.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "instcomm_hostver.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "platform/query.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {

// One row ties a work path to the suffix of its twin. The suffix starts with '/' because it is
// appended directly to the platform path: "/pd" and "/.tmp" make "/pd/.tmp".
struct WorkPath {
  const char* local;
  const char* hidden;
};

// Compared with the whole path, final '/' included.
constexpr WorkPath kWorkPaths[] = {
    {"/install_repo/cache/", "/.repo_cache"},
    {"/install_repo/tmp/", "/.repo_tmp"},
    {"/install/tmp/", "/.tmp"},
    {"/install/instmgr_cache/", "/.mgr_cache"},
    {"/install/instagt_cache/", "/.agt_cache"},
    {"/install/tmp_staging/", "/.tmp_staging"},
};

// A twin path may have at most 4096 characters; a longer one is not used and the local path stays
// in place.
constexpr size_t kTwinBufferSize = 4097;

// Lets a unique_ptr hold a string that has to go back through free() rather than delete.
struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

// "mkdir -p": 0, or the runner's status for a failed command.
uint64_t MakeDir(const std::string& path) {
  if (const int err = inst::MakeDirs(path); err != 0) {
    INST_TRACE("ss", "mkdir: cannot create directory %s: %s\n", path.c_str(), strerror(err));
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  return 0;
}

// "rm -rf DIR/*": what the pattern names, so the names that start with '.'
// stay.
void ClearDir(const std::string& dir) {
  // A directory that cannot be opened counts as having nothing to clear.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  // The names are gathered before anything is removed, so the directory does not change while
  // readdir() walks it.
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) {
    // This test also keeps "." and ".." out of the list, which RemoveTree must not be given.
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) {
    const std::string path = dir + "/" + n;
    if (const int err = inst::RemoveTree(path); err != 0) {
      INST_TRACE("ss", "rm: cannot remove %s: %s\n", path.c_str(), strerror(err));
    }
  }
}

// Nothing is returned: each failure is logged and leaves the caller with the plain local
// directory. The twin has to exist before the bind, and the staging location is unmounted before
// the mount point is tested.
void BindTwin(const std::string& pd_path, const char* hidden, const char* local_path) {
  using inst::runner::ShellQuotePath;
  const std::string twin = pd_path + hidden;
  if (twin.size() >= kTwinBufferSize) {
    INST_TRACE("D", "WARNING: Failed to use PD specific install path rc =%lu\n",
               static_cast<unsigned long>(instcomm_status_error(INSTCOMM_E_INVALID)));
    return;
  }
  INST_TRACE("s", "INFO: Using PD specific install temp path %s\n", twin.c_str());
  const std::string q_twin = ShellQuotePath(twin);
  const std::string q_local = ShellQuotePath(local_path);
  // mount --bind needs an existing source directory, so the twin is made before any mount is
  // touched.
  if (const uint64_t rc = MakeDir(twin); rc != 0) {
    INST_TRACE("D", "WARNING: Failed to use PD specific install path rc =%lu\n", static_cast<unsigned long>(rc));
    return;
  }
  (void)inst_runcmd_outbuff(nullptr, 0, "%s umount_staging_loc %s %s", INSTCOMM_INSTALL_FUNCTIONS_SOURCE,
                            ShellQuotePath(pd_path).c_str(), q_local.c_str());
  // Mounted already: leave it, so the call can be repeated.
  if (inst_runcmd_outbuff(nullptr, 0, "mountpoint -q %s || mount --bind  %s %s", q_local.c_str(), q_twin.c_str(),
                          q_local.c_str()) != 0) {
    // Reached when the path was not a mount point and the bind failed too. The twin is not in use
    // then, so its visible entries are dropped.
    ClearDir(twin);
    INST_TRACE("", "WARNING: Mount failed\n");
  }
}

}  // namespace

// An error comes back for a null path or when the local directory cannot be made. A missing
// platform path or a failed bind is only logged and still returns 0, because the local directory
// is usable by itself.
extern "C" uint64_t instcomm_mount_install_path(const char* local_path, uint32_t vm_kind) {
  if (local_path == nullptr) {
    INST_TRACE("", "Error:local_path is NULL \n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&]() -> uint64_t {
    // The local directory is the mount point of the later bind, and also the fallback, so it is
    // made in either case.
    if (const uint64_t rc = MakeDir(local_path); rc != 0) return rc;
    const char* hidden = nullptr;
    // The match is exact: "/install/tmp/" selects "/.tmp", while "/install/tmp" matches no row,
    // leaves hidden null and keeps the local path.
    for (const WorkPath& w : kWorkPaths) {
      if (strcmp(w.local, local_path) == 0) hidden = w.hidden;
    }
    INST_TRACE("ssdd", "DEBUG: local_hidden_dir = %s local_path = %s vm_type = %d use_pd = %d\n",
               hidden != nullptr ? hidden : "", local_path, static_cast<int>(vm_kind), hidden != nullptr ? 1 : 0);
    // Starts as null so that the owner below has nothing to free if the query sets no path. Once
    // set, the string is freed on every way out, a failed query included.
    char* raw = nullptr;
    const int prc = inst_pd_set_local_install_pd_path(&raw, vm_kind);
    const std::unique_ptr<char, FreeDeleter> pd_path(raw);
    INST_TRACE("D", "DEBUG:rc=%lu\n", static_cast<unsigned long>(prc));
    // Only an absolute platform path can name the twin; anything else would
    // land relative to whatever the working directory is.
    if (hidden != nullptr && prc == 0 && pd_path != nullptr && pd_path.get()[0] == '/') {
      BindTwin(pd_path.get(), hidden, local_path);
    } else {
      INST_TRACE("s", "INFO: Local install path will be used %s \n", local_path);
    }
    return 0;
  });
}
