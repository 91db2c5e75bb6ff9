// The receiver's own messages to its lead, with a hand-moved clock.
#include <gtest/gtest.h>

#include "ctrl_recv_test_util.h"

namespace pkgdist::recv::testing {
namespace {

class LeadMsgTest : public RecvTest {
 protected:
  // A multicast ping makes its sender the lead. The reply to it is discarded, so a test sees only
  // the datagrams of its own messages.
  void WithLead() {
    Mc(Ping(4));
    TakeSent();
  }
  uint64_t Send(const std::vector<uint8_t> &data, void *ctx = nullptr, uint32_t msg_class = 3) {
    return instcomm_pkgdist_ctrl_send_lead_msg(data.data(), data.size(), msg_class, loop_->loop(), StatusCb, ctx);
  }
  // Segments on the wire as "seq:seg" with "r" for a resend.
  std::vector<std::string> Segs() {
    std::vector<std::string> out;
    for (const Sent &s : TakeSent()) {
      // Ping replies and ACKs have no body and are left out, so only message segments are listed.
      if (!s.has_body) continue;
      EXPECT_EQ(s.to_ip, kLeadA);
      EXPECT_EQ(s.hdr.card_class, 2u);
      out.push_back(std::to_string(s.hdr.sequence) + ":" + std::to_string(s.hdr.segment) + (s.is_rxmt ? "r" : ""));
    }
    return out;
  }
  // The status client is released on the loop thread after the callback.
  static bool ClientsGone() {
    // Polls for up to 5 seconds (500 times 10 ms), because the release happens on another thread.
    for (int i = 0; i < 500; ++i) {
      if (pkgdist::testing::LockedCount(G_ctrl_recv_tubo_db) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  Event NextStatus() { return NextEvent("status"); }
};

using SegList = std::vector<std::string>;

// 1390 bytes fill exactly one segment and 1391 need a second, so the two messages make three
// datagrams.
TEST_F(LeadMsgTest, MessagesAreCutIn1390ByteSegmentsAndNumberedFromOne) {
  WithLead();
  const auto a = Pattern(1, 1390), b = Pattern(2, 1391);
  ASSERT_EQ(Send(a), 0u);
  ASSERT_EQ(Send(b), 0u);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].hdr.sequence, 1u);
  EXPECT_EQ(sent[0].data, a);
  EXPECT_EQ(sent[1].hdr.sequence, 2u);
  EXPECT_EQ(sent[1].total_size, 1391u);
  EXPECT_EQ(sent[1].segment_size, 1390u);
  EXPECT_EQ(sent[2].hdr.segment, 1u);
  // The single byte left over from 1391 - 1390.
  EXPECT_EQ(sent[2].data.size(), 1u);
  EXPECT_EQ(sent[2].msg_class, 3u);
  EXPECT_FALSE(sent[2].is_rxmt);
}

TEST_F(LeadMsgTest, ArgumentsAreChecked) {
  const std::vector<uint8_t> d(10, 1);
  // Each of these calls breaks one rule and keeps the others, so no refusal can hide another. A
  // null loop is fine wherever the callback is null too.
  EXPECT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(nullptr, 10, 2, nullptr, nullptr, nullptr), PKGDIST_ERR_INVAL);
  EXPECT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(d.data(), 10, 0, nullptr, nullptr, nullptr), PKGDIST_ERR_INVAL);
  EXPECT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(d.data(), 10, 6, nullptr, nullptr, nullptr), PKGDIST_ERR_INVAL);
  EXPECT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(d.data(), 10, 2, nullptr, StatusCb, nullptr), PKGDIST_ERR_INVAL);
  EXPECT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(d.data(), 0, 2, nullptr, nullptr, nullptr), PKGDIST_ERR_INVAL);
  // None of them took a sequence.
  WithLead();
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_lead_msg(d.data(), 10, 2, nullptr, nullptr, nullptr), 0u);
  // Sequence 1 shows that the refused calls returned before the counter was touched.
  EXPECT_EQ(TakeSent().at(0).hdr.sequence, 1u);
}

TEST_F(LeadMsgTest, TheLeadsAckEndsTheMessageWithStatusZeroOnTheCallersLoop) {
  WithLead();
  int ctx = 0;
  ASSERT_EQ(Send(Pattern(1, 10), &ctx), 0u);
  TakeSent();
  Uc(Ack(1, kLeadB));  // from somebody else: ignored (its source is its own address)
  // The foreign ACK names the right sequence, so only the check of the sender keeps the message
  // alive.
  EXPECT_EQ(g_events.Size(), 0u);
  Uc(Ack(1));
  Event e = NextStatus();
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.ctx, &ctx);
  Uc(Ack(1));  // already done
  // Well past the 10.5 seconds after which an unanswered message ends, so a message still in the
  // table would have been resent by now.
  Tick(20000 * kMs);
  EXPECT_EQ(Segs(), SegList{});
  EXPECT_TRUE(ClientsGone()) << "the status client goes with its last context";
}

