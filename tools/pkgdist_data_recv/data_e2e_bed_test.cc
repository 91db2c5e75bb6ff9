// Whole files to every card, end to end: the real lead (pkgdist_data_lead:
// control send and data send) on card 0 of the test bed, real receivers
// (pkgdist_data_recv_host: control receive and data receive) one per card,
// each with its own storage root and shared-memory prefix. Time-outs are
// shortened through the timing records of both sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recv_bed_util.h"
#include "testbed_gtest.h"

namespace {

using namespace recv_bed;

const std::vector<std::string> kCtrlSendFast = {"select_timeout_us=20000",     "timer_period=50000000",
                                                "ping_period=300000000",       "ping_period_after_send=100000000",
                                                "ack_timeout=100000000",       "nack_timeout=100000000",
                                                "node_dead_timeout=5000000000"};
// A receiver slowed by the sanitizers still answers a MISS DONE within the
// lead's span (6 s here).
const std::vector<std::string> kDataSendFast = {"req_select_usec=20000", "req_scan_period=50000000",
                                                "send_done_timeout=1000000000"};
const std::vector<std::string> kCtrlRecvFast = {"select_timeout_us=10000", "timer_period=25000000",
                                                "ack_timeout=300000000", "nack_timeout=100000000",
                                                "lead_timeout=1500000000"};
const std::vector<std::string> kDataRecvFast = {"rx_select_usec=50000", "timeout_period=100000000",
                                                "file_info_timeout=500000000", "segment_timeout=300000000",
                                                "not_done_timeout=400000000"};

std::string Sha256(const std::string &data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char *hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

// The "nodes=" list of a status line, as address -> status number.
std::map<std::string, std::string> Nodes(const std::string &line) {
  std::map<std::string, std::string> out;
  std::stringstream ss(Field(line, "nodes"));
  for (std::string item; std::getline(ss, item, ',');)
    out[item.substr(0, item.find(':'))] = item.substr(item.find(':') + 1);
  return out;
}

// One file the lead sends.
struct Source {
  std::string name;
  size_t size;
  mode_t mode;
};

class DataE2eBedTest : public testbed::SharedBedTest<5> {
 protected:
  static constexpr int kLead = 0;
  static constexpr time_t kLinkTime = 1400000000;

  void SetUp() override {
    testbed::SharedBedTest<5>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    test_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    src_ = bed().StorageDir(kLead) / ("src-" + test_);
    src_mem_ = bed().StorageDir(kLead) / ("srcmem-" + test_);
    fs::remove_all(src_);
    fs::remove_all(src_mem_);
    // A run before this one on the same bed left its copies: a receiver would
    // skip what it already has.
    for (int c = 1; c < bed().cards(); ++c) fs::remove_all(Root(c));
    fs::create_directories(src_);
    fs::create_directories(src_mem_);
    canary_ = bed().StorageDir(kLead) / ("canary-" + test_);
    WriteAll(canary_, "canary");
  }

  void TearDown() override {
    if (!canary_.empty()) {
      EXPECT_EQ(ReadAll(canary_), "canary") << "a file outside every storage root was touched";
    }
    for (auto &[card, h] : hosts_) {
      h->proc().Signal(SIGCONT);
      h->proc().Kill();
    }
    hosts_.clear();
    if (lead_) {
      // Every status callback of the lead ran on its client's loop, and so did
      // every callback of a receiver.
      for (const auto &l : lead_->proc().Output()) {
        if (l.rfind("EV ", 0) == 0) {
          EXPECT_NE(l.find("onloop=1"), std::string::npos) << l;
        }
      }
      lead_->proc().Kill();
    }
    lead_.reset();
    for (auto &o : others_) o->proc().Kill();
    others_.clear();
    for (int c = 1; c < bed().cards(); ++c) {
      for (const auto &e : fs::directory_iterator("/dev/shm")) {
        const std::string n = e.path().filename().string();
        if (n.rfind(ShmPrefix(c).substr(1), 0) == 0) fs::remove(e.path());
      }
    }
    testbed::SharedBedTest<5>::TearDown();
  }

  // Group and ports of this test, apart from every other test on the bed.
  void Use(int slot) {
    group_ = "239.255.8." + std::to_string(slot);
    data_group_ = "239.255.9." + std::to_string(slot);
    base_ = 25000 + 10 * slot;
  }
  std::vector<std::string> CtrlPorts() {
    return {"--group",     group_,
            "--port",      std::to_string(base_),
            "--lead-port", std::to_string(base_ + 1),
            "--recv-port", std::to_string(base_ + 2)};
  }
  std::vector<std::string> DataPorts() {
    return {"--data-group",           data_group_, "--data-port", std::to_string(base_ + 3), "--req-port",
            std::to_string(base_ + 4)};
  }

  // `sto` lowers or raises fields of the lead's control timing after the
  // test's usual ones.
  Driven &StartLead(testbed::StartOptions options = {}, const std::vector<std::string> &sto = {}) {
    // The storage locations are set before a receiver can ask for anything.
    std::vector<std::string> argv = {
        PKGDIST_DATA_LEAD_PATH,     "--addr", bed().Address(kLead),          "--private-log", "--repo",
        "1=" + src_.string() + "/", "--repo", "2=" + src_mem_.string() + "/"};
    for (const auto &s : CtrlPorts()) argv.push_back(s);
    for (const auto &s : DataPorts()) argv.push_back(s);
    for (const auto &s : kCtrlSendFast) argv.insert(argv.end(), {"--sto", s});
    for (const auto &s : sto) argv.insert(argv.end(), {"--sto", s});
    for (const auto &s : kDataSendFast) argv.insert(argv.end(), {"--dsto", s});
    lead_ = std::make_unique<Driven>(bed().Start(kLead, argv, options.StdinPipe()));
    EXPECT_FALSE(lead_->WaitLine({"READY"}, 10s).empty()) << "the lead did not start";
    return *lead_;
  }

  Driven &StartHost(int card, const fs::path &root = {}, const std::vector<std::string> &rto = {}) {
    std::vector<std::string> argv = {RECV_HOST_PATH, "--addr", bed().Address(card), "--card-class", "3"};
    for (const auto &s : CtrlPorts()) argv.push_back(s);
    for (const auto &s : DataPorts()) argv.push_back(s);
    for (const auto &s : kCtrlRecvFast) argv.insert(argv.end(), {"--cto", s});
    for (const auto &s : kDataRecvFast) argv.insert(argv.end(), {"--rto", s});
    for (const auto &s : rto) argv.insert(argv.end(), {"--rto", s});
    auto d = std::make_unique<Driven>(bed().Start(card, argv, testbed::StartOptions().StdinPipe()));
    EXPECT_FALSE(d->WaitLine({"READY"}, 10s).empty()) << "receiver " << card << " did not start";
    EXPECT_EQ(d->Cmd("repo 1 " + (root.empty() ? Root(card) : root).string() + "/"), "OK 0x0");
    EXPECT_EQ(d->Cmd("repo 2 " + ShmPrefix(card) + " mem"), "OK 0x0");
    Driven &ref = *d;
    hosts_[card] = std::move(d);
    return ref;
  }

  // Waits until the lead counts `n` receivers alive in card class 3.
  void WaitAlive(size_t n) {
    const bool ok = Poll([&] { return Lead("count 3", {"COUNT"}) == "COUNT " + std::to_string(n); }, 20s);
    ASSERT_TRUE(ok) << "the lead never knew " << n << " receivers";
  }

  std::string Lead(const std::string &cmd, const std::vector<std::string> &answers = {"OK", "ERR"}) {
    return lead_->Cmd(cmd, answers);
  }
  Driven &Host(int card) { return *hosts_.at(card); }

  // A counter of the lead ("STAT row value"); rows are padded as registered.
  long LeadCount(const std::string &group, const std::string &table, const std::string &row) {
    const std::string line = Lead("stat " + group + " " + table + " " + row, {"STAT"});
    const std::string v = line.substr(line.rfind(' ') + 1);
    return v.empty() || v == "none" ? -1 : std::stol(v);
  }
  // A counter of a receiver's data transport.
  long HostCount(int card, const std::string &row) {
    return std::stol(Field(Host(card).Cmd("stat PKGDIST_DRT DRT_Counters " + row), "value"));
  }

  // The lead's status callback of `tag`.
  std::string StatusOf(const std::string &tag, std::chrono::milliseconds timeout = 120s) {
    const std::string line = lead_->WaitLine({"EV STATUS tag=" + tag + " "}, timeout);
    EXPECT_FALSE(line.empty()) << "no status for " << tag;
    return line;
  }

  fs::path Root(int card) { return bed().StorageDir(card) / ("loc1-" + test_); }
  std::string ShmPrefix(int card) { return bed().ShmPrefix(card) + test_ + "-"; }
  fs::path ShmPath(int card, const std::string &name) {
    return fs::path("/dev/shm") / (ShmPrefix(card).substr(1) + name);
  }
  std::string Ip(int card) { return bed().Address(card); }

  // Writes the sources with their modes and a time of their own.
  std::map<std::string, std::string> Write(const std::vector<Source> &files, const fs::path &dir) {
    std::map<std::string, std::string> data;
    uint32_t seed = 1;
    for (const Source &f : files) {
      data[f.name] = Random(f.size, seed++);
      WriteAll(dir / f.name, data[f.name]);
      EXPECT_EQ(chmod((dir / f.name).c_str(), f.mode), 0) << f.name;
      const struct timespec t[2] = {{1500000000 + seed, 0}, {1500000000 + seed, 0}};
      utimensat(AT_FDCWD, (dir / f.name).c_str(), t, 0);
      struct stat st;
      EXPECT_EQ(stat((dir / f.name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, f.mode) << f.name;
    }
    return data;
  }

  // A link the lead sends, with a time of its own.
  void WriteLink(const std::string &name, const std::string &target) {
    ASSERT_EQ(symlink(target.c_str(), (src_ / name).c_str()), 0);
    const struct timespec t[2] = {{kLinkTime, 0}, {kLinkTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ / name).c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  }
  void ExpectLink(int card, const std::string &name, const std::string &target) {
    const fs::path got = Root(card) / name;
    EXPECT_EQ(fs::read_symlink(got), target) << "card " << card;
    struct stat st;
    ASSERT_EQ(lstat(got.c_str(), &st), 0) << "card " << card;
    EXPECT_EQ(st.st_mtime, kLinkTime) << "card " << card << " " << name;
  }

  // Every file arrived SHA-256-identical, with the lead's time and permissions.
  void ExpectSame(int card, const std::map<std::string, std::string> &data) {
    for (const auto &[name, bytes] : data) {
      const fs::path got = Root(card) / name;
      EXPECT_EQ(Sha256(ReadAll(got)), Sha256(bytes)) << "card " << card << " " << name;
      struct stat st, src;
      ASSERT_EQ(stat(got.c_str(), &st), 0) << "card " << card << " " << name;
      ASSERT_EQ(stat((src_ / name).c_str(), &src), 0);
      EXPECT_EQ(st.st_mtime, src.st_mtime) << name;
      // Exactly the permission bits: no set-id or sticky bit, nothing the
      // receiver's umask would have taken away.
      EXPECT_EQ(st.st_mode & 07777, src.st_mode & 0777) << "card " << card << " " << name;
    }
  }

  std::string Report(int card) { return ReceiverReport(Host(card), card); }

  // The push of the first tests: twenty files of mixed sizes and modes with a
  // link in one transaction, an in-memory file in a second.
  struct Push {
    std::vector<Source> files;
    std::map<std::string, std::string> data;
    std::string mem;
  };
  Push WritePush() {
    Push p;
    p.files = TwentyFiles();
    p.data = Write(p.files, src_);
    WriteLink("lnk", "f02-seg");
    p.mem = Random(70000, 99);
    WriteAll(src_mem_ / "mem", p.mem);
    return p;
  }
  void SendPush(const Push &p) {
    EXPECT_NE(Lead("send t1 1 3 1 2 2 " + Names(p.files, "lnk")).find("low=0"), std::string::npos);
    EXPECT_NE(Lead("send t2 2 3 2 3 1 mem").find("low=0"), std::string::npos);
  }
  // Both transactions reached `card` whole, each with the start, per-file and
  // done callbacks of the receiver's client.
  void ExpectPushed(int card, const Push &p) {
    ExpectSame(card, p.data);
    ExpectLink(card, "lnk", "f02-seg");
    EXPECT_EQ(Sha256(ReadAll(ShmPath(card, "mem"))), Sha256(p.mem)) << "card " << card;
    struct stat st;
    ASSERT_EQ(stat(ShmPath(card, "mem").c_str(), &st), 0) << "card " << card;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "card " << card;
    Driven &h = Host(card);
    EXPECT_EQ(Field(h.WaitLine({"EV START", "xact=1 ", "onloop=1"}), "files"), Names(p.files, "lnk")) << card;
    EXPECT_FALSE(h.WaitLine({"EV DONE", "xact=1 ", "low=0", "onloop=1"}).empty()) << card;
    EXPECT_EQ(h.CountLines({"EV FILE", "xact=1 ", "low=0", "onloop=1"}), p.files.size() + 1) << card;
    EXPECT_EQ(h.CountLines({"EV FILE", "xact=1 "}), p.files.size() + 1) << card;
    EXPECT_EQ(Field(h.WaitLine({"EV START", "xact=2 ", "onloop=1"}), "files"), "mem") << card;
    EXPECT_FALSE(h.WaitLine({"EV DONE", "xact=2 ", "low=0", "onloop=1"}).empty()) << card;
    EXPECT_EQ(h.CountLines({"EV FILE", "xact=2 ", "name=mem ", "low=0", "onloop=1"}), 1u) << card;
    EXPECT_EQ(h.CountLines({"EV FILE", "xact=2 "}), 1u) << card;
    EXPECT_EQ(h.CountLines({"EV START"}), 2u) << card;
    EXPECT_EQ(h.CountLines({"EV DONE"}), 2u) << card;
  }

  static std::vector<Source> TwentyFiles() {
    std::vector<Source> files = {{"f00-empty", 0, 0644},
                                 {"f01-one", 1, 0600},
                                 {"f02-seg", 1436, 04755},
                                 {"f03-seg1", 1437, 0666},
                                 {"big/f04-50m", 50u << 20, 06755}};
    const mode_t modes[] = {0644, 01777, 0755, 02770, 0666};
    std::mt19937 rng(8);
    for (int i = 5; i < 20; ++i) {
      files.push_back({"d" + std::to_string(i % 3) + "/f" + std::to_string(i), rng() % 300000, modes[i % 5]});
    }
    return files;
  }
  static std::string Names(const std::vector<Source> &files, const std::string &extra = "") {
    std::string out;
    for (const Source &f : files) out += (out.empty() ? "" : ",") + f.name;
    return extra.empty() ? out : out + "," + extra;
  }

  std::string test_, group_, data_group_;
  int base_ = 25000;
  fs::path src_, src_mem_, canary_;
  std::unique_ptr<Driven> lead_;
  std::map<int, std::unique_ptr<Driven>> hosts_;
  std::vector<std::unique_ptr<Driven>> others_;
};

TEST_F(DataE2eBedTest, APushOfMixedFilesReachesFourReceiversWhole) {
  Use(1);
  StartLead();
  for (int c = 1; c <= 4; ++c) StartHost(c);
  WaitAlive(4);
  const Push p = WritePush();
  SendPush(p);
  for (const std::string tag : {"t1", "t2"}) {
    const std::string st = StatusOf(tag);
    EXPECT_EQ(Field(st, "low"), "0") << st;
    EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "0"}, {Ip(3), "0"}, {Ip(4), "0"}}))
        << st;
  }
  for (int c = 1; c <= 4; ++c) ExpectPushed(c, p);
}

TEST_F(DataE2eBedTest, AReceiverPullsAFileItself) {
  Use(2);
  StartLead();
  StartHost(1);
  WaitAlive(1);
  const auto data = Write({{"pulled/one", 3u << 20, 0640}}, src_);
  EXPECT_EQ(Host(1).Cmd("get p1 1 3 2 pulled/one").substr(0, 6), "OK 0x0");
  EXPECT_FALSE(Host(1).WaitLine({"EV GOT", "tag=p1", "low=0", "onloop=1"}, 60s).empty());
  ExpectSame(1, data);
}

TEST_F(DataE2eBedTest, LossOnTwoReceiversAndOneJoiningMidTransferStillGetEverything) {
  Use(3);
  StartLead();
  for (int c : {1, 2, 4}) StartHost(c);
  WaitAlive(3);
  const Push p = WritePush();
  bed().SetLoss(1, 5);
  bed().SetLoss(2, 5);
  SendPush(p);
  // Card 3 comes up while the big file is on its way and asks for it itself.
  ASSERT_TRUE(Poll([&] { return fs::exists(Root(4) / "big/f04-50m.tmp"); }, 60s));
  // Not before the lead has closed both announcements: a receiver that
  // acknowledges one still waiting on a lossy card is taken into that
  // transaction, and t2's receivers would be left to chance.
  ASSERT_TRUE(Poll([&] { return LeadCount("PKGDIST_CSS", "CSS_Counters", "MC DELETE MSG  ") >= 2; }, 60s))
      << "the lead never closed both announcements";
  StartHost(3);
  EXPECT_EQ(Host(3).Cmd("get late 1 2 2 big/f04-50m").substr(0, 6), "OK 0x0");
  for (const std::string tag : {"t1", "t2"}) {
    const std::string st = StatusOf(tag, 300s);
    EXPECT_EQ(Field(st, "low"), "0") << st << "\n" << Report(1) << "\n" << Report(2);
    EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "0"}, {Ip(4), "0"}})) << st;
  }
  for (int c : {1, 2, 4}) ExpectPushed(c, p);
  EXPECT_FALSE(Host(3).WaitLine({"EV GOT", "tag=late", "low=0"}, 300s).empty());
  ExpectSame(3, {{"big/f04-50m", p.data.at("big/f04-50m")}});
  // Announced before it came up, neither transaction reached it.
  EXPECT_EQ(Host(3).CountLines({"EV START"}), 0u);
  bed().ClearLoss();
}

