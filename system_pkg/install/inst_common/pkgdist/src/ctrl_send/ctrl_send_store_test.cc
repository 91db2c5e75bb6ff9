// The lead's message store, acknowledgements, retransmission and completion,
// driven through the public interface with a hand-moved clock and a recorded
// wire; statuses arrive through a real event loop.
#include <stdlib.h>

#include <fstream>

#include "ctrl_send_test_util.h"
#include "data_send_stub.h"
#include "pkgdist_status.h"
#include "private_mounts.h"

namespace pkgdist::lead::testing {
namespace {

using StoreTest = LeadTest;

// The step 13 is odd, so the values repeat only after 256 bytes. As 1390 is no multiple of 256,
// neighbouring segments differ: byte 0 is 1 and byte 1390 is 151, so swapped segments would show
// in a comparison.
std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

// Leaves out pings and other traffic, so a test can count message segments without caring what
// else the lead sent.
std::vector<Sent> Segments(const std::vector<Sent> &sent) {
  std::vector<Sent> out;
  for (const Sent &s : sent) {
    if (s.hdr.msg_id == PKGDIST_CTRL_MSG) out.push_back(s);
  }
  return out;
}

uint64_t Status(uint32_t n) { return pkgdist_status(n); }

// 2781 bytes are two full segments and one byte more, so the cut gives 1390, 1390 and 1. The pings
// before and after show which sequence number the lead announces at each point.
TEST_F(StoreTest, MessageIsCutIntoNumberedSegmentsOf1390Bytes) {
  ASSERT_EQ(pkgdist_ctrl_send_ping_send(), 0u);
  const auto msg = Bytes(2781);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), msg.size(), 3, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(pkgdist_ctrl_send_ping_send(), 0u);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].hdr.msg_id, PKGDIST_CTRL_PING);
  EXPECT_EQ(sent[0].hdr.sequence, 1u);  // before any message
  EXPECT_EQ(sent[4].hdr.sequence, 2u);  // the newest message's
  std::vector<uint8_t> joined;
  for (int i = 1; i <= 3; ++i) {
    const Sent &s = sent[i];
    // Joining the data in the order of sending and comparing it with the input shows that no byte
    // is lost, repeated or moved at a cut.
    EXPECT_TRUE(s.multicast);
    EXPECT_EQ(s.hdr.sequence, 2u);
    EXPECT_EQ(s.hdr.segment, static_cast<uint32_t>(i - 1));
    EXPECT_EQ(s.hdr.card_class, 3u);
    EXPECT_EQ(s.hdr.node_ip, kLeadIp);
    EXPECT_EQ(s.segment_size, 1390u);
    EXPECT_EQ(s.total_size, 2781u);
    EXPECT_FALSE(s.is_rxmt);
    EXPECT_TRUE(s.dest_ids.empty());
    EXPECT_LE(s.frame_len, 1472u);
    joined.insert(joined.end(), s.data.begin(), s.data.end());
  }
  EXPECT_EQ(sent[1].data.size(), 1390u);
  EXPECT_EQ(sent[3].data.size(), 1u);
  EXPECT_EQ(joined, msg);

  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 1, 5, 2, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(TakeSent().at(0).hdr.sequence, 3u);  // one counter for every class
}

TEST_F(StoreTest, PingCarriesATimeStampOnlyWhileTimesAreMeasured) {
  ASSERT_EQ(pkgdist_ctrl_send_ping_send(), 0u);
  // The handle is a process-wide global, so it is put back right after the ping that has to see it
  // as null.
  uint32_t *histograms = pkgdist_cst_gauge_histogram_hdl;
  pkgdist_cst_gauge_histogram_hdl = nullptr;  // a registry that refused the table
  ASSERT_EQ(pkgdist_ctrl_send_ping_send(), 0u);
  pkgdist_cst_gauge_histogram_hdl = histograms;
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  for (const Sent &s : sent) {
    EXPECT_TRUE(s.multicast);
    EXPECT_TRUE(pkgdist_ctrl_msg_hdr_has_timestamp(&s.hdr));  // always carried
    EXPECT_LE(s.frame_len, 65u);
  }
  EXPECT_NE(sent[0].hdr.timestamp, 0u);
  EXPECT_EQ(sent[1].hdr.timestamp, 0u);
}

