// Transactions end to end inside one process: the public operations, the
// completions of their file-control messages (from a recorded control send),
// the done reports and time-outs, and the callbacks on the caller's loop.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "base/unique_fd.h"
#include "data_send_test_util.h"
#include "pkgdist_data_wire.h"

namespace pkgdist::data_send::testing {
namespace {

using ::testing::ElementsAre;

// Runs the public calls against a recorded control channel. A test opens a transaction with Send,
// answers its control message by hand with Complete, feeds in the receivers' reports with ReqDone,
// and reads the resulting callbacks from g_status.
class XactTest : public DataSendTest {
 protected:
  // Opens a send of `names` (written first) with a callback; returns the id of
  // its file-control message.
  uint32_t Send(std::vector<std::string> names, uint32_t xact, uint32_t card_class = 3,
                std::vector<uint32_t> dests = {}) {
    // Holds pointers into the by-value names, so the loop must take each name by reference; a copy
    // would leave the pointer dangling after its turn.
    std::vector<char *> list;
    for (auto &n : names) {
      // A file that already exists is left alone, so a test can send one name twice or prepare its
      // own content first.
      if (!std::filesystem::exists(root_ / n)) Write(n, Random(3000, xact));
      list.push_back(n.data());
    }
    // The fixed arguments are storage location 1, file type 3 and priority 1. The context 0x1234
    // is what tests look for to recognise the send's own callback.
    EXPECT_EQ(
        instcomm_pkgdist_data_send_file(list.data(), static_cast<uint32_t>(list.size()), 1, 3, 1, xact, card_class,
                                        dests.empty() ? nullptr : dests.data(), static_cast<uint32_t>(dests.size()),
                                        loop_->loop(), StatusCb, reinterpret_cast<void *>(0x1234)),
        0u);
    return LastMessage();
  }
  uint32_t LastMessage() {
    auto msgs = FakeCtrl::Get().Messages();
    EXPECT_FALSE(msgs.empty());
    // An empty list has already failed the expectation; returning 0 avoids calling back() on it.
    return msgs.empty() ? 0 : msgs.back().id;
  }
  uint32_t FileId(const std::string &name) {
    auto f = File(name);
    // Gives 0 when the file has no record, for instance after every node has finished it.
    return f ? f->file_id : 0;
  }
  // Lets the time-out scan see its files as overdue.
  void Overdue() {
    // Three milliseconds is longer than the 1 ms send_done_timeout set by the test that uses this,
    // so a single scan finds the file overdue.
    usleep(3000);
    pkgdist_data_send_req_timeout();
  }
  // Takes everything that has arrived and expects exactly one callback, so a second one already
  // delivered fails the test too. The empty event returned on failure keeps the caller from
  // indexing an empty list.
  StatusEvent One() {
    EXPECT_TRUE(g_status.WaitFor(1));
    auto ev = g_status.Take();
    EXPECT_EQ(ev.size(), 1u);
    return ev.empty() ? StatusEvent{} : ev[0];
  }
};

TEST_F(XactTest, AnnouncesTheFilesAndReportsOnceOnTheCallersLoop) {
  const uint32_t msg = Send({"a", "b"}, 7);
  auto msgs = FakeCtrl::Get().Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rec.op, static_cast<uint32_t>(PKGDIST_FILE_SEND));
  EXPECT_EQ(msgs[0].rec.xact_id, 7u);
  EXPECT_EQ(msgs[0].rec.file_type, 3u);
  ASSERT_EQ(msgs[0].rec.files_count, 2u);
  EXPECT_STREQ(msgs[0].rec.files[1], "b");

