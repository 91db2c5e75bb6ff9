// instcomm_create_filepath_dirs: the directories on the way to a file.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/inst_debug.h"
#include "instcomm_fileutil.h"
#include "base/c_boundary.h"

namespace {

// Working copies are bounded like the callers' path buffers (4097 bytes).
constexpr size_t kMaxPath = 4096;

bool HasDotDotComponent(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

// mkdir that accepts a directory someone else created first: receivers place
// files of one transaction from several threads.
bool MakeDir(const char *prefix) {
  if (mkdir(prefix, 0755) == 0) return true;
  const int err = errno;
  struct stat st;
  if (err == EEXIST && stat(prefix, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  errno = err;
  return false;
}

int CreateDirs(const char *path) {
  const size_t len = strlen(path);
  if (len > kMaxPath) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Names arrive from the network: a ".." could lead the chain out of the tree.
  if (HasDotDotComponent(path)) {
    errno = EINVAL;
    return -1;
  }
  char work[kMaxPath + 1];
  memcpy(work, path, len + 1);

  size_t at = 0;
  while (work[at] == '/') ++at;
  for (;;) {
    char *slash = strchr(work + at, '/');
    if (slash == nullptr) return 0;  // what remains is the file name
    const std::string_view component(work + at, static_cast<size_t>(slash - (work + at)));
    *slash = '\0';
    if (!component.empty() && component != ".") {
      struct stat st;
      if (lstat(work, &st) != 0) {
        if (!MakeDir(work)) {
          const int err = errno;
          INST_DEBUG(1, "Error! Can't create directory %s: %s\n", work, strerror(err));
          errno = err;
          return -1;
        }
      } else if (S_ISDIR(st.st_mode)) {
        INST_DEBUG(1, "directory\n\n");
      } else if (S_ISLNK(st.st_mode)) {
        INST_DEBUG(1, "symlink\n\n");
        unlink(work);
        if (!MakeDir(work)) {
          const int err = errno;
          INST_DEBUG(1, "Error! Can't create directory %s: %s\n", work, strerror(err));
          errno = err;
          return -1;
        }
      } else {
        // Left in place: the next mkdir below it fails with ENOTDIR.
        INST_DEBUG(1, "unknown?\n\n");
      }
    }
    *slash = '/';
    at = static_cast<size_t>(slash - work) + 1;
  }
}

}  // namespace

extern "C" int instcomm_create_filepath_dirs(char *path) {
  const inst::ExportedCall exported;
  if (path == nullptr) return 0;
  return CreateDirs(path);
}
