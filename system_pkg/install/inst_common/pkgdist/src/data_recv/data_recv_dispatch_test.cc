// What a receiver accepts on the data group and from whom: framing, sender,
// FILE INFO variants and segments that do not fit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_recv_test_util.h"

namespace pkgdist::data_recv::testing {
namespace {

// Feeds the receiver hand-built control messages and datagrams and checks the result from outside:
// counters, the table entry, the reports sent to the lead and the files on disk. A test first
// announces a name, because a FILE INFO for an unannounced name is merely counted. FILE INFO then
// ties a file id to the entry, and segments are addressed by that id. Finishing a file, well or
// badly, takes its entry out of the table, so a null Entry() means finished and a file_id of 0
// means no FILE INFO was accepted. Counters add up within a test, so expected values are running
// totals.
class DispatchTest : public DataRecvTest {
 protected:
  // Puts one name into the receive table the way the lead would. A test that needs another file
  // type calls Control itself.
  void Announce(const std::string &name, uint32_t loc = 1) { Control(FileCtrl(PKGDIST_FILE_SEND, 5, {name}, loc)); }
};

// The entry is announced first, so a bad frame that slipped through would have something to
// change.
TEST_F(DispatchTest, FramesThatDoNotHoldTogetherAreDropped) {
  Announce("f");
  std::vector<uint8_t> good = FileInfo(10, "f", 10, 1);
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {0},
      {0, 0, 0},                       // no room for the length word
      {0xFF, 0xFF, 0xFF, 0xFF, 1, 2},  // a length past the end, without overflow
      {0, 0, 0, 2, 0xFF, 0xFF},        // a header that does not decode
  };
  auto cut = good;
  // Six bytes keep the 4-byte length word and two bytes of header, so a length that was right for
  // the whole frame now runs past the end.
  cut.resize(6);
  bad.push_back(cut);
  for (const auto &d : bad) Deliver(d);
  // Five literal frames and the cut one make six, and one count per frame shows that none is
  // counted twice or passed over.
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), bad.size());
  EXPECT_EQ(Entry("f")->file_id, 0u);
}

// The datagram's source address and the node_ip in its header must both be the current lead's. The
// first two cases break one of them at a time; the third has them agree while the lead is still 0.
TEST_F(DispatchTest, OnlyTheCurrentLeadIsHeard) {
  Announce("f");
  struct Case {
    const char *what;
    uint32_t src;
    uint32_t node_ip;
    uint32_t lead;
  } cases[] = {
      {"forged node_ip from a rogue card", kOtherIp, kLeadIp, kLeadIp},
      {"the lead's source with another node_ip", kLeadIp, kOtherIp, kLeadIp},
      {"no lead known yet", kLeadIp, kLeadIp, 0},
  };
  uint64_t dropped = 0;
  for (const Case &c : cases) {
    G_lead_uc_addr = c.lead;
    Deliver(FileInfo(10, "f", 10, 1, 1, 0100644, false, 0, {}, 1436, c.node_ip), c.src);
    // The expected total grows by one per case (1, 2, 3), so a case that is let through or counted
    // twice fails under its own description.
    EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), ++dropped) << c.what;
    EXPECT_EQ(Entry("f")->file_id, 0u) << c.what;
  }
  // A header without node_ip is not the lead's either.
  G_lead_uc_addr = kLeadIp;
  // Built by hand with nothing but the message id set, so that node_ip is absent rather than
  // wrong.
  pkgdist_data_msg_hdr hdr{};
  pkgdist_data_msg_hdr_set_msg_id(&hdr, data::kFileInfo);
  std::vector<uint8_t> d(64);
  // The header is encoded behind four bytes left free for its length, which is filled in once the
  // encoder has returned it.
  const int64_t hl = marsh_pkgdist_data_msg_hdr_encode_ext(&hdr, d.data() + 4, d.size() - 4, nullptr, nullptr, nullptr);
  ASSERT_GT(hl, 0);
  const uint32_t be = htonl(static_cast<uint32_t>(hl));
  memcpy(d.data(), &be, 4);
  d.resize(4 + hl);
  Deliver(d);
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), ++dropped);
  // And the lead itself is.
  Deliver(FileInfo(10, "f", 10, 1));
  // The same FILE INFO now gets in, so the earlier drops were due to the sender and not to the
  // message.
  EXPECT_EQ(Entry("f")->file_id, 10u);
}

