// Lead tracking, fail-over, restarts and ping replies, with a hand-moved clock.
#include <gtest/gtest.h>

#include "ctrl_recv_test_util.h"
#include "data_recv_stub.h"
#include "platform/testing.hpp"

namespace pkgdist::recv::testing {
namespace {

class LeadTest : public RecvTest {
 protected:
  // The next lead-change callback.
  Event NextChange() { return NextEvent("lead"); }
  // Reads the recorded calls by index until the stub reports no more, then clears them, so each
  // use returns only what happened since the last one.
  std::vector<pkgdist_data_recv_stub_call> Hooks() {
    std::vector<pkgdist_data_recv_stub_call> out;
    pkgdist_data_recv_stub_call c;
    for (uint32_t i = 0; pkgdist_data_recv_stub_get(i, &c) == 0; ++i) out.push_back(c);
    pkgdist_data_recv_stub_clear();
    return out;
  }
};

TEST_F(LeadTest, FirstMessageMakesItsSenderTheLeadAndIsTakenInSequence) {
  AttachAll();
  // The stream begins in the middle, at sequence 10. This first message is accepted without
  // waiting for those before it.
  Mc(Segment(10, 0, 10));
  EXPECT_EQ(G_lead_uc_addr, kLeadA);
  EXPECT_EQ(G_lead_pid, 100u);
  EXPECT_STREQ(G_lead_node_str, "1/10/CPU0") << "named after the lead's msg_nodeid";
  // The callbacks arrive from the loop's thread, so the test waits for both before looking at
  // their order.
  ASSERT_TRUE(g_events.WaitFor(2));
  auto ev = g_events.Take();
  EXPECT_EQ(ev[0].what, "lead");
  EXPECT_EQ(ev[0].lead_ip, kLeadA);
  EXPECT_EQ(ev[0].failover, 0);
  EXPECT_EQ(ev[1].what, "msg");
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].IsAck());
  // The message is number 10, so the stream is taken as complete up to 9.
  EXPECT_EQ(sent[0].hdr.mc_ack_sequence, 9u) << "nothing before the first message is asked for";
  auto hooks = Hooks();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].which, uint32_t{PKGDIST_STUB_NEW_LEAD});
  EXPECT_EQ(hooks[0].lead_ip, kLeadA) << "data receive is told after the lead is recorded";
  // The hook must run with the receive lock released.
  EXPECT_EQ(hooks[0].rx_lock_held, 0);
}

TEST_F(LeadTest, FirstPingSetsTheStreamAndIsAnsweredWithItsTimestamp) {
  Datagram p = Ping(10);
  p.timestamp = 123456789;
  Mc(p);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u) << "no NACK";
  const Sent &r = sent[0];
  EXPECT_EQ(r.hdr.msg_id, uint32_t{PKGDIST_CTRL_PING_REPLY});
  EXPECT_EQ(r.hdr.sequence, 10u);
  EXPECT_EQ(r.hdr.timestamp, 123456789u);
  EXPECT_EQ(r.hdr.node_ip, kMe);
  EXPECT_EQ(r.hdr.card_class, 2u);
  EXPECT_EQ(r.hdr.msg_nodeid, 0x10203u);
  EXPECT_EQ(r.to_ip, kLeadA);
  // A repeated sequence is still answered. The absence of a timestamp carries over into the reply
  // instead of becoming a 0.
  Datagram no_ts = Ping(10);
  no_ts.timestamp.reset();
  Mc(no_ts);
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(pkgdist_ctrl_msg_hdr_has_timestamp(&sent[0].hdr));
}

TEST_F(LeadTest, SecondLeadIsRefusedWhileTheLeadIsHeardThenTakesOverWithFailover) {
  AttachAll();
  Mc(Ping(4));
  EXPECT_EQ(NextChange().failover, 0);
  // Segment 1 of a 3000-byte message, which leaves an incomplete entry in the receive table for
  // the takeover to clear.
  Mc(Segment(5, 1, 3000));  // half a message of A
  platform_test::krono_clear("pkgdist_recv_lib");
  // Twelve rounds of 500 ms. A is heard in every second round, so its silence never exceeds one
  // second and each of B's pings is refused.
  for (int i = 0; i < 12; ++i) {
    Advance(500 * kMs);
    Mc(Ping(50, kLeadB, 7));
    if (i % 2 == 0) Mc(Ping(5));  // A still pings now and then
  }
  EXPECT_EQ(G_lead_uc_addr, kLeadA);
  EXPECT_EQ(Crt("MC LEAD FO DROP"), 12u);
  EXPECT_EQ(g_events.Size(), 0u);

  // A falls silent for the lead window: B takes over.
  Advance(G_ctrl_rto.lead_timeout);
  Mc(Ping(50, kLeadB, 7));
  Event e = NextChange();
  EXPECT_EQ(e.lead_ip, kLeadB);
  EXPECT_EQ(e.lead_pid, 7u);
  EXPECT_EQ(e.failover, 1);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u) << "nothing of A's is completed by B";
  // The stream starts again at B's own number; A's position of 5 plays no part.
  EXPECT_EQ(G_ctrl_mc_last_sequence, 50u);
  EXPECT_EQ(G_ctrl_mc_last_ack_sequence, 50u);
  // One for A at the start and one for B.
  EXPECT_EQ(Crs("NEW LEAD       "), 2u);
}

