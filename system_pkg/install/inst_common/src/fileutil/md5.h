// The one in-process MD5 of files (OpenSSL).
#ifndef INST_FILEUTIL_MD5_H
#define INST_FILEUTIL_MD5_H

#include <optional>
#include <string>
#include <vector>

namespace inst::fileutil {

// The step an MD5 of files stopped at.
enum class Md5Step { kDone, kInit, kOpen, kRead, kUpdate, kFinal };

// MD5 of the files' bytes taken together, as 32 lower-case hex digits. Each is
// opened as a regular file (OpenRegularFile with open_flags: O_NOFOLLOW takes
// no link). nullopt with errno set (EIO where the digest itself failed) and
// *stopped naming the step when given.
std::optional<std::string> Md5OfFiles(const std::vector<std::string> &paths, int open_flags,
                                      Md5Step *stopped = nullptr);

}  // namespace inst::fileutil

#endif