// These ids are framed properly and carry the lead's address, which leaves the message kind as the
// reason for the refusal.
TEST_F(DispatchTest, RequestKindsOnTheGroupAreInvalid) {
  for (uint32_t id : {1u, 2u, 3u, 7u}) {
    struct pkgdist_data_send_req_single b {};
    std::vector<uint8_t> d(64);
    int64_t needed = 0;
    // EncodeFrame returns the bytes used, and the buffer is cut to that so no trailing zeros are
    // delivered.
    const size_t n = data::EncodeFrame(id, kLeadIp, b, d.data(), d.size(), &needed);
    d.resize(n);
    Deliver(d);
  }
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), 4u);
}

TEST_F(DispatchTest, FileInfoForOtherNodesOrUnknownFilesChangesNothing) {
  Announce("f");
  // The last argument lists the nodes addressed. An empty list, as in the other tests, addresses
  // everyone; a list without this node is dropped under a counter of its own, not as a bad packet.
  Deliver(FileInfo(10, "f", 10, 1, 1, 0100644, false, 0, {kOtherIp}));
  EXPECT_EQ(Counter("DRT_Counters", "FILE INFO DROP"), 1u);
  EXPECT_EQ(Entry("f")->file_id, 0u);
  Deliver(FileInfo(10, "other", 10, 1));
  EXPECT_EQ(Counter("DRT_Counters", "FILE NOT FOUND"), 1u);
  Deliver(FileInfo(10, "f", 10, 1, 1, 0100644, false, 0, {kOtherIp, kMyIp}));
  EXPECT_EQ(Entry("f")->file_id, 10u);
  // Without a location the first entry of that name is meant.
  Announce("g", 3);
  // Location 0 matches any location, and "g" exists at location 3 alone, so that entry must take
  // id 11.
  Deliver(FileInfo(11, "g", 10, 0));
  EXPECT_EQ(Entry("g", 3)->file_id, 11u);
}

TEST_F(DispatchTest, OnlyTheLeadsSegmentSizeIsTaken) {
  Announce("f");
  // 1436 is the accepted size; 1435 and 1437 test both sides of it, 0 and 1 the low end, and 65536
  // a value beyond 16 bits.
  for (uint32_t size : {0u, 1u, 1435u, 1437u, 65536u}) {
    Deliver(FileInfo(10, "f", 1000000, 1, 1, 0100644, false, 0, {}, size));
  }
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), 5u);
  // No segment count and no bitmap may be derived from a refused size.
  EXPECT_EQ(Entry("f")->segment_cnt, 0u);
  EXPECT_EQ(Entry("f")->segment_bitmap, nullptr);
}

TEST_F(DispatchTest, SegmentsOfTheWrongLengthAreRefused) {
  Announce("f");
  // 1536 bytes make two segments: number 0 must hold exactly 1436 bytes and number 1 exactly 100.
  const std::string content = Content(1436 + 100);
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1));
  // One byte short in a full segment, then 99, 101 and 0 bytes for the last one: four refusals,
  // none of which may mark a segment as received.
  Deliver(Segment(10, 0, content.substr(0, 1435)));
  Deliver(Segment(10, 1, content.substr(1436, 99)));
  Deliver(Segment(10, 1, content.substr(1436) + "x"));
  Deliver(Segment(10, 1, ""));
  EXPECT_EQ(Counter("DRT_Counters", "MC BAD PKT RECV"), 4u);
  EXPECT_EQ(Entry("f")->segment_rcvd, 0u);
  // The valid numbers are 0 and 1, so number 2 lies past the end and has its own counter.
  Deliver(Segment(10, 2, "x"));
  EXPECT_EQ(Counter("DRT_Counters", "FILE SEG TOOBIG"), 1u);
  Deliver(Segment(10, 0, content.substr(0, 1436)));
  Deliver(Segment(10, 0, content.substr(0, 1436)));
  EXPECT_EQ(Counter("DRT_Counters", "FILE SEG DUP"), 1u);
  Deliver(Segment(10, 1, content.substr(1436)));
  // The file completes with segment 1, and its content shows that neither the refused segments nor
  // the duplicate left anything behind.
  EXPECT_EQ(ReadFile(Loc1("f")), content);
}

