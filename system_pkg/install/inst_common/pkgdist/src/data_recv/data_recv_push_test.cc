// Pushed transactions from announcement to placed files, with the lead's
// datagrams built by hand and delivered as DATA_FILE would.
#include <sys/stat.h>
#include <unistd.h>

#include "data_recv_test_util.h"

namespace pkgdist::data_recv::testing {
namespace {

class PushTest : public DataRecvTest {};

// Picks one kind of callback, in arrival order, so that a test need not depend on how the kinds
// interleave.
std::vector<Callback> OfKind(const std::vector<Callback> &all, Callback::Kind kind) {
  std::vector<Callback> out;
  for (const Callback &c : all) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

// The sizes lie around the 1436 bytes of a segment: 1436 fills one exactly, 1437 needs a second
// for its last byte, and the largest takes 51, the last holding 77 bytes.
TEST_F(PushTest, FilesOfEverySizeArriveWholeWithTheLeadsTimeAndMode) {
  struct File {
    std::string name;
    size_t size;
    uint32_t mode;
  } files[] = {{"empty", 0, 0100600},
               {"one", 1, 0100644},
               {"full/seg", 1436, 0100755},
               {"full/seg1", 1437, 0104751},
               {"deep/er/big", 50 * 1436 + 77, 0100640}};
  std::vector<std::string> names;
  for (const File &f : files) names.push_back(f.name);
  Control(FileCtrl(PKGDIST_FILE_SEND, 77, names));
  uint32_t id = 10;
  for (const File &f : files) {
    const std::string content = Content(f.size, id);
    Deliver(FileInfo(id, f.name, static_cast<uint32_t>(f.size), 1, 1500000000 + id, f.mode));
    for (uint32_t k = 0; k < data::SegmentCount(f.size); ++k) {
      // substr clips at the end of the content, so segment 1 of "full/seg1" carries a single byte.
      Deliver(Segment(id, k, content.substr(k * 1436, 1436)));
    }
    // Read straight after the last segment with no wait: the file is in place by the time Deliver
    // returns. The callbacks run on the loop's thread and have to be waited for.
    EXPECT_EQ(ReadFile(Loc1(f.name)), content) << f.name;
    struct stat st;
    ASSERT_EQ(lstat(Loc1(f.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000 + id) << f.name;
    // Set-user-ID and similar bits must not get through: 0104751 has to arrive as 0751. The left
    // side is masked with 07777, so a leftover special bit would fail here.
    EXPECT_EQ(st.st_mode & 07777, f.mode & 0777) << f.name;
    EXPECT_FALSE(std::filesystem::exists(Loc1(f.name) + ".tmp"));
    ++id;
  }
  // One start, five files and one done.
  const auto cbs = WaitCallbacks(1 + 5 + 1);
  const auto start = OfKind(cbs, Callback::kStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].names, names);
  EXPECT_EQ(start[0].xact_id, 77u);
  EXPECT_EQ(start[0].thread, loop_.id());
  const auto per_file = OfKind(cbs, Callback::kFile);
  ASSERT_EQ(per_file.size(), 5u);
  for (const Callback &c : per_file) EXPECT_EQ(c.status, 0u) << c.names[0];
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, 0u);
  EXPECT_EQ(done[0].xact_id, 77u);

  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 5u);
  // Reports come in the order the files were finished, with ids 10 to 14.
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].file_id, 10 + i);
    EXPECT_EQ(reports[i].status, 0u);
    EXPECT_EQ(reports[i].name, files[i].name);
    EXPECT_EQ(reports[i].to_ip, kLeadIp);
    EXPECT_EQ(reports[i].to_port, kReqPort);
    EXPECT_EQ(reports[i].node_ip, kMyIp);
  }
  EXPECT_EQ(StatCount(), 5u);
  EXPECT_EQ(Counter("DRT_Counters", "MC OUTOFSEQ RCV"), 0u);
}