// 257 is the longest list accepted, as the next test refuses 258. It leaves 100 bytes of data per
// segment, so 250 bytes go out as 100, 100 and 50, and each frame still fits into 1472 bytes.
TEST_F(StoreTest, DestinationListShrinksTheSegmentsAndIsCarriedInEach) {
  std::vector<uint32_t> ids(257);
  for (uint32_t i = 0; i < 257; ++i) ids[i] = 0xC6120100 + i;
  const auto msg = Bytes(250);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), msg.size(), 2, 4, ids.data(), 257, nullptr, nullptr, nullptr),
            0u);
  auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 3u);
  for (const Sent &s : sent) {
    EXPECT_EQ(s.segment_size, 100u);
    EXPECT_EQ(s.dest_ids, ids);
    EXPECT_LE(s.frame_len, 1472u);
  }
  // A list under another card class is carried too.
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), msg.size(), 2, 3, ids.data(), 2, nullptr, nullptr, nullptr),
            0u);
  // Two destinations cost far less room than 257, so the segment size is 1375 and the 250 bytes
  // fit into one segment.
  sent = TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].segment_size, 1375u);
  EXPECT_EQ(sent[0].dest_ids.size(), 2u);
}

TEST_F(StoreTest, RefusedMessagesSendNothingAndUseNoSequence) {
  std::vector<uint32_t> ids(258, R1);
  const auto msg = Bytes(10);
  struct Case {
    const char *why;
    const void *buf;
    size_t len;
    uint32_t msg_class, card_class;
    uint32_t *ids;
    uint32_t cnt;
  } cases[] = {
      {"258 destinations", msg.data(), 10, 2, 4, ids.data(), 258},
      {"length 0", msg.data(), 0, 2, 3, nullptr, 0},
      {"no buffer", nullptr, 10, 2, 3, nullptr, 0},
      {"class 0", msg.data(), 10, 0, 3, nullptr, 0},
      {"class 6", msg.data(), 10, 6, 3, nullptr, 0},
      {"card class 14", msg.data(), 10, 2, 14, nullptr, 0},
      {"node list without list", msg.data(), 10, 2, 4, nullptr, 0},
      {"count without list", msg.data(), 10, 2, 3, nullptr, 3},
  };
  // Each row breaks one rule and keeps the other arguments valid, so a refusal can be put down to
  // that rule.
  for (const auto &c : cases) {
    EXPECT_TRUE(PKGDIST_STATUS_IS(instcomm_pkgdist_ctrl_send_mc_msg(c.buf, c.len, c.msg_class, c.card_class, c.ids,
                                                                    c.cnt, nullptr, nullptr, nullptr),
                                  PKGDIST_N_INVAL))
        << c.why;
  }
  // A status callback is delivered through an event loop, so giving one without a loop is refused
  // before anything is stored.
  EXPECT_TRUE(PKGDIST_STATUS_IS(
      instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, nullptr, McStatusCb, nullptr),
      PKGDIST_N_INVAL))
      << "callback without loop";
  EXPECT_TRUE(PKGDIST_STATUS_IS(instcomm_pkgdist_ctrl_send_uc_msg(R1, msg.data(), 0, 2, nullptr, nullptr, nullptr),
                                PKGDIST_N_INVAL));
  {
    // The store itself refuses what the data side could hand it wrongly.
    DbLock lock(G_ctrl_send_msg_db, "test");
    // The store is called directly here, so these checks hold even for a caller that skips those
    // of the public functions. The lock is held because the store expects its caller to hold it.
    EXPECT_TRUE(
        PKGDIST_STATUS_IS(pkgdist_ctrl_send_msg_add(50, msg.data(), 0, 1, 3, nullptr, 0, 1, 1), PKGDIST_N_INVAL));
    // Card class 4 needs a destination list, and the next two calls show that it is refused
    // without one for either value of the eighth argument.
    EXPECT_TRUE(
        PKGDIST_STATUS_IS(pkgdist_ctrl_send_msg_add(50, msg.data(), 10, 1, 4, nullptr, 0, 1, 1), PKGDIST_N_INVAL));
    EXPECT_TRUE(
        PKGDIST_STATUS_IS(pkgdist_ctrl_send_msg_add(50, msg.data(), 10, 1, 4, nullptr, 0, 0, 1), PKGDIST_N_INVAL));
    EXPECT_TRUE(
        PKGDIST_STATUS_IS(pkgdist_ctrl_send_msg_add(50, msg.data(), 10, 1, 3, nullptr, 2, 1, 1), PKGDIST_N_INVAL));
  }
  // A refusal must leave nothing behind: no frame, no used sequence number, no stored message and
  // no context. A used number would look like a lost message to the receivers, which ask for gaps.
  EXPECT_TRUE(TakeSent().empty());
  EXPECT_EQ(G_ctrl_mc_sequence, 1u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_ctx_db), 0u);
}

