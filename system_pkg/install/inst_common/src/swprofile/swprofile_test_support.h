// Shared set-up of the package-set rules' tests: the RPM layer's fixture (the
// install kit, an empty install log and /tmp), with the package format put back
// to the old one after each test.
#ifndef INST_SWPROFILE_SWPROFILE_TEST_SUPPORT_H
#define INST_SWPROFILE_SWPROFILE_TEST_SUPPORT_H

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "platform/marsh_swp.h"
#include "rpm/rpm_test_support.h"

namespace inst_test {

using Texts = std::vector<std::string>;

// Where the stand-ins of the installation scripts record their calls.
inline constexpr const char kFunctionsRecord[] = "/tmp/install-functions.record";
inline constexpr const char kToolsRecord[] = "/tmp/install-tools.record";

// Writes a file, its folder made first.
inline void Put(const std::string &path, const std::string &text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

class SwprofileTest : public RpmLayerTest {
 protected:
  void TearDown() override {
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    unsetenv("PLATFORM_NAME");
  }
  std::string Log() { return InstallLog(); }
};

// The texts of a list the code under test handed over, the list freed.
inline std::vector<std::string> Take(char **&list, uint32_t count) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back(list[i]);
  inst_free_string_list(count, &list);
  return out;
}

// A software profile built in memory: the texts and arrays it points at live
// as long as it does; lists the code under test sets on its packages are freed
// with it.
struct TestProfile {
  inst_sw_profile_sdr_ext ext{};
  std::vector<inst_swp_package> pkgs;

  TestProfile() = default;
  TestProfile(const TestProfile &) = delete;
  TestProfile &operator=(const TestProfile &) = delete;
  ~TestProfile() {
    for (auto &p : pkgs) {
      if (inst_swp_package_has_sup_pkgs(&p)) inst_free_string_list(p.sup_pkgs_count, &p.sup_pkgs);
    }
  }
  char *Keep(const std::string &s) {
    store.push_back(s);
    return store.back().data();
  }
  char **KeepList(const std::vector<std::string> &items) {
    lists.emplace_back();
    for (const auto &i : items) lists.back().push_back(Keep(i));
    return lists.back().data();
  }
  inst_sw_profile &profile() { return ext.sdr.profile; }
  // Packages of the given names (the profile, its sdr and the list marked set).
  void SetPackages(const std::vector<std::string> &names) {
    pkgs.assign(names.size(), inst_swp_package{});
    for (size_t i = 0; i < names.size(); ++i) inst_swp_package_set_name(&pkgs[i], Keep(names[i]));
    inst_sw_profile_set_packages(&profile(), pkgs.data(), static_cast<uint32_t>(pkgs.size()));
    inst_sw_profile_sdr_mark_profile(&ext.sdr);
    inst_sw_profile_sdr_ext_mark_sdr(&ext);
  }
  std::vector<std::string> SupPkgs(size_t i) const {
    std::vector<std::string> out;
    for (uint32_t k = 0; k < pkgs[i].sup_pkgs_count; ++k) out.push_back(pkgs[i].sup_pkgs[k]);
    return out;
  }

 private:
  std::deque<std::string> store;
  std::deque<std::vector<char *>> lists;
};

}  // namespace inst_test

#endif
