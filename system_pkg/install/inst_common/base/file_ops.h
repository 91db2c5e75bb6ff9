// Plain file work done with system calls, not through a shell: no word of a
// path is ever read by a parser, and each failure comes back as an errno.
#ifndef INST_BASE_FILE_OPS_H
#define INST_BASE_FILE_OPS_H

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace inst {

// path made absolute against the working directory into out, without resolving
// links (an absolute path comes back as it is). 0, or the errno of getcwd: a
// working directory that cannot be named (removed, or out of this process's
// reach) gives no path rather than a wrong one.
int Absolute(std::string_view path, std::string &out);

// Whether something is at a path (a link is followed).
inline bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// "mkdir -p": path and the directories above it that are missing, with mode.
// 0, or the errno of what failed (ENOTDIR when something else is in the way).
int MakeDirs(const std::string &path, mode_t mode = 0755);

// "cp src dst": a regular file's bytes into dst (or into dst/<name of src>
// when dst is a directory), created with src's permission bits when new.
// open_flags go to both opens (O_NOFOLLOW: neither end may be a link). 0, or
// the errno of what failed; a FIFO or device at src is refused (EINVAL).
int CopyFile(const std::string &src, const std::string &dst, int open_flags = 0);

// "rm -rf path": path and all below it, never following a link nor entering
// another file system. 0, or the errno of the first failure; nothing there is
// no failure.
int RemoveTree(const std::string &path);

// The paths pattern matches (glob(3), sorted; none is no failure). 0 or an
// errno.
int Glob(const std::string &pattern, std::vector<std::string> &out);

// "rm -f pattern" (trees false: a directory is not removed and is a failure)
// or "rm -rf pattern" (trees true). 0, or the errno of the first failure.
int RemoveMatching(const std::string &pattern, bool trees);

}  // namespace inst

#endif