TEST_F(DispatchTest, SegmentsBeforeTheirFileInfoAreNotStored) {
  Announce("f");
  Deliver(Segment(10, 0, "abc"));
  // An entry still waiting for its FILE INFO has file_id 0, so a segment with id 0 must not be
  // taken as belonging to it.
  Deliver(Segment(0, 0, "abc"));
  EXPECT_EQ(Counter("DRT_Counters", "FILE NOT FOUND"), 2u);
  EXPECT_FALSE(std::filesystem::exists(Loc1("f.tmp")));
}

TEST_F(DispatchTest, ARepeatedFileInfoKeepsProgressAndAChangedOneStartsOver) {
  Announce("f");
  const std::string content = Content(5 * 1436);
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1, 100));
  for (uint32_t k : {0u, 1u}) Deliver(Segment(10, k, content.substr(k * 1436, 1436)));
  // Same id, size and time as before, so the two segments already received must still count.
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(content.size()), 1, 100));
  EXPECT_EQ(Entry("f")->segment_rcvd, 2u);
  // The file changed on the lead, and grew: what came so far is thrown away,
  // written or still gathered.
  const std::string changed = Content(40 * 1436, 2);
  // The id stays 10 while time and size differ. The count goes from 5 to 40 segments, so the old
  // bitmap would not fit either.
  Deliver(FileInfo(10, "f", static_cast<uint32_t>(changed.size()), 1, 200));
  EXPECT_EQ(Entry("f")->segment_rcvd, 0u);
  EXPECT_FALSE(std::filesystem::exists(Loc1("f.tmp")));
  // Segments 0 and 1 are sent again on purpose: had their bits survived, the new data would be
  // dropped as duplicates and old bytes would stay in the file.
  for (uint32_t k = 0; k < 40; ++k) Deliver(Segment(10, k, changed.substr(k * 1436, 1436)));
  EXPECT_EQ(ReadFile(Loc1("f")), changed);
}

TEST_F(DispatchTest, AFileAlreadyInPlaceIsNotSentAgain) {
  std::filesystem::create_directories(root());
  WriteFile(Loc1("same"), "12345");
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Loc1("same").c_str(), times, 0), 0);
  Announce("same");
  // Size 5 and the time set above both match the file on disk, so it finishes at once with status
  // 0 and no segment is needed.
  Deliver(FileInfo(10, "same", 5, 1, 1600000000));
  EXPECT_EQ(Entry("same"), nullptr);
  EXPECT_EQ(Counter("DRS_Counters", "FILE SKIP"), 1u);
  auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, 0u);
  // Type 6 is always sent; a different time is too.
  Control(FileCtrl(PKGDIST_FILE_SEND, 6, {"same"}, 1, 6));
  // Size and time match again; type 6 alone keeps the entry waiting for data.
  Deliver(FileInfo(11, "same", 5, 1, 1600000000));
  EXPECT_NE(Entry("same"), nullptr);
  // The lead on this very node: the file is there already.
  ResetForTest();
  Announce("same");
  G_lead_uc_addr = kMyIp;
  // Size 999 and time 7 do not match the file on disk, so it can finish here only because the
  // sender is this node.
  Deliver(FileInfo(12, "same", 999, 1, 7, 0100644, false, 0, {}, 1436, kMyIp), kMyIp);
  EXPECT_EQ(Entry("same"), nullptr);
}

TEST_F(DispatchTest, ALinkIsMadeWithItsTargetExactlyAsSent) {
  // Any form of target, up to PATH_MAX - 1 bytes over several segments, the
  // segments in any order; longer, empty or NUL-holding targets are refused.
  std::string long_target;
  while (long_target.size() < 4095) long_target += "../d" + std::to_string(long_target.size()) + "/";
  long_target.resize(4095);
  struct Case {
    // A std::string carries its own length, which the target with a NUL in the middle needs.
    std::string target;
    uint64_t want;
  } cases[] = {{"../../etc/passwd", 0},
               {"/etc", 0},
               {"libx.so.1", 0},
               {long_target, 0},
               {long_target + "x", instcomm_status_errno(ENAMETOOLONG)},
               {"", PKGDIST_ERR_INVAL},
               {std::string("a\0b", 3), PKGDIST_ERR_INVAL}};
  uint32_t id = 10;
  for (const Case &c : cases) {
    const std::string name = "l" + std::to_string(id);
    Announce(name);
    Deliver(FileInfo(id, name, static_cast<uint32_t>(c.target.size()), 1, 1, 0120777, true));
    // A target refused at its FILE INFO has no entry left, so there is nothing to send segments
    // to.
    if (Entry(name) != nullptr) {
      const uint32_t n = data::SegmentCount(c.target.size());
      // Segments go last to first: 4095 bytes are 1436 + 1436 + 1223, sent as 2, 1, 0.
      for (uint32_t k = n; k-- > 0;) Deliver(Segment(id, k, c.target.substr(k * 1436, 1436)));
    }
    EXPECT_EQ(Entry(name), nullptr) << c.target.size();
    const auto reports = TakeSent(data::kReqDone);
    ASSERT_EQ(reports.size(), 1u) << c.target.size();
    EXPECT_EQ(reports[0].status, c.want) << c.target.size();
    if (c.want == 0) {
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink(Loc1(name), ec).string(), c.target);
    } else {
      // symlink_status looks at the link itself; a plain exists() would follow it and miss a
      // dangling link.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Loc1(name))));
    }
    ++id;
  }
}

