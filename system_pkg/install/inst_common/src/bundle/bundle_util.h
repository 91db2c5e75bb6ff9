// Helpers of the bundle code: the working directory kept across an operation,
// per-call work directories, regular-file tests, in-process digests and the C
// string lists handed to callers.
#ifndef INST_BUNDLE_BUNDLE_UTIL_H
#define INST_BUNDLE_BUNDLE_UTIL_H

#include <fcntl.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "base/status.h"
#include "fileutil/md5.h"
#include "instcomm_bundle.h"
#include "rpm/rpm_log.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"

// Messages of the bundle code: a record on the RPM layer's trace handle and the
// line in the install log.
#define BUNDLE_LOG RPM_LOG

namespace inst::bundle {

// Keeps the process's working directory: the operations that change it put it
// back when they end.
class CwdKeeper {
 public:
  CwdKeeper();
  ~CwdKeeper();
  CwdKeeper(const CwdKeeper &) = delete;
  CwdKeeper &operator=(const CwdKeeper &) = delete;

 private:
  UniqueFd fd_;
};

// The report of a work directory that could not be removed.
void ReportLeftDir(const std::string &path, int err);

struct BundleInfoFree {
  void operator()(bundle_info *b) const { free_bundle_info(&b); }
};
// A bundle record freed with its owner.
using BundleInfoPtr = std::unique_ptr<bundle_info, BundleInfoFree>;

// "/misc/disk1/bundle.XXXXXX" on the platform gravik, else
// "/install/tmp/bundle.XXXXXX".
std::string BundleDirTemplate();

// A regular file itself, not a link to one.
bool IsRegularFile(const std::string &path);

// Names of the entries of dir that are regular files (links never), in byte
// order. nullopt with errno when dir cannot be read.
std::optional<std::vector<std::string>> RegularFilesIn(const std::string &dir);

// MD5 of the files taken together, as 32 lower-case hex characters; nullopt
// (errno set) when one is not a regular file itself (no link) or cannot be read.
inline std::optional<std::string> Md5OfFiles(const std::vector<std::string> &paths) {
  return fileutil::Md5OfFiles(paths, O_NOFOLLOW);
}

// A heap copy the caller frees; throws std::bad_alloc when memory runs out.
char *Dup(const std::string &s);
// A heap array of heap copies (NULL for an empty list); throws std::bad_alloc.
char **DupList(const std::vector<std::string> &list);

// The df and du reports go to the install log for whoever has to free space.
void LogDiskUsage();

}  // namespace inst::bundle

#endif
