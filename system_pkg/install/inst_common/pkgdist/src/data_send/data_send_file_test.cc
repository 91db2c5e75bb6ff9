// The file reader, builders and carousel: what the lead multicasts for each
// kind of file, rebuilt from the datagrams, and how the carousel shares out.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "data_send_test_util.h"

namespace pkgdist::data_send::testing {
namespace {

using ::testing::ElementsAre;

// Rebuilds the file `file_id` from the segments (each segment must be
// consistent with FILE INFO).
std::vector<uint8_t> Rebuild(const std::vector<Datagram> &got, uint32_t file_id, const Datagram &info) {
  // The expected count comes from the size in FILE INFO: 1437 bytes make two segments, of 1436
  // bytes and 1 byte.
  const uint32_t count = pkgdist::data::SegmentCount(info.size);
  std::map<uint32_t, std::vector<uint8_t>> segs;
  for (const Datagram &d : got) {
    if (d.msg_id != pkgdist::data::kSegment || d.file_id != file_id) continue;
    EXPECT_LT(d.segment, count);
    EXPECT_EQ(d.data.size(), pkgdist::data::SegmentLength(info.size, d.segment)) << "segment " << d.segment;
    // Keyed by segment number, so a repeated segment replaces its earlier copy and the map yields
    // the pieces in file order, whatever order they arrived in.
    segs[d.segment] = d.data;
  }
  // With each number checked to be below the count, an equal number of distinct segments means
  // that none is missing.
  EXPECT_EQ(segs.size(), count);
  std::vector<uint8_t> out;
  for (auto &[k, v] : segs) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Returns the first match, as FILE INFO is sent twice. The pointer leads into the caller's vector,
// which must outlive it.
const Datagram *InfoOf(const std::vector<Datagram> &got, const std::string &name) {
  for (const Datagram &d : got) {
    if (d.msg_id == pkgdist::data::kFileInfo && d.name == name) return &d;
  }
  return nullptr;
}

class FileTest : public DataSendTest {};

// The sizes sit around the segment limit: 1436 bytes fill one segment, 1437 spill a single byte
// into a second, and 2 MiB + 77 need 1461 segments with 669 bytes in the last.
TEST_F(FileTest, FilesAndLinksAreRebuiltByteExact) {
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {{"big/random.bin", 2 * 1024 * 1024 + 77}, {"empty", 0}, {"exact", 1436}, {"one.more", 1437}};
  // The size doubles as the random seed, so the expected content can be generated again for the
  // comparison.
  for (const Case &c : cases) Write(c.name, Random(c.size, static_cast<uint32_t>(c.size)));
  // The target is not created here: the link is sent as its own text, without being followed.
  ASSERT_EQ(symlink("../some/target-of-the-link", (root_ / "link").c_str()), 0);

  for (const Case &c : cases) SendReq(R1, c.name);
  SendReq(R1, "link");
  const auto got = Pump();
  for (const Case &c : cases) {
    const Datagram *info = InfoOf(got, c.name);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->status, 0u) << c.name;
    EXPECT_EQ(info->size, c.size);
    EXPECT_EQ(info->segment_size, 1436u);
    EXPECT_EQ(info->node_ip, kLeadIp);
    EXPECT_THAT(info->node_ips, ElementsAre(R1));
    EXPECT_FALSE(info->is_symlink);
    EXPECT_TRUE(S_ISREG(info->mode));
    EXPECT_EQ(Rebuild(got, info->file_id, *info), Random(c.size, static_cast<uint32_t>(c.size))) << c.name;
  }
  const Datagram *link = InfoOf(got, "link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->is_symlink);
  const std::string target = "../some/target-of-the-link";
  EXPECT_EQ(link->size, target.size());
  const auto text = Rebuild(got, link->file_id, *link);
  EXPECT_EQ(std::string(text.begin(), text.end()), target);
  for (const Datagram &d : got) EXPECT_LE(d.length, 1472u);
}

TEST_F(FileTest, WhatCannotBeSentIsAnnouncedWithItsError) {
  std::filesystem::create_directories(root_ / "dir");
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  {
    const int fd = open((root_ / "huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Exactly 2^32 bytes, one more than an unsigned 32-bit number can hold; being sparse, the file
    // takes up next to no disk space.
    ASSERT_EQ(ftruncate(fd, 4LL * 1024 * 1024 * 1024), 0);  // sparse, 4 GiB
    close(fd);
  }
  // A link in the middle of the path that leaves the root, absolute or up past
  // it, is not followed.
  Write("../secret", {1, 2, 3});
  // One link is absolute and the other climbs with "..". Both are expected to give EXDEV, not the
  // ENOENT of a missing file, which shows that leaving the root is what stops them.
  ASSERT_EQ(symlink(outside_.c_str(), (root_ / "via").c_str()), 0);
  ASSERT_EQ(symlink("..", (root_ / "up").c_str()), 0);

  struct Case {
    std::string name;
    int err;
  } cases[] = {{"dir", EISDIR},  {"missing", ENOENT},   {"huge", EFBIG},
               {"fifo", EINVAL}, {"via/secret", EXDEV}, {"up/secret", EXDEV}};
  for (const Case &c : cases) SendReq(R1, c.name);
  // The counter is compared with its earlier value, so only the six files requested here count.
  const uint32_t errors_before = Dss("FILE ERROR");
  const auto got = Pump();
  for (const Case &c : cases) {
    const Datagram *info = InfoOf(got, c.name);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->status, instcomm_status_errno(c.err)) << c.name;
  }
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const Datagram &d) { return d.msg_id == 5; }), 0)
      << "no segment of a file that cannot be read";
  EXPECT_EQ(Dss("FILE ERROR") - errors_before, 6u);
}

TEST_F(FileTest, ALinkOnTheWayThatStaysBeneathTheRootIsFollowed) {
  Write("real/f", Random(3000, 7));
  ASSERT_EQ(symlink("real", (root_ / "alias").c_str()), 0);
  // This link lies inside "real" and points back to it, so resolving "real/self/f" climbs to the
  // root itself, but not past it, and comes down again.
  ASSERT_EQ(symlink("../real", (root_ / "real" / "self").c_str()), 0);
  SendReq(R1, "alias/f");
  SendReq(R1, "real/self/f");
  const auto got = Pump();
  for (const char *name : {"alias/f", "real/self/f"}) {
    const Datagram *info = InfoOf(got, name);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->status, 0u) << name;
    // Only the last part of the path decides whether a link is sent; links on the way to it are
    // walked through.
    EXPECT_FALSE(info->is_symlink);
    EXPECT_EQ(Rebuild(got, info->file_id, *info), Random(3000, 7)) << name;
  }
}

