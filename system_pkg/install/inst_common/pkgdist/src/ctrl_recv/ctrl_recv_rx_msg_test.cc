// Reception of the lead's messages: filter, gaps, reassembly, delivery, the
// ACK and the cumulative multicast acknowledgement, with a hand-moved clock.
#include <gtest/gtest.h>

#include "ctrl_recv_test_util.h"
#include "data_recv_stub.h"

namespace pkgdist::recv::testing {
namespace {

class RxMsgTest : public RecvTest {
 protected:
  // Lead A known through a ping of sequence `seq`; client handlers attached.
  void WithLead(uint32_t seq = 4) {
    AttachAll();
    Mc(Ping(seq));
    ASSERT_TRUE(g_events.WaitFor(1));
    g_events.Take();
    TakeSent();
    pkgdist_data_recv_stub_clear();
  }
  // The ACKs and NACKs sent, as "A5/4" (ACK of 5 carrying 4), "N6" (NACK of the
  // whole 6), "N6:1" (segment 1), "UA3", "UN3".
  std::vector<std::string> Acks() {
    std::vector<std::string> out;
    for (const Sent &s : TakeSent()) {
      if (!s.IsAck() && !s.IsNack()) continue;
      std::string t = std::string(s.hdr.is_uc ? "U" : "") + (s.IsAck() ? "A" : "N") + std::to_string(s.hdr.sequence);
      if (s.HasSegment()) t += ":" + std::to_string(s.hdr.segment);
      if (pkgdist_ctrl_msg_hdr_has_mc_ack_sequence(&s.hdr) && s.IsAck()) {
        t += "/" + std::to_string(s.hdr.mc_ack_sequence);
      }
      EXPECT_EQ(s.to_ip, kLeadA);
      EXPECT_EQ(s.to_port, 5006);
      EXPECT_EQ(s.hdr.card_class, G_my_card_class) << "every datagram carries the own card class";
      EXPECT_NE(pkgdist_ctrl_msg_hdr_has_is_uc(&s.hdr), pkgdist_ctrl_msg_hdr_has_mc_ack_sequence(&s.hdr));
      out.push_back(t);
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> Delivered(size_t n) {
    EXPECT_TRUE(g_events.WaitFor(n));
    std::vector<std::vector<uint8_t>> out;
    for (Event &e : g_events.Take()) {
      EXPECT_EQ(e.what, "msg");
      EXPECT_EQ(e.thread, loop_->id());
      out.push_back(std::move(e.data));
    }
    return out;
  }
};

using AckList = std::vector<std::string>;

TEST_F(RxMsgTest, CardClassFilterDecidesWhichMulticastsAreTaken) {
  struct Case {
    uint32_t own, requested;
    bool listed;  // own address in the node list
    bool taken;
  } cases[] = {
      {2, 2, false, true},  {2, 1, false, false},  {1, 1, false, true},   {2, 3, false, true},
      {1, 4, true, true},   {1, 4, false, false},  {2, 5, false, false},  {5, 6, false, true},
      {2, 6, false, false}, {2, 7, false, true},   {2, 10, false, true},  {11, 12, false, true},
      {1, 12, false, true}, {2, 12, false, false}, {13, 13, false, true}, {2, 11, false, false},
  };
  uint32_t seq = 5;
  for (const Case &c : cases) {
    SCOPED_TRACE("own " + std::to_string(c.own) + " requested " + std::to_string(c.requested));
    ResetForTest();
    ResetLeadForTest();
    G_my_card_class = c.own;
    WithLead(seq - 1);
    Datagram d = Segment(seq, 0, 100, 2, c.requested);
    if (c.requested == 4) {
      d.dest_ids = c.listed ? std::vector<uint32_t>{kOther, kMe} : std::vector<uint32_t>{kOther};
      d.segment_size = 1385 - 5 * static_cast<uint32_t>(d.dest_ids.size());
    }
    const uint32_t drops = Crt("MC CARDCLS DROP");
    Mc(d);
    if (c.taken) {
      EXPECT_EQ(Delivered(1).at(0), Pattern(seq, 100));
      EXPECT_EQ(Acks(), (AckList{"A" + std::to_string(seq) + "/" + std::to_string(seq - 1)}));
    } else {
      EXPECT_EQ(Crt("MC CARDCLS DROP"), drops + 1);
      EXPECT_EQ(Acks(), AckList{}) << "a message for other cards is not acknowledged";
      EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u);
    }
    // Either way the cumulative acknowledgement passes it with the next message.
    Mc(Segment(seq + 1, 0, 10, 2, 3));
    Delivered(1);
    EXPECT_EQ(G_ctrl_mc_last_ack_sequence, seq + 1);
    seq += 10;
  }
}

TEST_F(RxMsgTest, UnicastIsNeverFiltered) {
  G_my_card_class = 1;
  WithLead();
  Uc(UcSegment(1, 0, 300));
  EXPECT_EQ(Delivered(1).at(0), Pattern(1, 300));
  EXPECT_EQ(Acks(), AckList{"UA1"});
}

TEST_F(RxMsgTest, SegmentsReorderedAndRepeatedAreDeliveredOnceByteExact) {
  WithLead();
  const uint32_t total = 3 * 1390 + 17;
  for (uint32_t seg : {3u, 1u, 1u, 0u}) Mc(Segment(5, seg, total));
  EXPECT_EQ(Crt("MC DUP DROP RCV"), 1u);
  EXPECT_EQ(g_events.Size(), 0u);
  EXPECT_EQ(Acks(), AckList{}) << "nothing is acknowledged per segment";
  Mc(Segment(5, 2, total));
  EXPECT_EQ(Delivered(1).at(0), Pattern(5, total));
  EXPECT_EQ(Acks(), AckList{"A5/4"});
  // Every copy that comes later is dropped: no second delivery. A resend of
  // its first segment means the lead missed the ACK: it gets another.
  Mc(Segment(5, 2, total));
  EXPECT_EQ(Acks(), AckList{});
  Mc(Segment(5, 0, total, 2, 3, true));
  EXPECT_EQ(Acks(), AckList{"A5/5"});
  EXPECT_EQ(g_events.Size(), 0u);
}

TEST_F(RxMsgTest, GapGetsPlaceholderAndNackAndTheAcknowledgementWaitsForIt) {
  WithLead(4);
  Mc(Segment(5, 0, 10));
  Delivered(1);
  EXPECT_EQ(Acks(), AckList{"A5/4"});
  Mc(Segment(7, 0, 10));
  Delivered(1);
  // One NACK of the whole of 6 when the gap shows, then 7 is delivered at once.
  EXPECT_EQ(Acks(), (AckList{"N6", "A7/5"}));
  EXPECT_EQ(G_ctrl_mc_last_sequence, 7u);
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 5u);
  Mc(Segment(6, 0, 10, 2, 3, true));
  Delivered(1);
  EXPECT_EQ(Acks(), AckList{"A6/5"});
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 7u);
}

TEST_F(RxMsgTest, PingRevealsTheLostLastMessage) {
  WithLead(10);
  Mc(Ping(12));
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].IsNack() && !sent[0].HasSegment());
  EXPECT_EQ(sent[0].hdr.sequence, 11u);
  EXPECT_EQ(sent[1].hdr.sequence, 12u);
  EXPECT_EQ(sent[2].hdr.msg_id, uint32_t{PKGDIST_CTRL_PING_REPLY});
  EXPECT_EQ(sent[2].hdr.sequence, 10u) << "the reply carries the unchanged acknowledgement";
  Mc(Segment(11, 0, 10, 2, 3, true));
  Mc(Segment(12, 0, 10, 2, 3, true));
  Delivered(2);
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 12u);
}

