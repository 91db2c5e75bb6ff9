// Key ids of active packages against stand-ins of the platform's two scripts.
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_testing.h"
#include "image/image_test_support.h"
#include "instcomm_image.h"

namespace {

namespace fs = std::filesystem;
// Runs the key id update on a profile held by the fixture, with two shell scripts in a temporary
// directory in place of the real tools. Answers sets what the scripts print and how the list
// script exits, Profile builds the package array, and Got turns the result into one line per
// package with "-" for an unset member. The scripts hold this directory as literal text, so they
// and this constant must change together.
constexpr const char kTools[] = "/tmp/keyid/";

std::string Read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string S(const char *p) { return p != nullptr ? p : "-"; }

class KeyIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_IMAGE_KIT();
    // Also removes an old fprint.args, so finding that file later proves that the script ran in
    // this test.
    fs::remove_all(kTools);
    fs::create_directories(kTools);
    // The exit code is read from a file, so a test can stage a failure without writing the script
    // again.
    Script("get_key_id.py", "#!/bin/sh\nprintf '%s' \"$(cat /tmp/keyid/list)\"\nexit $(cat /tmp/keyid/list.exit)\n");
    Script("rpm_fprint.py", "#!/bin/sh\necho \"$@\" > /tmp/keyid/fprint.args\ncat /tmp/keyid/fprint.out\n");
    inst::image::testing::SetKeyIdToolDir(kTools);
  }
  // Releases whatever array the profile holds by then, which may be the one the code under test
  // installed. Pointers and counts are not reset, so a test that calls this itself must clear ext_
  // before the fixture calls it again.
  void TearDown() override {
    if (profile_.packages != nullptr) {
      for (uint32_t i = 0; i < profile_.packages_count; ++i) {
        marsh_inst_swp_package_free_ext(&profile_.packages[i], free, nullptr, 0);
      }
      free(profile_.packages);
    }
    for (uint32_t i = 0; i < profile_.sp_names_count; ++i) free(profile_.sp_names[i]);
    free(profile_.sp_names);
  }
  static void Script(const std::string &name, const std::string &text) {
    std::ofstream(kTools + name) << text;
    fs::permissions(kTools + name, fs::perms(0755));
  }
  void Answers(const std::string &list, int exit_code, const std::string &fprint) {
    std::ofstream(std::string(kTools) + "list") << list;
    std::ofstream(std::string(kTools) + "list.exit") << exit_code;
    std::ofstream(std::string(kTools) + "fprint.out") << fprint;
  }
  void Profile(const std::vector<std::string> &names) {
    // The array and the names come from calloc and strdup because they are later released with
    // free, here or by the code under test.
    auto *pkgs = static_cast<inst_swp_package *>(calloc(names.size(), sizeof(inst_swp_package)));
    for (size_t i = 0; i < names.size(); ++i) inst_swp_package_set_name(&pkgs[i], strdup(names[i].c_str()));
    inst_sw_profile_set_packages(&ext_.sdr.profile, pkgs, static_cast<uint32_t>(names.size()));
    inst_sw_profile_sdr_mark_profile(&ext_.sdr);
  }
  // name key_field_1 key_field_2 key_field_3 key_header, per package.
  std::vector<std::string> Got() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < profile_.packages_count; ++i) {
      const inst_swp_package &p = profile_.packages[i];
      out.push_back(S(p.name) + " " + S(p.key_field_1) + " " + S(p.key_field_2) + " " + S(p.key_field_3) + " " +
                    S(p.key_header));
    }
    return out;
  }
  inst_sw_profile_sdr_ext ext_{};
  // Refers to a part of ext_, so it stays valid when ext_ is assigned a new value.
  inst_sw_profile &profile_ = ext_.sdr.profile;
};

TEST_F(KeyIdTest, ProfileAndOtherVendorsGetTheirKeys) {
  Profile({"p1", "p2"});
  // No line starts with a package name, so the lines go by position. "x:a3" is the third and
  // reaches pkgA with two fields unset, while "extra" is a fifth token and is dropped.
  Answers("1:pkgA", 0, "hdr:H\nx:a1:b1:c1\nx:a2:b2:c2:extra\nx:a3\n");
  instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(&ext_);
  EXPECT_EQ(Got(), (std::vector<std::string>{"p1 a1 b1 c1 H", "p2 a2 b2 c2 H", "pkgA a3 - - H"}));
  EXPECT_EQ(Read(std::string(kTools) + "fprint.args"), "-a p1 p2 pkgA\n");
}

TEST_F(KeyIdTest, CountsAndLinesTheOutputsMayHold) {
  struct Row {
    const char *list;
    const char *fprint;
    std::vector<std::string> got;
  };
  // In the second row the count is cut to the one name listed, so the total is 1 + 1 = 2 and the
  // single line goes to p1. In the fourth, the line for b comes first but still fills the third
  // package.
  const Row rows[] = {
      // Base-0 count.
      {"0x2:a:b", "h:H\nx:1:2:3\nx:4:5:6\nx:7:8:9\n", {"p1 1 2 3 H", "a 4 5 6 H", "b 7 8 9 H"}},
      // A count that would wrap the total counts only the names that follow.
      {"4294967295:a", "h:H\nx:1:2:3\n", {"p1 1 2 3 H", "a - - - -"}},
      // Fewer lines than packages: the last stay unset.
      {"1:a", "h:H\n", {"p1 - - - -", "a - - - -"}},
      // Lines that name their package go to it, whatever their order; a
      // missing line shifts nothing.
      {"2:a:b", "h:H\nb:7:8:9\np1:1:2:3\n", {"p1 1 2 3 H", "a - - - -", "b 7 8 9 H"}},
      // A first line without ':' stops all filling.
      {"0", "no header\nx:1:2:3\n", {"p1 - - - -"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.list);
    // The order matters: free the last row's array, clear the record, then build a new profile.
    // Clearing first would lose the pointers.
    TearDown();
    ext_ = inst_sw_profile_sdr_ext{};
    Profile({"p1"});
    Answers(r.list, 0, r.fprint);
    instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(&ext_);
    EXPECT_EQ(Got(), r.got);
  }
}

TEST_F(KeyIdTest, ServicePacksAndScriptFailures) {
  Profile({"p1"});
  char **sp = static_cast<char **>(calloc(1, sizeof(char *)));
  sp[0] = strdup("sp1");
  inst_sw_profile_set_sp_names(&profile_, sp, 1);
  // This output is well formed, so the "empty" texts expected below can come only from the sp
  // names.
  Answers("1:a", 0, "h:H\nx:1:2:3\n");
  instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(&ext_);
  EXPECT_EQ(Got(), (std::vector<std::string>{"p1 empty empty empty empty", "a empty empty empty empty"}));
  EXPECT_TRUE(fs::exists(std::string(kTools) + "fprint.args"));

  // The list script failing leaves the profile as it was.
  inst_swp_package *before = profile_.packages;
  Answers("1:b", 1, "");
  instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(&ext_);
  // The same pointer shows that the array was not even rebuilt; the count of 2 is left from the
  // first call.
  EXPECT_EQ(profile_.packages, before);
  EXPECT_EQ(profile_.packages_count, 2u);
  instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(nullptr);
}

}  // namespace
