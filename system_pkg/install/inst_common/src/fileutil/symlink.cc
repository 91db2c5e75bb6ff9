// inst_symlink: a symbolic link made or replaced, with its directories.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/inst_debug.h"
#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"

extern "C" uint64_t inst_symlink(const char *target, const char *link_path) {
  const inst::ExportedCall exported;
  if (target == nullptr || link_path == nullptr) {
    errno = EINVAL;
    return instcomm_status_errno(EINVAL);
  }
  if (symlink(target, link_path) == 0) return 0;
  if (errno == EEXIST) {
    // A directory in the way stays: unlink fails and so does the second symlink.
    unlink(link_path);
    if (symlink(target, link_path) == 0) return 0;
  }
  if (errno == ENOENT) {
    // The helper only reads the path (it works on a copy).
    if (instcomm_create_filepath_dirs(const_cast<char *>(link_path)) == 0) {
      if (symlink(target, link_path) == 0) return 0;
    } else {
      errno = ENOENT;
    }
  }
  const int err = errno;
  INST_DEBUG(1, "Error! Can't create symlink from %s to %s: %s\n", target, link_path, strerror(err));
  errno = err;
  return instcomm_status_errno(err);
}