// The lead does not know R2 when it sends to it, while R1 has said hello. Only for a receiver that
// is known does the sequence number advance from one message to the next.
TEST_F(StoreTest, UnicastNumbersPerReceiver) {
  const auto msg = Bytes(5);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_uc_msg(R2, msg.data(), 5, 2, nullptr, nullptr, nullptr), 0u);
  }
  Hello(R1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_uc_msg(R1, msg.data(), 5, 2, nullptr, nullptr, nullptr), 0u);
  }
  std::vector<uint32_t> r1, r2;
  for (const Sent &s : Segments(TakeSent())) {
    EXPECT_FALSE(s.multicast);
    EXPECT_EQ(s.to_port, 5007);
    EXPECT_TRUE(s.hdr.is_uc);
    EXPECT_FALSE(pkgdist_ctrl_msg_hdr_has_card_class(&s.hdr));
    (s.to_ip == R1 ? r1 : r2).push_back(s.hdr.sequence);
  }
  EXPECT_EQ(r2, (std::vector<uint32_t>{1, 1}));  // never heard: always 1
  EXPECT_EQ(r1, (std::vector<uint32_t>{1, 2, 3}));
}

// R3 announces another kind of card, yet card class 3 takes it in, so three nodes have to answer.
// The first multicast message has sequence 2, which is the number the ACKs name.
TEST_F(StoreTest, MulticastToAClassCompletesWhenEveryExpectedReceiverAcks) {
  Hello(R1);
  Hello(R2);
  Hello(R3, 100, 2);  // a line card: not expected for class 1
  int ctx = 0;
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, &ctx), 0u);
  Receive(Ack(R1, 2));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 1u);  // still waiting for R2 and R3
  Receive(Ack(R2, 2));
  Receive(Ack(R3, 2));
  // The status arrives on the loop's own thread, so the test has to wait for it instead of looking
  // at once.
  ASSERT_TRUE(g_events.WaitFor(1));
  const Event e = g_events.Take().at(0);
  EXPECT_EQ(e.what, "mc");
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.ctx, &ctx);
  EXPECT_EQ(e.thread, loop_->id());
  ASSERT_EQ(e.nodes.size(), 3u);
  for (const node_status &n : e.nodes) EXPECT_EQ(n.status, 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 0u);

  // A second ACK finds nothing.
  Receive(Ack(R1, 2));
  EXPECT_EQ(g_events.Size(), 0u);
}

// No receiver is known when the message is added, so it expects nobody. It does not complete on
// that account but waits for a first ACK, whose sender is then added to the array that the
// callback gets.
TEST_F(StoreTest, UnexpectedAckerJoinsTheArrayAndAnEmptyArrayCompletesOnTheFirstAck) {
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  // The last argument is a cumulative acknowledgement of 1, below the message's sequence 2, so the
  // hello itself completes nothing and the ACK after it does.
  Hello(R1, 100, 3, 1);  // came alive after the message was added
  Receive(Ack(R1, 2));
  ASSERT_TRUE(g_events.WaitFor(1));
  const Event e = g_events.Take().at(0);
  EXPECT_EQ(e.status, 0u);
  ASSERT_EQ(e.nodes.size(), 1u);
  EXPECT_EQ(e.nodes[0].node_ip, R1);
  EXPECT_EQ(e.nodes[0].status, 0u);
}

