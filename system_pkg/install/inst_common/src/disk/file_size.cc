// Sizes of single files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/c_boundary.h"
#include "base/std_fds.h"
#include "base/unique_fd.h"
#include "instcomm_disk.h"
#include "instcomm_util.h"
#include "platform/strcopy.h"
#include "foundation/util_trace.h"

// Follows symbolic links, so the size is that of the target. A null path, a failed stat and a size
// above INT_MAX all give -1.
extern "C" int instcomm_get_file_size_on_disk(const char* path) {
  const inst::ExportedCall exported;
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0) {
    INST_TRACE("sd", "Failed to obtain the size of %s . Errno: %d\n", path != nullptr ? path : "(null)", errno);
    return -1;
  }
  // A size that an int cannot hold is reported as unknown, never wrapped.
  if (st.st_size > INT_MAX) {
    INST_TRACE("sD", "Size of %s on disk is %lld, too large to report\n", path, static_cast<long long>(st.st_size));
    return -1;
  }
  INST_TRACE("sd", "Size of %s on disk is %d\n", path, static_cast<int>(st.st_size));
  return static_cast<int>(st.st_size);
}

// count is widened to 64 bits before the multiplication, so 2^31 * 4 gives the full 2^33. A result
// beyond 64 bits wraps, as unsigned arithmetic does.
extern "C" uint64_t instcomm_get_file_delta_size_on_disk(uint64_t base, uint64_t unit, uint32_t count) {
  const inst::ExportedCall exported;
  return base + unit * count;
}

// Returns the size and copies out the name; a null name or a size of 0 skips the copy. When the
// largest file exceeds INT_MAX the result is -1, but its name is still written.
extern "C" int instcomm_retrieve_largest_file(const char* dir, int name_size, char* name) {
  const inst::ExportedCall exported;
  if (dir == nullptr) return -1;
  // The directory is scanned through its descriptor: the process's working
  // directory belongs to every thread.
  inst::UniqueFd dfd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // fdopendir takes over the descriptor only when it succeeds. On failure dfd still owns it and
  // closes it on return.
  const inst::UniqueDir d(dfd ? fdopendir(dfd.get()) : nullptr);
  if (!d) {
    const int err = errno;
    INST_TRACE("sd", "Cannot open directory: %s.Errno: %d\n", dir, err);
    return -1;
  }
  (void)dfd.release();  // the stream owns it now
  int64_t max = 0;
  char chosen[256] = "";
  while (const dirent* e = readdir(d.get())) {
    struct stat st {};
    // The lookup is relative to the open directory, so the path is not resolved again. NOFOLLOW
    // makes a link show up as a link, which S_ISREG rejects along with subdirectories; an entry
    // that cannot be examined is skipped.
    if (::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The max == 0 test lets an empty file supply a name, so the last empty one read stands until
    // a larger file appears. Among equal non-empty sizes the first one read stays.
    if (max == 0 || st.st_size > max) {
      max = st.st_size;
      tessarin_sstrncpy(chosen, e->d_name, sizeof chosen);
    }
  }
  if (name != nullptr && name_size > 0) tessarin_sstrncpy(name, chosen, static_cast<size_t>(name_size));
  return max > INT_MAX ? -1 : static_cast<int>(max);
}

namespace {

bool CompareFileSize(const char* path, int zip_dir, int expected_kb) {
  static constexpr const char* kZipDirs[] = {"/install/zip/", "/install_repo/zip/", "/misc/scratch/zip/"};
  ::sync();
  // This bound must match the three entries of kZipDirs, which zip_dir indexes below.
  if (zip_dir < 0 || zip_dir > 2) {
    INST_TRACE("", "Unknown partition to backup zip/tar file \n");
    INST_TRACE("", "unable to find the downloaded file size \n");
    return false;
  }
  std::string base;
  if (path != nullptr) {
    base = path;
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
  }
  struct stat st {};
  // Only a file directly in the zip directory counts.
  if (base.empty() || base == "." || base == ".." ||
      ::stat((std::string(kZipDirs[zip_dir]) + base).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    INST_TRACE("", "unable to find the downloaded file size \n");
    return false;
  }
  // Apparent size in 1K blocks, rounded up as du --apparent-size does.
  const int64_t kb64 = (static_cast<int64_t>(st.st_size) + 1023) / 1024;
  // A size too large for int becomes -1, so it cannot match an expected size of 0 or more.
  const int kb = kb64 > INT_MAX ? -1 : static_cast<int>(kb64);
  const std::string text = std::to_string(kb);
  INST_TRACE("sdd", "Downloaded file size :%s %d , actual:%d \n", text.c_str(), kb, expected_kb);
  if (kb != expected_kb) return false;
  INST_TRACE("", "Files sizes are matching\n");
  return true;
}

}  // namespace

extern "C" bool instcomm_compare_file_size(const char* path, int zip_dir, int expected_kb) {
  return inst::CallGuarded(false, [&] { return CompareFileSize(path, zip_dir, expected_kb); });
}
