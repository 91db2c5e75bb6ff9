// Shared set-up of the RPM layer's tests: the install kit, the install log and
// reaping of orphaned commands.
#ifndef INST_RPM_RPM_TEST_SUPPORT_H
#define INST_RPM_RPM_TEST_SUPPORT_H

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/install_log.h"
#include "testkit/file_text.h"
#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

namespace inst_test {

// The statuses most calls answer with when they fail.
inline constexpr uint64_t kFailed = INSTCOMM_ERROR(INSTCOMM_E_FAILED);
inline constexpr uint64_t kInvalid = INSTCOMM_ERROR(INSTCOMM_E_INVALID);

inline std::string InstallLog() { return InstallLogText(); }

inline bool Contains(const std::string &hay, const std::string &needle) {
  return hay.find(needle) != std::string::npos;
}

// True while process pid lives (zombies reaped first).
inline bool Alive(pid_t pid) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return kill(pid, 0) == 0;
}

class RpmLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    // Orphans of killed commands come to us to be reaped.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    Shell("rm -rf /tmp/* /var/lib/rpm/__db*");
  }
};

// The load path's replace of the installed v-1.0-r1 (a base package built at
// 1700000000) keeps it as rpm has it, whether the facts were listed or each
// looked up: no SMU, its own build time.
inline void ExpectReplacedAsRpmHasIt() {
  installed_rpm_entry *list = nullptr;
  uint32_t n = 0;
  char *replaced = nullptr, *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_replace_pkg_list(nullptr, 0, "v-1.0-r1", &list, &n, &replaced, nullptr, 0, nullptr, &err),
            0u)
      << (err != nullptr ? err : "");
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(list[0].install_path, "v-1.0-r1");
  EXPECT_EQ(list[0].is_smu_pkg, 0);
  EXPECT_EQ(list[0].buildtime, 1700000000);
  instcomm_ldpath_pkg_list_delete(&list, n);
  free(replaced);
  free(err);
}

// A query wrapper of a test root's own ("ROOT/usr/bin/rpm_query_wrapper"): the
// root has no python, so it serves every custom tag as absent, "(none)".
inline void PutRootQueryWrapper(const std::string &root) {
  const std::string path = root + "/usr/bin/rpm_query_wrapper";
  std::ofstream(path)
      << "#!/usr/bin/bash\n"
         "for a; do shift\n"
         "  for t in SUPPCARDS VMTYPE PACKAGETYPE PACKAGEPRESENCE RESTARTTYPE Installmethod PARENTVERSION "
         "PIPD VEXILHW YKVRELEASE CARDTYPE; do a=\"${a//%\\{$t\\}/(none)}\"; done\n"
         "  set -- \"$@\" \"$a\"\n"
         "done\n"
         "exec rpm \"$@\"\n";
  chmod(path.c_str(), 0755);
}

// The maker's platform is "selmo" and the new package format is in force.
class NewFormatTest : public RpmLayerTest {
 protected:
  void SetUp() override {
    RpmLayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("PLATFORM_NAME", "selmo", 1);
    g_inst_pkg_fmt_info.new_fmt = 1;
  }
  void TearDown() override {
    unsetenv("PLATFORM_NAME");
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
};

// Holds the C view of a list of texts.
struct Args {
  explicit Args(std::vector<std::string> v) : words(std::move(v)) {
    for (auto &w : words) ptrs.push_back(w.data());
  }
  char **get() { return ptrs.data(); }
  uint32_t count() const { return static_cast<uint32_t>(ptrs.size()); }
  std::vector<std::string> words;
  std::vector<char *> ptrs;
};

}  // namespace inst_test

#endif
