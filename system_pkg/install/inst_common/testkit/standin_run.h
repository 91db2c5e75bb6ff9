// What the compiled stand-ins of the tool chain share: running a child program
// the way the scripts they replaced did, whole writes, and Python's idea of
// white space, which the answers they serve still follow.
#ifndef INST_TESTKIT_STANDIN_RUN_H
#define INST_TESTKIT_STANDIN_RUN_H

#include <string>
#include <string_view>
#include <vector>

namespace inst_standin {

// First thing in main(): SIGPIPE and SIGXFSZ ignored, so a closed reader or
// a full file shows as a failed write here.
void Begin();

// A child program's end: its exit code, or minus the signal that ended it.
struct Ended {
  int code = 0;
  std::string out;  // its standard output, whole
};

// Runs argv[0] (searched in PATH) with argv, no shell: standard input and
// error inherited (error to /dev/null when quiet_stderr), standard output
// captured, no other descriptor of ours, SIGPIPE and SIGXFSZ at their
// defaults. false with *why set when it cannot be started.
bool Run(const std::vector<std::string> &argv, bool quiet_stderr, Ended &ended, std::string *why);

// Appends line to the file at path, made when missing, in one write.
bool AppendLine(const std::string &path, std::string_view line, std::string *why);

// The whole file at path; false when it cannot be opened or read.
bool ReadFile(const std::string &path, std::string &text);

// Writes text whole to standard output.
bool WriteOut(std::string_view text);

// The length of the UTF-8 character at s[i] and its code point, or 0 for a
// byte that begins none (then it counts as a character of its own, as Python
// decodes it with "surrogateescape").
size_t DecodeUtf8(std::string_view s, size_t i, char32_t &cp);

// s without the white space (Python's str.isspace()) at either end.
std::string_view StripSpace(std::string_view s);

// The part of path after its last '/'.
std::string_view BaseName(std::string_view path);

}  // namespace inst_standin

#endif
