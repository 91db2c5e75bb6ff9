/*
 * Implements directory creation, copying, removal and globbing on system and C library calls that
 * report failure as an errno. Removals by pattern expand it first, then unlink each match or walk
 * it as a tree. The tree walk's callback passes its first failure back through a thread-local, so
 * walks on different threads don't mix.
 */
#include "base/file_ops.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/regular_file.h"
#include "base/unique_fd.h"

namespace inst {
namespace {

// nftw passes no context: the first failure of the walk on this thread.
thread_local int t_first_error = 0;

// Returns 0 even on failure so that the walk goes on and removes what it can; an entry that has
// already gone is no failure.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  if (remove(path) != 0 && errno != ENOENT && t_first_error == 0) t_first_error = errno;
  return 0;
}

bool IsDir(const std::string &path) {
  struct stat sb;
  return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace

int Absolute(std::string_view path, std::string &out) {
  out.clear();
  if (!path.empty() && path.front() == '/') {
    out.assign(path);
    return 0;
  }
  const std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd) return errno;
  out.append(cwd.get()).append("/").append(path);
  return 0;
}

// For "/a/b" it makes "/a", then "/a/b"; searching from index 1 skips the leading slash, which
// would give an empty part. EEXIST also comes back for a plain file, so the closing IsDir check is
// what tells the two apart.
int MakeDirs(const std::string &path, mode_t mode) {
  if (path.empty()) return ENOENT;
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) break;
  }
  return IsDir(path) ? 0 : ENOTDIR;
}

int CopyFile(const std::string &src, const std::string &dst, int open_flags) {
  UniqueFd in = OpenRegularFile(src.c_str(), open_flags);
  if (!in) return errno;
  struct stat sb;
  if (fstat(in.get(), &sb) != 0) return errno;
  std::string to = dst;
  // A src without a slash works too: npos + 1 wraps to 0, and the whole name is kept.
  if (IsDir(dst)) to += "/" + src.substr(src.rfind('/') + 1);
  UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | open_flags, sb.st_mode & 07777));
  if (!out) return errno;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing ends as EIO rather than looping forever.
      if (w <= 0) return w < 0 ? errno : EIO;
      off += w;
    }
  }
  // A failed close after writing can mean lost data.
  return out.Close();
}

int RemoveTree(const std::string &path) {
  // Clears what an earlier walk on this thread left. FTW_DEPTH below visits contents before their
  // directory, which remove needs to find empty.
  t_first_error = 0;
  // FTW_MOUNT: what lies on another file system is never listed, so its mount
  // point stays and the directories above it fail to go.
  if (nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0 && errno != ENOENT) {
    return errno != 0 ? errno : EIO;
  }
  return t_first_error;
}

int Glob(const std::string &pattern, std::vector<std::string> &out) {
  out.clear();
  glob_t g{};
  // GLOB_NOMATCH falls through to 0 with out left empty.
  const int rc = glob(pattern.c_str(), 0, nullptr, &g);
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (rc == GLOB_NOSPACE) return ENOMEM;
  if (rc == GLOB_ABORTED) return EIO;
  return 0;
}

// Goes on past a failed match and returns the earliest error.
int RemoveMatching(const std::string &pattern, bool trees) {
  std::vector<std::string> found;
  int first = Glob(pattern, found);
  for (const std::string &p : found) {
    const int e = trees ? RemoveTree(p) : (unlink(p.c_str()) == 0 || errno == ENOENT ? 0 : errno);
    if (first == 0) first = e;
  }
  return first;
}

}  // namespace inst
