// A storage that fills up, in a private mount namespace: a 1 MB tmpfs as a
// location's root, and a small tmpfs over /dev/shm.
#include <errno.h>
#include <sys/mount.h>

#include "data_recv_test_util.h"
#include "private_mounts.h"

namespace pkgdist::data_recv::testing {
namespace {

class FullTest : public DataRecvTest {
 protected:
  void TearDown() override {
    DataRecvTest::TearDown();
    // The scratch directory goes with the test; what was mounted on it first.
    umount2(root().c_str(), MNT_DETACH);
    umount2("/dev/shm", MNT_DETACH);
  }
};

TEST_F(FullTest, AFullDiskEndsTheFileWithENOSPCAndLeavesNothingBehind) {
  REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(inst_test::MountTmpfs(root(), "size=1m,mode=0755"));
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"big", "small"}));
  SendWhole(10, "big", Content(2 << 20));
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, instcomm_status_errno(ENOSPC));
  EXPECT_FALSE(std::filesystem::exists(Loc1("big.tmp")));
  EXPECT_FALSE(std::filesystem::exists(Loc1("big")));
  // The room is back for the next file.
  SendWhole(11, "small", Content(1000));
  EXPECT_EQ(ReadFile(Loc1("small")), Content(1000));
  const auto cbs = WaitCallbacks(4);
  ASSERT_EQ(cbs.size(), 4u);
  EXPECT_EQ(cbs.back().kind, Callback::kDone);
  EXPECT_EQ(cbs.back().status, instcomm_status_errno(ENOSPC));
}

TEST_F(FullTest, AFullSharedMemoryIsENOSPCNotABusError) {
  REQUIRE_PRIVATE_MOUNTS();
  ASSERT_TRUE(inst_test::MountTmpfs("/dev/shm", "size=1m,mode=1777"));
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"big"}, 2));
  SendWhole(10, "big", Content(2 << 20), 2);
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, instcomm_status_errno(ENOSPC));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + shm_prefix_ + "big"));
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