// Ten segments, the last of 1431 bytes, starting at 6. Neither the six segments before the start
// nor the step from 9 to 0 may count as a gap, since the carousel still brings 0 to 5.
TEST_F(PushTest, ALateJoinerCompletesThroughTheWrapWithoutRepairs) {
  const std::string content = Content(10 * 1436 - 5);
  Control(FileCtrl(PKGDIST_FILE_SEND, 5, {"f"}));
  SendWhole(10, "f", content, 1, /*first=*/6);
  EXPECT_EQ(ReadFile(Loc1("f")), content);
  EXPECT_TRUE(TakeSent(data::kReqSingle).empty());
  EXPECT_EQ(Counter("DRT_Counters", "MC SEGMENT"), 10u);
}

TEST_F(PushTest, AGapIsAskedForAtOnceInOneRequestPerRun) {
  const std::string content = Content(12 * 1436);
  Control(FileCtrl(PKGDIST_FILE_SEND, 5, {"f"}));
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1));
  auto seg = [&](uint32_t k, bool resend = false) { Deliver(Segment(10, k, content.substr(k * 1436, 1436), resend)); };
  seg(3);
  seg(4);
  seg(5);
  // Segment 8 after 5 leaves the run 6 and 7, which must go out as one request: start 6, count 2.
  seg(8);  // 6 and 7 lost
  auto req = TakeSent(data::kReqSingle);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].file_id, 10u);
  EXPECT_EQ(req[0].segment, 6u);
  EXPECT_EQ(req[0].count, 2u);
  seg(6, true);
  seg(10);  // 9 lost
  seg(11);
  seg(0);
  // Segment 11 is the last of twelve, so 0 follows it without a gap. Then 2 after 0 leaves 1
  // missing, which makes a second request beside the one for 9.
  seg(2);  // 1 lost
  req = TakeSent(data::kReqSingle);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].segment, 9u);
  EXPECT_EQ(req[0].count, 1u);
  EXPECT_EQ(req[1].segment, 1u);
  EXPECT_EQ(req[1].count, 1u);
  // Counts gaps, not segments: 6 with 7, then 9, then 1.
  EXPECT_EQ(Counter("DRT_Counters", "MC OUTOFSEQ RCV"), 3u);
  // Segments 7, 9 and 1 are still missing, and an incomplete file must not show under its final
  // name.
  EXPECT_FALSE(std::filesystem::exists(Loc1("f")));
  seg(7, true);
  seg(9, true);
  seg(1, true);
  EXPECT_EQ(ReadFile(Loc1("f")), content);
  // Counts the repaired segments: 6, 7, 9 and 1.
  EXPECT_EQ(Counter("DRT_Counters", "MC SINGLE SEG"), 4u);
}

TEST_F(PushTest, AGapAcrossTheEndOfTheFileIsOneRequest) {
  const std::string content = Content(10 * 1436);
  Control(FileCtrl(PKGDIST_FILE_SEND, 5, {"f"}));
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1));
  // After 7 comes 1, so 8, 9 and 0 were lost: one run of three from 8 in carousel order. Segments
  // 2 to 4 are not asked for, because their turn has yet to come.
  for (uint32_t k : {5u, 6u, 7u, 1u}) Deliver(Segment(10, k, content.substr(k * 1436, 1436)));
  const auto req = TakeSent(data::kReqSingle);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].segment, 8u);
  EXPECT_EQ(req[0].count, 3u);
}