TEST_F(DataE2eBedTest, AReceiverKilledAndRestartedMidTransferIsReportedRestarted) {
  Use(4);
  StartLead();
  for (int c = 1; c <= 3; ++c) StartHost(c);
  WaitAlive(3);
  const auto data = Write({{"big", 30u << 20, 0644}}, src_);
  Lead("send t1 1 3 1 2 2 big");
  ASSERT_TRUE(Poll([&] { return fs::exists(Root(2) / "big.tmp"); }, 60s));
  hosts_.at(2)->proc().Kill();
  hosts_.erase(2);
  StartHost(2);
  const std::string st = StatusOf("t1");
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "1014"}, {Ip(3), "0"}})) << st;
  for (int c : {1, 3}) ExpectSame(c, data);
}

TEST_F(DataE2eBedTest, AFrozenReceiverAloneFailsWithMaxRetry) {
  Use(5);
  StartLead();
  for (int c = 1; c <= 3; ++c) StartHost(c);
  WaitAlive(3);
  const auto data = Write({{"big", 20u << 20, 0644}}, src_);
  Lead("send t1 1 3 1 2 2 big");
  ASSERT_TRUE(Poll([&] { return fs::exists(Root(3) / "big.tmp"); }, 60s));
  Host(3).proc().Signal(SIGSTOP);
  const std::string st = StatusOf("t1");
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "0"}, {Ip(3), "1009"}})) << st;
  for (int c : {1, 2}) ExpectSame(c, data);
  Host(3).proc().Signal(SIGCONT);
}

