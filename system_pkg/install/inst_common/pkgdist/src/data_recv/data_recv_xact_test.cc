// Cancel, delete, MISS DONE answers and client requests.
#include <sys/stat.h>
#include <unistd.h>

#include "data_recv_test_util.h"

namespace pkgdist::data_recv::testing {
namespace {

// Adds two helpers to the shared fixture: one picks callbacks of one kind out of the recorded mix,
// the other leaves a file partly received. A test can then act on a file in mid-transfer and check
// its callbacks apart from the transaction's.
class XactTest : public DataRecvTest {
 protected:
  static std::vector<Callback> OfKind(const std::vector<Callback> &all, Callback::Kind kind) {
    std::vector<Callback> out;
    for (const Callback &c : all) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
  // Starts a file of three segments and stores the first one.
  void StartTransfer(uint32_t file_id, const std::string &name) {
    // Content gives the same bytes for the same length, so a test can build this content again and
    // deliver the remaining segments itself.
    const std::string content = Content(3 * 1436);
    Deliver(FileInfo(file_id, name, static_cast<uint32_t>(content.size()), 1));
    Deliver(Segment(file_id, 0, content.substr(0, 1436)));
    // A failed ASSERT returns from this helper only; the calling test still runs on.
    ASSERT_TRUE(std::filesystem::exists(Loc1(name + ".tmp")));
  }
};

TEST_F(XactTest, CancelMidTransferEndsBothSidesWithTheTemporaryFileGone) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"a", "b"}));
  StartTransfer(10, "a");
  Control(FileCtrl(PKGDIST_FILE_CANCEL, 7, {}));
  EXPECT_EQ(Entry("a"), nullptr);
  EXPECT_EQ(Entry("b"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Loc1("a.tmp")));
  // Two per-file callbacks, one for the end of the transaction, and one of another kind.
  const auto cbs = WaitCallbacks(1 + 2 + 1);
  const auto per_file = OfKind(cbs, Callback::kFile);
  ASSERT_EQ(per_file.size(), 2u);
  for (const Callback &c : per_file) EXPECT_EQ(c.status, PKGDIST_WARN_CANCELLED);
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, PKGDIST_WARN_CANCELLED);
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, PKGDIST_WARN_CANCELLED);
  EXPECT_EQ(reports[0].file_id, 10u);
  // "b" never got a FILE INFO, so it has no id from the lead and is reported under 0.
  EXPECT_EQ(reports[1].file_id, 0u);
  // Still the same four once everything has settled: the cancel ended no file and no transaction
  // twice.
  EXPECT_EQ(SettledCallbacks().size(), 4u);
}

TEST_F(XactTest, ACancelLeavesAFileAnotherTransactionWants) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"a", "shared"}));
  Control(FileCtrl(PKGDIST_FILE_SEND, 8, {"shared"}));
  StartTransfer(10, "shared");
  Control(FileCtrl(PKGDIST_FILE_CANCEL, 7, {}));
  ASSERT_NE(Entry("shared"), nullptr);
  // Two transactions wanted the file. The cancel takes one off the count, and the entry goes only
  // when no transaction is left.
  EXPECT_EQ(Entry("shared")->xact_cnt, 1);
  EXPECT_EQ(Entry("a"), nullptr);
  const std::string content = Content(3 * 1436);
  // Segment 0 came before the cancel and is not sent again, so the file can complete only if the
  // cancel kept the stored data.
  for (uint32_t k : {1u, 2u}) Deliver(Segment(10, k, content.substr(k * 1436, 1436)));
  EXPECT_EQ(ReadFile(Loc1("shared")), content);
  // Transaction 7 has two files and 8 has one, so "shared" is reported once for each: three
  // per-file callbacks, plus two for each transaction.
  const auto cbs = WaitCallbacks(2 + 3 + 2);
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 2u);
  // 7 ends first because the cancel is handled before the last segments complete "shared" for 8.
  EXPECT_EQ(done[0].xact_id, 7u);
  EXPECT_EQ(done[0].status, PKGDIST_WARN_CANCELLED);
  EXPECT_EQ(done[1].xact_id, 8u);
  EXPECT_EQ(done[1].status, 0u);
}