TEST_F(LeadMsgTest, SilenceResendsTheWholeMessageFiveTimesThenEndsWith1009) {
  WithLead();
  // 2000 bytes make two segments, of 1390 and 610 bytes.
  ASSERT_EQ(Send(Pattern(1, 2000)), 0u);
  EXPECT_EQ(Segs(), (SegList{"1:0", "1:1"}));
  std::vector<uint64_t> at;
  for (uint64_t t = 10; t <= 12000; t += 10) {
    Tick(10 * kMs);
    auto s = Segs();
    if (!s.empty()) {
      EXPECT_EQ(s, (SegList{"1:0r", "1:1r"}));
      at.push_back(t);
    }
    // The status is posted to the caller's loop thread: before the last wait
    // ends none may be there; once it ends, wait for it rather than tick on.
    if (t < 10500) {
      ASSERT_EQ(g_events.Size(), 0u) << "a status before the last wait ended, at " << t << " ms";
    } else {
      ASSERT_TRUE(g_events.WaitFor(1));
      break;
    }
  }
  // The gaps are 500, 1000, 1500, 2000 and 2500 ms. One more wait of 3000 ms follows the last
  // resend, which puts the end at 10500 ms.
  EXPECT_EQ(at, (std::vector<uint64_t>{500, 1500, 3000, 5000, 7500}));
  EXPECT_EQ(NextStatus().status, PKGDIST_ERR_MAX_RETRY);
}

TEST_F(LeadMsgTest, NackResendsOneSegmentOrTheWholeMessageOnlyFromTheLead) {
  WithLead();
  // Three segments, numbered 0 to 2.
  ASSERT_EQ(Send(Pattern(1, 3000)), 0u);
  TakeSent();
  Uc(Nack(1, 1));
  EXPECT_EQ(Segs(), SegList{"1:1r"});
  Uc(Nack(1, 3));  // beyond the message
  Uc(Nack(1, 1, kLeadB));
  EXPECT_EQ(Segs(), SegList{});
  // Without a segment number the NACK asks for the whole message, including segment 1, which has
  // already been resent once.
  Uc(Nack(1, std::nullopt));
  EXPECT_EQ(Segs(), (SegList{"1:0r", "1:1r", "1:2r"}));
  for (int i = 0; i < 6; ++i) Uc(Nack(1, 2));
  // Segment 2 had one resend through the whole-message NACK, so of the six NACKs only four still
  // fit under the limit of five.
  EXPECT_EQ(Segs().size(), 4u) << "five resends of a segment at most";
}

TEST_F(LeadMsgTest, MessageMadeWithoutALeadWaitsForOne) {
  ASSERT_EQ(Send(Pattern(1, 10)), 0u);
  // Longer than the first wait of 500 ms, so one resend round passes with no lead. The later first
  // transmission must still go out unmarked.
  Tick(600 * kMs);
  EXPECT_EQ(TakeSent().size(), 0u) << "nothing goes to an unknown lead";
  Mc(Ping(4));
  auto sent = TakeSent();
  // The ping reply and the waiting message. The test does not depend on which goes first.
  ASSERT_EQ(sent.size(), 2u);
  const Sent &msg = sent[0].has_body ? sent[0] : sent[1];
  EXPECT_TRUE(msg.has_body);
  EXPECT_EQ(msg.to_ip, kLeadA);
  EXPECT_FALSE(msg.is_rxmt) << "the lead hears it for the first time";
  Uc(Ack(1));
  EXPECT_EQ(NextStatus().status, 0u);
}

TEST_F(LeadMsgTest, MessageNoLeadEverHearsEndsAsIfSent) {
  ASSERT_EQ(Send(Pattern(1, 10)), 0u);
  // Up to 11 seconds in steps of 10 ms, just beyond the 10.5 seconds that all the waits add up to.
  for (int i = 0; i < 1100 && g_events.Size() == 0; ++i) Tick(10 * kMs);
  EXPECT_EQ(NextStatus().status, PKGDIST_ERR_MAX_RETRY);
  EXPECT_EQ(TakeSent().size(), 0u);
}

TEST_F(LeadMsgTest, TwoMessagesOnOneLoopShareOneStatusChannel) {
  WithLead();
  int a = 0, b = 0;
  ASSERT_EQ(Send(Pattern(1, 10), &a), 0u);
  ASSERT_EQ(Send(Pattern(2, 10), &b), 0u);
  // Both messages use the same loop, so their two contexts hang on one status client.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_tubo_db), 1u);
  // Acknowledged in reverse order: the status has to follow the sequence, not the order of
  // sending.
  Uc(Ack(2));
  EXPECT_EQ(NextStatus().ctx, &b);
  // The context of the first message still needs the client.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_tubo_db), 1u);
  Uc(Ack(1));
  EXPECT_EQ(NextStatus().ctx, &a);
  EXPECT_TRUE(ClientsGone());
}

}  // namespace
}  // namespace pkgdist::recv::testing
