// Sizes of file systems, measured with statvfs.
#ifndef INST_DISK_DISK_SIZE_H
#define INST_DISK_DISK_SIZE_H

#include <cstdint>
#include <optional>

namespace inst::disk {

struct FsSize {
  uint64_t avail_bytes = 0;  // available to unprivileged users
  uint64_t total_bytes = 0;
};

// nullopt (errno set) when statvfs fails.
std::optional<FsSize> MeasureFs(const char* path);

// bytes in whole KB, capped at INT_MAX for the int-valued callers.
int KbAsInt(uint64_t bytes);

}  // namespace inst::disk

#endif