// The first message is added while only R1 is known and the second when R2 is known too, so
// sequence 2 expects one node and sequence 3 expects two.
TEST_F(StoreTest, CumulativeAcknowledgementCompletesEachMessageWithItsOwnArray) {
  Hello(R1);
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  Hello(R2);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  // R2's ACK of 3 says it finished everything up to 2 before.
  Receive(Ack(R2, 3, 3));  // an mc_ack not below the sequence counts as sequence - 1
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 2u);  // both still wait for R1
  Hello(R1, 100, 3, 3);                                              // R1's ping reply covers both
  ASSERT_TRUE(g_events.WaitFor(2));
  auto events = g_events.Take();
  // R2's cumulative acknowledgement reached message 2 as well, but did not add R2 to the array.
  // Only an ACK that names the message itself adds a sender that was not expected.
  EXPECT_EQ(events[0].nodes.size(), 1u);  // message 2 expected R1 only
  EXPECT_EQ(events[1].nodes.size(), 2u);
  EXPECT_EQ(events[0].status, 0u);
  EXPECT_EQ(events[1].status, 0u);
}

TEST_F(StoreTest, AckOfAUnicastMessageAcknowledgesNoMulticastOne) {
  Hello(R1);
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_uc_msg(R1, msg.data(), 10, 2, loop_->loop(), UcStatusCb, nullptr), 0u);
  // The unicast message has sequence 1 and the multicast one has 2. The ACK also carries a
  // cumulative 5, above both, so the test would notice if that value were applied to multicast
  // messages on a unicast ACK.
  Datagram ack = Ack(R1, 1, 5);
  ack.is_uc = true;
  Receive(ack);
  ASSERT_TRUE(g_events.WaitFor(1));
  const Event e = g_events.Take().at(0);
  EXPECT_EQ(e.what, "uc");
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 1u);  // the multicast message still waits
}

// Limit and window are kept per segment. The first NACK causes a resend and the second comes 100
// ms later, inside the 200 ms window, so only one frame goes out.
TEST_F(StoreTest, NackResendsOneSegmentAtMostFiveTimesAndNotTwiceWithinTheWindow) {
  Hello(R1);
  const auto msg = Bytes(2781);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), msg.size(), 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  TakeSent();
  Receive(Nack(R1, 2, 2));
  Advance(100 * kMs);
  Receive(Nack(R1, 2, 2));  // within 200 ms of the resend: nothing
  auto sent = Segments(TakeSent());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hdr.segment, 2u);
  EXPECT_TRUE(sent[0].is_rxmt);
  EXPECT_EQ(sent[0].data.size(), 1u);

  // Each round is just past the window. One resend has been made already, so the first four rounds
  // bring the count to five and the last two are refused.
  for (int i = 0; i < 6; ++i) {
    Advance(201 * kMs);
    Receive(Nack(R1, 2, 2));
  }
  EXPECT_EQ(Segments(TakeSent()).size(), 4u);  // five resends in all
  Receive(Nack(R1, 2, 3));                     // beyond the message: nothing
  EXPECT_TRUE(Segments(TakeSent()).empty());
  // Two NACKs at the start, six in the loop and one for a segment that does not exist make nine: a
  // NACK is counted even if it causes no resend.
  EXPECT_EQ(Cst("MC NACK RECV"), 9u);
}

// 1391 bytes are one more than a segment holds, which gives two segments, and a NACK that names
// none of them brings back both.
TEST_F(StoreTest, NackWithoutSegmentResendsTheWholeMessage) {
  Hello(R1);
  const auto msg = Bytes(1391);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), msg.size(), 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  TakeSent();
  Receive(Nack(R1, 2));
  auto sent = Segments(TakeSent());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is_rxmt && sent[1].is_rxmt);
}