TEST_F(XactTest, CancelOfAnUnknownTransactionPostsNothing) {
  Control(FileCtrl(PKGDIST_FILE_CANCEL, 99, {}));
  EXPECT_TRUE(SettledCallbacks().empty());
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(XactTest, DeleteRemovesPlacedFilesAndEndsTransfers) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"placed", "busy"}));
  SendWhole(10, "placed", "content");
  StartTransfer(11, "busy");
  // The delete goes by name: it comes as transaction 8 but acts on files that 7 brought in. The
  // last two names, one absent and one leading out of the location, add no callback to the four
  // awaited below.
  Control(FileCtrl(PKGDIST_FILE_DELETE, 8, {"placed", "busy", "never-there", "../canary"}));
  EXPECT_FALSE(std::filesystem::exists(Loc1("placed")));
  EXPECT_FALSE(std::filesystem::exists(Loc1("busy")));
  EXPECT_FALSE(std::filesystem::exists(Loc1("busy.tmp")));
  const auto cbs = WaitCallbacks(1 + 2 + 1);
  const auto per_file = OfKind(cbs, Callback::kFile);
  ASSERT_EQ(per_file.size(), 2u);
  // The first per-file callback is for "placed", which completed before the delete; this one is
  // for "busy".
  EXPECT_EQ(per_file[1].status, PKGDIST_WARN_DELETED);
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 1u);
  // One deleted file is enough to give the whole transaction this status, although "placed"
  // arrived in full.
  EXPECT_EQ(done[0].status, PKGDIST_WARN_DELETED);
}

TEST_F(XactTest, DeleteInMemoryRemovesTheObject) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"m"}, 2));
  SendWhole(10, "m", "shm", 2);
  // Linux shows POSIX shared-memory objects as files under /dev/shm, so the usual file check works
  // on them.
  ASSERT_TRUE(std::filesystem::exists("/dev/shm" + shm_prefix_ + "m"));
  Control(FileCtrl(PKGDIST_FILE_DELETE, 8, {"m"}, 2));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + shm_prefix_ + "m"));
}

TEST_F(XactTest, MissDoneIsAnsweredWithWhatThisNodeKnows) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"done", "busy"}));
  SendWhole(10, "done", "x");
  StartTransfer(11, "busy");
  TakeSent();
  Deliver(MissDone(10, "done", 1));
  Deliver(MissDone(11, "busy", 1));
  Deliver(MissDone(12, "unknown", 1));
  Deliver(MissDone(11, "busy", 1, {kOtherIp}));  // not for this node
  const auto reports = TakeSent(data::kReqDone);
  // Four questions but three answers. The one listing another node is neither answered nor
  // counted, which is why the counter below also stands at 3.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].status, 0u);
  EXPECT_EQ(reports[0].file_id, 10u);
  EXPECT_EQ(reports[1].status, PKGDIST_WARN_NOT_DONE);
  EXPECT_EQ(reports[2].status, PKGDIST_WARN_FILE_UNKNOWN);
  EXPECT_EQ(reports[2].name, "unknown");
  EXPECT_EQ(Counter("DRT_Counters", "MC MISS DONE"), 3u);
}

TEST_F(XactTest, MissDoneAfterTheCycleAsksForTheSegmentsStillMissing) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"busy"}));
  StartTransfer(10, "busy");  // segments 1 and 2 never came
  TakeSent();
  // The lead calls once its cycle has been over for a while.
  Advance(G_data_rto.segment_timeout / 2);
  Deliver(MissDone(10, "busy", 1));
  const auto sent = TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].msg_id, data::kReqSingle);
  // Neighbouring missing segments share one request: first segment 1, count 2, covers 1 and 2.
  EXPECT_EQ(sent[0].segment, 1u);
  EXPECT_EQ(sent[0].count, 2u);
  // The request for the segments goes out before the report, and the report still says the file is
  // not done.
  EXPECT_EQ(sent[1].msg_id, data::kReqDone);
  EXPECT_EQ(sent[1].status, PKGDIST_WARN_NOT_DONE);
}

