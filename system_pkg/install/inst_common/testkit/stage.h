// Test support: puts the stand-in installation-script library where the install
// libraries source it, "/opt/vexil/tessarin/bin/install-functions.sh". Call only
// inside a private mount namespace with a tmpfs over /opt.
#ifndef INST_TESTKIT_STAGE_H
#define INST_TESTKIT_STAGE_H

#include <string>

namespace inst_test {

inline constexpr const char kInstallFunctionsPath[] = "/opt/vexil/tessarin/bin/install-functions.sh";

// Copies the stand-in script into place. "" on success, else what failed.
std::string StageInstallFunctions();

}  // namespace inst_test

#endif
