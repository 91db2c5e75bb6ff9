// Removing trees and clearing directories, and the small directory helpers.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/std_fds.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "base/shell_quote.h"
#include "foundation/util_trace.h"

namespace {
constexpr int kOpenDirs = 64;

// nftw passes no context: the walk in progress on this thread.
thread_local bool t_keep_top = false;

int RemoveEntry(const char *fpath, const struct stat *, int, struct FTW *ftw) {
  if (t_keep_top && ftw->level == 0) return 0;
  if (remove(fpath) == 0) return 0;
  if (errno != ENOENT) INST_TRACE("ss", "Failed to remove %s as part of ftw: %s\n", fpath, strerror(errno));
  return -1;
}

// Walks depth first without following links: a link is removed itself, and the
// walk never leaves the tree through it.
uint64_t RemoveWalk(const char *path, bool keep_top) {
  t_keep_top = keep_top;
  const int rc = nftw(path, RemoveEntry, kOpenDirs, FTW_DEPTH | FTW_PHYS);
  t_keep_top = false;
  if (rc == 0) return 0;
  const int err = errno;
  INST_TRACE("ss", "Failed to remove %s: %s", path, strerror(err));
  return instcomm_status_errno(err);
}

bool Exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

}  // namespace

extern "C" uint64_t instcomm_remove(const char *path) {
  const inst::ExportedCall exported;
  if (path == nullptr) {
    INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  INST_TRACE("s", "Remove all files from %s \n", path);
  // lstat, not access: a dangling link exists and must go too.
  if (!Exists(path)) return 0;
  return RemoveWalk(path, false);
}

extern "C" uint64_t instcomm_clear_dir_content(const char *dir) {
  const inst::ExportedCall exported;
  if (dir == nullptr) {
    INST_TRACE("", "ERROR: Dir to clear is not specified\n");
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  INST_TRACE("s", "Remove all the files from %s \n", dir);
  if (!Exists(dir)) return 0;
  // A directory named through a link is cleared where the link points; links
  // below it are still never followed.
  char real[PATH_MAX];
  struct stat st;
  if (lstat(dir, &st) == 0 && S_ISLNK(st.st_mode) && realpath(dir, real) != nullptr) return RemoveWalk(real, true);
  return RemoveWalk(dir, true);
}

extern "C" int instcomm_clean_dir(const char *path) {
  const inst::ExportedCall exported;
  if (path == nullptr) {
    INST_TRACE("", "NULL pointer passed for path\n");
    return 2;
  }
  if (!Exists(path)) return 0;
  (void)instcomm_remove(path);
  // 0755: a directory without the search bit could not be used.
  if (mkdir(path, 0755) == 0) return 0;
  if (errno != EEXIST) INST_TRACE("s", "Failed create dir %s\n", path);
  return -1;
}

extern "C" int instcomm_create_dir(const char *path) {
  const inst::ExportedCall exported;
  if (path == nullptr) return EINVAL;
  if (access(path, F_OK) == 0) return 0;
  if (errno != ENOENT && errno != ENOSYS) {
    const int err = errno;
    INST_TRACE("sds", "Failed to access %s directory, rc=%d (%s)\n", path, err, strerror(err));
    return err;
  }
  if (mkdir(path, 0755) == 0 || errno == EEXIST) {
    INST_TRACE("s", "Created %s directory\n", path);
    return 0;
  }
  const int err = errno;
  INST_TRACE("sds", "Failed to create %s directory, rc=%d (%s)\n", path, err, strerror(err));
  return err;
}

extern "C" void instcomm_create_empty_file(const char *path) {
  if (path == nullptr) {
    INST_TRACE("", "ERROR: Filename not specified\n");
    return;
  }
  if (Exists(path)) return;
  INST_TRACE("s", "Creating empty file - %s\n", path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) {
    INST_TRACE("ss", "ERROR: %s - %s\n", path, strerror(errno));
    return;
  }
  close(fd);
  INST_TRACE("s", "Successfully created the label-suppression-file(%s)\n", path);
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  (void)inst::CallGuarded(failed, failed, [&] {
    const std::string q = inst::runner::ShellQuotePath(path);
    (void)inst_runcmd_outbuff(nullptr, 0, "%scp_all_tes %s %s", INSTCOMM_INSTALL_FUNCTIONS_SOURCE, q.c_str(),
                              q.c_str());
    (void)inst_runcmd_outbuff(nullptr, 0, "%scp_all_ykv %s %s", INSTCOMM_INSTALL_FUNCTIONS_SOURCE, q.c_str(),
                              q.c_str());
    return uint64_t{0};
  });
}
