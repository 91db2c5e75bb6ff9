// A file of an in-memory storage location: a POSIX shared-memory object under
// the file's final name (location prefix + name), written through a mapping.
#ifndef PKGDIST_DATA_RECV_SHM_STORE_H
#define PKGDIST_DATA_RECV_SHM_STORE_H
#include <stdint.h>

#include <string>

#include "base/unique_fd.h"

namespace pkgdist::data_recv {

// The mapping address of an object that is not mapped.
inline void *const kNotMapped = reinterpret_cast<void *>(~uintptr_t{0});

// Creates the object `name` afresh (mode 0600, readable and writable only by
// the receiver's user; a stale object of that name is removed first), gives it
// `size` bytes of backing store (a full tmpfs fails here with ENOSPC, rather
// than with SIGBUS at a later store) and maps it. An empty file gets no mapping
// (*map stays kNotMapped). 0 or an errno value; on failure *fd may hold the
// descriptor of a created object for the caller to release.
int ShmCreate(const std::string &name, uint64_t size, inst::UniqueFd *fd, void **map, const char **step);

}  // namespace pkgdist::data_recv
#endif
