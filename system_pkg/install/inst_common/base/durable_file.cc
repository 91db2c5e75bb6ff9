/*
 * Writes go to a uniquely named temporary beside the target, which takes the target's name only
 * once its bytes are synced and its descriptor closed. A failure before the rename therefore never
 * touches the target.
 */
#include "base/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace inst::prefs {
namespace {

constexpr size_t kMaxPathChars = 255;

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Takes "/a/b" to "/a", "/b" to "/" and "b" to ".". Its failure goes unreported, since the rename
// it follows has already taken effect.
void SyncParentDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const inst::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

std::string JoinPrefsPath(const char* dir, const char* name) {
  std::string path = std::string(dir) + name;
  if (path.size() > kMaxPathChars) return {};
  return path;
}

DurableWriteResult ReplaceFileDurably(const std::string& path, std::string_view content) {
  // Same directory, so the rename stays within one file system. mkostemp fills in the X's in
  // place, so tmp then names the real file.
  std::string tmp = path + ".XXXXXX";
  inst::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd) return {DurableWriteResult::Step::kCreate, errno};
  auto fail = [&](DurableWriteResult::Step step, int err) {
    ::unlink(tmp.c_str());
    return DurableWriteResult{step, err};
  };
  // mkstemp makes the file private; the files written here are for every user
  // to read.
  if (::fchmod(fd.get(), 0644) != 0) return fail(DurableWriteResult::Step::kWrite, errno);
  if (int err = WriteAll(fd.get(), content); err != 0) return fail(DurableWriteResult::Step::kWrite, err);
  // Must precede the rename, or a crash could leave path naming a file whose data never reached
  // the disk.
  if (::fsync(fd.get()) != 0) return fail(DurableWriteResult::Step::kWrite, errno);
  if (int err = fd.Close(); err != 0) return fail(DurableWriteResult::Step::kWrite, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(DurableWriteResult::Step::kRename, errno);
  SyncParentDir(path);
  return {};
}

}  // namespace inst::prefs
