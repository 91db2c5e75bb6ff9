#include "fileutil/random_bytes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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
  UniqueFd fd(open(g_random_device.load(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  // Anything else at that name (a file put there, a pipe) is no source.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  if (!S_ISCHR(st.st_mode)) {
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
