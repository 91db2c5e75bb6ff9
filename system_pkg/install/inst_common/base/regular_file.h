// Files read whole (certificates, lists, metadata) are opened without blocking
// and must be regular files: a FIFO or device planted at such a path would
// otherwise hang or flood the reader.
#ifndef INST_BASE_REGULAR_FILE_H
#define INST_BASE_REGULAR_FILE_H

#include <stddef.h>

#include <string>

#include "base/unique_fd.h"

namespace inst {

// Opens path for reading (O_CLOEXEC, never as a controlling terminal). Not a
// regular file, or a file of the kernel's own file systems (proc, sys, debugfs,
// tracefs), whose reads may wait: an invalid descriptor with errno EISDIR for a
// directory, EINVAL for anything else; other failures keep open's errno. extra_flags adds open
// flags such as O_NOFOLLOW.
UniqueFd OpenRegularFile(const char *path, int extra_flags = 0);

// What OpenRegularFile would refuse path for, found without opening it (the
// open of a device may act on it): EISDIR, EINVAL, or 0 for a regular file or a
// path that cannot be looked at.
int RefusedAsRegularFile(const char *path);

// Reads all of a regular file into out. 0, or the errno of what failed (EFBIG
// when it holds more than max_bytes).
int ReadRegularFile(const char *path, std::string &out, size_t max_bytes = 64u << 20);

// The same for a file already opened with OpenRegularFile, read from where its
// offset stands.
int ReadOpenedFile(int fd, std::string &out, size_t max_bytes = 64u << 20);

// A regular file itself (a link is not followed) whose first bytes are the RPM
// lead. Anything that cannot be opened or read counts as no RPM.
bool HasRpmLead(const std::string &path);

}  // namespace inst

#endif
