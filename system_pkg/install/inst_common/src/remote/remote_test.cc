// Remote calls against another card of the multi-card bed: a real sshd runs in
// card 2 with keys the test makes, and the calls leave from card 1 (the test
// thread joins card 1's network namespace; commands behind the VRF prefix go
// through "ip netns exec"). Everything runs in a private mount namespace that
// the sshd shares, so both cards see the same test file systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "hostver/hostver_settings.h"
#include "inst_pkg_fmt.h"
#include "instcomm_disk.h"
#include "instcomm_hostver.h"
#include "instcomm_status.h"
#include "platform/testing.hpp"
#include "private_mounts.h"
#include "remote/remote_card.h"
#include "remote/sshd_card_test_util.h"
#include "install_kit.h"
#include "testbed_gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const uint64_t kFailed = INSTCOMM_ERROR(INSTCOMM_E_FAILED);
const uint64_t kInvalid = INSTCOMM_ERROR(INSTCOMM_E_INVALID);

int Shell(const std::string& cmd) { return system(cmd.c_str()); }

uint32_t HostOrder(const std::string& dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  return ntohl(a.s_addr);
}

class RemoteTest : public testbed::SharedBedTest<3> {
 protected:
  void SetUp() override {
    testbed::SharedBedTest<3>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    REQUIRE_PRIVATE_MOUNTS();
    ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
    ASSERT_TRUE(inst_test::MountTmpfs("/var/lib/install", "size=1m,mode=0700"));
    // Two matching packages: the new-format query sees both and takes the first.
    ASSERT_EQ(inst_test::MakeRpmDatabase({{"rovozaza-hostos", "7.3.2"}, {"rovozaza-hostos.all", "7.3.1"}}), "");
    ASSERT_EQ(inst_test::MakeSshClientKey(), "");
    remote_ = bed().Address(2);
    StartSshd();
    // Calls leave from card 1.
    card_net_ = std::make_unique<inst_test::InCardNetwork>(bed(), 1);
    ASSERT_TRUE(card_net_->entered());
    inst::hostver::testing::SetRetryPause(10ms);
  }
  void TearDown() override {
    card_net_.reset();
    sshd_.reset();
    platform_test::clear_overrides();
    g_inst_pkg_fmt_info.new_fmt = 0;
    testbed::SharedBedTest<3>::TearDown();
  }

  // (Re)starts sshd in card 2 with a new host key.
  void StartSshd() {
    sshd_.reset();
    sshd_ = inst_test::StartSshd(bed(), 2);
    ASSERT_NE(sshd_, nullptr) << "sshd did not start in card 2";
  }

  std::string remote_;
  std::unique_ptr<testbed::CardProcess> sshd_;
  std::unique_ptr<inst_test::InCardNetwork> card_net_;
};

TEST_F(RemoteTest, HostVersionFromAnotherCardLearnsItsKey) {
  char version[INSTCOMM_HOST_VERSION_SIZE];
  g_inst_pkg_fmt_info.new_fmt = 1;
  ASSERT_EQ(instcomm_get_host_version(remote_.c_str(), version), 0u);
  EXPECT_STREQ(version, "7.3.2");
  // The card's key was learnt (names may be stored hashed).
  EXPECT_EQ(Shell(std::string("ssh-keygen -F ") + remote_ + " -f " + inst::remote::kKnownHostsFile + " >/dev/null"), 0);
  g_inst_pkg_fmt_info.new_fmt = 0;
  ASSERT_EQ(instcomm_get_host_version(remote_.c_str(), version), 0u);
  EXPECT_STREQ(version, "7.3.1");

  // Two attempts fail by marker; the third succeeds and the marker stays.
  inst_test::PutMarker("/tmp/inst_ut_host_rpmq_fail", 0);
  ASSERT_EQ(instcomm_get_host_version(remote_.c_str(), version), 0u);
  EXPECT_STREQ(version, "7.3.1");
  EXPECT_TRUE(fs::exists("/tmp/inst_ut_host_rpmq_fail"));
  fs::remove("/tmp/inst_ut_host_rpmq_fail");
  for (const char* marker : {"/tmp/inst_ut_host_rpmq_maxretry_fail", "/tmp/inst_ut_host_rpmq_error"}) {
    inst_test::PutMarker(marker, 0);
    EXPECT_EQ(instcomm_get_host_version(remote_.c_str(), version), kFailed) << marker;
    EXPECT_FALSE(fs::exists(marker));
  }
  // The retries leave the card's RPM database environment files alone.
  std::ofstream("/var/lib/rpm/__db.001") << "env";
  inst_test::PutMarker("/tmp/inst_ut_host_rpmq_fail", 0);
  ASSERT_EQ(instcomm_get_host_version(remote_.c_str(), version), 0u);
  EXPECT_TRUE(fs::exists("/var/lib/rpm/__db.001"));
}