TEST_F(LeadTest, OnlyTheFirstAndEleventhRefusalAreTraced) {
  Mc(Ping(4));
  platform_test::krono_clear("pkgdist_recv_lib");
  // The clock stands still, so the lead's window cannot run out and all twelve pings are refused.
  for (int i = 0; i < 12; ++i) Mc(Ping(50, kLeadB, 7));
  size_t traced = 0;
  // Adds 1 for each record that begins with the text.
  for (const auto &r : platform_test::krono_records("pkgdist_recv_lib")) traced += r.text.find("Second Lead") == 0;
  EXPECT_EQ(traced, 2u);
  // Refusals that are not traced are still counted.
  EXPECT_EQ(Crt("MC LEAD FO DROP"), 12u);
}

TEST_F(LeadTest, UnicastNeverMakesALead) {
  AttachAll();
  // With no lead known, neither a message nor a ping on the unicast socket is accepted, answered
  // or reported.
  Uc(UcSegment(1, 0, 10));
  Datagram p = Ping(3);
  Uc(p);
  EXPECT_EQ(G_lead_uc_addr, 0u);
  EXPECT_EQ(TakeSent().size(), 0u);
  EXPECT_EQ(g_events.Size(), 0u);
  // The same ping on the multicast socket does make a lead.
  Mc(Ping(3));
  EXPECT_EQ(NextChange().lead_ip, kLeadA);
  // After A's window, B on the unicast socket still does not take over.
  Advance(G_ctrl_rto.lead_timeout + kMs);
  Datagram b = UcSegment(1, 0, 10);
  // The segment helper speaks for A, so the sender is changed to B by hand.
  b.node_ip = kLeadB;
  Uc(b);
  Uc(Ping(3, kLeadB));
  EXPECT_EQ(G_lead_uc_addr, kLeadA);
  EXPECT_EQ(g_events.Size(), 0u);
}

TEST_F(LeadTest, DatagramsWhoseSourceIsNotTheirNodeAreDropped) {
  AttachAll();
  Mc(Ping(4));
  NextChange();
  TakeSent();
  // A stranger speaking with the lead's address, or with another card's.
  ProcessDatagram(Bytes(Segment(5, 0, 10)), false, kOther);
  ProcessDatagram(Bytes(Ping(100)), false, kOther);
  ProcessDatagram(Bytes(Ping(100, kLeadA, 999)), true, kOther);
  ProcessDatagram(Bytes(Ack(1)), true, kOther);
  EXPECT_EQ(Crt("MC BAD PKT RECV"), 2u);
  EXPECT_EQ(Crt("UC BAD PKT RECV"), 2u);
  // The third datagram carried pid 999. Had it been accepted, it would have looked like a restart
  // of the lead.
  EXPECT_EQ(G_lead_pid, 100u);
  // Still the value of the first ping, so the forged ping 100 did not move the stream.
  EXPECT_EQ(G_ctrl_mc_last_sequence, 4u);
  EXPECT_EQ(TakeSent().size(), 0u);
  EXPECT_EQ(g_events.Size(), 0u);
}

TEST_F(LeadTest, NewPidIsARestartWithoutFailover) {
  AttachAll();
  Mc(Ping(40));
  NextChange();
  // Moves the unicast position to 7, so that its reset by the restart can be seen.
  Uc(UcSegment(7, 0, 10));
  ASSERT_TRUE(g_events.WaitFor(1));
  g_events.Take();
  // An unfinished message of the old process, which must not survive the restart.
  Mc(Segment(41, 1, 3000));
  TakeSent();
  Hooks();
  // Same address, different pid: a restart and not a takeover, hence no failover flag.
  Mc(Ping(1, kLeadA, 200));
  Event e = NextChange();
  EXPECT_EQ(e.lead_pid, 200u);
  EXPECT_EQ(e.failover, 0);
  EXPECT_EQ(Crs("NEW PID        "), 1u);
  EXPECT_EQ(G_ctrl_uc_last_sequence, 0u);
  EXPECT_EQ(G_ctrl_mc_last_sequence, 1u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_recv_rx_msg_db), 0u);
  EXPECT_EQ(Hooks().size(), 1u);
  // The new process's first messages are new, whatever the old one used.
  Mc(Segment(2, 0, 10));
  // Sequences 2 and 1 lie below the old positions of 41 and 7. Without the reset they would pass
  // for repeats.
  Uc(UcSegment(1, 0, 10));
  ASSERT_TRUE(g_events.WaitFor(2));
}