TEST_F(XactTest, AnIdARestartedLeadReusesNeverAnswersForAnotherFile) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"old"}));
  SendWhole(10, "old", "x");
  TakeSent();
  // The new lead numbers its files from 10 again.
  Deliver(MissDone(10, "new", 1));
  auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  // The id alone would match "old", which is done. The answer must go by the name, or the lead
  // would count "new" as received here.
  EXPECT_EQ(reports[0].name, "new");
  EXPECT_EQ(reports[0].status, PKGDIST_WARN_FILE_UNKNOWN);
  // The same file under a new id is answered under the id asked for.
  Deliver(MissDone(14, "old", 1));
  reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "old");
  EXPECT_EQ(reports[0].file_id, 14u);
  EXPECT_EQ(reports[0].status, 0u);
}

TEST_F(XactTest, ClientRequestsAreCheckedInOrder) {
  // The bad value moves through the arguments from left to right: types 0 and 12 around the
  // accepted 11, locations 7 and 0, priorities 0 and 5, transaction 0, then a callback without a
  // loop. The last two rows have valid numbers and fail on the name or on the location's prefix.
  struct Case {
    const char *name;
    uint32_t type, loc, prio, xact;
    bool with_cb_no_loop;
    uint64_t want;
  } cases[] = {
      {nullptr, 1, 1, 1, 1, false, PKGDIST_ERR_INVAL},
      {"f", 0, 1, 1, 1, false, PKGDIST_ERR_INVAL},
      {"f", 12, 1, 1, 1, false, PKGDIST_ERR_INVAL},
      {"f", 11, 7, 1, 1, false, PKGDIST_ERR_INVAL},
      {"f", 11, 0, 1, 1, false, PKGDIST_ERR_INVAL},
      {"f", 11, 6, 0, 1, false, PKGDIST_ERR_INVAL},  // location 6 is valid but not set
      {"f", 11, 1, 5, 1, false, PKGDIST_ERR_INVAL},
      {"f", 11, 1, 4, 0, false, PKGDIST_ERR_INVAL},
      {"f", 11, 1, 4, 1, true, PKGDIST_ERR_INVAL},
      {"../f", 11, 1, 4, 1, false, PKGDIST_ERR_INVAL},
      {"f", 11, 6, 4, 1, false, PKGDIST_ERR_INVAL},  // no prefix
  };
  // It only has to be non-null. It captures nothing, so it converts to the plain function pointer
  // the interface takes.
  const pkgdist_data_file_cb cb = [](uint64_t, const char *, uint32_t, uint32_t, uint32_t, void *) {};
  for (const Case &c : cases) {
    EXPECT_EQ(instcomm_pkgdist_get_file(c.name, c.type, c.loc, c.prio, c.xact, nullptr,
                                        c.with_cb_no_loop ? cb : nullptr, nullptr),
              c.want)
        << (c.name ? c.name : "(null)") << " " << c.type << " " << c.loc << " " << c.prio << " " << c.xact;
  }
  // A refused request leaves no trace: no entry in the file table, and nothing sent to the lead.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_file_recv_db), 0u);
  EXPECT_TRUE(TakeSent().empty());
}

// A pulled file's callbacks, "name#xact" and status, recorded on the loop thread.
using Pulled = pkgdist::testing::Recorder<std::pair<std::string, uint64_t>>;

// ctx is the test's own recorder, used here from the loop thread, so it must stay alive until the
// callback has run. The tests wait for it before they return.
void OnPulled(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact, void *ctx) {
  static_cast<Pulled *>(ctx)->Add({std::string(name) + "#" + std::to_string(xact), status});
}

