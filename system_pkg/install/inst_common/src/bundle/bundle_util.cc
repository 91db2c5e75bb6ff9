/*
 * Gives the bundle operations a remembered working directory, a template for temporary
 * directories, sorted file listings and C strings on the heap. CwdKeeper holds an open descriptor
 * of the starting directory for its whole life, so going back does not depend on a path that may
 * have been renamed. Running out of memory while copying strings is reported as std::bad_alloc,
 * whereas a directory that cannot be opened yields nullopt.
 */
#include "bundle/bundle_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "instcomm_fileutil.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "instcomm_status.h"

namespace inst::bundle {

CwdKeeper::CwdKeeper() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

CwdKeeper::~CwdKeeper() {
  // If the constructor could not open the directory, there is nothing to return to and the
  // destructor does nothing. A failed return is only logged, because a destructor has no status to
  // give back.
  if (fd_.valid() && fchdir(fd_.get()) != 0) {
    BUNDLE_LOG("d", "Failed to return to the working directory (errno=%d)\n", errno);
  }
}

void ReportLeftDir(const std::string &path, int) {
  BUNDLE_LOG("s", "failed to delete temp directory %s\n", path.c_str());
}

std::string BundleDirTemplate() {
  const char *platform = instcomm_platform_get_name();
  return platform != nullptr && strcmp(platform, "gravik") == 0 ? "/misc/disk1/bundle.XXXXXX"
                                                                : "/install/tmp/bundle.XXXXXX";
}

bool IsRegularFile(const std::string &path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

std::optional<std::vector<std::string>> RegularFilesIn(const std::string &dir) {
  UniqueDir d(opendir(dir.c_str()));
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent *e = readdir(d.get())) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (IsRegularFile(dir + "/" + e->d_name)) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

char *Dup(const std::string &s) {
  char *p = strdup(s.c_str());
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

char **DupList(const std::vector<std::string> &list) {
  if (list.empty()) return nullptr;
  char **out = static_cast<char **>(calloc(list.size(), sizeof(char *)));
  if (out == nullptr) throw std::bad_alloc();
  for (size_t i = 0; i < list.size(); ++i) {
    out[i] = strdup(list[i].c_str());
    if (out[i] == nullptr) {
      // A failure at index i leaves copies 0 to i-1 allocated; they and the array are freed before
      // the throw, so nothing leaks.
      for (size_t j = 0; j < i; ++j) free(out[j]);
      free(out);
      throw std::bad_alloc();
    }
  }
  return out;
}

void LogDiskUsage() {
  (void)inst_runcmd_outbuff(nullptr, 0, "df -kh | grep \" \\/\"");
  (void)inst_runcmd_outbuff(nullptr, 0, "du -ch /install/ /misc/disk1/ /install_repo /pkg.* 2>/dev/null");
}

}  // namespace inst::bundle
