// Data receive across the multi-card bed: real receivers (pkgdist_data_recv_host,
// one per card, each with its own storage roots and shared-memory prefix)
// against a scripted stand-in for the lead's data side (pkgdist_fake_lead) on
// card 0. File-control messages are handed to the receivers as control
// receive would. Time-outs are shortened through the receivers' timing record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "recv_bed_util.h"
#include "testbed_gtest.h"

namespace {

using namespace recv_bed;
using testbed::CardProcess;

// StartHost passes each entry on as its own --rto argument, so an entry has to stay a single
// name=value string. The select time of 50000 microseconds is 50 ms.
const std::vector<std::string> kFastRto = {"rx_select_usec=50000", "timeout_period=100000000",
                                           "file_info_timeout=500000000", "segment_timeout=300000000",
                                           "not_done_timeout=400000000"};

// Fixture for one lead and up to four receivers on a shared five-card bed. A test calls StartLead
// first, then StartHost, because each receiver is given card 0 as its lead and Lead() dereferences
// lead_ unchecked. Files are registered with Source, announced to the receivers by a "push"
// command, and put on the wire with Send. Results are read from the event lines that both sides
// print. The test name goes into paths and shared-memory names, which keeps tests on the same bed
// apart.
class DataRecvBedTest : public testbed::SharedBedTest<5> {
 protected:
  static constexpr int kLeadCard = 0;
  static constexpr int kRogueCard = 4;

  void SetUp() override {
    testbed::SharedBedTest<5>::SetUp();
    // An early return leaves canary_ empty, and TearDown relies on that to skip its check when
    // nothing was set up.
    if (IsSkipped() || HasFatalFailure()) return;
    test_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    src_ = bed().StorageDir(kLeadCard) / ("src-" + test_);
    fs::remove_all(src_);
    fs::create_directories(src_);
    canary_ = bed().StorageDir(kLeadCard) / ("canary-" + test_);
    WriteAll(canary_, "canary");
  }
  void TearDown() override {
    if (!canary_.empty()) {
      EXPECT_EQ(ReadAll(canary_), "canary") << "a file outside every storage root was touched";
    }
    for (auto &[card, h] : hosts_) h->Cmd("quit");
    hosts_.clear();
    if (lead_) lead_->Cmd("quit");
    lead_.reset();
    testbed::SharedBedTest<5>::TearDown();
  }

  std::string Addr(int card) { return bed().Address(card); }
  fs::path Root(int card) { return bed().StorageDir(card) / ("loc1-" + test_); }
  std::string ShmPrefix(int card) { return bed().ShmPrefix(card) + test_ + "-"; }
  // The first character of the prefix is dropped because POSIX shared-memory names start with a
  // slash, and appending an absolute path with operator/ would discard "/dev/shm".
  fs::path ShmPath(int card, const std::string &name) {
    return fs::path("/dev/shm") / (ShmPrefix(card).substr(1) + name);
  }

  // Starts a fake lead and waits up to 10 s for its READY line. The one on card 0 becomes lead_,
  // and others are kept in others_. A second call for card 0 replaces lead_ only after the new
  // process has started, so a test that restarts the lead must quit and reset the old one first.
  Driven &StartLead(int card = kLeadCard) {
    auto p = bed().Start(card, {FAKE_LEAD_PATH, "--addr", Addr(card)}, testbed::StartOptions().StdinPipe());
    auto d = std::make_unique<Driven>(std::move(p));
    EXPECT_FALSE(d->WaitLine({"READY"}, 10s).empty());
    // Taken before the move. It stays valid because only the unique_ptr moves, not the Driven
    // object it owns.
    Driven &ref = *d;
    if (card == kLeadCard) {
      lead_ = std::move(d);
    } else {
      others_.push_back(std::move(d));
    }
    return ref;
  }

  // Starts a receiver and configures its two locations before returning: 1 is a directory, by
  // default Root(card), and 2 is shared memory. The location numbers in the "push", "get" and
  // "file" commands refer to these.
  Driven &StartHost(int card, const fs::path &root = {}) {
    std::vector<std::string> argv = {RECV_HOST_PATH, "--addr", Addr(card), "--lead", Addr(kLeadCard)};
    for (const auto &r : kFastRto) {
      argv.push_back("--rto");
      argv.push_back(r);
    }
    auto p = bed().Start(card, argv, testbed::StartOptions().StdinPipe());
    auto d = std::make_unique<Driven>(std::move(p));
    EXPECT_FALSE(d->WaitLine({"READY"}, 10s).empty());
    const fs::path r = root.empty() ? Root(card) : root;
    EXPECT_EQ(d->Cmd("repo 1 " + r.string() + "/"), "OK 0x0");
    EXPECT_EQ(d->Cmd("repo 2 " + ShmPrefix(card) + " mem"), "OK 0x0");
    Driven &ref = *d;
    hosts_[card] = std::move(d);
    return ref;
  }

