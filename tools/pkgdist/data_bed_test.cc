// The real lead (pkgdist_data_lead: control and data send) on card 0 of the
// test bed against scripted fake receivers on cards 1 to 3, each a control
// probe (answers pings, acknowledges the file-control messages) and a data
// probe (rebuilds what the lead multicasts, asks for repairs, reports done).
// Time-outs are shortened through the lead's timing records.
#include <fcntl.h>
#include <iostream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed_gtest.h"

namespace {

using namespace std::chrono_literals;
using testbed::CardProcess;
namespace fs = std::filesystem;

const std::vector<std::string> kCtrlFast = {"select_timeout_us=20000",     "timer_period=50000000",
                                            "ping_period=300000000",       "ping_period_after_send=100000000",
                                            "ack_timeout=100000000",       "nack_timeout=100000000",
                                            "node_dead_timeout=5000000000"};
const std::vector<std::string> kDataFast = {"req_select_usec=20000", "req_scan_period=50000000",
                                            "send_done_timeout=300000000"};

std::vector<uint8_t> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t r = rng();
    for (size_t k = 0; k < 4 && i + k < n; ++k) v[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return v;
}

std::vector<uint8_t> ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Value of `key=` in a line.
std::string Field(const std::string &line, const std::string &key) {
  const std::regex re("(^| )" + key + "=([^ ]*)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[2].str() : std::string();
}

// The nodes of a status line, by address (their order is the node table's).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Datagrams per 3 ms over the whole span of a probe's PACE line.
double PerThreeMs(const std::string &pace) {
  const double span_us = std::stod(Field(pace, "span_us"));
  return span_us > 0 ? std::stod(Field(pace, "total")) * 3000.0 / span_us : 0.0;
}

std::map<std::string, std::string> Nodes(const std::string &line) {
  std::map<std::string, std::string> out;
  std::stringstream ss(Field(line, "nodes"));
  std::string item;
  while (std::getline(ss, item, ',')) out[item.substr(0, item.find(':'))] = item.substr(item.find(':') + 1);
  return out;
}

class DataBedTest : public testbed::SharedBedTest<4> {
 protected:
  void SetUp() override {
    testbed::SharedBedTest<4>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    files_ = bed().StorageDir(0) / ("lead-" + test);
    fs::remove_all(files_);
    fs::create_directories(files_);
    for (int c = 1; c <= 3; ++c) {
      out_[c] = bed().StorageDir(c) / ("out-" + test);
      fs::remove_all(out_[c]);
    }
  }

  void TearDown() override {
    if (HasFailure()) {
      // What the receivers saw last, to tell why.
      for (auto &[c, p] : probes_) {
        const auto out = p->Output();
        for (size_t i = out.size() > 15 ? out.size() - 15 : 0; i < out.size(); ++i) {
          std::cerr << "probe " << c << ": " << out[i] << "\n";
        }
      }
    }
    if (lead_) {
      std::map<std::string, int> calls;
      for (const std::string &line : lead_->Output()) {
        if (line.rfind("EV ", 0) == 0) {
          EXPECT_NE(line.find("thread=LEAD_LOOP onloop=1"), std::string::npos) << line;
          EXPECT_EQ(++calls[Field(line, "tag")], 1) << "a second callback: " << line;
        }
      }
      lead_->WriteStdin("quit\n");
      EXPECT_EQ(lead_->Wait(10s), 0) << "the lead did not end cleanly";
    }
    probes_.clear();
    ctrl_.clear();
    testbed::SharedBedTest<4>::TearDown();
  }

  // Group and ports apart from every other test on the shared bed.
  void Use(int slot) {
    group_ = "239.255.6." + std::to_string(slot);
    data_group_ = "239.255.7." + std::to_string(slot);
    base_ = 23000 + 10 * slot;
  }

  void StartLead(std::vector<std::string> dsto = kDataFast, testbed::StartOptions opts = {}) {
    std::vector<std::string> argv = {PKGDIST_DATA_LEAD_PATH,
                                     "--addr",
                                     bed().Address(0),
                                     "--private-log",
                                     "--group",
                                     group_,
                                     "--port",
                                     std::to_string(base_),
                                     "--lead-port",
                                     std::to_string(base_ + 1),
                                     "--recv-port",
                                     std::to_string(base_ + 2),
                                     "--data-group",
                                     data_group_,
                                     "--data-port",
                                     std::to_string(base_ + 3),
                                     "--req-port",
                                     std::to_string(base_ + 4)};
    for (const auto &s : kCtrlFast) argv.insert(argv.end(), {"--sto", s});
    for (const auto &s : dsto) argv.insert(argv.end(), {"--dsto", s});
    opts.StdinPipe();
    lead_ = bed().Start(0, argv, opts);
    ASSERT_TRUE(lead_->WaitFor("READY", 10s)) << "lead did not start";
    Lead("repo 1 " + files_.string() + "/");
    ASSERT_TRUE(lead_->WaitFor("OK repo", 5s));
  }

  void StartReceivers(int n = 3) {
    for (int c = 1; c <= n; ++c) {
      ctrl_[c] = bed().Start(
          c,
          {PKGDIST_PROBE_PATH, "--addr", bed().Address(c), "--group", group_, "--port", std::to_string(base_),
           "--lead-port", std::to_string(base_ + 1), "--recv-port", std::to_string(base_ + 2)},
          testbed::StartOptions().StdinPipe());
      ASSERT_TRUE(ctrl_[c]->WaitFor("READY", 10s));
      probes_[c] = bed().Start(c,
                               {PKGDIST_DATA_PROBE_PATH, "--addr", bed().Address(c), "--lead", bed().Address(0),
                                "--out", out_[c].string(), "--data-group", data_group_, "--data-port",
                                std::to_string(base_ + 3), "--req-port", std::to_string(base_ + 4)},
                               testbed::StartOptions().StdinPipe());
      ASSERT_TRUE(probes_[c]->WaitFor("READY", 10s));
    }
    WaitKnown(n);
  }

  // The lead knows the receivers once they answered its pings.
  void WaitKnown(int n) {
    for (int i = 0; i < 100; ++i) {
      Lead("count 3");
      auto line = lead_->WaitFor("COUNT", 5s);
      ASSERT_TRUE(line);
      if (*line == "COUNT " + std::to_string(n)) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the lead never knew the receivers";
  }

  void Lead(const std::string &cmd) { lead_->WriteStdin(cmd + "\n"); }
  // A setting of a data probe, in force once this returns.
  void Set(int c, const std::string &cmd) {
    Probe(c).WriteStdin(cmd + "\n");
    ASSERT_TRUE(Probe(c).WaitFor("OK " + cmd.substr(0, cmd.find(' ')), 5s)) << cmd;
  }
  CardProcess &Probe(int c) { return *probes_.at(c); }

  // The status callback of `tag`.
  std::string Status(const std::string &tag, std::chrono::milliseconds wait = 60s) {
    auto line = lead_->WaitFor("EV STATUS tag=" + tag + " ", wait);
    EXPECT_TRUE(line) << "no status for " << tag;
    return line.value_or("");
  }

  std::string Ip(int c) { return bed().Address(c); }

  // The low status of each FILE INFO a probe printed for `names`, once it printed
  // one for each. The lead's status can come before the probes' lines have been
  // read: each side's output reaches the test on its own.
  std::map<std::string, std::string> InfoLows(int c, const std::set<std::string> &names) {
    std::map<std::string, std::string> low;
    auto take = [&](const std::string &l) {
      if (l.rfind("INFO id=", 0) == 0 && names.count(Field(l, "name")) != 0) low[Field(l, "name")] = Field(l, "low");
    };
    for (const auto &l : Probe(c).Output()) take(l);
    while (low.size() < names.size()) {
      auto line = Probe(c).ReadLine(10s);
      if (!line) break;
      take(*line);
    }
    return low;
  }

  // Lines of a probe that begin with `text`, read or not.
  std::vector<std::string> Lines(int c, const std::string &text) {
    std::vector<std::string> out;
    for (const auto &l : Probe(c).Output()) {
      if (l.rfind(text, 0) == 0) out.push_back(l);
    }
    return out;
  }

  uint32_t LeadStat(const std::string &group, const std::string &table, const std::string &row) {
    Lead("stat " + group + " " + table + " " + row);
    auto line = lead_->WaitFor("STAT " + row, 5s);
    if (!line) return 0xFFFFFFFF;
    return static_cast<uint32_t>(std::stoul(line->substr(line->rfind(' ') + 1)));
  }

  // A lead counter once it reached `want` (or passed it), or its last value
  // when `bound` passed first.
  uint32_t LeadStatReaches(const std::string &row, uint32_t want, std::chrono::milliseconds bound = 30s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    uint32_t v = LeadStat("PKGDIST_DST", "DST_Counters", row);
    while (v < want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      v = LeadStat("PKGDIST_DST", "DST_Counters", row);
    }
    return v;
  }

  // Why a receiver's result was not what it reported, for a failure message:
  // the lead's request-side counters, its request socket (drops "d") and the
  // UDP counters of its card (receive-buffer errors are datagrams the kernel
  // dropped before the lead read them), and what the probe of card `c` said
  // about files done and calls to report.
  std::string Evidence(int c) {
    std::string out = "lead:";
    for (const char *row : {"UC SNDDONE RECV", "FILE NOT DONE", "FILE DONE TMOUT", "FILE TIMEOUT", "FILE ID NFOUND",
                            "UC BAD PKT RECV", "UC SNDSINGLERCV", "MC MISS DONE"}) {
      out += std::string(" [") + row + "]=" + std::to_string(LeadStat("PKGDIST_DST", "DST_Counters", row));
    }
    const auto [code, sock] = bed().Run(0, {"ss", "-uanm", "sport = :" + std::to_string(base_ + 4)});
    for (const auto &l : sock) out += "\n  " + l;
    const auto [code2, snmp] = bed().Run(0, {"cat", "/proc/net/snmp"});
    for (const auto &l : snmp) {
      if (l.rfind("Udp:", 0) == 0) out += "\n  " + l;
    }
    out += "\nprobe " + std::to_string(c) + ":";
    size_t reqs = 0;
    for (const auto &l : Probe(c).Output()) {
      reqs += l.rfind("REQ ", 0) == 0;
      if (l.rfind("MISS", 0) == 0 || l.rfind("DONE", 0) == 0) out += "\n  " + l;
    }
    return out + "\n  and " + std::to_string(reqs) + " repair requests";
  }

  void WriteFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::ofstream out(files_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string group_, data_group_;
  int base_ = 23000;
  fs::path files_;
  std::map<int, fs::path> out_;
  std::unique_ptr<CardProcess> lead_;
  std::map<int, std::unique_ptr<CardProcess>> ctrl_, probes_;
};

TEST_F(DataBedTest, FilesAreRebuiltByteExactAndWhatCannotBeSentFails) {
  Use(1);
  const auto big = Random(20u << 20, 1);
  WriteFile("random20m", big);
  WriteFile("empty", {});
  WriteFile("f1436", Random(1436, 2));
  WriteFile("f1437", Random(1437, 3));
  ASSERT_EQ(symlink("../somewhere/else.txt", (files_ / "link").c_str()), 0);
  fs::create_directories(files_ / "dir");
  {
    const int fd = open((files_ / "huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4LL << 30), 0);
    close(fd);
  }
  // This is about what arrives, not how fast: the calls to report keep the
  // library's own three seconds apart. The lead gives a receiver up after five
  // calls with no answer, so a receiver may fall 15 s behind the lead's
  // datagrams (a sanitized one on a loaded machine does, by seconds) and still
  // have its "still receiving" answers count.
  ASSERT_NO_FATAL_FAILURE(
      StartLead({"req_select_usec=20000", "req_scan_period=50000000", "send_done_timeout=3000000000"}));
  ASSERT_NO_FATAL_FAILURE(StartReceivers());

  Lead("send t1 1 3 1 5 1 random20m,empty,f1436,f1437,link");
  // However long three sanitized receivers on a loaded machine take.
  const std::string st = Status("t1", 180s);
  EXPECT_EQ(Field(st, "low"), "0") << st;
  const auto nodes = Nodes(st);
  EXPECT_EQ(nodes, (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "0"}, {Ip(3), "0"}})) << st;
  for (int c = 1; c <= 3; ++c) {
    if (nodes.count(Ip(c)) != 0 && nodes.at(Ip(c)) != "0") ADD_FAILURE() << "card " << c << "\n" << Evidence(c);
  }
  for (int c = 1; c <= 3; ++c) {
    EXPECT_EQ(ReadAll(out_[c] / "random20m"), big) << "card " << c;
    EXPECT_EQ(ReadAll(out_[c] / "f1436"), ReadAll(files_ / "f1436"));
    EXPECT_EQ(ReadAll(out_[c] / "f1437"), ReadAll(files_ / "f1437"));
    EXPECT_TRUE(fs::exists(out_[c] / "empty"));
    EXPECT_EQ(fs::file_size(out_[c] / "empty"), 0u);
    EXPECT_EQ(fs::read_symlink(out_[c] / "link"), "../somewhere/else.txt");
  }

  // Pacing: one burst of 30 per 3 ms. Over the whole transfer the rate stays
  // at or below that; in any 30 ms a few bursts of slack allow for arrivals
  // that a busy receiver took in late and together (an unpaced lead sends
  // thousands there).
  Probe(1).WriteStdin("pace 30000\n");
  auto pace = Probe(1).WaitFor("PACE", 5s);
  ASSERT_TRUE(pace);
  // A sanitized build's arrival times are too uneven to judge a rate by.
  if (!kSanitized) {
    EXPECT_LE(PerThreeMs(*pace), 30 * 1.1) << *pace;
    EXPECT_LE(std::stoul(Field(*pace, "max")), 16u * 30u) << *pace;
  }
  EXPECT_GT(LeadStat("PKGDIST_DST", "DST_Counters", "MC DELAY"), 0u);

  Lead("send t2 2 3 1 1 1 dir,missing,huge");
  const std::string st2 = Status("t2");
  EXPECT_EQ(Field(st2, "low"), "1012") << st2;
  for (int c = 1; c <= 3; ++c) {
    auto low = InfoLows(c, {"dir", "missing", "huge"});
    EXPECT_EQ(low["dir"], "21");
    EXPECT_EQ(low["missing"], "2");
    EXPECT_EQ(low["huge"], "27");
  }
}

// The platform's batch size is the lead's burst: it pauses only after a whole
// burst, so a transfer has at most (datagrams sent) / batch pauses, and a
// lead that kept the library's 30 under a batch of 90 pauses three times as
// often. How much a larger batch raises the rate is a speed figure, measured
// by bench/pkgdist_push_bench (--batch 30,90).
TEST_F(DataBedTest, TheBatchIsTheBurstBetweenPauses) {
  Use(2);
  constexpr uint32_t kSize = 4u << 20;
  const uint32_t batch[2] = {30, 90};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("batch " + std::to_string(batch[run]));
    // A file of its own per run: the receiver skips one it already has.
    const std::string name = "f" + std::to_string(batch[run]);
    WriteFile(name, Random(kSize, 4 + run));
    // Calls to report three seconds apart: a slow (sanitizer) receiver on a
    // loaded machine that missed much has time for its repairs. Bursts of
    // 20 ms: a whole burst ends well inside one also on a busy machine, so
    // the lead pauses after it.
    ASSERT_NO_FATAL_FAILURE(
        StartLead({"req_select_usec=20000", "req_scan_period=50000000", "send_done_timeout=3000000000",
                   "min_burst_time=20000000"},
                  testbed::StartOptions().Env("PLATFORM_PKGDIST_BATCH_SIZE", std::to_string(batch[run]))));
    ASSERT_TRUE(lead_->Output()[0].find("batch=" + std::to_string(batch[run])) != std::string::npos);
    if (run == 0) {
      ASSERT_NO_FATAL_FAILURE(StartReceivers(1));
    } else {
      // A new lead sends nothing to a receiver before it answered a ping.
      ASSERT_NO_FATAL_FAILURE(WaitKnown(1));
    }
    const std::string tag = "r" + std::to_string(run);
    Lead("send " + tag + " " + std::to_string(10 + run) + " 3 1 1 1 " + name);
    const std::string st = Status(tag);
    EXPECT_EQ(Field(st, "low"), "0") << st;
    const uint32_t sent = LeadStat("PKGDIST_DST", "DST_Counters", "MC TX SENT");
    const uint32_t pauses = LeadStat("PKGDIST_DST", "DST_Counters", "MC DELAY");
    EXPECT_GE(sent, kSize / 1436) << "every segment at least once";
    // The lead paces only while the carousel keeps ahead of it: bursts count
    // from a wake-up, and a sanitized carousel's reads can fall behind a
    // whole burst for all of a transfer. There the bound alone is judged.
    if (!kSanitized) {
      EXPECT_GT(pauses, 0u) << "sent " << sent;
    }
    EXPECT_LE(static_cast<uint64_t>(pauses) * batch[run], sent) << "pauses " << pauses << ", sent " << sent;
    lead_->WriteStdin("quit\n");
    EXPECT_EQ(lead_->Wait(10s), 0);
    lead_.reset();
  }
}

TEST_F(DataBedTest, RepairsAndASilentReceiver) {
  Use(3);
  WriteFile("f", Random(300 * 1436 + 9, 5));
  // Calls to report a second apart: the receivers that answer have their
  // repairs and report before the first call, also on a loaded machine.
  ASSERT_NO_FATAL_FAILURE(
      StartLead({"req_select_usec=20000", "req_scan_period=50000000", "send_done_timeout=1000000000"}));
  ASSERT_NO_FATAL_FAILURE(StartReceivers());
  Set(1, "skip 3,4,5,120");
  Set(3, "silent on");
  Lead("send s 1 3 1 1 1 f");
  const std::string st = Status("s");
  EXPECT_EQ(Field(st, "low"), "1012") << st;
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "0"}, {Ip(3), "1009"}})) << st;
  // The skipped segments came again, marked as repairs, and the file is whole
  // (a loaded machine may drop a few more, which come again the same way).
  std::set<std::string> resent;
  for (const auto &l : Lines(1, "RESEND")) resent.insert(Field(l, "seg"));
  for (const char *seg : {"3", "4", "5", "120"}) EXPECT_EQ(resent.count(seg), 1u) << "segment " << seg;
  EXPECT_EQ(ReadAll(out_[1] / "f"), ReadAll(files_ / "f"));
  // Five calls to report after the last "still receiving" answer, which starts
  // the count again: a loaded machine can have an answering receiver still
  // repairing at the first calls. The calls that answer was given to are the
  // first ones, as a receiver is called until its done report arrives.
  size_t still_receiving = 0;
  for (int c : {1, 2}) {
    size_t n = 0;
    for (const auto &l : Lines(c, "MISS id=")) n += Field(l, "answer") == "1017";
    still_receiving = std::max(still_receiving, n);
  }
  const auto miss = Lines(3, "MISS id=");
  EXPECT_EQ(miss.size(), still_receiving + 5);
  // Each call names the silent receiver; once one names it alone, a receiver
  // that reported is never called again.
  bool alone = false;
  for (const auto &l : miss) {
    EXPECT_NE(("," + Field(l, "nodes") + ",").find("," + Ip(3) + ","), std::string::npos) << l;
    if (alone) {
      EXPECT_EQ(Field(l, "nodes"), Ip(3)) << l;
    }
    alone = alone || Field(l, "nodes") == Ip(3);
  }
  EXPECT_TRUE(alone);
  EXPECT_EQ(LeadStat("PKGDIST_DST", "DST_Counters", "FILE TIMEOUT"), 1u);
}