// R1 acknowledges and R2 stays silent, so the final status has to tell the two apart: the message
// fails as a whole, R1 shows success and R2 is still pending.
TEST_F(StoreTest, SilentReceiverEndsWithRetriesExhaustedAfterTheResendSpan) {
  Hello(R1);
  Hello(R2);
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  Receive(Ack(R1, 2));
  TakeSent();
  // Resends at 0.5, 1.5, 3, 5 and 7.5 s after the first send, the end 3 s later.
  std::vector<uint64_t> resend_at;
  // The wait grows by one acknowledgement timeout per resend: 0.5, 1, 1.5, 2 and 2.5 s add up to
  // 7.5 s, and the last wait of 3 s ends at 10.5 s. The bound of 11 s leaves a little room and
  // keeps a failing test from running on.
  for (uint64_t t = 0; t <= 11000 && g_events.Size() == 0; t += 250) {
    Tick(250 * kMs);
    for (const Sent &s : Segments(TakeSent())) {
      EXPECT_TRUE(s.is_rxmt);
      resend_at.push_back(t + 250);
    }
  }
  EXPECT_EQ(resend_at, (std::vector<uint64_t>{500, 1500, 3000, 5000, 7500}));
  ASSERT_TRUE(g_events.WaitFor(1));
  const Event e = g_events.Take().at(0);
  EXPECT_TRUE(PKGDIST_STATUS_IS(e.status, PKGDIST_N_MAX_RETRY));
  ASSERT_EQ(e.nodes.size(), 2u);
  EXPECT_EQ(e.nodes[0].status, 0u);
  EXPECT_EQ(e.nodes[1].status, Status(PKGDIST_N_PENDING));
  EXPECT_EQ(Cst("MC ACK TO MAX"), 1u);
}

// An acknowledgement timeout at the top of its range: the wait before the
// second resend (two timeouts) does not wrap to no wait at all.
TEST_F(StoreTest, AckTimeoutAtTheTopOfItsRangeWaitsForEver) {
  // Twice this value is 2^64, which becomes 0 in 64 bits. A wrapped wait would be over at once and
  // show up as another resend in the last tick.
  G_ctrl_sto.ack_timeout = uint64_t{1} << 63;
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  TakeSent();
  Tick(uint64_t{1} << 63);
  EXPECT_EQ(Segments(TakeSent()).size(), 1u);
  Tick(250 * kMs);
  EXPECT_TRUE(Segments(TakeSent()).empty());
}

// The four messages have sequences 2 to 5 and fall due together. One run takes three of them, and
// the fourth goes in the next run, when the first three are not due again because their second
// wait is longer.
TEST_F(StoreTest, AtMostThreeMessagesAreRetransmittedPerTimerRun) {
  Hello(R1);
  const auto msg = Bytes(10);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  }
  TakeSent();
  Tick(500 * kMs);
  EXPECT_EQ(Segments(TakeSent()).size(), 3u);
  Tick(250 * kMs);
  auto sent = Segments(TakeSent());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].hdr.sequence, 5u);
}

// Passing 1 as the second argument asks for a resend, which is held to the window and the limit.
// The lock is held throughout because these calls work on the store directly.
TEST_F(StoreTest, RetransmissionHonoursTheWindowAndTheLimit) {
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, nullptr, nullptr, nullptr), 0u);
  auto *m = static_cast<CTRL_SEND_DB *>(G_ctrl_send_msg_db.first);
  DbLock lock(G_ctrl_send_msg_db, "test");
  TakeSent();
  EXPECT_EQ(pkgdist_ctrl_send_msg_id_send(m->id, 1), 0u);  // right after the first send: resent
  EXPECT_EQ(Segments(TakeSent()).size(), 1u);
  EXPECT_EQ(pkgdist_ctrl_send_msg_id_send(m->id, 1), 0u);  // within the window: held back, 0
  EXPECT_TRUE(TakeSent().empty());
  // Exactly 200 ms is enough to leave the window, so each of the four calls resends, and with the
  // resend above the count reaches 5.
  for (int i = 0; i < 4; ++i) {
    Advance(200 * kMs);
    EXPECT_EQ(pkgdist_ctrl_send_msg_id_send(m->id, 1), 0u);
  }
  EXPECT_EQ(m->rxmt[0].count, 5u);
  // The window is looked at before the limit: 100 ms after the fifth resend the call still returns
  // 0, and only at 200 ms does it report that the retries are used up.
  Advance(100 * kMs);
  EXPECT_EQ(pkgdist_ctrl_send_msg_id_send(m->id, 1), 0u);  // the limit, but within the window
  Advance(100 * kMs);
  EXPECT_TRUE(PKGDIST_STATUS_IS(pkgdist_ctrl_send_msg_id_send(m->id, 1), PKGDIST_N_MAX_RETRY));
  EXPECT_TRUE(PKGDIST_STATUS_IS(pkgdist_ctrl_send_msg_id_send(12345, 0), PKGDIST_N_NOT_FOUND));
}

