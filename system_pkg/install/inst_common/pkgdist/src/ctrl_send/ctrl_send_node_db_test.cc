// The receiver table, receiver-change delivery and the checks of every
// datagram that reaches the lead.
#include "ctrl_send_test_util.h"
#include "data_send_stub.h"
#include "pkgdist_status.h"
#include "platform/nodeid.h"

namespace pkgdist::lead::testing {
namespace {

// Drives the receiver table through datagrams and a controlled clock, then checks the reported
// changes, the counters and the lookups. Reports arrive on the client's loop thread, so Changes
// waits for the expected number and also checks the thread and context of each. Tests that expect
// no report sleep briefly and then look at the event list. A change reads as state, low byte of
// the address and pid, as in "DEAD 11/100".
class NodeDbTest : public LeadTest {
 protected:
  void Register() { ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop_->loop(), RecvChgCb, &ctx_), 0u); }
  std::vector<std::string> Changes(size_t n) {
    EXPECT_TRUE(g_events.WaitFor(n));
    std::vector<std::string> out;
    for (const Event &e : g_events.Take()) {
      EXPECT_EQ(e.thread, loop_->id());
      EXPECT_EQ(e.ctx, &ctx_);
      out.push_back((e.alive ? "ALIVE " : "DEAD ") + std::to_string(e.node_ip & 0xFF) + "/" + std::to_string(e.pid));
    }
    return out;
  }
  int ctx_ = 0;
};

TEST_F(NodeDbTest, NewRestartedAndSilentReceiversAreReportedOnTheClientsLoop) {
  Register();
  Hello(R1, 100);
  Hello(R1, 100);  // nothing new
  EXPECT_EQ(Changes(1), (std::vector<std::string>{"ALIVE 11/100"}));
  Hello(R1, 101);  // restart
  EXPECT_EQ(Changes(2), (std::vector<std::string>{"DEAD 11/100", "ALIVE 11/101"}));

  // The check allows silence of exactly the timeout, so this covers the last moment at which the
  // receiver still counts; the Tick below goes one past it.
  Advance(G_ctrl_sto.node_dead_timeout);
  pkgdist_ctrl_node_check_dead();  // exactly the dead time: still alive
  EXPECT_EQ(instcomm_pkgdist_node_class_count(3, nullptr), 1u);
  Tick(1);
  EXPECT_EQ(Changes(1), (std::vector<std::string>{"DEAD 11/101"}));
  EXPECT_EQ(instcomm_pkgdist_node_class_count(3, nullptr), 0u);
  // This ACK carries pid 100 while the table holds 101, so it is a restart as well. No second DEAD
  // follows, because the silent process was already reported.
  Receive(Ack(R1, 5));  // any datagram brings it back
  EXPECT_EQ(Changes(1), (std::vector<std::string>{"ALIVE 11/100"}));
  // The DEAD reported for the restart is not counted here; only the timeout raises this counter.
  EXPECT_EQ(Css("NODE DEAD"), 1u);
  EXPECT_EQ(Css("NODE ALIVE"), 1u);
}

TEST_F(NodeDbTest, RestartResetsTheReceiversSequenceButNotOurs) {
  Hello(R1, 100);
  // 9 stands for progress made with the old process, which the restart must wipe.
  pkgdist_ctrl_node_set_recv_uc_sequence(R1, 9);
  EXPECT_EQ(pkgdist_ctrl_node_get_next_uc_sequence(R1), 1u);
  EXPECT_EQ(pkgdist_ctrl_node_get_next_uc_sequence(R1), 2u);
  Datagram seg = Segment(R1, 1, 0, 1, 1);
  EXPECT_EQ(pkgdist_ctrl_node_get_recv_uc_sequence(R1), 9u);
  seg.pid = 200;
  Receive(seg);  // a message of the restarted process reveals it
  // The restart resets the value to 0, and the message with sequence 1 then sets it to 1.
  EXPECT_EQ(pkgdist_ctrl_node_get_recv_uc_sequence(R1), 1u);
  EXPECT_EQ(pkgdist_ctrl_node_get_next_uc_sequence(R1), 3u);
  // Exactly one call: the first Hello created the entry and did not count as a restart.
  ASSERT_EQ(pkgdist_data_send_stub_count(), 1u);
  pkgdist_data_send_stub_call call;
  pkgdist_data_send_stub_get(0, &call);
  EXPECT_EQ(call.node_ip, R1);
  // The hook must run without the table's lock, which UpdateNodeDb releases before calling it.
  EXPECT_EQ(call.node_lock_held, 0);
}