  // The UDP counters of a card (the receive-buffer errors show datagrams lost
  // before any program saw them).
  std::string UdpCounters(int card) {
    auto [code, lines] = bed().Run(card, {"cat", "/proc/net/snmp"});
    std::string out;
    for (const auto &l : lines) {
      // Matches both the line of counter names and the line of values, since both start with
      // "Udp:". The colon keeps "UdpLite:" lines out.
      if (l.rfind("Udp:", 0) == 0) out += "\n  " + l;
    }
    return out;
  }

  Driven &Lead() { return *lead_; }
  Driven &Host(int card) { return *hosts_.at(card); }

  // A source file on the lead's card, registered with the fake lead as `id`.
  std::string Source(uint32_t id, const std::string &name, size_t size, uint32_t loc = 1) {
    const std::string data = Random(size, id);
    const fs::path p = src_ / std::to_string(id);
    WriteAll(p, data);
    // Sets the mode explicitly, since the umask may have altered it at creation. The push test
    // expects exactly 0640 on the receivers.
    chmod(p.c_str(), 0640);
    EXPECT_EQ(Lead().Cmd("file " + std::to_string(id) + " " + name + " " + std::to_string(loc) + " " + p.string()),
              "OK");
    return data;
  }

  // The file's information goes out before its data cycle. `opts` is appended to the cycle command
  // only.
  void Send(uint32_t id, const std::string &opts = "") {
    Lead().Cmd("info " + std::to_string(id));
    Lead().Cmd("cycle " + std::to_string(id) + (opts.empty() ? "" : " " + opts));
  }

  // Waits for the lead to hear every receiver report file `id` done.
  void ExpectDone(uint32_t id, const std::vector<int> &cards, const std::string &low = "0",
                  std::chrono::milliseconds timeout = 30s) {
    // The timeout applies to each card in turn, so the whole wait can last cards times timeout. A
    // failed ASSERT leaves this helper only, and the calling test carries on.
    for (int c : cards) {
      // The trailing spaces end the match at the full value, so "file=7 " does not match "file=70
      // ".
      const std::string line =
          Lead().WaitLine({"EV DONE", "node=" + Addr(c) + " ", "file=" + std::to_string(id) + " "}, timeout);
      ASSERT_FALSE(line.empty()) << "card " << c << " never reported file " << id << "\n"
                                 << ReceiverReport(Host(c), c) << "\nits own end: " << Host(c).Find({"EV DONE"})
                                 << "\nUDP of the lead's card: " << UdpCounters(kLeadCard);
      EXPECT_EQ(Field(line, "low"), low) << line;
    }
  }