TEST_F(DataE2eBedTest, CancelMidTransferEndsBothSidesAndDeleteRemovesEverywhere) {
  Use(6);
  StartLead();
  for (int c = 1; c <= 2; ++c) StartHost(c);
  WaitAlive(2);
  const auto data = Write({{"kept/a", 100000, 0644}, {"kept/b", 5000, 0600}, {"big", 40u << 20, 0644}}, src_);
  Lead("send k 1 3 1 2 2 kept/a,kept/b");
  EXPECT_EQ(Field(StatusOf("k"), "low"), "0");
  Lead("send t1 2 3 1 2 2 big");
  ASSERT_TRUE(Poll([&] { return fs::exists(Root(1) / "big.tmp") && fs::exists(Root(2) / "big.tmp"); }, 60s));
  Lead("cancel c1 2");
  const std::string st = StatusOf("t1");
  EXPECT_EQ(Field(st, "low"), "1013") << st;
  for (int c = 1; c <= 2; ++c) {
    EXPECT_FALSE(Host(c).WaitLine({"EV FILE", "xact=2 ", "name=big", "low=1013"}).empty()) << c;
    EXPECT_FALSE(Host(c).WaitLine({"EV DONE", "xact=2 ", "low=1013"}).empty()) << c;
    EXPECT_TRUE(Poll([&] { return !fs::exists(Root(c) / "big.tmp"); }, 10s)) << "card " << c;
    EXPECT_FALSE(fs::exists(Root(c) / "big"));
  }
  Lead("delete d1 3 3 1 kept/a,kept/b");
  EXPECT_EQ(Field(StatusOf("d1"), "low"), "0");
  for (int c = 1; c <= 2; ++c) {
    EXPECT_FALSE(fs::exists(Root(c) / "kept/a")) << c;
    EXPECT_FALSE(fs::exists(Root(c) / "kept/b")) << c;
  }
  EXPECT_TRUE(Poll([&] { return !fs::exists(src_ / "kept/a") && !fs::exists(src_ / "kept/b"); }, 10s));
}