TEST_F(DataBedTest, AStillReceivingAnswerResetsTheCount) {
  Use(4);
  WriteFile("f", Random(5000, 6));
  ASSERT_NO_FATAL_FAILURE(StartLead());
  ASSERT_NO_FATAL_FAILURE(StartReceivers(1));
  Set(1, "autodone off");
  Set(1, "notdone on");
  Lead("send n 1 3 1 1 1 f");
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(Probe(1).WaitFor("MISS id=", 10s)) << "call " << i;
  Probe(1).WriteStdin("notdone off\n");
  const std::string st = Status("n");
  EXPECT_EQ(Field(st, "low"), "0") << "seven calls answered 'still receiving' did not give the file up: " << st;
}

TEST_F(DataBedTest, ARestartedReceiverEndsWithPidChange) {
  Use(5);
  WriteFile("f", Random(3000, 7));
  ASSERT_NO_FATAL_FAILURE(
      StartLead({"req_select_usec=20000", "req_scan_period=50000000", "send_done_timeout=2000000000"}));
  ASSERT_NO_FATAL_FAILURE(StartReceivers());
  Set(2, "silent on");
  Lead("send p 1 3 1 1 1 f");
  ASSERT_TRUE(Probe(2).WaitFor("DONE id=", 10s));
  ctrl_[2]->WriteStdin("pid 4242\n");
  const std::string st = Status("p");
  EXPECT_EQ(Field(st, "low"), "1012") << st;
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "0"}, {Ip(2), "1014"}, {Ip(3), "0"}})) << st;
}

