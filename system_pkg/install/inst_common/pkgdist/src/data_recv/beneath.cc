/*
 * Splits a storage path into an open directory descriptor and a final component, then does the
 * file work relative to that descriptor. ResolvePlace comes first: it opens the root, tries the
 * whole directory path with one openat2 call, and only if that reports a missing directory and
 * creation is allowed walks it piece by piece in MakeDirs. The resulting Place is what the other
 * functions take, and since they start from the held descriptor, renaming a parent directory later
 * does not redirect them. OpenBeneath returns errors as negative errno values, the other functions
 * as positive ones.
 */
#include "beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/std_fds.h"

namespace pkgdist::data_recv {
namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

// openat2 beneath `dir` with no link followed; a descriptor or -errno.
int OpenBeneath(int dir, const char *path, uint64_t flags, mode_t mode = 0) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 fails with EINVAL when a mode is given without O_CREAT, unlike open, which ignores it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = kResolve;
  for (;;) {
    const long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN is retried as well as EINTR because openat2 reports it when a concurrent rename or
    // mount keeps the kernel from confirming that the path stayed beneath the root.
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

// The root is configuration of the local node: links on its way (a /var/run
// pointing to /run, say) are followed and kept, unlike below the root.
int OpenRoot(const std::string &root_dir, bool create, inst::UniqueFd *root) {
  int fd = open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // ResolvePlace passes a root that ends in '/', so the last directory is made too: "/a/b/"
    // makes "/a", then "/a/b". The search starts at 1 to skip the leading slash, and EEXIST lets
    // existing parents pass.
    for (size_t at = root_dir.find('/', 1); at != std::string::npos; at = root_dir.find('/', at + 1)) {
      if (mkdir(root_dir.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    fd = open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return errno;
  root->reset(fd);
  return 0;
}

// Walks `dirs` one component at a time from `root`, making what is missing.
int MakeDirs(int root, std::string_view dirs, inst::UniqueFd *out) {
  // Reopening the root as "." gives a descriptor this function owns, so the caller's root stays
  // open and an empty `dirs` yields the root itself.
  int cur_fd = OpenBeneath(root, ".", O_PATH | O_DIRECTORY);
  if (cur_fd < 0) return -cur_fd;
  inst::UniqueFd cur(cur_fd);
  size_t at = 0;
  while (at < dirs.size()) {
    size_t end = dirs.find('/', at);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string part(dirs.substr(at, end - at));
    at = end + 1;
    if (part.empty() || part == "." || part == "..") return EINVAL;
    int fd = OpenBeneath(cur.get(), part.c_str(), O_PATH | O_DIRECTORY);
    if (fd == -ENOENT) {
      // EEXIST means another process made the entry in between. The reopen below still decides
      // whether it is usable, so a link or a plain file put there is refused.
      if (mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
      fd = OpenBeneath(cur.get(), part.c_str(), O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return -fd;
    // Closes the parent only after the child is open; the next component is then looked up from
    // the child.
    cur.reset(fd);
  }
  *out = std::move(cur);
  return 0;
}

}  // namespace

int ResolvePlace(std::string_view prefix, std::string_view name, std::string_view suffix, bool create, Place *out) {
  const inst::StdFdsHeld std_fds;
  // With prefix "/data/in/pre_", name "a/b" and suffix ".tmp", the root is "/data/in/", the rest
  // is "pre_a/b.tmp", the directory part is "pre_a" and the leaf is "b.tmp". A prefix without a
  // slash uses the current directory as root.
  const size_t slash = prefix.rfind('/');
  const std::string root_dir =
      slash == std::string_view::npos ? std::string(".") : std::string(prefix.substr(0, slash + 1));
  std::string rel(slash == std::string_view::npos ? prefix : prefix.substr(slash + 1));
  rel.append(name);
  rel.append(suffix);

  const size_t last = rel.rfind('/');
  std::string leaf = last == std::string::npos ? rel : rel.substr(last + 1);
  // A leaf must name an entry inside the directory, since the later calls use it without resolving
  // it beneath the root again.
  if (leaf.empty() || leaf == "." || leaf == "..") return EINVAL;
  const std::string dirs = last == std::string::npos ? std::string() : rel.substr(0, last);

  inst::UniqueFd root;
  if (const int err = OpenRoot(root_dir, create, &root); err != 0) return err;
  inst::UniqueFd dir;
  const int fd = OpenBeneath(root.get(), dirs.empty() ? "." : dirs.c_str(), O_PATH | O_DIRECTORY);
  if (fd >= 0) {
    dir.reset(fd);
  } else if (fd == -ENOENT && create) {
    if (const int err = MakeDirs(root.get(), dirs, &dir); err != 0) return err;
  } else {
    return -fd;
  }
  out->dir = std::move(dir);
  out->leaf = std::move(leaf);
  return 0;
}

int CreateExclusive(const Place &at, mode_t mode, inst::UniqueFd *fd) {
  const inst::StdFdsHeld std_fds;
  if (unlinkat(at.dir.get(), at.leaf.c_str(), 0) != 0 && errno != ENOENT) {
    // A directory stays; the exclusive create below then fails with EEXIST.
  }
  const int raw =
      openat(at.dir.get(), at.leaf.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (raw < 0) return errno;
  inst::UniqueFd file(raw);
  // The umask may have removed bits at creation, so the mode is set again on the descriptor. If
  // that fails, the new file is removed, with errno saved first because unlinkat may overwrite it.
  if (fchmod(file.get(), mode & 0777) != 0) {
    const int err = errno;
    unlinkat(at.dir.get(), at.leaf.c_str(), 0);
    return err;
  }
  *fd = std::move(file);
  return 0;
}

int OpenExisting(const Place &at, inst::UniqueFd *fd) {
  const inst::StdFdsHeld std_fds;
  // O_NONBLOCK keeps the open from waiting on a special file such as a device. The type is then
  // checked on the opened descriptor, so it describes the very object that was opened.
  const int raw = openat(at.dir.get(), at.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return errno;
  inst::UniqueFd file(raw);
  struct stat st;
  if (fstat(file.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  *fd = std::move(file);
  return 0;
}

int StatLeaf(const Place &at, struct stat *st) {
  return fstatat(at.dir.get(), at.leaf.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int UnlinkLeaf(const Place &at) { return unlinkat(at.dir.get(), at.leaf.c_str(), 0) == 0 ? 0 : errno; }

int RenameInto(const Place &at, const std::string &from_leaf) {
  return renameat(at.dir.get(), from_leaf.c_str(), at.dir.get(), at.leaf.c_str()) == 0 ? 0 : errno;
}

int SymlinkLeaf(const Place &at, const char *target) {
  // Tried first without removing anything, so an existing entry is touched only after EEXIST.
  if (symlinkat(target, at.dir.get(), at.leaf.c_str()) == 0) return 0;
  if (errno != EEXIST) return errno;
  // Something of that name is there: a file or link is replaced, a directory stays.
  unlinkat(at.dir.get(), at.leaf.c_str(), 0);
  // The result of the removal is not needed: if the entry is still there, this call fails with
  // EEXIST and that is returned.
  return symlinkat(target, at.dir.get(), at.leaf.c_str()) == 0 ? 0 : errno;
}

int SetLeafTimes(const Place &at, time_t when) {
  // Access and modification time get the same whole second, with no nanoseconds.
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  return utimensat(at.dir.get(), at.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace pkgdist::data_recv