TEST_F(DataE2eBedTest, ALeadRestartMidTransferStillCompletesAndNothingIsMisanswered) {
  Use(7);
  // Both leads pace their bursts low: a transfer of "big" lasts seconds, and
  // the restart and the steps after it fall inside one.
  const auto paced = testbed::StartOptions().Env("PLATFORM_PKGDIST_BATCH_SIZE", "5");
  StartLead(paced);
  // Every receiver keeps what it knows of a finished file for the whole test.
  for (int c = 1; c <= 3; ++c) StartHost(c, {}, {"stat_life=600000000000"});
  WaitAlive(3);
  const auto data = Write({{"a", 5000, 0644}, {"big", 8u << 20, 0640}}, src_);
  // "a" takes the old lead's first file id; the receivers keep its outcome
  // under that id.
  Lead("send t0 1 3 1 2 2 a");
  EXPECT_EQ(Field(StatusOf("t0"), "low"), "0");
  Lead("send t1 2 3 1 2 2 big");
  ASSERT_TRUE(Poll([&] { return fs::exists(Root(1) / "big.tmp"); }, 60s));
  lead_->proc().Kill();
  lead_.reset();
  // The new lead must not give card 3 up while its reports are held back below.
  StartLead(paced, {"node_dead_timeout=60000000000"});
  // It numbers its files afresh: "big", asked for again by all three
  // receivers, takes the id "a" has on them.
  ASSERT_TRUE(Poll([&] { return LeadCount("PKGDIST_DSS", "DSS_Counters", "NODE ADD       ") >= 2; }, 60s))
      << "not every receiver asked the new lead for big";
  // Card 3's reports stop reaching the lead until the lead asks it about
  // "big": that MISS DONE meets the entry of "a" under the same id, and only
  // an answer for "big" ends the file on the lead.
  bed().SetLoss(3, 100, testbed::Direction::kOut);
  const bool asked = Poll([&] { return LeadCount("PKGDIST_DST", "DST_Counters", "FILE DONE TMOUT") >= 1; }, 120s);
  bed().ClearLoss();
  ASSERT_TRUE(asked) << "the new lead never asked about big";
  for (int c = 1; c <= 3; ++c) {
    EXPECT_FALSE(Host(c).WaitLine({"EV FILE", "xact=2 ", "name=big", "low=0"}, 120s).empty()) << c;
  }
  for (int c = 1; c <= 3; ++c) ExpectSame(c, data);
  EXPECT_GE(HostCount(3, "MC MISS DONE"), 1);
  EXPECT_TRUE(Poll([&] { return LeadCount("PKGDIST_DSS", "DSS_Counters", "FILE REMOVE    ") >= 1; }, 60s))
      << "the new lead never finished big";
  EXPECT_EQ(LeadCount("PKGDIST_DST", "DST_Counters", "FILE TIMEOUT   "), 0) << "card 3's answer was not for big";
  // Its next file takes the id the old lead gave "big", and every receiver
  // reports that file, not "big".
  WaitAlive(3);
  const auto more = Write({{"after", 20000, 0644}}, src_);
  Lead("send t2 3 3 1 2 2 after");
  const std::string st = StatusOf("t2");
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "0"}, {Ip(3), "0"}})) << st;
  for (int c = 1; c <= 3; ++c) ExpectSame(c, more);
}

