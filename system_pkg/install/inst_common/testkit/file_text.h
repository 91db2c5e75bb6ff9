// Reading back what a test made: a file's bytes, and what this process wrote
// to the install log.
#ifndef INST_TESTKIT_FILE_TEXT_H
#define INST_TESTKIT_FILE_TEXT_H

#include <errno.h>

#include <fstream>
#include <sstream>
#include <string>

namespace inst_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What this process wrote to the install log so far: its file is
// "/var/log/install/<program>.log".
inline std::string InstallLogText() {
  return ReadFile(std::string("/var/log/install/") + program_invocation_short_name + ".log");
}

}  // namespace inst_test

#endif
