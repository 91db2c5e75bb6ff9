// Shared set-up of the runner and file-helper tests: a private mount namespace
// (tmpfs over /var/log, /tmp, /opt, /media and /var/lib), the stand-in script
// library staged, and readers for the install log and the script's call record.
#ifndef INST_RUNNER_RUNNER_TEST_SUPPORT_H
#define INST_RUNNER_RUNNER_TEST_SUPPORT_H

#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_text.h"
#include "private_mounts.h"
#include "stage.h"

namespace inst_test {

inline std::string ReadAll(const std::string &path) { return ReadFile(path); }

inline std::string InstallLogPath() {
  return std::string("/var/log/install/") + program_invocation_short_name + ".log";
}

constexpr const char kRecord[] = "/tmp/install-functions.record";

class SystemPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    static bool staged = false;
    if (!staged) {
      for (const char *d : {"/tmp", "/opt", "/media", "/var/lib"}) ASSERT_TRUE(MountTmpfs(d)) << d;
      ASSERT_EQ(StageInstallFunctions(), "");
      chmod("/tmp", 01777);
      staged = true;
    }
    // Orphans of the commands are reparented to us and reaped by the tests.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    unlink(kRecord);
    truncate(InstallLogPath().c_str(), 0);
  }
  std::string Log() const { return ReadAll(InstallLogPath()); }
  std::string Record() const { return ReadAll(kRecord); }
};

// True while some process (zombies reaped first) is in process group pgid.
inline bool GroupAlive(pid_t pgid) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return kill(-pgid, 0) == 0;
}

}  // namespace inst_test

#endif