  FakeCtrl::Get().Complete(msg, 0, {{0, R1}, {0, R2}});
  auto got = Pump();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].msg_id, 4u);
  // The datagram names both nodes, because both accepted the announcement with status 0.
  EXPECT_THAT(got[0].node_ips, ElementsAre(R1, R2));

  // Two nodes and two files make four places to fill. After these four calls three are filled, as
  // the repeat finds its place taken: R1 has 2 of 2 and R2 has 1 of 2, so one of two nodes is done
  // and no callback may come yet.
  ReqDone(R1, FileId("a"), "a", 0);
  ReqDone(R1, FileId("a"), "a", 0);  // a repeated report counts once
  ReqDone(R2, FileId("a"), "a", 0);
  ReqDone(R1, FileId("b"), "b", 0);
  EXPECT_FALSE(g_status.WaitFor(1, 100)) << "R2 has not finished b";
  ReqDone(R2, FileId("b"), "b", 0);
  StatusEvent ev = One();
  EXPECT_EQ(ev.status, 0u);
  EXPECT_EQ(ev.xact_id, 7u);
  EXPECT_EQ(ev.file_type, 3);
  EXPECT_EQ(ev.ctx, reinterpret_cast<void *>(0x1234));
  // The last report is handled on the test's thread, yet the callback has to run on the thread of
  // the loop given to Send.
  EXPECT_EQ(ev.thread, loop_->id());
  EXPECT_THAT(ev.nodes, ElementsAre(node_status{0, R1}, node_status{0, R2}));
  EXPECT_FALSE(File("a")) << "a file received by everyone leaves the table";
  EXPECT_EQ(pkgdist::testing::LockedCount(G_data_send_file_db), 0u);
}

TEST_F(XactTest, NoNodeAcceptsGivesSendFailedWithEachNodesStatus) {
  const uint32_t msg = Send({"a"}, 8);
  // With no node accepting, there is no transfer to wait for: the completion itself ends the
  // transaction, so the test needs neither Pump nor a done report. The nodes keep their own codes
  // beneath the common PKGDIST_ERR_SEND_FAILED.
  FakeCtrl::Get().Complete(msg, PKGDIST_ERR_MAX_RETRY, {{PKGDIST_ERR_PENDING, R1}, {PKGDIST_WARN_PID_CHANGE, R2}});
  StatusEvent ev = One();
  EXPECT_EQ(ev.status, PKGDIST_ERR_SEND_FAILED);
  EXPECT_THAT(ev.nodes, ElementsAre(node_status{PKGDIST_ERR_PENDING, R1}, node_status{PKGDIST_WARN_PID_CHANGE, R2}));
  EXPECT_FALSE(File("a"));
}

TEST_F(XactTest, ASilentNodeGetsFiveMissDonesThenEndsWithMaxRetry) {
  G_data_sto.send_done_timeout = 1000000;  // 1 ms
  const uint32_t msg = Send({"a"}, 9);
  FakeCtrl::Get().Complete(msg, 0, {{0, R1}, {0, R2}});
  Pump();
  // R1 is finished from here on, which leaves R2 as the only node a scan can find overdue.
  ReqDone(R1, FileId("a"), "a", 0);
  // Uses up three calls before R2 answers. If the count went on from 3 instead of returning to 0,
  // the five scans further down could not each send a call.
  for (int i = 0; i < 3; ++i) {
    Overdue();
    auto got = DrainTx();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg_id, 6u);
    EXPECT_THAT(got[0].node_ips, ElementsAre(R2)) << "only the silent node is called";
  }
  // Still receiving: the count starts again.
  ReqDone(R2, FileId("a"), "a", PKGDIST_WARN_NOT_DONE);
  EXPECT_EQ(File("a")->miss_done_cnt, 0u);
  int miss_dones = 0;
  for (int i = 0; i < 5; ++i) {
    Overdue();
    miss_dones += static_cast<int>(DrainTx().size());
  }
  EXPECT_EQ(miss_dones, 5);
  // Five unanswered calls are still allowed, so the transaction must be open at this point.
  EXPECT_FALSE(g_status.WaitFor(1, 50));
  // The sixth scan since the reset sends nothing. It gives up on R2, which ends with
  // PKGDIST_ERR_MAX_RETRY while R1 keeps its 0.
  Overdue();
  EXPECT_TRUE(DrainTx().empty());
  StatusEvent ev = One();
  EXPECT_EQ(ev.status, PKGDIST_ERR_SEND_FAILED);
  EXPECT_THAT(ev.nodes, ElementsAre(node_status{0, R1}, node_status{PKGDIST_ERR_MAX_RETRY, R2}));
  EXPECT_EQ(Dst("FILE TIMEOUT"), 1u);
}