TEST_F(XactTest, APulledFileIsRequestedReceivedAndReportedOnce) {
  Pulled pulled;
  const uint32_t xact = instcomm_pkgdist_get_receive_xact_id();
  ASSERT_EQ(instcomm_pkgdist_get_file("pulled", 3, 1, 2, xact, loop_.loop(), OnPulled, &pulled), 0u);
  const auto req = TakeSent(data::kSendReq);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].name, "pulled");
  EXPECT_EQ(req[0].file_type, 3u);
  EXPECT_EQ(req[0].storage_loc, 1u);
  EXPECT_EQ(req[0].prio, 2u);
  EXPECT_EQ(req[0].to_ip, kLeadIp);
  EXPECT_EQ(req[0].node_ip, kMyIp);
  // A second client joins the same transfer without a request of its own.
  ASSERT_EQ(instcomm_pkgdist_get_file("pulled", 3, 1, 1, xact + 1, nullptr, nullptr, nullptr), 0u);
  EXPECT_TRUE(TakeSent(data::kSendReq).empty());
  // The joining client asked with priority 1 against 2, and the shared entry takes the lower
  // number.
  EXPECT_EQ(Entry("pulled")->prio, 1u);
  SendWhole(10, "pulled", "pulled content");
  EXPECT_EQ(ReadFile(Loc1("pulled")), "pulled content");
  const auto settled = SettledCallbacks();
  EXPECT_TRUE(settled.empty());  // pulled files reach only their own client
  ASSERT_TRUE(pulled.WaitFor(1));
  const auto got = pulled.Snapshot();
  // Two clients shared the transfer, but the second gave no callback, so just one result is
  // recorded.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "pulled#" + std::to_string(xact));
  EXPECT_EQ(got[0].second, 0u);
  // Its one-shot context is gone with its channel.
  EXPECT_EQ(pkgdist::testing::LockedCount(G_data_recv_ctx_db), 3u);
}

// Clients 41 and 42 share one transfer. Each cancel withdraws one client, and the transfer ends
// with the last of them.
TEST_F(XactTest, CancelOfAPulledFileEndsItForItsClientAndTheLead) {
  Pulled pulled;
  ASSERT_EQ(instcomm_pkgdist_get_file("p", 3, 1, 2, 41, loop_.loop(), OnPulled, &pulled), 0u);
  ASSERT_EQ(instcomm_pkgdist_get_file("p", 3, 1, 2, 42, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(instcomm_pkgdist_get_file_cancel(41), 0u);
  ASSERT_NE(Entry("p"), nullptr);  // 42 still wants it
  EXPECT_EQ(instcomm_pkgdist_get_file_cancel(42), 0u);
  EXPECT_EQ(Entry("p"), nullptr);
  // The first cancel of 42 already removed it, so a repeat finds nothing. Id 0 is refused as
  // invalid rather than looked up.
  EXPECT_EQ(instcomm_pkgdist_get_file_cancel(42), PKGDIST_ERR_NOT_FOUND);
  EXPECT_EQ(instcomm_pkgdist_get_file_cancel(0), PKGDIST_ERR_INVAL);
  // Let late callbacks arrive before counting, so that a second call for client 41 would show up
  // in the snapshot.
  SettledCallbacks();
  ASSERT_TRUE(pulled.WaitFor(1));
  const auto got = pulled.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, PKGDIST_WARN_CANCELLED);
  const auto reports = TakeSent(data::kReqDone);
  // The lead hears of it once, when the entry ends, and not when 41 alone withdrew.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, PKGDIST_WARN_CANCELLED);
}

TEST_F(XactTest, AClientJoiningAPushedFileIsCalledBackWhenItEnds) {
  Pulled pulled;
  Control(FileCtrl(PKGDIST_FILE_SEND, 7, {"f"}));
  TakeSent();
  ASSERT_EQ(instcomm_pkgdist_get_file("f", 2, 1, 2, 50, loop_.loop(), OnPulled, &pulled), 0u);
  // The push has already created the entry, so the client joins it and the lead gets no request.
  EXPECT_TRUE(TakeSent(data::kSendReq).empty());
  SendWhole(10, "f", "abc");
  // The push has its usual three callbacks. The joined client adds none to them, as its result
  // goes to its own recorder.
  const auto cbs = WaitCallbacks(3);
  EXPECT_EQ(OfKind(cbs, Callback::kFile).size(), 1u);
  SettledCallbacks();
  ASSERT_TRUE(pulled.WaitFor(1));
  const auto got = pulled.Snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, 0u);
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
