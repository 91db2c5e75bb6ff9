/*
 * Walks a relative path down from a root folder with one openat per step, so that each step is
 * checked on the very descriptor the next one starts from. No step is looked up twice by name, and
 * a link ends the walk before anything below it is opened.
 */
#include "image/image_member.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/unique_fd.h"

namespace inst::image {

int RealMember(const std::string &root, std::string_view rel, MemberKind kind) {
  UniqueFd at(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return errno;
  struct stat sb;
  if (fstat(at.get(), &sb) != 0) return errno;
  bool any = false;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string step(rel.substr(i, j - i));
    i = j + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") return EINVAL;
    // The first step needs no such check, because O_DIRECTORY already proved root a folder.
    if (any && !S_ISDIR(sb.st_mode)) return ENOTDIR;
    // O_PATH with O_NOFOLLOW opens a link itself, which fstat then shows.
    UniqueFd next(openat(at.get(), step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno;
    if (fstat(next.get(), &sb) != 0) return errno;
    if (S_ISLNK(sb.st_mode)) return ELOOP;
    at = std::move(next);
    any = true;
  }
  if (kind == MemberKind::kFile ? !S_ISREG(sb.st_mode) : !S_ISDIR(sb.st_mode)) return EINVAL;
  return 0;
}

}  // namespace inst::image