TEST_F(XactTest, ARestartedReceiverEndsItsFilesWithPidChange) {
  const uint32_t msg = Send({"a", "b"}, 10);
  FakeCtrl::Get().Complete(msg, 0, {{0, R1}, {0, R2}});
  Pump();
  ReqDone(R1, FileId("a"), "a", 0);
  ReqDone(R1, FileId("b"), "b", 0);
  // R1 has finished both files, so this one call must end both "a" and "b" for R2; if either
  // stayed open, no callback would come.
  pkgdist_data_send_recv_change(R2);
  StatusEvent ev = One();
  EXPECT_EQ(ev.status, PKGDIST_ERR_SEND_FAILED);
  EXPECT_THAT(ev.nodes, ElementsAre(node_status{0, R1}, node_status{PKGDIST_WARN_PID_CHANGE, R2}));
  EXPECT_FALSE(File("a")) << "every node finished";
}

TEST_F(XactTest, CancelDuringTheTransfer) {
  const uint32_t msg = Send({"a"}, 11);
  FakeCtrl::Get().Complete(msg, 0, {{0, R1}, {0, R2}});
  Pump();
  ReqDone(R1, FileId("a"), "a", 0);
  // The canceller passes its own context, 0x99, so that its callback can be told from the send's,
  // which carries 0x1234.
  ASSERT_EQ(instcomm_pkgdist_data_send_file_cancel(11, loop_->loop(), StatusCb, reinterpret_cast<void *>(0x99)), 0u);
  auto msgs = FakeCtrl::Get().Messages();
  // The send's message left the list when it was completed, so the cancel's is the only one in it.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rec.op, static_cast<uint32_t>(PKGDIST_FILE_CANCEL));
  // A cancel carries no file names; the transaction id alone tells the receivers what to stop.
  EXPECT_EQ(msgs[0].rec.files_count, 0u);
  FakeCtrl::Get().Complete(msgs[0].id, 0, {{0, R1}, {0, R2}});
  ASSERT_TRUE(g_status.WaitFor(2));
  auto ev = g_status.Take();
  ASSERT_EQ(ev.size(), 2u);
  // The send's callback comes first and the canceller's second. R2 shows 0 although it never
  // reported "a", so in a cancelled transaction a node's 0 does not prove that it has the file.
  EXPECT_EQ(ev[0].status, PKGDIST_WARN_CANCELLED);
  EXPECT_EQ(ev[0].ctx, reinterpret_cast<void *>(0x1234));
  EXPECT_THAT(ev[0].nodes, ElementsAre(node_status{0, R1}, node_status{0, R2}));
  EXPECT_EQ(ev[1].status, 0u);
  EXPECT_EQ(ev[1].ctx, reinterpret_cast<void *>(0x99));
  EXPECT_FALSE(File("a")) << "a file no other transaction wants stops";
  // The transaction is gone by now, so cancelling 11 a second time finds nothing.
  EXPECT_EQ(instcomm_pkgdist_data_send_file_cancel(11, nullptr, nullptr, nullptr), PKGDIST_ERR_NOT_FOUND);
}

TEST_F(XactTest, CancelBeforeTheAnnouncementCompletes) {
  const uint32_t send_msg = Send({"a"}, 12);
  ASSERT_EQ(instcomm_pkgdist_data_send_file_cancel(12, nullptr, nullptr, nullptr), 0u);
  // The newest message is the cancel's. The send's own message is deliberately left unanswered
  // until after the transaction has ended.
  FakeCtrl::Get().Complete(LastMessage(), 0, {{0, R1}});
  StatusEvent ev = One();
  EXPECT_EQ(ev.status, PKGDIST_WARN_CANCELLED);
  // No node had accepted the send yet, so there are none to list.
  EXPECT_TRUE(ev.nodes.empty());
  // This completion arrives for a transaction that no longer exists. It must neither create a file
  // record nor produce a second callback.
  FakeCtrl::Get().Complete(send_msg, 0, {{0, R1}});
  EXPECT_FALSE(File("a")) << "the late announcement starts nothing";
  EXPECT_FALSE(g_status.WaitFor(1, 50));
}