TEST_F(PushTest, ASymbolicLinkIsMadeAsSentWithItsOwnTime) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 5, {"lib/libx.so"}));
  // The size of a link is the length of its target, here 11 bytes, and the target travels as
  // ordinary segment data.
  Deliver(FileInfo(10, "lib/libx.so", 11, 1, 1234567, 0120777, /*is_symlink=*/true));
  Deliver(Segment(10, 0, "libx.so.1.2"));
  char target[64] = {};
  // readlink adds no terminator. The zeroed buffer with one byte held back supplies it for the
  // string comparison.
  ASSERT_EQ(readlink(Loc1("lib/libx.so").c_str(), target, sizeof target - 1), 11);
  EXPECT_STREQ(target, "libx.so.1.2");
  struct stat st;
  // lstat looks at the link itself; stat would follow it to a target this test never makes.
  ASSERT_EQ(lstat(Loc1("lib/libx.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1234567);
  const auto cbs = WaitCallbacks(3);
  const auto per_file = OfKind(cbs, Callback::kFile);
  ASSERT_EQ(per_file.size(), 1u);
  EXPECT_EQ(per_file[0].status, 0u);
  EXPECT_EQ(per_file[0].file_type, 8u);  // a link, whatever the announcement said
}

TEST_F(PushTest, AnInMemoryFileIsASharedMemoryObjectOfItsSize) {
  // Size 0 is a case of its own because mmap refuses a zero length. 3000 bytes take three
  // segments, the last of 128. Both rounds use file id 10, one after the other.
  for (size_t size : {size_t{0}, size_t{3000}}) {
    const std::string name = "mem" + std::to_string(size);
    const std::string content = Content(size);
    Control(FileCtrl(PKGDIST_FILE_SEND, 5, {name}, 2));
    Deliver(FileInfo(10, name, static_cast<uint32_t>(size), 2));
    for (uint32_t k = 0; k < data::SegmentCount(size); ++k) Deliver(Segment(10, k, content.substr(k * 1436, 1436)));
    // Linux shows POSIX shared memory objects under /dev/shm, so ordinary file calls can check
    // them.
    EXPECT_EQ(ReadFile("/dev/shm" + shm_prefix_ + name), content);
    struct stat st;
    ASSERT_EQ(stat(("/dev/shm" + shm_prefix_ + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, 0u);
  EXPECT_EQ(reports[1].status, 0u);
}

TEST_F(PushTest, TheDoneCallbackReportsTheFirstFailureNotTheLastFile) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 9, {"bad", "good"}));
  // The lead itself announces the failure: the file information carries EACCES as its status, and
  // no segment follows.
  Deliver(FileInfo(10, "bad", 0, 1, 1, 0100644, false, instcomm_status_errno(EACCES)));
  SendWhole(11, "good", Content(100));
  const auto cbs = WaitCallbacks(4);
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 1u);
  // "good" succeeds after "bad" has failed, and its 0 must not replace the earlier error.
  EXPECT_EQ(done[0].status, instcomm_status_errno(EACCES));
  EXPECT_EQ(Counter("DRS_Counters", "FILE BADSTATRCV"), 1u);
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, instcomm_status_errno(EACCES));
}

// Three of four names are refused from the announcement alone, before any file information. The
// fourth must still arrive, and the client hears about all four.
TEST_F(PushTest, RefusedNamesAreReportedToTheClientAndTheLead) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 9, {"../escape", "ok", "/abs", std::string(240, 'n')}));
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].name, "../escape");
  EXPECT_EQ(reports[0].status, PKGDIST_ERR_INVAL);
  // No file information has tied an id to this name yet, so the report carries 0 and the name
  // identifies the file.
  EXPECT_EQ(reports[0].file_id, 0u);
  EXPECT_EQ(reports[1].status, PKGDIST_ERR_INVAL);
  // 240 bytes is too long here, although Linux file systems commonly take names of 255.
  EXPECT_EQ(reports[2].status, instcomm_status_errno(ENAMETOOLONG));
  SendWhole(10, "ok", "fine");
  const auto cbs = WaitCallbacks(1 + 4 + 1);
  const auto start = OfKind(cbs, Callback::kStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].status, 0u);
  EXPECT_EQ(start[0].names.size(), 4u);
  EXPECT_EQ(OfKind(cbs, Callback::kFile).size(), 4u);
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 1u);
  // Two kinds of refusal occurred, and the first in list order, the invalid "../escape", decides
  // the result.
  EXPECT_EQ(done[0].status, PKGDIST_ERR_INVAL);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escape"));
}

// No file information or data is ever delivered, so the announcement alone has to produce start,
// file and done. A ".." in the middle of a name is refused even where the path would resolve to a
// plain "b".
TEST_F(PushTest, ATransactionWhoseNamesAreAllRefusedEndsAtOnce) {
  Control(FileCtrl(PKGDIST_FILE_SEND, 9, {"a/../b"}, /*storage_loc=*/4));  // location 4 never set either
  const auto cbs = WaitCallbacks(3);
  const auto done = OfKind(cbs, Callback::kDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, PKGDIST_ERR_INVAL);
}

