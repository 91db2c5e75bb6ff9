/*
 * Creates, sizes and maps an object in that order, with *step naming the call in progress so that
 * the caller can report which one failed.
 */
#include "shm_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "base/std_fds.h"

namespace pkgdist::data_recv {

int ShmCreate(const std::string &name, uint64_t size, inst::UniqueFd *fd, void **map, const char **step) {
  const inst::StdFdsHeld std_fds;
  *map = kNotMapped;
  *step = "shm_open";
  // O_EXCL would fail on a leftover object; having none is normal, so the result is ignored.
  shm_unlink(name.c_str());
  const int raw = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (raw < 0) return errno;
  fd->reset(raw);
  // mmap refuses a length of 0.
  if (size == 0) return 0;
  *step = "fallocate";
  if (const int err = posix_fallocate(fd->get(), 0, static_cast<off_t>(size)); err != 0) return err;
  *step = "mmap";
  void *addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
  if (addr == MAP_FAILED) return errno;
  *map = addr;
  return 0;
}

}  // namespace pkgdist::data_recv
