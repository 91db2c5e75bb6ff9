// Reading the answer of `df -P -k` (POSIX format, 1K blocks), which comes from
// another card: any bytes at all must be read safely.
#ifndef INST_DISK_DF_OUTPUT_H
#define INST_DISK_DF_OUTPUT_H

#include <optional>
#include <string_view>

namespace inst::disk {

// Column 4 (available 1K blocks) of the last non-empty line; nullopt when that
// line has fewer than 6 columns or column 4 is not a non-negative number that
// a long long holds.
std::optional<long long> DfAvailableKb(std::string_view out);

}  // namespace inst::disk

#endif