TEST_F(DataBedTest, CancelAndDeleteDuringATransfer) {
  Use(6);
  WriteFile("slow1", Random(3u << 20, 8));
  WriteFile("slow2", Random(3u << 20, 9));
  // 30 datagrams per 60 ms: a few seconds per file.
  std::vector<std::string> slow = kDataFast;
  slow.push_back("min_burst_time=60000000");
  ASSERT_NO_FATAL_FAILURE(StartLead(slow));
  ASSERT_NO_FATAL_FAILURE(StartReceivers());
  Lead("send a 1 3 1 1 1 slow1");
  ASSERT_TRUE(Probe(1).WaitFor("INFO id=", 10s));
  std::this_thread::sleep_for(300ms);
  Lead("cancel c 1");
  const std::string opener = Status("a");
  EXPECT_EQ(Field(opener, "low"), "1013") << opener;
  const std::string canceller = Status("c");
  EXPECT_EQ(Field(canceller, "low"), "0") << canceller;
  EXPECT_FALSE(fs::exists(out_[1] / "slow1")) << "the file was not complete";
  Lead("cancel c2 1");
  auto late = lead_->WaitFor("OK cancel tag=c2", 5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(Field(*late, "low"), "1006") << "a cancel after the end is refused: " << *late;

  Lead("send b 2 3 1 1 1 slow2");
  ASSERT_TRUE(Probe(1).WaitFor("INFO id=", 10s));
  std::this_thread::sleep_for(300ms);
  Lead("delete d 3 3 1 slow2");
  const std::string sent = Status("b");
  EXPECT_EQ(Field(sent, "low"), "1012") << sent;
  EXPECT_EQ(Nodes(sent), (std::map<std::string, std::string>{{Ip(1), "1015"}, {Ip(2), "1015"}, {Ip(3), "1015"}}))
      << sent;
  const std::string del = Status("d");
  EXPECT_EQ(Field(del, "low"), "0") << del;
  EXPECT_EQ(Field(del, "type"), "1");
  EXPECT_FALSE(fs::exists(files_ / "slow2")) << "the lead's own copy is removed";
}

TEST_F(DataBedTest, NoReceiverAcceptsTheAnnouncement) {
  Use(8);
  WriteFile("f", Random(100, 11));
  ASSERT_NO_FATAL_FAILURE(StartLead());
  ASSERT_NO_FATAL_FAILURE(StartReceivers());
  for (int c = 1; c <= 3; ++c) {
    ctrl_[c]->WriteStdin("silent\n");
    ASSERT_TRUE(ctrl_[c]->WaitFor("OK silent", 5s));
  }
  Lead("send x 1 3 1 1 1 f");
  const std::string st = Status("x");
  EXPECT_EQ(Field(st, "low"), "1012") << st;
  EXPECT_EQ(Nodes(st), (std::map<std::string, std::string>{{Ip(1), "1008"}, {Ip(2), "1008"}, {Ip(3), "1008"}})) << st;
  for (int c = 1; c <= 3; ++c) EXPECT_TRUE(Lines(c, "INFO id=").empty()) << "nothing is sent";
}

TEST_F(DataBedTest, HostileRequestsAreDroppedAndCounted) {
  Use(7);
  WriteFile("a", Random(2000 * 1436, 10));
  {
    std::ofstream canary(files_.parent_path() / "canary.txt");
    canary << "never read";
  }
  std::vector<std::string> slow = kDataFast;
  slow.push_back("min_burst_time=60000000");
  ASSERT_NO_FATAL_FAILURE(StartLead(slow));
  ASSERT_NO_FATAL_FAILURE(StartReceivers());
  Lead("send h 1 3 1 1 1 a");
  auto info = Probe(1).WaitFor("INFO id=", 10s);
  ASSERT_TRUE(info);
  const std::string id = Field(*info, "id");
  const uint32_t before = LeadStat("PKGDIST_DST", "DST_Counters", "UC BAD PKT RECV");
  for (const std::string &cmd :
       std::vector<std::string>{"req ../canary.txt 1 1 1", "req /etc/hostname 1 1 1", "req a 0 1 1", "req a 7 1 1",
                                "single " + id + " 2000 1", "single " + id + " 0 4294967295",
                                "forge " + Ip(2) + " req a 1", "raw 0000ffff01"}) {
    Probe(1).WriteStdin(cmd + "\n");
  }
  // Each request is counted as the lead reads it.
  const uint32_t after = LeadStatReaches("UC BAD PKT RECV", before + 9);
  EXPECT_EQ(after - before, 9u) << "a huge count is clamped and counted, then dropped as more than was sent";
  Lead("cancelnocb 1");
  for (int c = 1; c <= 3; ++c) {
    for (const auto &l : Lines(c, "INFO id=")) EXPECT_EQ(Field(l, "name"), "a") << l;
    EXPECT_TRUE(Lines(c, "RESEND").empty());
  }
}

}  // namespace