TEST_F(FileTest, ACycleStartsWhereTheCarouselStandsAndEndsThere) {
  // 1437 bytes give two segments, which with the doubled FILE INFO makes the four datagrams
  // expected below.
  Write("f", Random(1437, 1));
  SendReq(R1, "f");
  auto got = Pump();
  // FILE INFO twice, to the same nodes, then the segments.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].msg_id, pkgdist::data::kFileInfo);
  EXPECT_EQ(got[1].msg_id, pkgdist::data::kFileInfo);
  EXPECT_EQ(got[1].node_ips, got[0].node_ips);
  EXPECT_EQ(got[0].node_ips, std::vector<uint32_t>{R1});
  EXPECT_EQ(got[2].segment, 0u);
  EXPECT_EQ(got[3].segment, 1u);
  auto f = File("f");
  ASSERT_TRUE(f);
  // The record stays after its cycle, still holding its node, since nothing here reports R1 as
  // finished.
  EXPECT_EQ(f->state, static_cast<uint32_t>(PKGDIST_FILE_STATE_CYCLE_DONE));
  EXPECT_EQ(f->nodes == nullptr, false);
}

TEST_F(FileTest, RepairsGoFirstWithTheResendMark) {
  Write("a", Random(20 * 1436, 2));
  SendReq(R1, "a");
  RunCarousel(3);  // FILE INFO (twice) and two segments queued
  auto first = DrainTx();
  ASSERT_EQ(first.size(), 4u);
  const uint32_t id = first[0].file_id;
  // Segments 0 and 1 have already gone out, so asking for them again can only be met by repairs.
  ReqSingle(R1, id, 0, 2);
  auto got = Pump();
  ASSERT_GE(got.size(), 2u);
  // Repairs are due at once here and take the high queue ahead of new data.
  EXPECT_EQ(got[0].segment, 0u);
  EXPECT_TRUE(got[0].resend);
  EXPECT_EQ(got[1].segment, 1u);
  EXPECT_TRUE(got[1].resend);
  // The mark belongs to the repair path alone; segments from the running carousel go out without
  // it.
  for (size_t i = 2; i < got.size(); ++i) EXPECT_FALSE(got[i].resend);
  EXPECT_EQ(Dst("MC SINGLE SEG"), 2u);
}

// Priority 1 uses up its burst of 20 turns, its count is reset and the same pass goes on to
// priority 2, which sends one segment; the next pass starts at priority 1 again.
TEST_F(FileTest, TwoPrioritiesShareTwentyToOne) {
  Write("hi", Random(60 * 1436, 3));
  Write("lo", Random(60 * 1436, 4));
  SendReq(R1, "hi", 1, 1, 1);
  SendReq(R1, "lo", 1, 1, 2);
  auto got = Pump();
  std::string order;
  // Segments are told apart by file id, which has to be taken from the FILE INFO that carries the
  // name.
  uint32_t hi_id = InfoOf(got, "hi")->file_id;
  for (const Datagram &d : got) {
    if (d.msg_id == 5) order += d.file_id == hi_id ? 'H' : 'L';
  }
  // 42 is two rounds of 20 + 1. They use 40 of the 60 segments of "hi", so neither file runs out
  // within the compared part.
  EXPECT_EQ(order.substr(0, 42), std::string(20, 'H') + "L" + std::string(20, 'H') + "L");
}

