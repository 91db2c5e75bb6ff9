// The host's package list through a card of the multi-card bed: a real sshd
// runs in card 2 with keys the test makes, and the call leaves from card 1. The
// sshd shares the test's private mount namespace, so it sees the same package
// database.
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_rpm.h"
#include "remote/remote_card.h"
#include "remote/sshd_card_test_util.h"
#include "testbed_gtest.h"

namespace {

namespace fs = std::filesystem;

class HostSmuBedTest : public testbed::SharedBedTest<3> {
 protected:
  void SetUp() override {
    testbed::SharedBedTest<3>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_INSTALL_KIT();
    ASSERT_TRUE(inst_test::MountTmpfs("/var/lib/install", "size=1m,mode=0700"));
    setenv("PLATFORM_NAME", "selmo", 1);
    g_inst_pkg_fmt_info.new_fmt = 1;
    InstallPackages();
    ASSERT_EQ(inst_test::MakeSshClientKey(), "");
    host_ = bed().Address(2);
    sshd_ = inst_test::StartSshd(bed(), 2);
    ASSERT_NE(sshd_, nullptr) << "sshd did not start in card 2";
    // The call leaves from card 1.
    card_net_ = std::make_unique<inst_test::InCardNetwork>(bed(), 1);
    ASSERT_TRUE(card_net_->entered());
  }
  void TearDown() override {
    card_net_.reset();
    sshd_.reset();
    unsetenv("PLATFORM_NAME");
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    testbed::SharedBedTest<3>::TearDown();
  }

  // Host packages of another vendor and of the maker, and some that the list
  // leaves out.
  static void InstallPackages() {
    struct P {
      const char *name, *release, *arch;
    } const pkgs[] = {
        {"tpb", "r1.host", "noarch"},                      // another vendor's host package
        {"selmo-hostos", "r1.QMTab12345.host", "x86_64"},  // the maker's host SMU
        {"selmo-plain", "r1.host", "x86_64"},              // the maker's, no SMU
        {"tpa", "r1.admin", "noarch"},                     // not the host's
    };
    std::vector<std::string> files;
    for (const P &p : pkgs) {
      inst_test::RpmSpec spec;
      spec.name = p.name;
      spec.release = p.release;
      spec.arch = p.arch;
      std::string why;
      files.push_back(inst_test::BuildRpm(spec, &why));
      ASSERT_FALSE(files.back().empty()) << why;
    }
    inst_test::EraseAllRpms();
    ASSERT_EQ(inst_test::InstallRpms(files, "", "--justdb"), "");
  }

  std::string host_;
  std::unique_ptr<testbed::CardProcess> sshd_;
  std::unique_ptr<inst_test::InCardNetwork> card_net_;
};

std::vector<std::string> Lines(const char *text) {
  std::vector<std::string> out;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(HostSmuBedTest, HostListThroughACard) {
  char *text = instcomm_host_smu_get_list(host_.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(Lines(text),
            (std::vector<std::string>{"tpb-1.0-r1.host.noarch", "selmo-hostos-1.0-r1.QMTab12345.host.x86_64"}));
  free(text);
  EXPECT_EQ(instcomm_host_smu_get_count(host_.c_str()), 2);
  char *items[2] = {};
  ASSERT_EQ(instcomm_host_smu_append_list(host_.c_str(), items), 2);
  EXPECT_STREQ(items[0], "tpb-1.0-r1.host");
  EXPECT_STREQ(items[1], "selmo-hostos-1.0-r1.QMTab12345.host");
  free(items[0]);
  free(items[1]);

  // A card without sshd: the list is empty, not missing.
  text = instcomm_host_smu_get_list(bed().Address(0).c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST_F(HostSmuBedTest, HostileHostNamesNeverReachSsh) {
  for (const std::string &host : {host_ + ";touch /tmp/canary", std::string("-oProxyCommand=touch /tmp/canary"),
                                  std::string("$(touch /tmp/canary)"), host_ + " touch /tmp/canary", std::string()}) {
    EXPECT_EQ(instcomm_host_smu_get_list(host.c_str()), nullptr) << host;
    EXPECT_EQ(instcomm_host_smu_get_count(host.c_str()), 0) << host;
    EXPECT_FALSE(fs::exists("/tmp/canary")) << host;
  }
  EXPECT_FALSE(fs::exists(inst::remote::kKnownHostsFile)) << "ssh ran for a refused host name";
}

}  // namespace
