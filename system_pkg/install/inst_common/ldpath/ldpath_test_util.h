// What the load path's tests against real packages share.
#ifndef INST_LDPATH_LDPATH_TEST_UTIL_H
#define INST_LDPATH_LDPATH_TEST_UTIL_H

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

namespace ldpath_test {

inline const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);
inline const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

// Every link below dir: path -> target.
inline std::map<std::string, std::string> LinksBelow(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) out[it->path().string()] = fs::read_symlink(it->path()).string();
  }
  return out;
}

using inst_test::Spec;

// Tests against real packages: the install kit, /tmp and the scratch folders
// emptied, an empty private database and the old package format; the format
// and the view root put back after each test.
class RealPackagesTest : public ::testing::Test {
 protected:
  explicit RealPackagesTest(std::string scratch) : scratch_(std::move(scratch)) {}
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    inst_test::Shell("rm -rf /tmp/* " + scratch_);
    inst_test::EraseAllRpms();
    g_inst_pkg_fmt_info.new_fmt = 0;
  }
  void TearDown() override {
    g_inst_pkg_fmt_info.new_fmt = 0;
    g_inst_common_instagt_su_mode = 0;
    instcomm_set_install_view_root("/pkg");
  }

 private:
  std::string scratch_;
};

// A heap text of the library, freed with its holder.
struct Text {
  char *p = nullptr;
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { free(p); }
  std::string str() const { return p != nullptr ? p : ""; }
};

// The groups of an old-format base package and of an SMU.
inline constexpr char kGroupBase[] = "YKV/sys/base/x/BASE/MANDATORY/NO";
inline constexpr char kGroupSmu[] = "YKV/sys/base/x/SMU/MANDATORY/NO";

// The stored load path of the YKV domain under root ("" for "/").
inline std::string StoredLdpath(const std::string &root) {
  Text t;
  EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&t.p, root.empty() ? nullptr : root.c_str(), 3, nullptr), 0u);
  return t.str();
}

}  // namespace ldpath_test

#endif