TEST_F(FileTest, TheCarouselHoldsWhileTheLowQueueIsFull) {
  // The tenth segment is still accepted at a depth of 9; at 10 the carousel holds, leaving 30 of
  // the 40 segments unqueued because nothing drains the queue here.
  G_data_sto.tx_queue_throttle = 10;
  Write("f", Random(40 * 1436, 5));
  SendReq(R1, "f");
  RunCarousel();
  EXPECT_EQ(pkgdist_data_queue_depth(0), 10u);
  EXPECT_EQ(pkgdist_data_queue_depth(1), 2u) << "FILE INFO is never throttled";
}

// A socket that takes two datagrams per call and refuses the 3rd datagram
// it is offered.
std::vector<std::vector<uint8_t>> g_taken;
// Counts over all calls, so the refusal hits one datagram of the whole batch and not one per call.
int g_offered = 0;
int TakeTwoRefuseThird(int, struct mmsghdr *msgs, unsigned n) {
  unsigned k = 0;
  for (; k < n && k < 2; ++k, ++g_offered) {
    if (g_offered == 2) break;
    const iovec &v = msgs[k].msg_hdr.msg_iov[0];
    g_taken.emplace_back(static_cast<uint8_t *>(v.iov_base), static_cast<uint8_t *>(v.iov_base) + v.iov_len);
    msgs[k].msg_len = static_cast<unsigned>(v.iov_len);
  }
  // As with sendmmsg(), an error is reported only when nothing was taken. The first call takes
  // datagrams 0 and 1, the second fails on number 2, and counting that one lets the later calls
  // succeed.
  if (k == 0) {
    ++g_offered;
    errno = ENOBUFS;
    return -1;
  }
  return static_cast<int>(k);
}

TEST_F(FileTest, ABatchTheSocketRefusesInTheMiddleLosesOnlyTheRefusedDatagram) {
  Write("f", Random(6 * 1436, 6));
  SendReq(R1, "f");
  RunCarousel();
  std::vector<DATA_Q2_ENTRY *> batch;
  pthread_mutex_lock(&G_pkgdist_dataq_mutex);
  // Takes the datagrams off the queues directly, in sending order, so that the batch can be handed
  // to the sender as one piece.
  TxState st;
  while (DATA_Q2_ENTRY *e = TxChooseLocked(&st)) batch.push_back(e);
  pthread_mutex_unlock(&G_pkgdist_dataq_mutex);
  ASSERT_EQ(batch.size(), 8u);  // FILE INFO twice and six segments
  g_taken.clear();
  g_offered = 0;
  g_io.send_many = TakeTwoRefuseThird;
  const uint32_t sent_before = Dst("MC TX SENT");
  TxSendBatch(batch.data(), static_cast<unsigned>(batch.size()));
  // FILE INFO is noted as -1 and a segment by its number. The third datagram offered, after two
  // FILE INFO, is segment 0.
  std::vector<int64_t> order;
  for (const auto &b : g_taken) {
    const Datagram d = Decode(b.data(), b.size());
    order.push_back(d.msg_id == pkgdist::data::kSegment ? static_cast<int64_t>(d.segment) : -1);
  }
  // In order, all but the refused one (segment 0), each counted once.
  EXPECT_EQ(order, (std::vector<int64_t>{-1, -1, 1, 2, 3, 4, 5}));
  EXPECT_EQ(Dst("MC TX SENT") - sent_before, 7u);
}

TEST_F(FileTest, LongNodeListsAreSplitOverSeveralFileInfos) {
  Write("f", Random(100, 6));
  std::set<uint32_t> known;
  // 400 addresses of four bytes are 1600 bytes, more than one datagram of 1472 bytes can carry.
  for (uint32_t i = 0; i < 400; ++i) known.insert(0xC6120100 + i);
  FakeCtrl::Get().SetKnown(known);
  for (uint32_t ip : known) SendReq(ip, "f");
  auto got = Pump();
  std::vector<uint32_t> listed;
  int infos = 0;
  for (const Datagram &d : got) {
    if (d.msg_id != 4) continue;
    ++infos;
    EXPECT_LE(d.length, 1472u);
    listed.insert(listed.end(), d.node_ips.begin(), d.node_ips.end());
  }
  EXPECT_EQ(infos, 6);  // three datagrams, each twice
  // Compared as sets because the doubled sending lists a node more than once; what matters is that
  // no node is left out and none is added.
  EXPECT_EQ(std::set<uint32_t>(listed.begin(), listed.end()), known);
}

}  // namespace
}  // namespace pkgdist::data_send::testing
