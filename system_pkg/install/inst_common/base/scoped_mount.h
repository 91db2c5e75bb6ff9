// A mount held by a scope: unmounted on every way out of it (an exception
// included), then looked for in /proc/self/mountinfo, so a mount that stayed
// is known rather than assumed gone.
#ifndef INST_BASE_SCOPED_MOUNT_H
#define INST_BASE_SCOPED_MOUNT_H

#include <functional>
#include <string>

namespace inst {

class ScopedMount {
 public:
  // Told when the mount did not go at the end of the scope: umount_err is
  // umount's errno, or 0 when umount went but the directory is still a mount
  // point (a mount below the scope's).
  using StuckReport = std::function<void(const std::string &dir, int umount_err)>;

  ScopedMount() = default;
  explicit ScopedMount(StuckReport report) : report_(std::move(report)) {}
  ~ScopedMount();
  ScopedMount(const ScopedMount &) = delete;
  ScopedMount &operator=(const ScopedMount &) = delete;

  // mount(2) of source on dir, held on success. 0 or mount's errno.
  int Mount(const std::string &source, const std::string &dir, const char *fstype, unsigned long flags,
            const char *data = nullptr);
  // Holds a mount made elsewhere (by the mount command).
  void Hold(std::string dir) { dir_ = std::move(dir); }
  // Leaves the mount in place.
  void Release() { dir_.clear(); }
  bool active() const { return !dir_.empty(); }
  const std::string &dir() const { return dir_; }

  // Unmounts now; a busy mount is detached (it goes once nothing uses it).
  // Only the mount on top goes: one below it stays. 0 when dir is no longer
  // a mount point, else umount's errno, or EBUSY when umount went but dir is
  // still a mount point (errno set too). Not held after.
  int Unmount();

 private:
  std::string dir_;
  StuckReport report_;
  int umount_err_ = 0;
};

}  // namespace inst

#endif