TEST_F(NodeDbTest, UnknownAddressHasNoIdentity) {
  EXPECT_EQ(instcomm_pkgdist_get_nodeid_for_ip(R3), nullptr);
  EXPECT_STREQ(instcomm_pkgdist_get_node_str_for_ip(R3), "unknown");
  EXPECT_EQ(pkgdist_ctrl_node_get_next_uc_sequence(R3), 1u);
  // Asking twice gives 1 both times, as there is no entry to keep a counter in.
  EXPECT_EQ(pkgdist_ctrl_node_get_next_uc_sequence(R3), 1u);
  EXPECT_EQ(pkgdist_ctrl_node_get_recv_uc_sequence(R3), 0u);
  Hello(R3);
  nodeid *id = instcomm_pkgdist_get_nodeid_for_ip(R3);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->rack, 1u);
  EXPECT_EQ(id->slot, 0x0Du);
  EXPECT_STRNE(instcomm_pkgdist_get_node_str_for_ip(R3), "unknown");
}

TEST_F(NodeDbTest, ClassCountsFollowTheSharedMatchingRule) {
  // Receivers of classes 1, 2, 5, 11 and 7, and a dead one of class 1.
  const uint32_t classes[] = {1, 2, 5, 11, 7, 1};
  for (uint32_t i = 0; i < 6; ++i) Hello(0xC6120020 + i, 100, classes[i]);
  // Time passes without a timer run, so the next loop can refresh five receivers before the check
  // finds the sixth silent.
  Advance(G_ctrl_sto.node_dead_timeout + 1);
  for (uint32_t i = 0; i < 5; ++i) Hello(0xC6120020 + i, 100, classes[i]);
  Tick(1);  // only the last one fell silent
  struct Case {
    uint32_t cls, want;
  } cases[] = {{1, 1}, {2, 1}, {3, 5}, {5, 1}, {6, 2}, {10, 5}, {11, 1}, {12, 2}, {13, 0}};
  // Class 1 yields 1 and not 2, because the second receiver of that class is dead. Classes 3 and
  // 10 take in all five live ones.
  for (const auto &c : cases) EXPECT_EQ(instcomm_pkgdist_node_class_count(c.cls, nullptr), c.want) << c.cls;
  // The interface refuses 4, 7, 8 and 9 without touching the caller's pointer;
  // a message to class 7 still expects every receiver.
  uint32_t *ips = reinterpret_cast<uint32_t *>(0x1);
  EXPECT_EQ(instcomm_pkgdist_node_class_count(7, &ips), 0u);
  EXPECT_EQ(ips, reinterpret_cast<uint32_t *>(0x1));
  EXPECT_EQ(pkgdist_node_class_count(7, nullptr), 5u);
  ips = nullptr;
  ASSERT_EQ(instcomm_pkgdist_node_class_count(12, &ips), 2u);
  EXPECT_EQ(ips[0], 0xC6120020u);
  // Class 12 matches the receivers of classes 1 and 11, which are at index 0 and 3, and the list
  // keeps the order in which they were added.
  EXPECT_EQ(ips[1], 0xC6120023u);
  free(ips);
}

TEST_F(NodeDbTest, MalformedDatagramsAreCountedOnceAndChangeNothing) {
  Register();
  const std::vector<std::vector<uint8_t>> raw = {
      {1, 2, 3},
      {0, 0, 0, 50, 1, 2, 3},
      {0, 0, 0, 2, 0xFF, 0xFF},
  };
  for (const auto &r : raw) ProcessDatagram(r.data(), r.size(), R1);
  Datagram ping(PKGDIST_CTRL_PING, R1, 100, 1);
  Receive(ping);
  Datagram six(6, R1, 100, 1);
  Receive(six);
  Receive(Ack(R1, 1), R2);  // speaking for another node
  // Three raw buffers, a ping, a type 6 datagram and an ACK whose header names R1 but which came
  // from R2 make six, one count each.
  EXPECT_EQ(Cst("UC BAD PKT RECV"), 6u);
  // None of them may create an entry, so the checks have to come before the table is updated.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_node_db), 0u);
  EXPECT_TRUE(TakeSent().empty());
  // A report that should not come cannot be waited for, so this gives a wrong one time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_events.Size(), 0u);
}

TEST_F(NodeDbTest, ChangesAreReportedOnlyWhileRegistered) {
  Hello(R1);
  Register();  // R1 is not reported again
  Hello(R2);
  EXPECT_EQ(Changes(1), (std::vector<std::string>{"ALIVE 12/100"}));
  // A null callback ends the registration, so R3 below goes unreported.
  ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop_->loop(), nullptr, nullptr), 0u);
  Hello(R3);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(g_events.Size(), 0u);
  // A callback without a loop to run it on is refused.
  EXPECT_TRUE(
      PKGDIST_STATUS_IS(instcomm_pkgdist_ctrl_register_recv_change(nullptr, RecvChgCb, nullptr), PKGDIST_N_INVAL));
}

}  // namespace
}  // namespace pkgdist::lead::testing
