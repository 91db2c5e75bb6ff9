// Reading the version out of a package query's answer.
#ifndef INST_HOSTVER_VERSION_ANSWER_H
#define INST_HOSTVER_VERSION_ANSWER_H

#include <string>

namespace inst::hostver {

enum class VersionAnswer { kOk, kNoColon, kEmpty };

// The answer holds "name:version" lines. The version is what follows the first
// ':' up to the end of that line: with several matching packages only the
// first one counts.
VersionAnswer ParseVersionAnswer(const char* answer, std::string* version);

}  // namespace inst::hostver

#endif
