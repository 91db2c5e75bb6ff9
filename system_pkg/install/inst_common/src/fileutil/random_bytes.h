// The kernel's random pool, reached through one seam for every draw of the
// library (listing marks, the local tag key), so that a test can meet a pool
// that is not ready yet, as early in a card's boot.
#ifndef INST_FILEUTIL_RANDOM_BYTES_H
#define INST_FILEUTIL_RANDOM_BYTES_H

#include <stddef.h>
#include <sys/types.h>

namespace inst {

// getrandom(2) for len bytes with flags (EINTR taken again); true when all
// len came, else false with errno set (EAGAIN for a short draw).
bool PoolBytes(void *buf, size_t len, unsigned flags);

// len bytes read from /dev/urandom, which never blocks (before the pool is
// ready it gives what the kernel has); false with errno set when the device
// cannot be opened, is not one of the kernel's random devices or gives fewer.
bool DeviceBytes(void *buf, size_t len);

namespace testing {
// Puts a stand-in in place of getrandom(2) for every draw (nullptr puts it
// back).
using RandomBytesFn = ssize_t (*)(void *buf, size_t len, unsigned flags);
void SetRandomBytes(RandomBytesFn fn);
// Reads DeviceBytes from path instead of /dev/urandom (nullptr puts it back).
void SetRandomDevice(const char *path);
}  // namespace testing

}  // namespace inst

#endif