TEST_F(XactTest, ACancelThatArrivesAfterTheEndStillAnswersTheCanceller) {
  const uint32_t msg = Send({"a"}, 13);
  FakeCtrl::Get().Complete(msg, 0, {{0, R1}});
  Pump();
  ASSERT_EQ(instcomm_pkgdist_data_send_file_cancel(13, loop_->loop(), StatusCb, reinterpret_cast<void *>(0x77)), 0u);
  const uint32_t cancel_msg = LastMessage();
  // R1 is the only node and "a" the only file, so this report ends the transaction while the
  // cancel is still unanswered. The send therefore succeeds with status 0.
  ReqDone(R1, FileId("a"), "a", 0);
  StatusEvent done = One();
  EXPECT_EQ(done.status, 0u);
  // Transaction 13 has left the table, but the canceller still waits for its callback and has to
  // be told PKGDIST_ERR_NOT_FOUND.
  FakeCtrl::Get().Complete(cancel_msg, 0, {{0, R1}});
  StatusEvent late = One();
  EXPECT_EQ(late.ctx, reinterpret_cast<void *>(0x77));
  EXPECT_EQ(late.status, PKGDIST_ERR_NOT_FOUND);
}

TEST_F(XactTest, DeleteDuringTheTransferEndsItsNodesAndRemovesTheLeadsCopy) {
  const uint32_t msg = Send({"a"}, 14);
  FakeCtrl::Get().Complete(msg, 0, {{0, R1}, {0, R2}});
  Pump();
  ReqDone(R1, FileId("a"), "a", 0);
  // No file named "gone" was ever written. The delete still reports 0 below, so a name the lead
  // does not have is no error.
  char *names[] = {const_cast<char *>("a"), const_cast<char *>("gone")};
  ASSERT_EQ(instcomm_pkgdist_data_send_file_delete(names, 2, 1, 15, 3, nullptr, 0, loop_->loop(), StatusCb, nullptr),
            0u);
  auto msgs = FakeCtrl::Get().Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rec.op, static_cast<uint32_t>(PKGDIST_FILE_DELETE));
  FakeCtrl::Get().Complete(msgs[0].id, 0, {{0, R1}, {0, R2}});
  ASSERT_TRUE(g_status.WaitFor(2));
  auto ev = g_status.Take();
  ASSERT_EQ(ev.size(), 2u);
  // The interrupted send reports before the delete. R1 had finished and keeps its 0, while R2 was
  // still receiving and ends with PKGDIST_WARN_DELETED.
  EXPECT_EQ(ev[0].xact_id, 14u);
  EXPECT_EQ(ev[0].status, PKGDIST_ERR_SEND_FAILED);
  EXPECT_THAT(ev[0].nodes, ElementsAre(node_status{0, R1}, node_status{PKGDIST_WARN_DELETED, R2}));
  EXPECT_EQ(ev[1].xact_id, 15u);
  EXPECT_EQ(ev[1].status, 0u);
  EXPECT_EQ(ev[1].file_type, 1);
  EXPECT_FALSE(std::filesystem::exists(root_ / "a"));
  EXPECT_FALSE(File("a"));
}

TEST_F(XactTest, TwoTransactionsSharingAFileNeitherEndsEarly) {
  const uint32_t m1 = Send({"a", "b"}, 16);
  FakeCtrl::Get().Complete(m1, 0, {{0, R1}});
  Pump();
  ReqDone(R1, FileId("a"), "a", 0);
  const uint32_t m2 = Send({"a"}, 17);  // R1 is given "a" again
  FakeCtrl::Get().Complete(m2, 0, {{0, R1}});
  Pump();
  // Transaction 16 already has "a" marked for R1, so this report leaves it at 1 of 2 files.
  // Transaction 17 goes to 1 of 1 and ends.
  ReqDone(R1, FileId("a"), "a", 0);
  StatusEvent ev = One();
  EXPECT_EQ(ev.xact_id, 17u) << "the first transaction still waits for b";
  EXPECT_FALSE(g_status.WaitFor(1, 50));
  // Brings transaction 16 to 2 of 2 files, so its callback comes only now.
  ReqDone(R1, FileId("b"), "b", 0);
  EXPECT_EQ(One().xact_id, 16u);
}

