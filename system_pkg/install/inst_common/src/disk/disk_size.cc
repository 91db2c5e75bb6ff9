/*
 * Measures a file system's available and total bytes and turns byte counts into whole kilobytes.
 */
#include "disk_size.h"

#include <sys/statvfs.h>

#include <climits>

namespace inst::disk {

std::optional<FsSize> MeasureFs(const char* path) {
  struct statvfs st {};
  if (::statvfs(path, &st) != 0) return std::nullopt;
  const uint64_t frag = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return FsSize{static_cast<uint64_t>(st.f_bavail) * frag, static_cast<uint64_t>(st.f_blocks) * frag};
}

int KbAsInt(uint64_t bytes) {
  const uint64_t kb = bytes / 1024;
  // Caps large values: 4 TiB is 4294967296 KB and gives 2147483647.
  return kb > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(kb);
}

}  // namespace inst::disk