TEST_F(PushTest, ABadStorageLocationIsRefusedPerFile) {
  for (uint32_t loc : {0u, 7u, 0xFFFFFFFFu}) {
    Control(FileCtrl(PKGDIST_FILE_SEND, 9, {"x"}, loc));
    // Takes the reports out in each round, so one per location is expected rather than a growing
    // number.
    const auto reports = TakeSent(data::kReqDone);
    ASSERT_EQ(reports.size(), 1u) << loc;
    EXPECT_EQ(reports[0].status, PKGDIST_ERR_INVAL);
  }
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), 3u);
}

TEST_F(PushTest, ASecondTransactionForAFileInTransferSharesIt) {
  const std::string content = Content(3000);
  Control(FileCtrl(PKGDIST_FILE_SEND, 1, {"f"}));
  Control(FileCtrl(PKGDIST_FILE_SEND, 2, {"f", "g"}));
  FILE_RECV_DB *e = Entry("f");
  ASSERT_NE(e, nullptr);
  // Both transactions hold the same entry, so "f" is received once for the two of them.
  EXPECT_EQ(e->xact_cnt, 2);
  SendWhole(10, "f", content);
  SendWhole(11, "g", "g");
  // Two starts, three file callbacks because "f" is told to both transactions, and two dones.
  const auto cbs = WaitCallbacks(2 + 3 + 2);
  EXPECT_EQ(OfKind(cbs, Callback::kFile).size(), 3u);
  EXPECT_EQ(OfKind(cbs, Callback::kDone).size(), 2u);
  EXPECT_EQ(TakeSent(data::kReqDone).size(), 2u);  // one report per file
}

TEST_F(PushTest, AFileControlMessageLargerThanALeadBuildsIsRefusedAndCounted) {
  auto names = MostNamesOneMessageHolds("big");
  names.push_back("one_more");
  // The last argument raises the builder's size limit, so that the extra name can push the message
  // past what a lead would send.
  const auto msg = FileCtrl(PKGDIST_FILE_SEND, 9, names, 1, 2, 2, 1 << 20);
  ASSERT_GT(msg.size(), data::kFileCtrlBuf);
  Control(msg);
  // Not even the first name may be taken: the message is refused whole, not cut short. Unlike a
  // refused name, it brings no callback and no report.
  EXPECT_EQ(Entry("big000000"), nullptr);
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), 1u);
  EXPECT_TRUE(SettledCallbacks().empty());
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(PushTest, TheLargestFileControlMessageALeadBuildsIsTakenWhole) {
  // Every name of the second message is looked up among the thousands of the
  // first, half of them found.
  const auto first = MostNamesOneMessageHolds("a");
  ASSERT_GT(first.size(), 1000u);
  // The back half of the first list plus as many new names as half its size. With 1001 names that
  // is 501 known and 500 new, so 1501 entries are expected below.
  std::vector<std::string> second(first.begin() + first.size() / 2, first.end());
  const auto fresh = MostNamesOneMessageHolds("b");
  second.insert(second.end(), fresh.begin(), fresh.begin() + first.size() / 2);
  Control(FileCtrl(PKGDIST_FILE_SEND, 1, first));
  Control(FileCtrl(PKGDIST_FILE_SEND, 2, second));
  EXPECT_EQ(pkgdist::testing::LockedCount(G_file_recv_db), first.size() + first.size() / 2);
  ASSERT_NE(Entry(first.front()), nullptr);
  // The front name is in the first message alone, the back name in both, hence counts of 1 and 2.
  EXPECT_EQ(Entry(first.front())->xact_cnt, 1);
  ASSERT_NE(Entry(first.back()), nullptr);
  EXPECT_EQ(Entry(first.back())->xact_cnt, 2);
  EXPECT_NE(Entry(fresh.front()), nullptr);
  // Just the two start callbacks: no file data is delivered, so no file or transaction can finish.
  const auto cbs = WaitCallbacks(2);
  ASSERT_EQ(cbs.size(), 2u);
  EXPECT_EQ(cbs[0].names.size(), first.size());
  EXPECT_EQ(cbs[1].names, second);
  EXPECT_TRUE(TakeSent(data::kReqDone).empty());
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