// The caller's own push is read where its name leads, through a link that
// leaves the storage root; a receiver asking for the same path is refused.
TEST_F(XactTest, APushIsReadAsTheCallerNamedItAPullOfTheSamePathIsNot) {
  const auto bytes = Random(3000, 5);
  Write("../elsewhere/pkg", bytes);
  // The link lies inside the root but leads to a directory outside it, so "via/pkg" looks like a
  // path beneath the root and is not one.
  ASSERT_EQ(symlink((outside_ / "elsewhere").c_str(), (root_ / "via").c_str()), 0);
  SendReq(R2, "via/pkg");
  auto got = Pump();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, instcomm_status_errno(EXDEV)) << "a pull stays beneath the root";
  ReqDone(R2, got[0].file_id, "via/pkg", got[0].status);

  // The existence check in Send follows the link and finds the file, so it is not overwritten.
  // Otherwise its content would come from seed 8 and differ from bytes, which was made with seed
  // 5.
  const uint32_t msg = Send({"via/pkg"}, 8);
  FakeCtrl::Get().Complete(msg, 0, {{0, R1}});
  got = Pump();
  const Datagram *info = nullptr;
  std::vector<uint8_t> read;
  for (const Datagram &d : got) {
    if (d.msg_id == pkgdist::data::kFileInfo && d.name == "via/pkg") info = &d;
    // Segments are joined in the order they were sent, so the comparison below also fails if one
    // is missing, repeated or out of order.
    if (d.msg_id == pkgdist::data::kSegment) read.insert(read.end(), d.data.begin(), d.data.end());
  }
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->status, 0u);
  // Only a directory on the way is a link; the file itself must go out as plain content.
  EXPECT_FALSE(info->is_symlink);
  EXPECT_EQ(read, bytes);
}

