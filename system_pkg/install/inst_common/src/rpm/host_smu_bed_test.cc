// The host's package list through a card of the multi-card bed: a real sshd
// runs in card 2 with keys the test makes, and the call leaves from card 1. The
// sshd shares the test's private mount namespace, so it sees the same package
// database.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_rpm.h"
#include "remote/remote_card.h"
#include "testbed_gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
    fs::remove_all("/root/.ssh");
    fs::create_directories("/root/.ssh");
    ASSERT_EQ(inst_test::Shell("ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/id_ed25519"), 0);
    fs::copy_file("/root/.ssh/id_ed25519.pub", "/root/authorized_keys", fs::copy_options::overwrite_existing);
    ASSERT_EQ(inst_test::Shell("ssh-keygen -q -t ed25519 -N '' -f /root/ssh_host_key"), 0);
    mkdir("/run/sshd", 0755);
    host_ = bed().Address(2);
    std::ofstream("/root/sshd_config") << "ListenAddress " << host_
                                       << "\nPort 22\nHostKey /root/ssh_host_key\n"
                                          "AuthorizedKeysFile /root/authorized_keys\n"
                                          "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                                          "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\nPidFile none\n";
    sshd_ = bed().Start(2, {"/usr/sbin/sshd", "-D", "-e", "-f", "/root/sshd_config"},
                        testbed::StartOptions().MergeStderr());
    ASSERT_TRUE(sshd_->WaitFor("Server listening", 10s).has_value()) << "sshd did not start in card 2";
    home_ns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int card_ns = open(("/run/netns/" + bed().Namespace(1)).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(card_ns, 0);
    ASSERT_EQ(setns(card_ns, CLONE_NEWNET), 0);
    close(card_ns);
  }
  void TearDown() override {
    if (home_ns_ >= 0) {
      EXPECT_EQ(setns(home_ns_, CLONE_NEWNET), 0);
      close(home_ns_);
    }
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
        {"tpb", "r1.host", "noarch"},                        // another vendor's host package
        {"selmo-hostos", "r1.QMTab12345.host", "x86_64"},  // the maker's host SMU
        {"selmo-plain", "r1.host", "x86_64"},               // the maker's, no SMU
        {"tpa", "r1.admin", "noarch"},                      // not the host's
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
  int home_ns_ = -1;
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
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"tpb-1.0-r1.host.noarch", "selmo-hostos-1.0-r1.QMTab12345.host.x86_64"}));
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