TEST_F(RxMsgTest, StalledReassemblyIsNackedFiveTimesThenHeldBackFromTheAcknowledgement) {
  WithLead(4);
  const uint32_t total = 3 * 1390;
  Mc(Segment(5, 1, total));
  // NACKs of the missing segments at 0.25, 0.75, 1.5, 2.5 and 3.75 s.
  std::vector<uint64_t> at;
  uint64_t t = 0;
  for (int step = 0; step < 600; ++step) {
    Tick(10 * kMs);
    t += 10;
    auto acks = Acks();
    if (!acks.empty()) {
      EXPECT_EQ(acks, (AckList{"N5:0", "N5:2"}));
      at.push_back(t);
    }
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{250, 750, 1500, 2500, 3750}));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u) << "given up at 5.25 s";
  EXPECT_EQ(Crt("MC MSG MAX RTRY"), 1u);

  // Later messages complete, but the acknowledgement does not pass 5 while the
  // lead may still be resending it.
  Mc(Segment(6, 0, 10));
  Delivered(1);
  EXPECT_EQ(Acks(), AckList{"A6/4"});
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 4u);
  // A resend reopens it and it is delivered after all.
  for (uint32_t s = 0; s < 3; ++s) Mc(Segment(5, s, total, 2, 3, true));
  EXPECT_EQ(Delivered(1).at(0), Pattern(5, total));
  EXPECT_EQ(Acks(), AckList{"A5/4"});
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 6u);
}

