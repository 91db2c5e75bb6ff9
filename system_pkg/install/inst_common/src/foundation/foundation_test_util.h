// Helpers shared by the foundation's tests that read the install log.
#ifndef INST_FOUNDATION_TEST_UTIL_H
#define INST_FOUNDATION_TEST_UTIL_H

#include <fstream>
#include <sstream>
#include <string>

#include "install_log.h"

namespace inst_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What this process wrote to the install log so far.
inline std::string InstallLogText() { return ReadFile(instcomm::install_log::CurrentName()); }

}  // namespace inst_test

#endif