TEST_F(DataE2eBedTest, LinksArriveWithTheirTargetsAsSentAndNothingGoesThroughThem) {
  Use(10);
  StartLead();
  StartHost(1);
  WaitAlive(1);
  // Links as packages carry them: absolute, up the tree, and one of 4000 bytes.
  const fs::path outside = bed().StorageDir(1) / ("outside-" + test_);
  fs::remove_all(outside);
  fs::create_directories(outside);
  std::string long_target;
  while (long_target.size() < 4000) long_target += "../d" + std::to_string(long_target.size()) + "/";
  long_target.resize(4000);
  const std::string up = "../../" + test_ + "/x";
  WriteLink("abs", outside.string());
  WriteLink("up", up);
  WriteLink("long", long_target);
  Lead("send l1 1 3 1 2 2 abs,up,long");
  EXPECT_EQ(Field(StatusOf("l1"), "low"), "0");
  ExpectLink(1, "abs", outside.string());
  ExpectLink(1, "up", up);
  ExpectLink(1, "long", long_target);

  // A later file beneath the absolute link's name is refused, and nothing is
  // written where the link points.
  fs::remove(src_ / "abs");
  Write({{"abs/x", 100, 0644}}, src_);
  Lead("send l2 2 3 1 2 2 abs/x");
  const std::string st = StatusOf("l2");
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "40"}})) << st;  // ELOOP
  EXPECT_TRUE(fs::is_empty(outside));

  // A pull whose path leaves the lead's root through a link is refused there.
  WriteAll(outside / "secret", "secret");
  ASSERT_EQ(symlink(outside.c_str(), (src_ / "via").c_str()), 0);
  EXPECT_EQ(Host(1).Cmd("get p1 1 3 2 via/secret").substr(0, 6), "OK 0x0");
  const std::string got = Host(1).WaitLine({"EV GOT", "tag=p1"}, 30s);
  EXPECT_EQ(Field(got, "low"), "18") << got;  // EXDEV
  EXPECT_FALSE(fs::exists(fs::symlink_status(Root(1) / "via")));
  fs::remove_all(outside);
}

