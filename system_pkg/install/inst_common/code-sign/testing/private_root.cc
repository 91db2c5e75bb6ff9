/*
 * Moves the calling process into a throwaway root directory once and keeps the outcome in one
 * shared record. The entry function checks for root, then the builder stages the new tree, fills
 * it from the old root and switches to it with chroot. Later calls, and the plain accessor, return
 * the stored record.
 */
#include "testing/private_root.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>

#include "base/unique_fd.h"

namespace cs::testing {
namespace {

PrivateRoot g_root;

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

bool Build(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) return why = Errno("unshare"), false;
  // A new namespace inherits shared propagation, so without this the mounts below could also
  // appear in the machine's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why = Errno("make / private"), false;
  // The new root is staged on /tmp, which it replaces anyway.
  const std::string stage = "/tmp";
  if (mount("cs-test-root", stage.c_str(), "tmpfs", 0, "mode=0755") != 0) return why = Errno("tmpfs"), false;
  const std::set<std::string> fresh = {"tmp", "install", "boot"};
  const inst::UniqueDir d(opendir("/"));
  if (!d) return why = Errno("opendir /"), false;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    // The fresh names are skipped here and created empty after the loop.
    if (name == "." || name == ".." || fresh.count(name) != 0) continue;
    const std::string from = "/" + name, to = stage + "/" + name;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlink writes no terminator, so one byte stays free for it.
      const ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (symlink(target, to.c_str()) != 0) return why = Errno("symlink " + to), false;
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdir(to.c_str(), 0755) != 0 || mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return why = Errno("bind " + from), false;
      }
    }
  }
  for (const auto& name : fresh) {
    const std::string dir = stage + "/" + name;
    if (mkdir(dir.c_str(), 0755) != 0) return why = Errno("mkdir " + dir), false;
  }
  // mkdir's mode is cut by the umask; chmod sets it exactly.
  chmod((stage + "/tmp").c_str(), 01777);
  char cwd[PATH_MAX];
  const bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  if (chroot(stage.c_str()) != 0) return why = Errno("chroot"), false;
  // chroot leaves the working directory in the old tree. Re-entering it by path fails for, say,
  // /tmp/work, and "/" is used instead.
  if (!have_cwd || chdir(cwd) != 0) {
    if (chdir("/") != 0) return why = Errno("chdir"), false;
  }
  return true;
}

}  // namespace

const PrivateRoot& EnterPrivateRoot() {
  // A failure is final too: a non-empty why stops a second attempt.
  if (g_root.entered || !g_root.why.empty()) return g_root;
  if (geteuid() != 0) {
    g_root.needs_root = true;
    g_root.why = "needs root for a private mount namespace over /install, /boot and /tmp";
    return g_root;
  }
  g_root.entered = Build(g_root.why);
  return g_root;
}

const PrivateRoot& CurrentPrivateRoot() { return g_root; }

}  // namespace cs::testing
