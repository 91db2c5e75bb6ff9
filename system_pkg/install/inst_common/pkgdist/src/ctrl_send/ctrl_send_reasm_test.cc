// Reassembly of receivers' messages at the lead: ordering, gaps, duplicates,
// stalls and the bounds on what a datagram may make the lead hold.
#include "ctrl_send_test_util.h"
#include "pkgdist_status.h"

namespace pkgdist::lead::testing {
namespace {

class ReasmTest : public LeadTest {
 protected:
  void SetUp() override {
    LeadTest::SetUp();
    for (uint32_t c = 2; c <= 5; ++c)
      ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop_->loop(), c, UcMsgCb, nullptr), 0u);
    Hello(R1);
    TakeSent();
  }
  // Sends every segment of message `seq` (total bytes) in `order`.
  void SendMessage(uint32_t seq, uint32_t total, std::vector<uint32_t> order, uint32_t msg_class = 2,
                   bool rxmt = false) {
    for (uint32_t s : order) Receive(Segment(R1, seq, s, total, msg_class, rxmt));
  }
  // ACKs and NACKs the lead sent, as "A<seq>" / "N<seq>" / "N<seq>.<seg>".
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const Sent &s : TakeSent()) {
      std::string a = (s.hdr.msg_id == PKGDIST_CTRL_ACK ? "A" : "N") + std::to_string(s.hdr.sequence);
      if (pkgdist_ctrl_msg_hdr_has_segment(&s.hdr)) a += "." + std::to_string(s.hdr.segment);
      EXPECT_EQ(s.to_ip, R1);
      EXPECT_EQ(s.to_port, 5007);
      out.push_back(a);
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> Delivered(size_t n) {
    EXPECT_TRUE(g_events.WaitFor(n));
    std::vector<std::vector<uint8_t>> out;
    for (const Event &e : g_events.Take()) {
      EXPECT_EQ(e.what, "msg");
      EXPECT_EQ(e.node_ip, R1);
      EXPECT_EQ(e.thread, loop_->id());
      out.push_back(e.data);
    }
    return out;
  }
  void ExpectNothingDelivered() {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(g_events.Size(), 0u);
  }
};

TEST_F(ReasmTest, SegmentsInAnyOrderAreDeliveredOnceInByteOrder) {
  SendMessage(5, 2781, {2, 0, 1});  // the first message may start anywhere
  EXPECT_EQ(Delivered(1), (std::vector<std::vector<uint8_t>>{Pattern(5, 2781)}));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A5"}));
  SendMessage(6, 10, {0});  // in order after it
  EXPECT_EQ(Delivered(1).at(0), Pattern(6, 10));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A6"}));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_rx_msg_db), 0u);
}

TEST_F(ReasmTest, DuplicateSegmentChangesNothing) {
  SendMessage(1, 2781, {0, 0});
  EXPECT_EQ(Cst("UC DUP DROP RCV"), 1u);
  SendMessage(1, 2781, {1, 2});
  EXPECT_EQ(Delivered(1).size(), 1u);
}

TEST_F(ReasmTest, GapGetsPlaceholdersAndNacksAndMessagesCompleteInTheirOwnOrder) {
  SendMessage(3, 10, {0});
  Delivered(1);
  Answers();
  SendMessage(6, 10, {0});  // 4 and 5 were skipped
  EXPECT_EQ(Answers(), (std::vector<std::string>{"N4", "N5", "A6"}));
  EXPECT_EQ(Delivered(1).at(0), Pattern(6, 10));  // complete: delivered at once
  SendMessage(5, 10, {0});
  SendMessage(4, 10, {0});
  EXPECT_EQ(Delivered(2), (std::vector<std::vector<uint8_t>>{Pattern(5, 10), Pattern(4, 10)}));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A5", "A4"}));
  EXPECT_EQ(Css("RX OOS ADD MSG"), 2u);
}

TEST_F(ReasmTest, ResendOfACompletedMessageIsAcknowledgedAgainNeverDelivered) {
  SendMessage(1, 2781, {0, 1, 2});
  Delivered(1);
  Answers();
  SendMessage(1, 2781, {0}, 2, true);  // the ACK was lost: segment 0 again
  SendMessage(1, 2781, {1}, 2, true);
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A1"}));
  SendMessage(2, 10, {0});
  Delivered(1);
  Answers();
  SendMessage(2, 10, {0});  // duplicated by the network, not a resend
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A2"}));
  ExpectNothingDelivered();
  EXPECT_EQ(Cst("UC DUP DROP RCV"), 3u);
}

