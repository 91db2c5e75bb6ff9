// Replacing a small file so that a crash at any moment leaves either the old
// file or the new one.
#ifndef INST_BASE_DURABLE_FILE_H
#define INST_BASE_DURABLE_FILE_H

#include <string>
#include <string_view>

namespace inst::prefs {

struct DurableWriteResult {
  enum class Step { kOk, kCreate, kWrite, kRename } step = Step::kOk;
  int err = 0;  // errno of the failing step
  bool ok() const { return step == Step::kOk; }
};

// Writes content into a new file beside path, syncs it, renames it over path and
// syncs the directory. On failure the temporary file is removed and path is
// untouched.
DurableWriteResult ReplaceFileDurably(const std::string& path, std::string_view content);

// dir and name joined as they are ("%s%s"); empty when the result would not fit
// the 255 characters a caller's path may have.
std::string JoinPrefsPath(const char* dir, const char* name);

}  // namespace inst::prefs

#endif