TEST_F(LeadTest, PingFarBelowTheStreamIsARestartWithTheSamePid) {
  AttachAll();
  Mc(Ping(100));
  NextChange();
  // Exactly kRestartDrop below the stream is the largest drop still taken for reordering. Ping 1
  // further down lies 99 below and counts as a restart.
  Mc(Ping(100 - kRestartDrop));  // within reach of a reordered ping
  EXPECT_EQ(g_events.Size(), 0u);
  Mc(Ping(1));
  EXPECT_EQ(NextChange().failover, 0);
  EXPECT_EQ(G_ctrl_mc_last_sequence, 1u);
  // Follows directly on ping 1, so its delivery shows that the stream really was moved back.
  Mc(Segment(2, 0, 10));
  ASSERT_TRUE(g_events.WaitFor(1));
  EXPECT_EQ(g_events.Take().at(0).what, "msg");
}

TEST_F(LeadTest, RestartSeenOnUnicastTakesTheMulticastStreamFromTheNextPing) {
  AttachAll();
  Mc(Ping(5));
  NextChange();
  // This one still comes from the old process and lifts the unicast position to 3000. The next,
  // with sequence 1 and a new pid, reveals the restart.
  Uc(UcSegment(3000, 0, 10, 2));  // the restarted lead's unicast, pid 300
  Datagram d = UcSegment(1, 0, 10);
  d.pid = 300;
  Uc(d);
  ASSERT_TRUE(g_events.WaitFor(3));  // message, restart, message
  g_events.Take();
  TakeSent();
  // The old multicast stream stood at 5. Measured from there, ping 900 would open a gap of
  // hundreds of messages to ask for.
  Mc(Ping(900, kLeadA, 300));
  auto sent = TakeSent();
  // The one datagram is the ping reply, so no NACK went out.
  ASSERT_EQ(sent.size(), 1u) << "no placeholders for the lead's whole history";
  EXPECT_EQ(sent[0].hdr.sequence, 900u);
  EXPECT_EQ(G_ctrl_mc_last_sequence, 900u);
}

TEST_F(LeadTest, RegisteringWhileALeadIsKnownTellsAtOnce) {
  ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop_->loop(), LeadChgCb, nullptr), 0u);
  EXPECT_EQ(g_events.Size(), 0u) << "no lead yet";
  Mc(Ping(3));
  NextChange();
  int ctx = 0;
  // No datagram arrives after this call, so the event below can only come from the registration
  // itself.
  ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop_->loop(), LeadChgCb, &ctx), 0u);
  Event e = NextChange();
  EXPECT_EQ(e.lead_ip, kLeadA);
  EXPECT_EQ(e.lead_pid, 100u);
  EXPECT_EQ(e.failover, 0);
  EXPECT_EQ(e.ctx, &ctx);
  // Dropped: later changes are not told; a null loop is refused.
  EXPECT_EQ(instcomm_pkgdist_ctrl_register_lead_change(nullptr, nullptr, nullptr), PKGDIST_ERR_INVAL);
  // A null callback removes the registration for this loop.
  EXPECT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop_->loop(), nullptr, nullptr), 0u);
  // The new pid is a lead change that would have been reported before.
  Mc(Ping(1, kLeadA, 555));
  EXPECT_EQ(G_lead_pid, 555u);
  // A callback would arrive from the loop's thread, so it gets some time before its absence is
  // checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_events.Size(), 0u);
}

TEST_F(LeadTest, HandlersAreOnlyForClassesTwoToFive) {
  // The values on both sides of the range: 1 lies just below it and 6 just above.
  for (uint32_t c : {0u, 1u, 6u}) {
    EXPECT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(loop_->loop(), c, MsgCb, nullptr), PKGDIST_ERR_INVAL) << c;
  }
  EXPECT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(nullptr, 2, MsgCb, nullptr), PKGDIST_ERR_INVAL);
  // A null callback means detach, and detaching where nothing is attached succeeds.
  EXPECT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(loop_->loop(), 4, nullptr, nullptr), 0u) << "nothing to detach";
}

}  // namespace
}  // namespace pkgdist::recv::testing