TEST_F(DataE2eBedTest, AReceiverWithTwoAddressesCompletesPushesPullsAndRepairs) {
  Use(11);
  StartLead();
  // Card 1 gets a second address, and its route to the lead takes that one as
  // the source: only sockets bound to the card's own address still speak as it.
  const std::string second = "198.18.0." + std::to_string(60 + 1);
  const std::string net = "198.18.0.0/24";
  auto ip = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto [rc, out] = bed().Run(1, argv);
    EXPECT_EQ(rc, 0) << ::testing::PrintToString(argv) << ": " << ::testing::PrintToString(out);
  };
  ip({"addr", "add", second + "/24", "dev", "eth0"});
  ip({"route", "change", net, "dev", "eth0", "proto", "kernel", "scope", "link", "src", second});
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    ip({"route", "change", net, "dev", "eth0", "proto", "kernel", "scope", "link", "src", Ip(1)});
    ip({"addr", "del", second + "/24", "dev", "eth0"});
    bed().ClearLoss();
  }};
  StartHost(1);
  WaitAlive(1);
  // A push with repairs (loss on the way in), then a pull.
  const auto data = Write({{"two/a", 3u << 20, 0644}, {"two/b", 2000, 0600}}, src_);
  bed().SetLoss(1, 5);
  Lead("send t1 1 3 1 2 2 two/a,two/b");
  const std::string st = StatusOf("t1", 300s);
  EXPECT_EQ(Field(st, "low"), "0") << st << "\n" << Report(1);
  bed().ClearLoss();
  ExpectSame(1, data);
  EXPECT_GT(HostCount(1, "UC SNDSINGLSENT"), 0) << "no repair was asked for";
  const auto pulled = Write({{"two/pulled", 1u << 20, 0640}}, src_);
  EXPECT_EQ(Host(1).Cmd("get p1 1 3 2 two/pulled").substr(0, 6), "OK 0x0");
  EXPECT_FALSE(Host(1).WaitLine({"EV GOT", "tag=p1", "low=0"}, 60s).empty());
  ExpectSame(1, pulled);
  EXPECT_EQ(LeadCount("PKGDIST_DST", "DST_Counters", "UC BAD PKT RECV"), 0);
}