TEST_F(XactTest, ArgumentsAreCheckedBeforeAnythingIsCreated) {
  Write("a", {1});
  char *ok[] = {const_cast<char *>("a")};
  char *dotdot[] = {const_cast<char *>("../a")};
  std::string long_name(300, 'x');
  char *too_long[] = {long_name.data()};
  uint32_t dest = R1;
  // The fields follow the argument order of the send call, and each row spoils one thing while the
  // rest stays valid, so a failing row points at its check. Card class 4 needs destinations: one
  // row gives no list, the next a list with count 0. The row with a callback but no loop is
  // refused because the callback would have nowhere to run.
  struct Row {
    char **files;
    uint32_t n, loc, type, prio, xact, cls;
    uint32_t *dests;
    uint32_t dest_cnt;
    bool with_cb;
    bool with_loop;
  } rows[] = {
      {nullptr, 1, 1, 1, 1, 1, 3, nullptr, 0, false, false}, {ok, 0, 1, 1, 1, 1, 3, nullptr, 0, false, false},
      {ok, 1, 0, 1, 1, 1, 3, nullptr, 0, false, false},      {ok, 1, 7, 1, 1, 1, 3, nullptr, 0, false, false},
      {ok, 1, 1, 0, 1, 1, 3, nullptr, 0, false, false},      {ok, 1, 1, 12, 1, 1, 3, nullptr, 0, false, false},
      {ok, 1, 1, 1, 0, 1, 3, nullptr, 0, false, false},      {ok, 1, 1, 1, 5, 1, 3, nullptr, 0, false, false},
      {ok, 1, 1, 1, 1, 0, 3, nullptr, 0, false, false},      {ok, 1, 1, 1, 1, 1, 0, nullptr, 0, false, false},
      {ok, 1, 1, 1, 1, 1, 14, nullptr, 0, false, false},     {ok, 1, 1, 1, 1, 1, 4, nullptr, 0, false, false},
      {ok, 1, 1, 1, 1, 1, 4, &dest, 0, false, false},        {ok, 1, 1, 1, 1, 1, 3, nullptr, 0, true, false},
      {dotdot, 1, 1, 1, 1, 1, 3, nullptr, 0, false, false},  {too_long, 1, 1, 1, 1, 1, 3, nullptr, 0, false, false},
  };
  int i = 0;
  for (const Row &r : rows) {
    EXPECT_EQ(
        instcomm_pkgdist_data_send_file(r.files, r.n, r.loc, r.type, r.prio, r.xact, r.cls, r.dests, r.dest_cnt,
                                        r.with_loop ? loop_->loop() : nullptr, r.with_cb ? StatusCb : nullptr, nullptr),
        PKGDIST_ERR_INVAL)
        << "row " << i++;
  }
  // Looked at after all rows: a refused call must have announced nothing and recorded no
  // transaction.
  EXPECT_TRUE(FakeCtrl::Get().Messages().empty());
  EXPECT_EQ(pkgdist::testing::LockedCount(G_data_send_file_db), 0u);

  // A list too long for the file-control buffer leaves nothing behind.
  std::vector<std::string> names;
  std::vector<char *> list;
  // Each name has 65 to 67 characters, 4 for "dir/", 60 for the filler and 1 to 3 digits. It is
  // their sum, over 13,000 bytes for 200 names, that does not fit.
  for (int k = 0; k < 200; ++k) names.push_back("dir/" + std::string(60, 'n') + std::to_string(k));
  for (auto &n : names) list.push_back(n.data());
  EXPECT_EQ(
      instcomm_pkgdist_data_send_file(list.data(), 200, 1, 1, 1, 5, 3, nullptr, 0, loop_->loop(), StatusCb, nullptr),
      PKGDIST_ERR_ENCODE_SIZE);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_data_send_file_db), 0u);
  // By the time the encoding fails, a transaction and a callback context may exist; both tables
  // must be empty again.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_data_send_ctx_db), 0u);
  EXPECT_EQ(instcomm_pkgdist_data_send_file_cancel(99, nullptr, nullptr, nullptr), PKGDIST_ERR_NOT_FOUND);
}

TEST_F(XactTest, HostileRequestsAreDroppedAndCounted) {
  // Ten segments of 1436 bytes, numbered 0 to 9, which makes segment 10 the first one past the
  // end.
  Write("a", Random(10 * 1436, 1));
  Write("../outside.txt", {9, 9, 9});
  // A proper request comes first: it creates the single file record that must still be the only
  // one after the refused requests.
  SendReq(R1, "a");
  RunCarousel(2);  // FILE INFO and one segment: the cycle is not complete
  DrainTx();
  const uint32_t id = FileId("a");
  // The counter is compared as a difference, so the result does not depend on what was counted
  // earlier.
  const uint32_t before = Dst("UC BAD PKT RECV");
  SendReq(R1, "../outside.txt");
  SendReq(R1, "/etc/passwd");
  SendReq(R1, "a", 0);
  SendReq(R1, "a", 7);
  SendReq(R1, "a", 2);  // a location without a prefix
  SendReq(R1, "a", 1, 0);
  SendReq(R1, "a", 1, 1, 5);
  SendReq(R1, "a", 1, 1, 1, R2);      // source is not the header's node
  SendReq(0xC6120063, "a", 1, 1, 1);  // a receiver control send does not know
  ReqSingle(R1, id, 10, 1);           // past the end
  ReqSingle(R1, id, 0, 0xFFFFFFFF);   // a huge count
  ReqDone(R1, id, "a", 0, 1, R3);     // a forged done report
  EXPECT_EQ(Dst("UC BAD PKT RECV") - before, 13u);
  EXPECT_EQ(pkgdist::testing::LockedCount(G_file_send_db), 1u) << "no record for any of them";
  // R1 must still be waiting for the file, since the forged done report may not end its transfer.
  EXPECT_EQ(File("a")->nodes == nullptr, false);
  auto got = Pump();
  // The transfer itself goes on, but neither of the two bad segment requests may cause a resend.
  for (const Datagram &d : got) EXPECT_FALSE(d.resend);
  // Too short and malformed, this goes straight to the message handler and must raise the counter
  // by exactly one more.
  const std::vector<uint8_t> bad = {0, 0, 0, 9, 1};
  pkgdist_data_req_process_msg(bad.data(), bad.size(), R1);
  EXPECT_EQ(Dst("UC BAD PKT RECV") - before, 14u);
}