TEST_F(DispatchTest, NothingIsWrittenThroughAReceivedLinkOrAPlantedTempLink) {
  const std::string outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  // A link the lead sent, pointing out of the root: it is made as sent, and
  // nothing later goes through it.
  Announce("d");
  Deliver(FileInfo(10, "d", static_cast<uint32_t>(outside.size()), 1, 1, 0120777, true));
  Deliver(Segment(10, 0, outside));
  ASSERT_EQ(std::filesystem::read_symlink(Loc1("d")).string(), outside);
  Announce("d/f");
  Deliver(FileInfo(11, "d/f", 3, 1));
  // "d" is now a link to the outside directory, so writing "d/f" by an ordinary path walk would
  // put the file there.
  Deliver(Segment(11, 0, "bad"));
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 2u);
  // The first report belongs to the link; the second is the refusal to go through it.
  EXPECT_EQ(reports[1].status, instcomm_status_errno(ELOOP));

  // A "name.tmp" link someone planted at the temporary name.
  std::filesystem::create_symlink(canary_, Loc1("n.tmp"));
  Announce("n");
  SendWhole(12, "n", "data");
  // The data must be in a new regular file, and the planted link must be gone from the temporary
  // name.
  EXPECT_EQ(ReadFile(Loc1("n")), "data");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Loc1("n.tmp"))));
}

TEST_F(DispatchTest, ANameAnnouncedAsALinkAndThenAsARegularFileIsPlacedAsThatFile) {
  Announce("f");
  // The target is 7 bytes long but never arrives, so the entry is left half way as a link when id
  // 11 replaces id 10.
  Deliver(FileInfo(10, "f", 7, 1, 1, 0120777, true));
  // The file changed on the lead before its target came: a new id, a regular file.
  const std::string content = Content(3000);
  SendWhole(11, "f", content);
  EXPECT_FALSE(std::filesystem::is_symlink(Loc1("f")));
  EXPECT_EQ(ReadFile(Loc1("f")), content);
  const auto reports = TakeSent(data::kReqDone);
  // The abandoned link must not produce a report of its own.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, 0u);
  const auto cbs = WaitCallbacks(3);
  ASSERT_EQ(cbs.size(), 3u);
  EXPECT_EQ(cbs[1].kind, Callback::kFile);
  EXPECT_EQ(cbs[1].file_type, 2u);  // the type it was announced with, no longer a link's
}

TEST_F(DispatchTest, ARenameThatFailsLeavesNoTemporaryFile) {
  // A directory holds the final name, so the file arrives whole and fails only at the last rename.
  std::filesystem::create_directories(Loc1("dir"));
  Announce("dir");
  SendWhole(10, "dir", "content");
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, instcomm_status_errno(EISDIR));
  EXPECT_FALSE(std::filesystem::exists(Loc1("dir.tmp")));
  EXPECT_EQ(Counter("DRS_Counters", "FILE ERROR"), 1u);
}

TEST_F(DispatchTest, AFileOfTheLeadItCouldNotReadFailsWithTheLeadsStatus) {
  Announce("f");
  // The lead's status comes in the FILE INFO and ends the file at once. It is reported back
  // unchanged, under the id from that same message.
  Deliver(FileInfo(10, "f", 0, 1, 0, 0, false, instcomm_status_errno(ENOENT)));
  const auto reports = TakeSent(data::kReqDone);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, instcomm_status_errno(ENOENT));
  EXPECT_EQ(reports[0].file_id, 10u);
}

}  // namespace
}  // namespace pkgdist::data_recv::testing