TEST_F(DataE2eBedTest, HostileInputTouchesNothingOutsideTheRootsAndNoFileIsWrong) {
  Use(8);
  StartLead();
  // The lead holds "plain" open below while the forged datagrams go out: the
  // receivers wait that silence out rather than ask for "plain" anew and at
  // last give it up.
  for (int c = 1; c <= 2; ++c) {
    fs::create_directories(Root(c) / "sub");
    StartHost(c, {}, {"not_done_timeout=600000000000"});
  }
  WaitAlive(2);
  // The lead refuses names that leave its own root; nothing reaches a receiver.
  EXPECT_NE(Lead("send bad 9 3 1 2 2 ../canary-" + test_).find("low=1002"), std::string::npos);
  // A link the lead sends, then a file beneath the link's name: no receiver
  // writes through a link it received.
  WriteLink("via", "sub");
  Lead("send l1 2 3 1 2 2 via");
  EXPECT_EQ(Field(StatusOf("l1"), "low"), "0");
  fs::remove(src_ / "via");
  Write({{"via/x", 100, 0644}}, src_);
  Lead("send l2 3 3 1 2 2 via/x");
  const std::string lst = StatusOf("l2");
  EXPECT_EQ(Nodes(lst), (std::map<std::string, std::string>{{Ip(1), "40"}, {Ip(2), "40"}})) << lst;  // ELOOP
  for (int c = 1; c <= 2; ++c) {
    ExpectLink(c, "via", "sub");
    EXPECT_FALSE(Host(c).WaitLine({"EV FILE", "xact=3 ", "name=via/x", "low=40"}).empty()) << c;
    EXPECT_TRUE(fs::is_empty(Root(c) / "sub")) << "card " << c << " wrote through a received link";
  }
  // On card 1, links planted where a directory of a name, and a temporary file, would be.
  fs::create_symlink(canary_.parent_path(), Root(1) / "through");
  fs::create_symlink(canary_, Root(1) / "plain.tmp");
  const auto data = Write({{"through/canary-" + test_, 10, 0644}, {"plain", 6u << 20, 0644}}, src_);
  const std::string plain_size = std::to_string(data.at("plain").size());
  // A rogue on card 4 speaks in the lead's name, and a second sender on the
  // lead's own card sends what no receiver may take.
  auto rogue =
      std::make_unique<Driven>(bed().Start(4,
                                           {FAKE_LEAD_PATH, "--addr", Ip(4), "--data-group", data_group_, "--data-port",
                                            std::to_string(base_ + 3), "--req-port", std::to_string(base_ + 4)},
                                           testbed::StartOptions().StdinPipe()));
  auto odd = std::make_unique<Driven>(
      bed().Start(kLead,
                  {FAKE_LEAD_PATH, "--addr", Ip(kLead), "--data-group", data_group_, "--data-port",
                   std::to_string(base_ + 3), "--req-port", std::to_string(base_ + 5)},
                  testbed::StartOptions().StdinPipe()));
  ASSERT_FALSE(rogue->WaitLine({"READY"}, 10s).empty());
  ASSERT_FALSE(odd->WaitLine({"READY"}, 10s).empty());
  rogue->Cmd("auto off");
  odd->Cmd("auto off");
  // The lead lets the first datagrams of t1 out (its FILE INFOs, the small
  // file and the first segments of "plain", all of which a receiver's socket
  // holds however late it reads) and holds the rest until the gate opens:
  // "plain" cannot end before that.
  EXPECT_EQ(Lead("gate 32"), "OK gate");
  Lead("send t1 1 3 1 2 2 through/canary-" + test_ + ",plain");
  // Each receiver's own temporary file of "plain", not a planted link.
  auto receiving = [&](int c) { return fs::is_regular_file(fs::symlink_status(Root(c) / "plain.tmp")); };
  ASSERT_TRUE(Poll([&] { return receiving(1) && receiving(2); }, 60s));
  ASSERT_FALSE(lead_->WaitLine({"GATE held"}).empty()) << "the lead never held the rest of t1";
  const long bad[] = {0, HostCount(1, "MC BAD PKT RECV"), HostCount(2, "MC BAD PKT RECV")};
  for (uint32_t id = 10; id < 13; ++id) {
    const std::string i = std::to_string(id);
    rogue->Cmd("text " + i + " plain 1 " + plain_size);
    rogue->Cmd("info " + i + " as=" + Ip(kLead));
    rogue->Cmd("cycle " + i + " as=" + Ip(kLead));
    odd->Cmd("text " + i + " plain 1 " + plain_size);
    odd->Cmd("info " + i + " segsize=0");
    odd->Cmd("info " + i + " segsize=65535");
    odd->Cmd("seg " + i + " 0 len=0");
    odd->Cmd("seg " + i + " 1 len=2000");
    odd->Cmd("seg " + i + " 2 len=1435");
  }
  // All of it came while "plain" was on its way, and the receivers refused it.
  EXPECT_TRUE(receiving(1) && receiving(2)) << "the transfer ended before the forged datagrams were sent";
  for (int c = 1; c <= 2; ++c) {
    EXPECT_TRUE(Poll([&] { return HostCount(c, "MC BAD PKT RECV") > bad[c]; }, 10s)) << "card " << c;
  }
  EXPECT_EQ(Lead("open"), "OK open");
  const std::string st = StatusOf("t1");
  EXPECT_EQ(Field(st, "low"), "1012") << st;  // card 1 could not place one file
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "40"}, {Ip(2), "0"}})) << st;  // ELOOP
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(Sha256(ReadAll(Root(c) / "plain")), Sha256(data.at("plain"))) << c;
    EXPECT_FALSE(Host(c).WaitLine({"EV FILE", "name=plain", "low=0"}).empty()) << c;
    EXPECT_EQ(Host(c).CountLines({"EV FILE", "name=plain "}), 1u) << c;
  }
  EXPECT_FALSE(Host(1).WaitLine({"EV FILE", "name=through/canary-" + test_, "low=40"}).empty());
  EXPECT_EQ(ReadAll(Root(2) / ("through/canary-" + test_)), data.at("through/canary-" + test_));
  EXPECT_EQ(fs::read_symlink(Root(1) / "through"), canary_.parent_path());
  EXPECT_EQ(Host(1).CountLines({"EV START", "xact=9 "}), 0u);
  others_.push_back(std::move(rogue));
  others_.push_back(std::move(odd));
}

