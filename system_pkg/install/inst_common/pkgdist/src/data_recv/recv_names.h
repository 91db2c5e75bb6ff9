// Checks on the names and link targets that arrive from the network, before
// any of them becomes part of a path. A receiver runs as root: a name that
// leaves its storage location, or one that the bounded path buffers would cut,
// must never reach the file system.
#ifndef PKGDIST_DATA_RECV_NAMES_H
#define PKGDIST_DATA_RECV_NAMES_H
#include <stddef.h>

#include <string_view>

namespace pkgdist::data_recv {

// Longest path the receiver builds: prefix, name and ".tmp" (or, in memory,
// prefix and name), as in the 256-byte path buffers.
inline constexpr size_t kMaxPathChars = 255;
inline constexpr std::string_view kTempSuffix = ".tmp";
// Longest link target taken: packages carry targets of any form (absolute,
// with ".."), and a link is made with its target exactly as sent. Nothing is
// ever resolved through a link, so the target needs no other check.
inline constexpr size_t kMaxLinkTarget = 4095;  // PATH_MAX - 1

enum class NameFault {
  kNone,
  kNoPrefix,       // the storage location has no prefix set
  kUnsafe,         // empty, absolute, "", "." or ".." component, control character
  kSlashInMemory,  // a '/' in the name of a shared-memory object
  kTooLong,        // the path would not fit kMaxPathChars
};

// A name of storage location `prefix`, on disk or in memory: a safe relative
// name, a prefix that is set, and a path that fits. In memory the object's
// name is prefix + name, so the name holds no '/'.
NameFault CheckLocationName(std::string_view prefix, std::string_view name, bool in_memory);

const char *NameFaultText(NameFault fault);

}  // namespace pkgdist::data_recv
#endif
