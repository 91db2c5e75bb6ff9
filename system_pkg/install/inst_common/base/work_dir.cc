/*
 * Holds one temporary directory at a time; an empty path_ means none is held, which makes a second
 * Remove or the destructor after Release do nothing.
 */
#include "base/work_dir.h"

#include <errno.h>
#include <stdlib.h>

#include "base/file_ops.h"
#include "base/mount_points.h"

namespace inst {

WorkDir::~WorkDir() { (void)Remove(); }

int WorkDir::Make(std::string templ) {
  if (mkdtemp(templ.data()) == nullptr) return errno;
  path_ = std::move(templ);
  return 0;
}

std::string WorkDir::File(std::string_view name) const {
  std::string f = path_;
  f += '/';
  f += name;
  return f;
}

std::string WorkDir::Release() {
  std::string p = std::move(path_);
  path_.clear();
  return p;
}

int WorkDir::Remove() {
  if (path_.empty()) return 0;
  // The path is given up before the attempt, so the destructor does not try a failed removal
  // again.
  const std::string path = Release();
  // Below a mount lies someone else's file system.
  const int err = HoldsMount(path) ? EBUSY : RemoveTree(path);
  if (err != 0 && report_) report_(path, err);
  // Set last, since the report may have changed errno.
  errno = err;
  return err;
}

}  // namespace inst