// A stand-in lead on the lead's card hands a receiver the largest file-control
// message a lead builds, then one a byte over the lead's buffer, and pings it
// all the while: the control thread answers every ping promptly (the bound
// only shows it is not held up; a stalled thread took seconds), handles the
// first message and refuses and counts the second.
TEST_F(DataE2eBedTest, ALargestFileControlMessageLeavesPingsAnsweredAndALargerOneIsRefused) {
  Use(12);
  StartHost(1);
  // The "MSG" and "DONE" lines of one run of the stand-in.
  auto probe = [&](const std::string &size, const std::string &xact, const std::string &seq) {
    std::vector<std::string> argv = {FILE_CTRL_PROBE_PATH, "--addr", Ip(kLead)};
    for (const auto &s : CtrlPorts()) argv.push_back(s);
    argv.insert(argv.end(), {"--size", size, "--xact", xact, "--seq", seq});
    auto [code, out] = bed().Run(kLead, argv);
    EXPECT_EQ(code, 0) << size;
    std::map<std::string, std::string> lines;
    for (const auto &l : out) {
      if (l.rfind("MSG ", 0) == 0 || l.rfind("DONE ", 0) == 0) lines[l.substr(0, l.find(' '))] = l;
    }
    return lines;
  };
  auto expect_answered = [](const std::string &done) {
    EXPECT_EQ(Field(done, "acked"), "1") << done;
    EXPECT_GT(std::stoul(Field(done, "pings")), 5u) << done;
    EXPECT_EQ(Field(done, "answered"), Field(done, "pings")) << done;
    EXPECT_LT(std::stoul(Field(done, "max_us")), 500000u) << done;
  };
  const long bad = HostCount(1, "MC BAD PKT RECV");

  auto largest = probe("largest", "1", "11");
  ASSERT_EQ(largest.count("DONE"), 1u) << "the stand-in lead did not finish";
  const std::string &msg = largest["MSG"];
  EXPECT_LE(std::stoul(Field(msg, "bytes")), 8414u) << msg;
  EXPECT_GT(std::stoul(Field(msg, "bytes")), 8414u - 16) << msg;
  expect_answered(largest["DONE"]);
  const std::string start = Host(1).WaitLine({"EV START", "xact=1 "}, 10s);
  ASSERT_FALSE(start.empty()) << "the receiver never took the message";
  // Read without Field(): its regular expression recurses once a character,
  // and this line carries some 8 KB of names.
  const size_t at = start.find(" files=");
  ASSERT_NE(at, std::string::npos) << start;
  const std::string files = start.substr(at + 7, start.find(' ', at + 7) - (at + 7));
  EXPECT_EQ(std::to_string(std::count(files.begin(), files.end(), ',') + 1), Field(msg, "names")) << msg;

  auto over = probe("over", "2", "21");
  ASSERT_EQ(over.count("DONE"), 1u) << "the stand-in lead did not finish";
  EXPECT_EQ(Field(over["MSG"], "bytes"), "8415") << over["MSG"];
  expect_answered(over["DONE"]);
  EXPECT_TRUE(Poll([&] { return HostCount(1, "MC BAD PKT RECV") == bad + 1; }, 10s))
      << "refused " << HostCount(1, "MC BAD PKT RECV") - bad << " messages";
  EXPECT_EQ(Host(1).CountLines({"EV START", "xact=2 "}), 0u);
}

TEST_F(DataE2eBedTest, ADiskFullReceiverReportsENOSPC) {
  Use(9);
  StartLead();
  const fs::path small = bed().MountTmpfs(1, "1M", "full-" + test_);
  StartHost(1, small);
  StartHost(2);
  WaitAlive(2);
  Write({{"big", 3u << 20, 0644}}, src_);
  Lead("send t1 1 3 1 2 2 big");
  const std::string st = StatusOf("t1");
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "28"}, {Ip(2), "0"}})) << st;
  EXPECT_FALSE(Host(1).WaitLine({"EV FILE", "name=big", "low=28"}).empty());
  EXPECT_FALSE(fs::exists(small / "big.tmp"));
}

}  // namespace
