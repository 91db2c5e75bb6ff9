/*
 * Takes the text between the first colon and the next line end; the output string is written only
 * when the result is kOk.
 */
#include "version_answer.h"

#include <cstring>

namespace inst::hostver {

VersionAnswer ParseVersionAnswer(const char* answer, std::string* version) {
  const char* colon = strchr(answer, ':');
  if (colon == nullptr) return VersionAnswer::kNoColon;
  const char* begin = colon + 1;
  const size_t len = strcspn(begin, "\r\n");
  // Later lines are not tried: "a:\nb:2" gives kEmpty.
  if (len == 0) return VersionAnswer::kEmpty;
  version->assign(begin, len);
  return VersionAnswer::kOk;
}

}  // namespace inst::hostver
