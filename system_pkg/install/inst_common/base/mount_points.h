// The one reader of this process's mount table (/proc/self/mountinfo).
#ifndef INST_BASE_MOUNT_POINTS_H
#define INST_BASE_MOUNT_POINTS_H

#include <string>
#include <string_view>
#include <vector>

namespace inst {

// The mount point (fifth field) of each line of a mountinfo text, with the
// kernel's \ooo escapes of blanks, tabs, newlines and backslashes undone.
// Lines with fewer fields are passed over; never throws but bad_alloc.
std::vector<std::string> ParseMountPoints(std::string_view mountinfo);

// The mount points now. 0, or the errno of reading the table.
int ReadMountPoints(std::vector<std::string> &out);

// Whether dir (links resolved) is a mount point now; a dir that does not
// resolve is not. When the table cannot be read the answer is yes: callers ask
// before removing a directory or assuming a mount gone, and doubt keeps both.
bool IsMountPoint(const std::string &dir) noexcept;

// Whether dir or any directory below it is a mount point now (the same rule
// for doubt).
bool HoldsMount(const std::string &dir) noexcept;

}  // namespace inst

#endif
