/*
 * Makes the target's directories, parent first, then copies the script named at build time by
 * INST_INSTALL_FUNCTIONS_SRC over whatever stood there. Directories that already exist are
 * accepted, so it can be called again.
 */
#include "stage.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#ifndef INST_INSTALL_FUNCTIONS_SRC
#error "INST_INSTALL_FUNCTIONS_SRC must name the stand-in script"
#endif

namespace inst_test {

std::string StageInstallFunctions() {
  for (const char *d : {"/opt/vexil", "/opt/vexil/tessarin", "/opt/vexil/tessarin/bin"}) {
    if (mkdir(d, 0755) != 0 && errno != EEXIST) return std::string("mkdir ") + d + ": " + strerror(errno);
  }
  std::ifstream in(INST_INSTALL_FUNCTIONS_SRC);
  if (!in) return std::string("cannot read ") + INST_INSTALL_FUNCTIONS_SRC;
  std::ostringstream text;
  text << in.rdbuf();
  std::ofstream out(kInstallFunctionsPath, std::ios::trunc);
  out << text.str();
  // Closed before the check because buffered text may fail only when it is flushed.
  out.close();
  if (!out) return std::string("cannot write ") + kInstallFunctionsPath;
  return "";
}

}  // namespace inst_test
