#include "scoped_mount.h"

#include <errno.h>
#include <sys/mount.h>

#include "mount_points.h"

namespace inst {

ScopedMount::~ScopedMount() {
  if (!active()) return;
  const std::string dir = dir_;
  if (const int err = Unmount(); err != 0 && report_) report_(dir, err);
}

int ScopedMount::Mount(const std::string &source, const std::string &dir, const char *fstype, unsigned long flags,
                       const char *data) {
  if (mount(source.c_str(), dir.c_str(), fstype, flags, data) != 0) return errno;
  dir_ = dir;
  return 0;
}

int ScopedMount::Unmount() {
  if (dir_.empty()) return 0;
  const std::string dir = std::move(dir_);
  dir_.clear();
  int err = 0;
  if (umount2(dir.c_str(), 0) != 0) {
    err = errno;
    if (err == EBUSY && umount2(dir.c_str(), MNT_DETACH) == 0) err = 0;
  }
  // One umount only: a second could take down a mount below this one that is
  // not this scope's.
  if (IsMountPoint(dir)) {
    if (err == 0 || err == EINVAL) err = EBUSY;
  } else {
    err = 0;
  }
  errno = err;
  return err;
}

}  // namespace inst
