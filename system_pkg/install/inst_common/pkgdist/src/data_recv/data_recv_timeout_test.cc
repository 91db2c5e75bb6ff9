// The time-out scan and the change of lead, with the clock moved by hand.
#include "data_recv_test_util.h"
#include "platform/testing.hpp"

namespace pkgdist::data_recv::testing {
namespace {

class TimeoutTest : public DataRecvTest {
 protected:
  void SetUp() override {
    saved_ = G_data_rto;
    DataRecvTest::SetUp();
  }
  void TearDown() override {
    DataRecvTest::TearDown();
    G_data_rto = saved_;
  }
  // Runs the scan at every timeout_period up to `ns` from now.
  void RunFor(uint64_t ns) {
    for (uint64_t t = 0; t < ns; t += G_data_rto.timeout_period) {
      Advance(G_data_rto.timeout_period);
      (void)pkgdist_data_recv_timeout();
    }
  }
  // A datagram (any kind) just came, as DATA_FILE notes it.
  void NoteTraffic() { G_data_recv_file_last_msg = Now(); }
  pkgdist_data_recv_timing saved_;
};

TEST_F(TimeoutTest, AMissingFileInfoIsAskedForWithGrowingWaitsThenFails) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));
  std::vector<uint64_t> asked;
  std::vector<Sent> reports;
  const uint64_t t0 = Now();
  for (int i = 0; i < 60; ++i) {
    Advance(500 * kMs);
    NoteTraffic();  // the group is busy with other files: only the FILE INFO rule acts
    (void)pkgdist_data_recv_timeout();
    for (const Sent &s : TakeSent()) {
      if (s.msg_id == data::kReqDone) {
        reports.push_back(s);
        continue;
      }
      EXPECT_EQ(s.name, "f");
      asked.push_back((Now() - t0) / kMs);
    }
    if (Entry("f") == nullptr) break;
  }
  // 1, 2, 3, 4 and 5 s after the previous request, each on the first scan
  // past it.
  EXPECT_EQ(asked, (std::vector<uint64_t>{1000, 3000, 6000, 10000, 15000}));
  EXPECT_EQ(Entry("f"), nullptr);
  EXPECT_EQ(Counter("DRT_Counters", "FILE TIMEOUT"), 1u);
  EXPECT_EQ(Counter("DRT_Counters", "FILE INFO TMOUT"), 5u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, instcomm_status_errno(ETIMEDOUT));
  EXPECT_EQ(reports[0].file_id, 0u);
}

TEST_F(TimeoutTest, MarkedSegmentsAreAskedForAgainWhileNothingComes) {
  // Too much missing for the stall rule: only the marked segments are asked for.
  const std::string content = Content(250 * 1436);
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1));
  for (uint32_t k : {0u, 1u, 4u}) Deliver(Segment(10, k, content.substr(k * 1436, 1436)));
  auto req = TakeSent(data::kReqSingle);
  ASSERT_EQ(req.size(), 1u);  // 2 and 3
  std::vector<uint64_t> asked;
  const uint64_t t0 = Now();
  for (int i = 0; i < 100 && Entry("f") != nullptr; ++i) {
    Advance(500 * kMs);
    NoteTraffic();
    (void)pkgdist_data_recv_timeout();
    for (const Sent &s : TakeSent(data::kReqSingle)) {
      EXPECT_EQ(s.segment, 2u);
      EXPECT_EQ(s.count, 2u);
      asked.push_back((Now() - t0) / kMs);
    }
  }
  EXPECT_EQ(asked, (std::vector<uint64_t>{2000, 6000, 12000, 20000, 30000}));
  EXPECT_EQ(Entry("f"), nullptr);
  EXPECT_EQ(Counter("DRT_Counters", "FILE MISSSEG TO"), 5u);
}

TEST_F(TimeoutTest, AStallNearTheEndAsksForEverySegmentNotStored) {
  // 199 missing are asked for; with 200 the rule stays out.
  for (uint32_t missing : {199u, 200u}) {
    const uint32_t cnt = 250;
    const std::string name = "f" + std::to_string(missing);
    Control(FileCtrl(PKGDIST_FILE_SEND, 7, {name}));
    Deliver(FileInfo(10 + missing, name, cnt * 1436, 1));
    const std::string seg(1436, 's');
    for (uint32_t k = 0; k < cnt - missing; ++k) Deliver(Segment(10 + missing, k, seg));
    TakeSent();
    Advance(2 * kSec);
    NoteTraffic();
    (void)pkgdist_data_recv_timeout();
    const auto req = TakeSent(data::kReqSingle);
    if (missing == 199) {
      ASSERT_EQ(req.size(), 1u);
      EXPECT_EQ(req[0].segment, cnt - missing);
      EXPECT_EQ(req[0].count, missing);
    } else {
      EXPECT_TRUE(req.empty());
    }
    ResetForTest();
    AttachHandlers();
  }
}

