#include "base/scoped_mount.h"

#include <errno.h>
#include <sys/mount.h>

#include "base/mount_points.h"

namespace inst {

ScopedMount::~ScopedMount() {
  if (!active()) return;
  const std::string dir = dir_;
  if (Unmount() != 0 && report_) report_(dir, umount_err_);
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
  umount_err_ = 0;
  if (umount2(dir.c_str(), 0) != 0) {
    umount_err_ = errno;
    if (umount_err_ == EBUSY && umount2(dir.c_str(), MNT_DETACH) == 0) umount_err_ = 0;
  }
  // One umount only: a second could take down a mount below this one that is
  // not this scope's.
  int err = 0;
  if (IsMountPoint(dir)) err = umount_err_ != 0 && umount_err_ != EINVAL ? umount_err_ : EBUSY;
  errno = err;
  return err;
}

}  // namespace inst
