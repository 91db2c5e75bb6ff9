#include "fileutil/random_bytes.h"

#include <errno.h>
#include <sys/random.h>

namespace inst {
namespace {

testing::RandomBytesFn g_random_bytes = getrandom;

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

void testing::SetRandomBytes(RandomBytesFn fn) { g_random_bytes = fn != nullptr ? fn : getrandom; }

}  // namespace inst