TEST_F(ReasmTest, ClassOneIsAcknowledgedButNotDelivered) {
  SendMessage(1, 10, {0}, 1);
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(Css("RX DELETE MSG"), 1u);
  ExpectNothingDelivered();
}

TEST_F(ReasmTest, ClassWithoutHandlerIsStillAcknowledged) {
  ASSERT_EQ(instcomm_pkgdist_ctrl_uc_hdlr_attach(loop_->loop(), 4, nullptr, nullptr), 0u);
  SendMessage(1, 10, {0}, 4);
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A1"}));
  ExpectNothingDelivered();
}

TEST_F(ReasmTest, StalledMessageIsNackedFiveTimesThenGivenUpAndNeverAcknowledgedUnseen) {
  SendMessage(1, 2781, {1});
  std::vector<std::pair<uint64_t, std::vector<std::string>>> rounds;
  for (uint64_t t = 250; t <= 6000; t += 250) {
    Tick(250 * kMs);
    auto a = Answers();
    if (!a.empty()) rounds.emplace_back(t, a);
  }
  // NACKs 250, 500, 750, 1000 and 1250 ms after each activity; dropped 1500 ms after the fifth.
  ASSERT_EQ(rounds.size(), 5u);
  const uint64_t at[] = {250, 750, 1500, 2500, 3750};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rounds[i].first, at[i]);
    EXPECT_EQ(rounds[i].second, (std::vector<std::string>{"N1.0", "N1.2"}));
  }
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_rx_msg_db), 0u);
  EXPECT_EQ(Cst("UC MSG MAX RTRY"), 1u);
  ExpectNothingDelivered();

  // The sender resends: the lead must not claim it already has the message.
  SendMessage(1, 2781, {0}, 2, true);
  EXPECT_TRUE(Answers().empty());
  SendMessage(1, 2781, {1, 2}, 2, true);
  EXPECT_EQ(Delivered(1).at(0), Pattern(1, 2781));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A1"}));
}

TEST_F(ReasmTest, NewProcessStartsAfreshAndDropsTheOldOnesHalves) {
  SendMessage(9, 2781, {0});  // the old process leaves a half message
  Datagram seg = Segment(R1, 1, 0, 10);
  seg.pid = 555;
  Receive(seg);  // the restarted process's first message
  EXPECT_EQ(Delivered(1).at(0), Pattern(1, 10));
  EXPECT_EQ(Answers(), (std::vector<std::string>{"A1"}));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_rx_msg_db), 0u);
}

TEST_F(ReasmTest, SegmentsThatDoNotFitTheirMessageAreBadPackets) {
  SendMessage(1, 2781, {0});
  auto bad = [&](Datagram d) {
    const uint32_t before = Cst("UC BAD PKT RECV");
    Receive(d);
    EXPECT_EQ(Cst("UC BAD PKT RECV"), before + 1);
  };
  Datagram d = Segment(R1, 1, 1, 2781);
  d.segment_size = 0;
  bad(d);
  d = Segment(R1, 1, 3, 2781);
  d.data.assign(10, 1);
  bad(d);  // beyond the segment count
  d = Segment(R1, 1, 2, 2781);
  d.data.assign(100, 1);
  bad(d);  // would run past the buffer
  d = Segment(R1, 1, 1, 2781);
  d.total_size = 2782;
  bad(d);  // disagrees with its message
  d = Segment(R1, 2, 0, 10);
  d.total_size = 0xFFFFFFFF;
  d.data.assign(1390, 1);
  bad(d);  // a 4 GiB buffer
  d = Segment(R1, 2, 0, 10);
  d.msg_class = 12;
  bad(d);  // no such class
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_rx_msg_db), 1u);
  EXPECT_EQ(pkgdist_ctrl_node_get_recv_uc_sequence(R1), 1u);  // nothing counted of them
  SendMessage(1, 2781, {1, 2});
  EXPECT_EQ(Delivered(1).at(0), Pattern(1, 2781));
}

TEST_F(ReasmTest, HugeSequenceJumpMakesABoundedNumberOfPlaceholders) {
  SendMessage(1, 10, {0});
  Delivered(1);
  Answers();
  SendMessage(1000001, 10, {0});
  const auto answers = Answers();
  EXPECT_EQ(answers.size(), kMaxGapFill + 1);
  EXPECT_EQ(answers.front(), "N" + std::to_string(1000001 - kMaxGapFill));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_rx_msg_db), kMaxGapFill);
  EXPECT_EQ(pkgdist_ctrl_node_get_recv_uc_sequence(R1), 1000001u);
}

}  // namespace
}  // namespace pkgdist::lead::testing
