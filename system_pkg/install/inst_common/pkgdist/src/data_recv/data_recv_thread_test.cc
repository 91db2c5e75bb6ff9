// DATA_FILE and its queue on a real thread with the real clock: start on
// demand, stop only when the queue is empty, a start taking back a stop, the
// bound on the queue, and the periodic time-out scan.
#include <chrono>
#include <thread>

#include "data_recv_test_util.h"
#include "platform/testing.hpp"
#include "platform/tick.h"

namespace pkgdist::data_recv::testing {
namespace {

class FileThreadTest : public DataRecvTest {
 protected:
  void SetUp() override {
    saved_ = G_data_rto;
    G_data_rto.timeout_period = 20 * kMs;
    DataRecvTest::SetUp();
    g_hooks.now = tick_get_stamp_fast;
  }
  void TearDown() override {
    pkgdist_data_recv_file_stop();
    EXPECT_TRUE(WaitStopped());
    DataRecvTest::TearDown();
    G_data_rto = saved_;
  }
  static bool Running() {
    pthread_mutex_lock(&G_pkgdist_file_recv_mutex);
    const bool r = G_data_recv_file_thread_running != 0;
    pthread_mutex_unlock(&G_pkgdist_file_recv_mutex);
    return r;
  }
  static bool WaitStopped(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  template <typename Pred>
  static bool WaitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void Queue(const std::vector<uint8_t> &d) { pkgdist_file_recv_queue_msg(d.data(), d.size(), kLeadIp); }
  pkgdist_data_recv_timing saved_;
};

TEST_F(FileThreadTest, ADatagramStartsTheThreadAndAStopWaitsForTheQueue) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));
  const std::string content = Content(300 * 1436);
  ASSERT_FALSE(Running());
  // Held here, the table lock keeps DATA_FILE at the first datagram while the
  // rest queue up behind it.
  pkgdist_file_recv_db_lock();
  Queue(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1));
  EXPECT_TRUE(Running());
  for (uint32_t k = 0; k < 300; ++k) Queue(Segment(10, k, content.substr(k * 1436, 1436)));
  pkgdist_data_recv_file_stop();
  pkgdist_file_recv_db_unlock();
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(ReadFile(Loc1("f")), content);
  EXPECT_EQ(Counter("DRS_Counters", "FILE THRD START"), 1u);
  EXPECT_EQ(Counter("DRS_Counters", "FILE THRD STOP"), 1u);
  // The next datagram brings it back.
  TakeSent();
  Queue(MissDone(10, "f", 1));
  ASSERT_TRUE(WaitFor([&] { return !TakeSent(data::kReqDone).empty(); }));
  EXPECT_EQ(Counter("DRS_Counters", "FILE THRD START"), 2u);
}

TEST_F(FileThreadTest, AStartTakesBackAStopNotYetActedOn) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));  // something to receive, so the scan keeps it running
  pkgdist_file_recv_db_lock();
  ASSERT_EQ(pkgdist_file_recv_init(), 0u);
  pkgdist_data_recv_file_stop();
  ASSERT_EQ(pkgdist_file_recv_init(), 0u);
  pkgdist_file_recv_db_unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // several idle checks
  EXPECT_TRUE(Running());
}

TEST_F(FileThreadTest, AFloodIsCutAtTheQueueBound) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));
  pkgdist_file_recv_db_lock();
  Queue(FileInfo(10, "f", 1436, 1));
  ASSERT_TRUE(WaitFor([] {
    pthread_mutex_lock(&G_pkgdist_file_recv_mutex);
    const bool taken = queue_is_empty(&G_pkgdist_file_recv_q);
    pthread_mutex_unlock(&G_pkgdist_file_recv_mutex);
    return taken;
  }));
  const auto seg = Segment(10, 0, std::string(1436, 'x'));
  for (uint32_t i = 0; i < kMaxQueuedDatagrams + 100; ++i) Queue(seg);
  EXPECT_EQ(Counter("DRT_Counters", "MC QUEUE DROP"), 100u);
  EXPECT_EQ(platform_test::gauge_cell("PKGDIST_DRT", "DRT_Watermarks", "FILE QUEUE", 1).value_or(0),
            kMaxQueuedDatagrams);
  // A MISS DONE still finds room, up to the reserve.
  for (uint32_t i = 0; i < kQueueReserve + 10; ++i) Queue(MissDone(10, "f", 1));
  EXPECT_EQ(Counter("DRT_Counters", "MC QUEUE DROP"), 110u);
  pkgdist_file_recv_db_unlock();
  ASSERT_TRUE(WaitFor([] { return pkgdist::testing::LockedCount(G_file_recv_db) == 0; }));
  EXPECT_EQ(ReadFile(Loc1("f")), std::string(1436, 'x'));
  ASSERT_TRUE(WaitFor([&] { return Counter("DRT_Counters", "MC MISS DONE") == kQueueReserve; }));
}

TEST_F(FileThreadTest, TheScanRunsWithoutDatagramsAndStopsTheThreadWhenNothingIsLeft) {
  G_data_rto.file_info_timeout = 30 * kMs;
  G_data_rto.stat_life = 50 * kMs;
  G_data_rto.max_retries = 2;
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));
  ASSERT_EQ(pkgdist_file_recv_init(), 0u);
  // Asked for twice, then failed, then its stat entry expires and the thread ends.
  ASSERT_TRUE(WaitStopped());
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].msg_id, data::kSendReq);
  EXPECT_EQ(sent[1].msg_id, data::kSendReq);
  EXPECT_EQ(sent[2].msg_id, data::kReqDone);
  EXPECT_EQ(sent[2].status, instcomm_status_errno(ETIMEDOUT));
  EXPECT_EQ(StatCount(), 0u);
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
