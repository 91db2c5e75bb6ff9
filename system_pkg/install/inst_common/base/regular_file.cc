#include "base/regular_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace inst {

namespace {

// The kernel's own file systems: their "regular" files are handlers that may
// wait for an event (/proc/kmsg, a trace pipe) or change state when read. No
// file the libraries read from outside lives there.
bool KernelFileSystem(const struct statfs &fs) {
  switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool OnKernelFileSystem(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) != 0 || KernelFileSystem(fs);  // unknown: not taken as a plain file
}

}  // namespace

UniqueFd OpenRegularFile(const char *path, int extra_flags) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | extra_flags));
  if (!fd) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode) || OnKernelFileSystem(fd.get())) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  // Regular files never block; later readers expect ordinary semantics.
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

int RefusedAsRegularFile(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  struct statfs fs {};
  return statfs(path, &fs) != 0 || KernelFileSystem(fs) ? EINVAL : 0;
}

int ReadRegularFile(const char *path, std::string &out, size_t max_bytes) {
  out.clear();
  UniqueFd fd = OpenRegularFile(path);
  if (!fd) return errno;
  return ReadOpenedFile(fd.get(), out, max_bytes);
}

int ReadOpenedFile(int fd, std::string &out, size_t max_bytes) {
  out.clear();
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return EFBIG;
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.clear();
      return err;
    }
    if (n == 0) return 0;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      out.clear();
      return EFBIG;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool HasRpmLead(const std::string &path) {
  const UniqueFd fd = OpenRegularFile(path.c_str(), O_NOFOLLOW);
  if (!fd) return false;
  static constexpr unsigned char kLead[] = {0xed, 0xab, 0xee, 0xdb};
  unsigned char head[sizeof kLead];
  ssize_t n;
  do {
    n = pread(fd.get(), head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof head) && memcmp(head, kLead, sizeof kLead) == 0;
}

}  // namespace inst
