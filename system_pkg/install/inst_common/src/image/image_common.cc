#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <new>
#include <sstream>

#include "image/image_internal.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "runner/runner_settings.h"
#include "runner/shell_quote.h"

namespace inst::image {

char *DupText(std::string_view s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void CFree::operator()(void *p) const { free(p); }

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

bool TempDir::Make(std::string templ) {
  if (mkdtemp(templ.data()) == nullptr) return false;
  path_ = std::move(templ);
  return true;
}

TempDir::~TempDir() { Remove(); }

std::string TempDir::Release() {
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

bool TempDir::Remove() {
  if (path_.empty()) return true;
  // A directory that still carries a mount keeps it: removing below it would
  // reach into the mounted file system.
  if (IsMountPoint(path_)) {
    IMG_LOG("s", "%s is still mounted; left in place\n", path_.c_str());
    path_.clear();
    return false;
  }
  const bool ok = instcomm_remove(path_.c_str()) == 0;
  path_.clear();
  return ok;
}

std::string TempTemplate(const char *name) {
  return runner::InstallTmpDir() + "/" + name + ".XXXXXX";
}

std::string MountCommand(const std::string &image, const std::string &dir) {
  return std::string("mount -o ") + kImageMountOptions + " " + runner::ShellQuotePath(image) + " " +
         runner::ShellQuotePath(dir) + " 2>&1";
}

namespace {

// Mount points in /proc/self/mountinfo escape blanks, tabs, newlines and
// backslashes as \ooo.
std::string Unescape(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

bool IsMountPoint(const std::string &dir) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return false;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, devno, root, point;
    if (f >> id >> parent >> devno >> root >> point && Unescape(point) == real) return true;
  }
  return false;
}

int Mounted::Unmount() {
  if (dir_.empty()) return 0;
  const int rc = umount(dir_.c_str()) == 0 ? 0 : errno;
  if (rc == 0) dir_.clear();
  return rc;
}

uint64_t MountWithRetry(const std::string &image, const std::string &dir, int attempts,
                        const std::function<void(uint64_t)> &on_fail) {
  const std::string cmd = MountCommand(image, dir);
  uint64_t st = Failed();
  for (int i = 0; i < attempts; ++i) {
    if (i > 0) sleep(1);
    st = inst_runcmd_outbuff(nullptr, 0, "%s", cmd.c_str());
    if (st == 0) return 0;
    on_fail(st);
  }
  return st;
}

}  // namespace inst::image