// A restarted receiver may have lost what its old process took in, so the messages waiting for it
// are marked with a warning instead of being counted as delivered. The test follows one message
// that this mark completes and one that still waits for another node.
TEST_F(StoreTest, RestartMarksEveryWaitingMessageWhateverRevealedIt) {
  Hello(R1);
  Hello(R2);
  const auto msg = Bytes(10);
  // Message 2 waits for R1 and R2; R1 acknowledges it before restarting.
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  Receive(Ack(R1, 2));
  // Message 3 waits for both.
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  // R2 restarts; its new process reveals itself with a NACK whose cumulative
  // acknowledgement (it starts at the lead's current sequence) covers both.
  Datagram nack = Nack(R2, 3);
  // The hello came from another process number, and this difference is what tells the lead that R2
  // restarted.
  nack.pid = 200;
  nack.mc_ack_sequence = 3;
  Receive(nack);
  // Message 2 is complete: R2 never acknowledged it, its process restarted.
  ASSERT_TRUE(g_events.WaitFor(1));
  Event e = g_events.Take().at(0);
  // R1 had acknowledged message 2, so R2's mark was the last answer missing. The warning becomes
  // the status of the whole message although R1 itself succeeded.
  EXPECT_EQ(e.status, PKGDIST_WARN_PID_CHANGE);
  EXPECT_EQ(e.nodes[1].status, PKGDIST_WARN_PID_CHANGE);
  // Message 3 is still waiting for R1; a ping reply of the new R2 process must
  // not turn its mark into an acknowledgement.
  Datagram reply(PKGDIST_CTRL_PING_REPLY, R2, 200, 3);
  Receive(reply);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 1u);
  // R1's ACK completes message 3, and R2's entry must still hold the warning, which shows that the
  // ping reply before it did not overwrite the mark.
  Receive(Ack(R1, 3));
  ASSERT_TRUE(g_events.WaitFor(1));
  e = g_events.Take().at(0);
  EXPECT_EQ(e.status, PKGDIST_WARN_PID_CHANGE);
  EXPECT_EQ(e.nodes[0].status, 0u);
  EXPECT_EQ(e.nodes[1].status, PKGDIST_WARN_PID_CHANGE);

  // The data side heard of it on this (the receive) thread, without the node lock.
  ASSERT_EQ(pkgdist_data_send_stub_count(), 1u);
  pkgdist_data_send_stub_call call;
  ASSERT_EQ(pkgdist_data_send_stub_get(0, &call), 0);
  EXPECT_EQ(call.which, static_cast<uint32_t>(PKGDIST_STUB_RECV_CHANGE));
  EXPECT_EQ(call.node_ip, R2);
  EXPECT_EQ(call.node_lock_held, 0);
}

// The counterpart to the restart test: an ACK that names the message itself proves that the new
// process has it, so the result is success and not the warning that a cumulative acknowledgement
// would leave.
TEST_F(StoreTest, ExplicitAckOfTheNewProcessCountsAsDelivered) {
  Hello(R1);
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
            0u);
  Datagram ack = Ack(R1, 2);
  ack.pid = 300;  // the new process reassembled the message and acknowledges it
  Receive(ack);
  ASSERT_TRUE(g_events.WaitFor(1));
  const Event e = g_events.Take().at(0);
  EXPECT_EQ(e.status, 0u);
  EXPECT_EQ(e.nodes.at(0).status, 0u);
}