TEST_F(RemoteTest, HostileHostNamesNeverReachACommandLine) {
  char version[INSTCOMM_HOST_VERSION_SIZE] = "untouched";
  const std::string hostile[] = {
      remote_ + ";touch /tmp/canary",
      "-oProxyCommand=touch /tmp/canary",
      "$(touch /tmp/canary)",
      "`touch /tmp/canary`",
      remote_ + " touch /tmp/canary",
      remote_ + "\ntouch /tmp/canary",
      "",
      ".hidden",
      std::string(254, 'a'),
  };
  for (const std::string& host : hostile) {
    EXPECT_EQ(instcomm_get_host_version(host.c_str(), version), kInvalid) << host;
    EXPECT_FALSE(fs::exists("/tmp/canary")) << host;
  }
  EXPECT_STREQ(version, "untouched");
  EXPECT_FALSE(fs::exists(inst::remote::kKnownHostsFile)) << "ssh ran for a refused host name";
  EXPECT_EQ(instcomm_get_host_version(nullptr, version), kInvalid);
}

TEST_F(RemoteTest, ChangedHostKeyIsRefused) {
  char version[INSTCOMM_HOST_VERSION_SIZE];
  ASSERT_EQ(instcomm_get_host_version(remote_.c_str(), version), 0u);
  // The card answers with another key now: checking is on, so this fails.
  StartSshd();
  EXPECT_EQ(instcomm_get_host_version(remote_.c_str(), version), kFailed);
  // Forgetting the old key lets the new one be learnt: the key was the reason.
  fs::remove(inst::remote::kKnownHostsFile);
  EXPECT_EQ(instcomm_get_host_version(remote_.c_str(), version), 0u);
}

TEST_F(RemoteTest, FreeSpaceAndApparentSizeOnAnotherCard) {
  const std::string plain = "/var/log/remote12";
  const std::string odd = "/var/log/it's a $(dir)";
  ASSERT_TRUE(inst_test::MountTmpfs(plain, "size=12m"));
  ASSERT_TRUE(inst_test::MountTmpfs(odd, "size=8m"));
  const uint32_t ip = HostOrder(remote_);
  EXPECT_EQ(instcomm_get_part_free_size(ip, plain.c_str()), 12288);
  EXPECT_EQ(instcomm_get_part_free_size(ip, odd.c_str()), 8192);
  EXPECT_EQ(instcomm_get_part_free_size(ip, "/no/such/path"), -1);
  EXPECT_EQ(instcomm_get_part_free_size(ip, "$(touch /tmp/canary)"), -1);
  EXPECT_FALSE(fs::exists("/tmp/canary"));

  platform_test::set_chvrf_cmd("ip netns exec " + bed().Namespace(1));
  std::ofstream(plain + "/small") << std::string(1025, 's');
  std::ofstream(odd + "/big") << std::string(5000000, 'b');
  EXPECT_EQ(instcomm_get_file_apparent_size(ip, (plain + "/small").c_str()), 2);
  EXPECT_EQ(instcomm_get_file_apparent_size(ip, (odd + "/big").c_str()), 4883);
  EXPECT_EQ(instcomm_get_file_apparent_size(ip, (plain + "/missing").c_str()), -1);
  EXPECT_EQ(instcomm_get_file_apparent_size(ip, "/tmp/x; touch /tmp/canary"), -1);
  EXPECT_FALSE(fs::exists("/tmp/canary"));
  // A command that would not fit is refused, not cut short.
  const std::string long_path = "/" + std::string(5000, 'p');
  EXPECT_EQ(instcomm_get_file_apparent_size(ip, long_path.c_str()), -1);
}

}  // namespace