TEST_F(RxMsgTest, GivenUpSequenceIsPassedOnlyAfterTheLeadsResendSpan) {
  G_ctrl_rto.ack_timeout = 100 * kMs;  // resend span 2.2 s
  WithLead(4);
  Mc(Segment(5, 1, 3000));
  for (int i = 0; i < 60; ++i) Tick(100 * kMs);  // given up after 5.25 s
  ASSERT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u);
  Mc(Segment(6, 0, 10));
  Delivered(1);
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 4u);
  Tick(LeadResendSpan());
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 6u);
}

// An ack time-out so long that the resend span passes the clock's range holds
// a given-up sequence for ever, not for the span's wrapped remainder.
TEST_F(RxMsgTest, AResendSpanPastTheClocksRangeHoldsAGivenUpSequence) {
  // 22 of these (the span of 5 retries) wrap round to 6 ticks.
  G_ctrl_rto.ack_timeout = 838488366986797801u;
  EXPECT_EQ(LeadResendSpan(), UINT64_MAX);
  WithLead(4);
  Mc(Segment(5, 1, 3000));
  for (int i = 0; i < 60; ++i) Tick(100 * kMs);
  ASSERT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u);
  Mc(Segment(6, 0, 10));
  Delivered(1);
  for (int i = 0; i < 10; ++i) Tick(100 * kMs);
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 4u);
}

TEST_F(RxMsgTest, UnicastResendOfADeliveredMessageIsAcknowledgedAgainButAGivenUpOneIsTakenAnew) {
  WithLead();
  Uc(UcSegment(1, 0, 10));
  Delivered(1);
  EXPECT_EQ(Acks(), AckList{"UA1"});
  Uc(UcSegment(1, 0, 10, 2, true));
  EXPECT_EQ(Acks(), AckList{"UA1"});
  EXPECT_EQ(g_events.Size(), 0u);

  // Sequence 2 stalls and is given up; its resend is not acknowledged unseen.
  Uc(UcSegment(2, 1, 3000));
  for (int i = 0; i < 60; ++i) Tick(100 * kMs);
  ASSERT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u);
  TakeSent();
  Uc(UcSegment(2, 0, 3000, 2, true));
  EXPECT_EQ(Acks(), AckList{});
  Uc(UcSegment(2, 1, 3000, 2, true));
  Uc(UcSegment(2, 2, 3000, 2, true));
  EXPECT_EQ(Delivered(1).at(0), Pattern(2, 3000));
  EXPECT_EQ(Acks(), AckList{"UA2"});
}

TEST_F(RxMsgTest, CopyWithoutResendMarkOfADeliveredMessageIsNotDeliveredTwice) {
  WithLead();
  Mc(Segment(5, 0, 10));
  Mc(Segment(6, 0, 10));
  Delivered(2);
  Mc(Segment(5, 0, 10));  // a copy the network made
  Uc(UcSegment(1, 0, 10));
  Uc(UcSegment(1, 0, 10));
  Delivered(1);
  EXPECT_EQ(g_events.Size(), 0u);
}