// Both messages report to the same loop and therefore share one channel. Each has its own callback
// and context pointer, so a mix-up between the two kinds would show in the events.
TEST_F(StoreTest, StatusesOfOneLoopShareAChannelAndPickTheirCallbackByKind) {
  Hello(R1);
  const auto msg = Bytes(10);
  int a = 1, b = 2;
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, &a), 0u);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_uc_msg(R1, msg.data(), 10, 3, loop_->loop(), UcStatusCb, &b), 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_tubo_db), 1u);
  Datagram uc_ack = Ack(R1, 1);
  uc_ack.is_uc = true;
  // The unicast message was sent last but is acknowledged first, so the order of the events
  // follows completion and not sending.
  Receive(uc_ack);
  Receive(Ack(R1, 2));
  ASSERT_TRUE(g_events.WaitFor(2));
  auto events = g_events.Take();
  EXPECT_EQ(events[0].what, "uc");
  EXPECT_EQ(events[0].ctx, &b);
  EXPECT_EQ(events[1].what, "mc");
  EXPECT_EQ(events[1].ctx, &a);
  // The channel is taken down on the loop's side and may still be there when the second event is
  // seen, so the test polls for up to a second.
  for (int i = 0; i < 100 && pkgdist::testing::LockedCount(G_ctrl_send_tubo_db) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_tubo_db), 0u);  // gone with the last status
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_ctx_db), 0u);
}

// Cuts each matching line at "CTRL", so whatever the logger puts in front, which differs from run
// to run, is not compared. A matching line therefore has to contain that word. If the file cannot
// be opened, the result is empty.
std::vector<std::string> LogLines() {
  std::ifstream f(std::string("/var/log/install/") + program_invocation_short_name + ".log");
  std::vector<std::string> out;
  std::string l;
  while (std::getline(f, l)) {
    if (l.find("Pkgdist Status Callback") != std::string::npos) out.push_back(l.substr(l.find("CTRL")));
  }
  return out;
}

TEST_F(StoreTest, FileControlCompletionRunsOnTheCallingThreadAndFreesItsContext) {
  REQUIRE_PRIVATE_MOUNTS();
  // The log may already hold lines from earlier tests, so their number is noted and only the lines
  // after it are compared.
  const size_t logged = LogLines().size();
  Hello(R1);
  Hello(R2);
  // Allocated with malloc and never freed by the test, since it is handed over with the context.
  auto *box = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  *box = 77;
  uint32_t id = 0;
  // No loop is given here, so the completion runs inside the Receive call that brings the last
  // ACK, and the test can look at the stub without waiting.
  ASSERT_EQ(pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr, pkgdist_data_send_file_msg_cb, nullptr, nullptr, box, &id),
            0u);
  const auto msg = Bytes(100);
  {
    DbLock lock(G_ctrl_send_msg_db, "test");
    // Adding only stores the message and the next call sends it. Both happen under one hold of the
    // lock, so no acknowledgement or timer run can get in between.
    ASSERT_EQ(pkgdist_ctrl_send_msg_add(id, msg.data(), msg.size(), 1, 3, nullptr, 0, 1, 1), 0u);
    ASSERT_EQ(pkgdist_ctrl_send_msg_id_send(id, 0), 0u);
  }
  Receive(Ack(R1, 2));
  Receive(Ack(R2, 2));
  ASSERT_EQ(pkgdist_data_send_stub_count(), 1u);
  pkgdist_data_send_stub_call call;
  ASSERT_EQ(pkgdist_data_send_stub_get(0, &call), 0);
  EXPECT_EQ(call.which, static_cast<uint32_t>(PKGDIST_STUB_FILE_MSG_CB));
  EXPECT_EQ(call.status, 0u);
  // This is the value stored through box, so the context given at allocation has reached the data
  // side's callback.
  EXPECT_EQ(call.xact_id, 77u);
  EXPECT_EQ(call.node_cnt, 2u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_ctx_db), 0u);
  EXPECT_EQ(Css("DSTATUS CB"), 1u);
  EXPECT_EQ(g_events.Size(), 0u);  // nothing went through a loop
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(logged), lines.end()),
            (std::vector<std::string>{"CTRL MC Pkgdist Status Callback - Status 0 Node cnt 2"}));
}