TEST_F(TimeoutTest, SilenceOnTheWholeGroupAsksForOneFileAgainPerScan) {
  // Too much missing for the stall rule.
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"a", "b"}));
  Deliver(FileInfo(10, "a", 250 * 1436, 1));
  Deliver(FileInfo(11, "b", 250 * 1436, 1));
  Deliver(Segment(10, 0, std::string(1436, 'a')));
  Deliver(Segment(11, 0, std::string(1436, 'b')));
  NoteTraffic();
  TakeSent();
  Advance(2 * kSec);
  (void)pkgdist_data_recv_timeout();
  auto req = TakeSent(data::kSendReq);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].name, "a");
  EXPECT_EQ(Entry("a")->wait_file_info, 1);
  EXPECT_EQ(Counter("DRT_Counters", "FILE NOT DNE TO"), 1u);
  // The repeated FILE INFO keeps what came.
  Deliver(FileInfo(10, "a", 250 * 1436, 1));
  EXPECT_EQ(Entry("a")->segment_rcvd, 1u);
  EXPECT_EQ(Entry("a")->wait_file_info, 0);
  // A file complete while it waits for its FILE INFO again is placed by it.
  Advance(4 * kSec);
  (void)pkgdist_data_recv_timeout();
  ASSERT_EQ(TakeSent(data::kSendReq).size(), 1u);
  EXPECT_EQ(Entry("a")->wait_file_info, 1);
  for (uint32_t k = 1; k < 250; ++k) Deliver(Segment(10, k, std::string(1436, 'a')));
  ASSERT_NE(Entry("a"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Loc1("a")));
  Deliver(FileInfo(10, "a", 250 * 1436, 1));
  EXPECT_EQ(Entry("a"), nullptr);
  EXPECT_EQ(ReadFile(Loc1("a")), std::string(250 * 1436, 'a'));
}

TEST_F(TimeoutTest, StatEntriesLiveExactlyTheirLife) {
  G_data_rto.stat_life = 30 * kSec;
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"a"}));
  SendWhole(10, "a", "x");
  ASSERT_EQ(StatCount(), 1u);
  Advance(30 * kSec);
  (void)pkgdist_data_recv_timeout();
  EXPECT_EQ(StatCount(), 1u);
  Advance(1);
  (void)pkgdist_data_recv_timeout();
  EXPECT_EQ(StatCount(), 0u);
  EXPECT_EQ(Counter("DRS_Counters", "STAT REMOVE"), 1u);
}

TEST_F(TimeoutTest, ANewLeadIsAskedForEveryFileAndThePartialDataGoes) {
  const std::string content = Content(4 * 1436);
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"a", "b"}));
  Deliver(FileInfo(10, "a", static_cast<uint32_t>(content.size()), 1));
  for (uint32_t k : {0u, 1u, 2u}) Deliver(Segment(10, k, content.substr(k * 1436, 1436)));
  TakeSent();
  G_lead_uc_addr = kOtherIp;
  pkgdist_data_recv_new_lead();
  const auto req = TakeSent(data::kSendReq);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].to_ip, kOtherIp);
  EXPECT_EQ(req[1].name, "b");
  EXPECT_EQ(Entry("a")->file_id, 0u);
  // The old lead is no longer heard; the new one's segments before its
  // FILE INFO are dropped.
  Deliver(Segment(10, 3, content.substr(3 * 1436)));
  EXPECT_EQ(Entry("a")->segment_rcvd, 3u);
  const std::string fresh = Content(4 * 1436, 9);
  auto from_new = [&](std::vector<uint8_t> d) { Deliver(d, kOtherIp); };
  from_new(Segment(20, 0, fresh.substr(0, 1436), false, kOtherIp));
  EXPECT_EQ(Counter("DRT_Counters", "FILE NOT FOUND"), 1u);
  from_new(
      FileInfo(20, "a", static_cast<uint32_t>(fresh.size()), 1, 1600000000, 0100644, false, 0, {}, 1436, kOtherIp));
  EXPECT_EQ(Entry("a")->segment_rcvd, 0u);
  for (uint32_t k = 0; k < 4; ++k) from_new(Segment(20, k, fresh.substr(k * 1436, 1436), false, kOtherIp));
  EXPECT_EQ(ReadFile(Loc1("a")), fresh);
}

TEST_F(TimeoutTest, ASimulationPlatformStretchesTheTimesOnce) {
  platform_test::set_sim_platform(true);
  G_data_rto = {5000000, 500000000, 1000000000, 2000000000, 2000000000, 30000000000, 5, 3145728};
  // The fixture's first init ran before the override; stretch now (with no own
  // address for the request socket to bind to).
  G_my_node_ip = 0;
  ASSERT_EQ(instcomm_pkgdist_data_recv_init(0xEFFF0008, 5008, kReqPort), 0u);
  ASSERT_EQ(instcomm_pkgdist_data_recv_init(0xEFFF0008, 5008, kReqPort), 0u);
  platform_test::clear_overrides();
  EXPECT_EQ(G_data_rto.rx_select_usec, 50000000u);
  EXPECT_EQ(G_data_rto.timeout_period, 5000000000u);
  EXPECT_EQ(G_data_rto.file_info_timeout, 10000000000u);
  EXPECT_EQ(G_data_rto.segment_timeout, 20000000000u);
  EXPECT_EQ(G_data_rto.not_done_timeout, 20000000000u);
  EXPECT_EQ(G_data_rto.stat_life, 300000000000u);  // outlives the lead's stretched MISS DONE span
  EXPECT_EQ(G_data_rto.max_retries, 5u);
  EXPECT_EQ(G_data_rto.rcvbuf_size, 3145728u);
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