TEST_F(RxMsgTest, MalformedSegmentsAreCountedAndDropped) {
  WithLead();
  struct Case {
    const char *what;
    uint32_t segment, total, seg_size, msg_class;
    size_t data_len;
  } cases[] = {
      {"segment size 0", 0, 100, 0, 2, 0},
      {"segment size not ours", 0, 2000, 1000, 2, 1000},
      {"segment beyond count", 2, 1391, 1390, 2, 1},
      {"data beyond the message", 1, 1391, 1390, 2, 2},
      {"total size 4 GiB", 0, 0xFFFFFFFF, 1390, 2, 1390},
      {"total size 0", 0, 0, 1390, 2, 0},
      {"message class 0", 0, 10, 1390, 0, 10},
      {"message class 6", 0, 10, 1390, 6, 10},
  };
  uint32_t bad = Crt("MC BAD PKT RECV");
  for (const Case &c : cases) {
    Datagram d = Segment(5, 0, 10);
    d.segment = c.segment;
    d.total_size = c.total;
    d.segment_size = c.seg_size;
    d.msg_class = c.msg_class;
    d.data.assign(c.data_len, 0xAB);
    Mc(d);
    EXPECT_EQ(Crt("MC BAD PKT RECV"), ++bad) << c.what;
  }
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u);
  // A later segment that does not fit the message of its sequence.
  Mc(Segment(5, 0, 3000));
  Datagram other = Segment(5, 1, 3000);
  other.total_size = 4000;
  other.data.resize(1390);
  Mc(other);
  EXPECT_EQ(Crt("MC BAD PKT RECV"), ++bad);
  EXPECT_EQ(Acks(), AckList{});
}

TEST_F(RxMsgTest, SequenceJumpMakesABoundedNumberOfPlaceholders) {
  WithLead(4);
  Mc(Ping(4 + 1000000));
  auto sent = TakeSent();
  EXPECT_EQ(sent.size(), kMaxGapFill + 1) << "256 NACKs and the ping reply";
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), kMaxGapFill);
  EXPECT_EQ(G_ctrl_mc_last_sequence, 4u + 1000000);
  // The skipped older sequences are not acknowledged as received either.
  for (uint32_t s = 1000004 - kMaxGapFill + 1; s <= 1000004; ++s) Mc(Segment(s, 0, 1, 2, 3, true));
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 4u);
  Tick(LeadResendSpan());
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 4u + 1000000);
}

TEST_F(RxMsgTest, FileControlMessageGoesToDataReceiveOnThisThreadBeforeItsAck) {
  WithLead();
  static size_t sent_at_hook;
  sent_at_hook = ~size_t{0};
  pkgdist_data_recv_stub_observe([](const pkgdist_data_recv_stub_call *) { sent_at_hook = 0; });
  Mc(Segment(5, 0, 1500, 1));
  Mc(Segment(5, 1, 1500, 1));
  ASSERT_EQ(pkgdist_data_recv_stub_count(), 1u);
  pkgdist_data_recv_stub_call c;
  ASSERT_EQ(pkgdist_data_recv_stub_get(0, &c), 0);
  EXPECT_EQ(c.which, uint32_t{PKGDIST_STUB_FILE_MSG_HDLR});
  EXPECT_EQ(c.len, 1500u);
  EXPECT_EQ(c.arg, 0u);
  EXPECT_EQ(c.rx_lock_held, 1);
  EXPECT_EQ(sent_at_hook, 0u);
  EXPECT_EQ(Acks(), AckList{"A5/4"}) << "acknowledged after the hand-over";
  EXPECT_EQ(g_events.Size(), 0u) << "class 1 never reaches a client";
}

TEST_F(RxMsgTest, ClassWithoutHandlerIsStillAcknowledged) {
  WithLead();
  ASSERT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(loop_->loop(), 3, nullptr, nullptr), 0u);
  Mc(Segment(5, 0, 10, 3));
  EXPECT_EQ(Acks(), AckList{"A5/4"});
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 5u);
  Mc(Segment(6, 0, 10, 2));
  EXPECT_EQ(Delivered(1).size(), 1u);
}

}  // namespace
}  // namespace pkgdist::recv::testing