  std::string test_;
  fs::path src_;
  fs::path canary_;
  std::unique_ptr<Driven> lead_;
  std::vector<std::unique_ptr<Driven>> others_;
  std::map<int, std::unique_ptr<Driven>> hosts_;
};

TEST_F(DataRecvBedTest, APushReachesEveryReceiverWhole) {
  StartLead();
  for (int c = 1; c <= 4; ++c) StartHost(c);
  struct F {
    uint32_t id;
    std::string name;
    size_t size;
  } files[] = {{10, "empty", 0}, {11, "one", 1}, {12, "d/seg", 1436}, {13, "d/seg1", 1437}, {14, "big/file", 3 << 20}};
  std::map<uint32_t, std::string> data;
  std::string names;
  for (const F &f : files) {
    data[f.id] = Source(f.id, f.name, f.size);
    names += (names.empty() ? "" : ",") + f.name;
  }
  // The link target is relative, so on the receiver d/link resolves to d/seg1 beside it.
  ASSERT_EQ(Lead().Cmd("link 15 d/link 1 seg1"), "OK");
  const std::string mem = Random(5000, 16);
  WriteAll(src_ / "16", mem);
  ASSERT_EQ(Lead().Cmd("file 16 mem 2 " + (src_ / "16").string()), "OK");
  for (int c = 1; c <= 4; ++c) {
    // Two transactions per receiver: 100 carries five files and the link to location 1, while 101
    // carries one object to location 2.
    EXPECT_EQ(Host(c).Cmd("push 100 1 2 2 " + names + ",d/link"), "OK 0x0");
    EXPECT_EQ(Host(c).Cmd("push 101 2 2 2 mem"), "OK 0x0");
  }
  for (uint32_t id = 10; id <= 16; ++id) Send(id);
  for (uint32_t id = 10; id <= 16; ++id) ExpectDone(id, {1, 2, 3, 4});
  for (int c = 1; c <= 4; ++c) {
    for (const F &f : files) {
      EXPECT_EQ(ReadAll(Root(c) / f.name), data[f.id]) << "card " << c << " " << f.name;
      struct stat st, src;
      ASSERT_EQ(stat((Root(c) / f.name).c_str(), &st), 0);
      ASSERT_EQ(stat((src_ / std::to_string(f.id)).c_str(), &src), 0);
      // Compares whole seconds only, as st_mtime has no finer part.
      EXPECT_EQ(st.st_mtime, src.st_mtime);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(fs::read_symlink(Root(c) / "d/link"), "seg1");
    EXPECT_EQ(ReadAll(ShmPath(c, "mem")), mem);
    Driven &h = Host(c);
    EXPECT_FALSE(h.WaitLine({"EV START", "xact=100", "onloop=1"}).empty());
    EXPECT_FALSE(h.WaitLine({"EV DONE", "xact=100", "low=0", "onloop=1"}).empty());
    // Five files plus the link make six. The count comes after the wait for the transaction's DONE
    // line, so the FILE lines are not counted too early.
    EXPECT_EQ(h.CountLines({"EV FILE", "xact=100", "low=0"}), 6u);
    EXPECT_FALSE(h.WaitLine({"EV DONE", "xact=101", "low=0"}).empty());
    fs::remove(ShmPath(c, "mem"));
  }
}

// The test sends no push and no info or cycle command here. The receiver's own request makes the
// lead deliver the file.
TEST_F(DataRecvBedTest, AReceiverPullsAFileItself) {
  StartLead();
  StartHost(1);
  const std::string data = Source(20, "pulled/file", 100000);
  const std::string answer = Host(1).Cmd("get t1 1 3 2 pulled/file");
  EXPECT_EQ(answer.substr(0, 6), "OK 0x0");
  EXPECT_FALSE(Lead().WaitLine({"EV REQ", "node=" + Addr(1), "name=pulled/file"}).empty());
  EXPECT_FALSE(Host(1).WaitLine({"EV GOT", "tag=t1", "low=0", "onloop=1"}).empty());
  EXPECT_EQ(ReadAll(Root(1) / "pulled/file"), data);
}

TEST_F(DataRecvBedTest, LossAndALateJoinerAreRepaired) {
  StartLead();
  for (int c = 1; c <= 2; ++c) StartHost(c);
  bed().SetLoss(1, 5);
  bed().SetLoss(2, 5);
  const std::string data = Source(30, "lossy", 4 << 20);
  for (int c = 1; c <= 2; ++c) Host(c).Cmd("push 300 1 2 2 lossy");
  Lead().Cmd("info 30");
  // Card 3 joins when the cycle is half way.
  Lead().Cmd("cycle 30 drop=" + [] {
    std::string d;
    for (int k = 1461; k < 2922; ++k) d += (d.empty() ? "" : ",") + std::to_string(k);
    return d;
  }());
  StartHost(3);
  Host(3).Cmd("push 300 1 2 2 lossy");
  Lead().Cmd("info 30");
  // Leaves out 0 to 1460. Card 3 was not running during the first cycle, so neither cycle gives it
  // that half and it has to come through repair.
  Lead().Cmd("cycle 30 from=1461 drop=" + [] {
    std::string d;
    for (int k = 0; k < 1461; ++k) d += (d.empty() ? "" : ",") + std::to_string(k);
    return d;
  }());
  ExpectDone(30, {1, 2, 3}, "0", 60s);
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(ReadAll(Root(c) / "lossy"), data) << "card " << c;
  // Shows that card 1 recovered lost segments through single requests.
  EXPECT_FALSE(Lead().Find({"EV SINGLE", "node=" + Addr(1)}).empty());
}

TEST_F(DataRecvBedTest, HostileInputTouchesNothingOutsideTheRoots) {
  StartLead();
  StartHost(1);
  Driven &rogue = StartLead(kRogueCard);
  // Names leaving the root are refused per file, to the client and the lead.
  Host(1).Cmd("push 400 1 2 2 ../canary-" + test_ + ",a/../../x,/etc/passwd");
  EXPECT_FALSE(Host(1).WaitLine({"EV DONE", "xact=400", "low=1002"}).empty());
  // Matched by name, since these names were never registered with the lead under an id.
  EXPECT_FALSE(Lead().WaitLine({"EV DONE", "name=../canary-" + test_, "low=1002"}).empty());

  // A link someone planted where a directory of a name would be, and one at
  // the temporary name of a file.
  fs::create_directories(Root(1));
  fs::create_symlink(canary_.parent_path(), Root(1) / "through");
  // Writing through this link would overwrite the canary, which TearDown would notice.
  fs::create_symlink(canary_, Root(1) / "plain.tmp");
  const std::string through = Source(40, "through/canary-" + test_, 10);
  const std::string plain = Source(41, "plain", 3000);
  Host(1).Cmd("push 401 1 2 2 through/canary-" + test_ + ",plain");
  Send(40);
  ExpectDone(40, {1}, "40");  // ELOOP
  // The rogue card injects segments under the lead's name before the lead sends.
  ASSERT_EQ(rogue.Cmd("text 41 plain 1 3000"), "OK");
  Lead().Cmd("info 41");
  rogue.Cmd("cycle 41 as=" + Addr(kLeadCard));
  rogue.Cmd("info 41 as=" + Addr(kLeadCard));
  // Segments of the wrong size, and a FILE INFO with another segment size.
  Lead().Cmd("seg 41 0 len=0");
  Lead().Cmd("seg 41 0 len=2000");
  // At 1436 bytes a segment, 3000 bytes split into 1436, 1436 and 128. Segment 1 is therefore a
  // full one, and a length of 1 is wrong for it.
  Lead().Cmd("seg 41 1 len=1");
  Lead().Cmd("info 41 segsize=0");
  Lead().Cmd("cycle 41");
  ExpectDone(41, {1});
  EXPECT_EQ(ReadAll(Root(1) / "plain"), plain);
  // The planted link must still be there, neither followed nor replaced by a directory.
  EXPECT_EQ(fs::read_symlink(Root(1) / "through"), canary_.parent_path());
  EXPECT_NE(Host(1).Cmd("stat PKGDIST_DRT DRT_Counters MC BAD PKT RECV"), "OK 0x0 value=0");
}

TEST_F(DataRecvBedTest, ADiskFullReceiverReportsENOSPC) {
  StartLead();
  // A 1 MiB file system cannot hold the 3 MiB file, so writing fails part way. The expected 28 is
  // ENOSPC on Linux.
  const fs::path small = bed().MountTmpfs(1, "1M", "full-" + test_);
  StartHost(1, small);
  Source(50, "big", 3 << 20);
  Host(1).Cmd("push 500 1 2 2 big");
  Send(50);
  ExpectDone(50, {1}, "28");
  EXPECT_FALSE(Host(1).WaitLine({"EV FILE", "name=big", "low=28"}).empty());
  EXPECT_FALSE(fs::exists(small / "big.tmp"));
}

TEST_F(DataRecvBedTest, CancelAndDeleteEndFilesOnTheReceiver) {
  StartLead();
  StartHost(1);
  Source(60, "kept", 20000);
  Source(61, "cancelled", 200000);
  Host(1).Cmd("push 600 1 2 2 kept");
  Send(60);
  ExpectDone(60, {1});
  Host(1).Cmd("push 601 1 2 2 cancelled");
  Lead().Cmd("info 61");
  // Sends one segment of a 200000-byte file, so the transfer stays open. Waiting for the temporary
  // file ensures that the cancel meets a transfer already under way.
  Lead().Cmd("seg 61 0");
  ASSERT_TRUE(Poll([&] { return fs::exists(Root(1) / "cancelled.tmp"); }, 10s));
  Host(1).Cmd("cancel 601");
  ExpectDone(61, {1}, "1013");
  EXPECT_FALSE(Host(1).WaitLine({"EV DONE", "xact=601", "low=1013"}).empty());
  EXPECT_FALSE(fs::exists(Root(1) / "cancelled.tmp"));
  Host(1).Cmd("delete 602 1 kept");
  EXPECT_FALSE(fs::exists(Root(1) / "kept"));
}

TEST_F(DataRecvBedTest, ANewLeadIsAskedForWhatIsInTransferAndNeverMisanswered) {
  StartLead();
  StartHost(1);
  Source(70, "first", 300000);
  Host(1).Cmd("push 700 1 2 2 first");
  Lead().Cmd("info 70");
  Lead().Cmd("seg 70 0");
  // The lead restarts: its ids start again at 10, and id 70 is now another file.
  Lead().Cmd("quit");
  // The old process must be gone before StartLead, because the new one uses the same address.
  lead_.reset();
  StartLead();
  const std::string data = Source(70, "first", 300000);  // same name, a new version
  Source(71, "other", 10);
  Host(1).Cmd("lead " + Addr(kLeadCard));
  EXPECT_FALSE(Lead().WaitLine({"EV REQ", "name=first"}).empty());  // answered with FILE INFO and a cycle
  // Lead() now reads the new process's output, so a report made to the old lead cannot satisfy
  // this wait.
  ExpectDone(70, {1});
  EXPECT_EQ(ReadAll(Root(1) / "first"), data);
  // File 71 was never pushed to this receiver. Asked about it, the receiver must answer with the
  // name in question and 1016, not report it as done with 0.
  Lead().Cmd("missdone 71");
  const std::string line = Lead().WaitLine({"EV DONE", "file=71 "});
  EXPECT_EQ(Field(line, "name"), "other");
  EXPECT_EQ(Field(line, "low"), "1016");
}

}  // namespace