TEST_F(XactTest, RequestsThatArriveTogetherAreEachServedFromTheirOwnDatagram) {
  // The request socket on loopback, and a receiver there that control send knows.
  constexpr uint32_t kLocal = 0x7F000001;
  // The requests come from the loopback address. Unless control send knew it, they would be
  // dropped like the unknown receiver's request in the test above.
  FakeCtrl::Get().SetKnown({R1, kLocal});
  inst::UniqueFd req(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  inst::UniqueFd peer(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(kLocal);
  ASSERT_EQ(bind(req.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  // The bind left the port at 0, so the kernel chose one. Reading it back into the same structure
  // gives the sendto calls below their target.
  ASSERT_EQ(getsockname(req.get(), reinterpret_cast<sockaddr *>(&at), &len), 0);
  // Nothing reads the socket until DrainRequests, so all 100 datagrams must fit in its buffer; UDP
  // would drop the excess without an error here.
  const int rcvbuf = 1 << 20;
  ASSERT_EQ(setsockopt(req.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);
  // The request socket is a process-wide variable, so the old value is kept and put back after the
  // drain for the tests that follow.
  const int saved = G_data_req_socket;
  G_data_req_socket = req.get();

  Write("a", Random(200 * 1436, 3));
  SendReq(kLocal, "a");
  RunCarousel(2);  // FILE INFO and one segment: the file is being sent
  DrainTx();
  const uint32_t id = FileId("a");
  ASSERT_NE(id, 0u);
  // More than one receive call takes: each datagram asks for its own segment.
  constexpr uint32_t kAsks = 100;
  for (uint32_t seg = 0; seg < kAsks; ++seg) {
    pkgdist_data_send_req_single r;
    memset(&r, 0, sizeof r);
    pkgdist_data_send_req_single_set_file_id(&r, id);
    // Asks for the even segments 0, 2, up to 198, all inside the file's 200. As no two requests
    // are equal, a buffer read twice or mixed up with another would show as a missing segment in
    // the set below.
    pkgdist_data_send_req_single_set_segment(&r, seg * 2);
    pkgdist_data_send_req_single_set_count(&r, 1);
    std::vector<uint8_t> buf(1472);
    int64_t needed = 0;
    const size_t n = pkgdist::data::EncodeFrame(pkgdist::data::kReqSingle, kLocal, r, buf.data(), buf.size(), &needed);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(sendto(peer.get(), buf.data(), n, 0, reinterpret_cast<sockaddr *>(&at), sizeof at),
              static_cast<ssize_t>(n));
  }
  const uint32_t before = Dst("UC SNDSINGLERCV");
  DrainRequests();
  G_data_req_socket = saved;
  EXPECT_EQ(Dst("UC SNDSINGLERCV") - before, kAsks);
  // No request may have been taken for a repeat of another, which would happen if two were read
  // from the same datagram.
  EXPECT_EQ(Dss("FILE SINGLE DUP"), 0u);
  std::set<uint32_t> resent;
  for (const Datagram &d : Pump()) {
    if (d.resend) resent.insert(d.segment);
  }
  EXPECT_EQ(resent.size(), kAsks);
  // With 100 distinct segments and the largest at 99 * 2 = 198, the last datagram sent was served
  // as well as the earlier ones.
  EXPECT_EQ(*resent.rbegin(), (kAsks - 1) * 2);
}

}  // namespace
}  // namespace pkgdist::data_send::testing
