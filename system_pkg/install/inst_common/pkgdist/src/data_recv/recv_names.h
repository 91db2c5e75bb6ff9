// Checks on the names and link targets that arrive from the network, before
// any of them becomes part of a path. A receiver runs as root: a name that
// leaves its storage location, or one that the bounded path buffers would cut,
// must never reach the file system.
#ifndef PKGDIST_RECV_NAMES_H
#define PKGDIST_RECV_NAMES_H
#include <stddef.h>

#include <string_view>

namespace pkgdist::recv {

// Longest path the receiver builds: prefix, name and ".tmp" (or, in memory,
// prefix and name), as in the 256-byte path buffers.
inline constexpr size_t kMaxPathChars = 255;
inline constexpr std::string_view kTempSuffix = ".tmp";

enum class NameFault {
  kNone,
  kEmpty,           // nothing, or a location with no prefix
  kAbsolute,        // begins with '/'
  kEmptyComponent,  // "a//b" or a trailing '/'
  kDotComponent,    // a "." or ".." component
  kControlChar,     // a byte below 0x20, or 0x7F
  kSlashInMemory,   // a '/' in the name of a shared-memory object
  kTooLong,         // the path would not fit kMaxPathChars
};

// Shape of a relative name: non-empty, relative, no empty, "." or ".."
// components, no control characters. Used for file names and link targets.
NameFault CheckRelativeName(std::string_view name);

// A name of storage location `prefix` (in memory or on disk): the shape above,
// a prefix that is set, and a path that fits. In memory the object's name is
// prefix + name, so the name holds no '/'.
NameFault CheckLocationName(std::string_view prefix, std::string_view name, bool in_memory);

// A received link target: the shape above and at most kMaxPathChars bytes.
NameFault CheckLinkTarget(std::string_view target);

const char *NameFaultText(NameFault fault);

}  // namespace pkgdist::recv
#endif