// Only R2 answers. The log has to hold one line for the message as a whole and one for each node
// still pending, R1 and R3, but none for R2.
TEST_F(StoreTest, FileControlCompletionLogsEveryNodeThatFailed) {
  REQUIRE_PRIVATE_MOUNTS();
  const size_t logged = LogLines().size();
  Hello(R1);
  Hello(R2);
  Hello(R3);
  auto *box = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  *box = 5;
  uint32_t id = 0;
  ASSERT_EQ(pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr, pkgdist_data_send_file_msg_cb, nullptr, nullptr, box, &id),
            0u);
  const auto msg = Bytes(100);
  {
    DbLock lock(G_ctrl_send_msg_db, "test");
    ASSERT_EQ(pkgdist_ctrl_send_msg_add(id, msg.data(), msg.size(), 1, 3, nullptr, 0, 1, 1), 0u);
    ASSERT_EQ(pkgdist_ctrl_send_msg_id_send(id, 0), 0u);
  }
  Receive(Ack(R2, 2));
  // 50 ticks of 250 ms are 12.5 s, enough for the five resends and the final wait, which end 10.5
  // s after the first send.
  for (int i = 0; i < 50 && pkgdist_data_send_stub_count() == 0; ++i) Tick(250 * kMs);
  ASSERT_EQ(pkgdist_data_send_stub_count(), 1u);
  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(logged), lines.end()),
            (std::vector<std::string>{
                "CTRL MC Pkgdist Status Callback - Status 40101278ca100bf1 Node cnt 3",
                "CTRL MC Pkgdist Status Callback - Node 198.18.0.11 (" + std::string(pkgdist_get_node_str_for_ip(R1)) +
                    ") Status 40101278ca100bf0",
                "CTRL MC Pkgdist Status Callback - Node 198.18.0.13 (" + std::string(pkgdist_get_node_str_for_ip(R3)) +
                    ") Status 40101278ca100bf0",
            }));
}

// The caller gives a loop and a callback, and yet message class 1 reports no unicast status. The
// ACK still has to remove the message and its context.
TEST_F(StoreTest, UnicastStatusOfClassOneIsNeverPosted) {
  REQUIRE_PRIVATE_MOUNTS();
  const auto msg = Bytes(10);
  ASSERT_EQ(instcomm_pkgdist_ctrl_send_uc_msg(R1, msg.data(), 10, 1, loop_->loop(), UcStatusCb, nullptr), 0u);
  Datagram ack = Ack(R1, 1);
  ack.is_uc = true;
  Receive(ack);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 0u);
  // That nothing arrives can only be seen after giving the loop some time in which it could have
  // delivered something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_events.Size(), 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_ctx_db), 0u);  // its context is released all the same
}

TEST_F(StoreTest, FailedFirstSendRemovesTheMessageAndReportsNothing) {
  // Every send now fails the way a socket call does, with -1 and errno set, so the message is
  // stored first and then cannot go out.
  g_io.send_to = [](int, const void *, size_t, const struct sockaddr_in *) -> ssize_t {
    errno = ENETUNREACH;
    return -1;
  };
  const auto msg = Bytes(10);
  EXPECT_TRUE(PKGDIST_STATUS_IS(
      instcomm_pkgdist_ctrl_send_mc_msg(msg.data(), 10, 2, 3, nullptr, 0, loop_->loop(), McStatusCb, nullptr),
      PKGDIST_N_SENDTO));
  // The caller learns of the failure from the return value, so the callback must not report it
  // again. Message, context and channel are therefore all taken back before the call returns.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_msg_db), 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_ctx_db), 0u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_ctrl_send_tubo_db), 0u);
}

}  // namespace
}  // namespace pkgdist::lead::testing
