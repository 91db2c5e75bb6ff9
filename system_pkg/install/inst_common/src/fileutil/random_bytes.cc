#include "fileutil/random_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "base/unique_fd.h"

namespace inst {
namespace {

constexpr const char kRandomDevice[] = "/dev/urandom";

testing::RandomBytesFn g_random_bytes = getrandom;
std::atomic<const char *> g_random_device{kRandomDevice};

}  // namespace

bool PoolBytes(void *buf, size_t len, unsigned flags) {
  ssize_t n;
  do {
    n = g_random_bytes(buf, len, flags);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(len)) return true;
  if (n >= 0) errno = EAGAIN;
  return false;
}

bool DeviceBytes(void *buf, size_t len) {
  // Never waited on: a FIFO put at the name would hold an open without
  // O_NONBLOCK. /dev/urandom never blocks; /dev/random honours the flag and
  // answers EAGAIN before the pool is ready: the draw fails, and the caller
  // takes its next source.
  UniqueFd fd(open(g_random_device.load(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  // Only the kernel's random devices (1,8 and 1,9): anything else at that
  // name (a file put there, a pipe, /dev/zero) would give a fixed mark.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1 || (minor(st.st_rdev) != 8 && minor(st.st_rdev) != 9)) {
    errno = ENODEV;
    return false;
  }
  auto *at = static_cast<unsigned char *>(buf);
  for (size_t got = 0; got < len;) {
    const ssize_t n = read(fd.get(), at + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

void testing::SetRandomBytes(RandomBytesFn fn) { g_random_bytes = fn != nullptr ? fn : getrandom; }

void testing::SetRandomDevice(const char *path) { g_random_device = path != nullptr ? path : kRandomDevice; }

}  // namespace inst
