// The real lead (pkgdist_lead, linking the send library) on card 0 of the test
// bed against scripted fake receivers (pkgdist_probe) on cards 1 to 3, over
// real sockets. Protocol times are shortened through the lead's timing record.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "testbed_gtest.h"

namespace {

using namespace std::chrono_literals;
using testbed::CardProcess;

// Times of the lead in these tests (ns unless said).
const std::vector<std::string> kFast = {"select_timeout_us=20000",     "timer_period=50000000",
                                        "ping_period=300000000",       "ping_period_after_send=100000000",
                                        "ack_timeout=100000000",       "nack_timeout=100000000",
                                        "node_dead_timeout=2000000000"};

class LeadBedTest : public testbed::SharedBedTest<4> {
 protected:
  void TearDown() override {
    if (lead_) {
      // Every client callback ran on the client's own loop.
      for (const std::string &line : lead_->Output()) {
        if (line.rfind("EV ", 0) == 0) {
          EXPECT_NE(line.find("thread=LEAD_LOOP onloop=1"), std::string::npos) << line;
        }
      }
      lead_->WriteStdin("quit\n");
      EXPECT_EQ(lead_->Wait(10s), 0) << "the lead did not end cleanly (a leak under the sanitizers?)";
    }
    probes_.clear();
    testbed::SharedBedTest<4>::TearDown();
  }

  // Group and ports of this test, apart from every other test on the bed.
  void Use(int slot) {
    group_ = "239.255.3." + std::to_string(slot);
    base_ = 21000 + 10 * slot;
  }
  std::vector<std::string> Ports() {
    return {"--group",     group_,
            "--port",      std::to_string(base_),
            "--lead-port", std::to_string(base_ + 1),
            "--recv-port", std::to_string(base_ + 2)};
  }

  void StartLead(const std::vector<std::string> &sto = kFast, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {PKGDIST_LEAD_PATH, "--addr", bed().Address(0), "--private-log"};
    for (const std::string &s : Ports()) argv.push_back(s);
    for (const std::string &s : sto) {
      argv.push_back("--sto");
      argv.push_back(s);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    lead_ = bed().Start(0, argv, testbed::StartOptions().StdinPipe());
    ASSERT_TRUE(lead_->WaitFor("READY", 10s)) << "lead did not start";
  }

  CardProcess &StartProbe(int card, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {PKGDIST_PROBE_PATH, "--addr", bed().Address(card)};
    for (const std::string &s : Ports()) argv.push_back(s);
    argv.insert(argv.end(), extra.begin(), extra.end());
    probes_[card] = bed().Start(card, argv, testbed::StartOptions().StdinPipe());
    EXPECT_TRUE(probes_[card]->WaitFor("READY", 10s)) << "probe " << card << " did not start";
    return *probes_[card];
  }

  CardProcess &Probe(int card) { return *probes_.at(card); }

  // Three probes, all reported alive to the lead's client. The lead comes up
  // first: receivers heard before its client registered are not reported.
  void ThreeAliveReceivers(const std::vector<std::string> &sto = kFast) {
    StartLead(sto);
    for (int c = 1; c <= 3; ++c) StartProbe(c);
    for (int c = 1; c <= 3; ++c) {
      ASSERT_TRUE(Await(*lead_, "EV CHG ip=" + bed().Address(c) + " ", 10s)) << "card " << c << " not alive";
    }
  }

  static void Send(CardProcess &p, const std::string &cmd) { p.WriteStdin(cmd + "\n"); }

  // The value of "key=" in a line.
  static std::string Field(const std::string &line, const std::string &key) {
    const auto at = line.find(key + "=");
    if (at == std::string::npos) return "";
    const auto end = line.find(' ', at);
    return line.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  }

  // The n-th line so far (in output order, whatever has been read) that
  // contains `needle`; waits for it.
  static std::optional<std::string> AwaitCount(CardProcess &p, const std::string &needle, size_t n,
                                               std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t seen = 0;
      for (const std::string &l : p.Output()) {
        if (l.find(needle) != std::string::npos && ++seen == n) return l;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  static std::optional<std::string> Await(CardProcess &p, const std::string &needle,
                                          std::chrono::milliseconds timeout = 10s) {
    return AwaitCount(p, needle, 1, timeout);
  }

  // The "nodes=" list of a status line, as address -> status number.
  static std::map<std::string, std::string> Nodes(const std::string &line) {
    std::map<std::string, std::string> out;
    std::stringstream ss(Field(line, "nodes"));
    std::string item;
    while (std::getline(ss, item, ',')) out[item.substr(0, item.find(':'))] = item.substr(item.find(':') + 1);
    return out;
  }
  std::map<std::string, std::string> AllNodes(const std::string &s1, const std::string &s2, const std::string &s3) {
    return {{bed().Address(1), s1}, {bed().Address(2), s2}, {bed().Address(3), s3}};
  }

  static size_t CountLines(CardProcess &p, const std::string &needle) {
    size_t n = 0;
    for (const std::string &l : p.Output()) n += l.find(needle) != std::string::npos;
    return n;
  }

  std::string group_;
  int base_ = 0;
  std::unique_ptr<CardProcess> lead_;
  std::map<int, std::unique_ptr<CardProcess>> probes_;
};

TEST_F(LeadBedTest, EveryReceiverIsAliveAndAMulticastToAllCompletes) {
  Use(1);
  ThreeAliveReceivers();
  for (int c = 1; c <= 3; ++c) {
    bool alive = false;
    for (const std::string &l : lead_->Output())
      alive |= l.find("EV CHG ip=" + bed().Address(c) + " ") == 0 && Field(l, "alive") == "1";
    EXPECT_TRUE(alive) << c;
  }
  Send(*lead_, "mc t1 2 3 2781");
  auto ok = Await(*lead_, "OK mc tag=t1", 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Field(*ok, "low"), "0");
  auto done = Await(*lead_, "EV MC tag=t1", 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), "0");
  EXPECT_EQ(Nodes(*done), AllNodes("0", "0", "0"));
  for (int c = 1; c <= 3; ++c) {
    auto got = Probe(c).WaitFor("DELIVER mc", 5s);
    ASSERT_TRUE(got) << c;
    EXPECT_EQ(Field(*got, "hash"), Field(*ok, "hash"));
    EXPECT_EQ(Field(*got, "size"), "2781");
    // Cut 1390/1390/1 in segments of 1390.
    EXPECT_EQ(CountLines(Probe(c), "seg=0 total=2781 segsize=1390 len=1390"), 1u);
    EXPECT_EQ(CountLines(Probe(c), "seg=1 total=2781 segsize=1390 len=1390"), 1u);
    EXPECT_EQ(CountLines(Probe(c), "seg=2 total=2781 segsize=1390 len=1 "), 1u);
  }
  Send(*lead_, "count 3");
  auto count = Await(*lead_, "COUNT", 5s);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->substr(0, 7), "COUNT 3");
}

TEST_F(LeadBedTest, SilentReceiverEndsTheMessageWithRetriesExhausted) {
  Use(2);
  ThreeAliveReceivers();
  Send(Probe(3), "silent");
  ASSERT_TRUE(Await(Probe(3), "OK silent", 5s));
  Send(*lead_, "mc t2 2 3 100");
  auto done = Await(*lead_, "EV MC tag=t2", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), "1009");
  EXPECT_EQ(Nodes(*done), AllNodes("0", "0", "1008"));
  // Five resends, then the end.
  EXPECT_EQ(CountLines(Probe(3), "rxmt=1"), 5u);
}

TEST_F(LeadBedTest, NackedSegmentIsResentAloneAtMostFiveTimesAndNotTwiceWithin200ms) {
  Use(3);
  // Acknowledgement time-outs out of the way: only NACKs make resends here.
  std::vector<std::string> sto = kFast;
  sto.push_back("ack_timeout=30000000000");
  ThreeAliveReceivers(sto);

  Send(Probe(1), "nackseg 1");
  ASSERT_TRUE(Await(Probe(1), "OK nackseg", 5s));
  Send(*lead_, "mc t3 2 3 2781");
  ASSERT_TRUE(Await(Probe(1), "DROP seq=2 seg=1", 5s));
  auto resent = Await(Probe(1), "seq=2 seg=1 total=2781 segsize=1390 len=1390 class=2 cc=3 rxmt=1", 5s);
  ASSERT_TRUE(resent);
  auto done = Await(*lead_, "EV MC tag=t3", 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), "0");
  EXPECT_EQ(CountLines(Probe(2), "seq=2 seg=0 total=2781 segsize=1390 len=1390 class=2 cc=3 rxmt=1"), 0u);

  // A message that stays waiting: two NACKs within 200 ms give one resend.
  Send(Probe(2), "silent");
  ASSERT_TRUE(Await(Probe(2), "OK silent", 5s));
  Send(*lead_, "mc t4 2 3 2781");
  ASSERT_TRUE(Await(Probe(2), "DELIVER mc seq=3", 5s));
  Send(Probe(2), "nack 3 1");
  Send(Probe(2), "nack 3 1");
  std::this_thread::sleep_for(500ms);
  const std::string seg1 = "seq=3 seg=1 total=2781 segsize=1390 len=1390 class=2 cc=3 rxmt=1";
  EXPECT_EQ(CountLines(Probe(3), seg1), 1u);
  // Seven more, 250 ms apart: five resends in all.
  for (int i = 0; i < 7; ++i) {
    Send(Probe(2), "nack 3 1");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(CountLines(Probe(3), seg1), 5u);
  EXPECT_EQ(CountLines(Probe(3), "seq=3 seg=0 total=2781"), 1u);  // nothing else resent
}

TEST_F(LeadBedTest, RestartIsReportedMarkedAndHandedToDataSend) {
  Use(4);
  ThreeAliveReceivers();
  std::string old_pid;
  for (const std::string &l : lead_->Output()) {
    if (l.rfind("EV CHG ip=" + bed().Address(2) + " ", 0) == 0) old_pid = Field(l, "pid");
  }
  ASSERT_FALSE(old_pid.empty());
  Send(Probe(2), "silent");
  ASSERT_TRUE(Await(Probe(2), "OK silent", 5s));
  Send(*lead_, "mc t5 2 3 100");
  ASSERT_TRUE(Await(Probe(2), "DELIVER mc", 5s));
  // The process restarts before acknowledging; its first word to the lead is a
  // ping reply whose cumulative acknowledgement covers the message.
  Send(Probe(2), "pid 4242");
  Send(Probe(2), "ping");
  auto dead = Await(*lead_, "EV CHG ip=" + bed().Address(2) + " pid=" + old_pid + " alive=0", 5s);
  ASSERT_TRUE(dead);
  ASSERT_TRUE(Await(*lead_, "EV CHG ip=" + bed().Address(2) + " pid=4242 alive=1", 5s));
  auto done = Await(*lead_, "EV MC tag=t5", 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), std::to_string(1014 & 0x7FF));
  EXPECT_EQ(Nodes(*done), AllNodes("0", std::to_string(1014 & 0x7FF), "0"));
}

TEST_F(LeadBedTest, ReceiversMessagesAreDeliveredOnceEachInCompletionOrder) {
  Use(5);
  ThreeAliveReceivers();
  Send(Probe(1), "send 1 2 2781 2,0,1,1");  // reordered, one segment twice
  auto sent = Await(Probe(1), "SENT MSG seq=1", 5s);
  ASSERT_TRUE(sent);
  auto got = Await(*lead_, "EV MSG class=2 ip=" + bed().Address(1), 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(Field(*got, "size"), "2781");
  EXPECT_EQ(Field(*got, "hash"), Field(*sent, "hash"));
  ASSERT_TRUE(Await(Probe(1), "RX uc ACK seq=1", 5s));

  Send(Probe(1), "send 3 3 100 0");  // 2 is missing: asked for, 3 delivered at once
  ASSERT_TRUE(Await(Probe(1), "RX uc NACK seq=2 seg=-", 5s));
  ASSERT_TRUE(Await(*lead_, "EV MSG class=3", 5s));
  Send(Probe(1), "send 2 4 50 0");
  ASSERT_TRUE(Await(*lead_, "EV MSG class=4", 5s));
  Send(Probe(1), "send 1 2 2781 0 rxmt");  // a resend of a delivered message
  ASSERT_TRUE(AwaitCount(Probe(1), "RX uc ACK seq=1", 2, 5s));
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> sizes;
  for (const std::string &l : lead_->Output()) {
    if (l.rfind("EV MSG", 0) == 0) sizes.push_back(Field(l, "size"));
  }
  EXPECT_EQ(sizes, (std::vector<std::string>{"2781", "100", "50"}));
}

TEST_F(LeadBedTest, FileControlCompletesOnTheReceiveThreadAndIsLogged) {
  Use(6);
  ThreeAliveReceivers();
  Send(*lead_, "file 42 3 500");
  auto ok = Await(*lead_, "OK file tag=42", 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Field(*ok, "low"), "0");
  for (int c = 1; c <= 3; ++c) ASSERT_TRUE(Probe(c).WaitFor("DELIVER mc seq=2 class=1 size=500", 5s));
  // The completion (on CTRL_RX, handed to data send) is in the install log.
  std::optional<std::string> logged;
  for (int i = 0; i < 50 && !logged; ++i) {
    Send(*lead_, "log");
    logged = Await(*lead_, "CTRL MC Pkgdist Status Callback - Status 0 Node cnt 3", 200ms);
  }
  ASSERT_TRUE(logged);
}

TEST_F(LeadBedTest, FuzzedDatagramsAtTheLeadPortLeaveItWorkingAndBounded) {
  Use(7);
  ThreeAliveReceivers();
  Send(*lead_, "rss");
  auto before = Await(*lead_, "RSS", 5s);
  ASSERT_TRUE(before);
  Send(Probe(1), "fuzz 20000 7");
  ASSERT_TRUE(Await(Probe(1), "FUZZ done", 120s));
  Send(*lead_, "stat PKGDIST_CST CST_Counters UC BAD PKT RECV");
  auto bad = Await(*lead_, "STAT ", 5s);
  ASSERT_TRUE(bad);
  EXPECT_GT(std::stoul(bad->substr(5)), 1000u);
  // Still working: a message reaches everyone and ends.
  Send(*lead_, "mc t9 2 3 100");
  ASSERT_TRUE(Await(*lead_, "EV MC tag=t9", 10s));
  Send(*lead_, "rss");
  auto after = AwaitCount(*lead_, "RSS", 2, 5s);
  ASSERT_TRUE(after);
  EXPECT_LT(std::stoul(after->substr(4)), std::stoul(before->substr(4)) + 256 * 1024) << "kB";
}

TEST_F(LeadBedTest, StartUpFailuresAndTheSimulationStretch) {
  Use(8);
  // A trace buffer that cannot be opened: 1000 before any socket or thread.
  lead_ = bed().Start(0, {PKGDIST_LEAD_PATH, "--addr", bed().Address(0), "--fail-trace-open"},
                      testbed::StartOptions().StdinPipe());
  auto init = Await(*lead_, "INIT", 10s);
  ASSERT_TRUE(init);
  EXPECT_EQ(Field(*init, "low"), std::to_string(1000));
  auto state = Await(*lead_, "STATE", 5s);
  ASSERT_TRUE(state);
  EXPECT_EQ(Field(*state, "rxsock"), "closed");
  EXPECT_EQ(Field(*state, "rxthread"), "0");
  EXPECT_EQ(lead_->Wait(5s), 3);
  lead_.reset();

  // A statistics table refused: initialisation goes on, that table counts nothing.
  std::vector<std::string> sto = kFast;
  StartLead(sto, {"--fail-stats", "--sim"});
  StartProbe(1);
  ASSERT_TRUE(Await(*lead_, "EV CHG ip=" + bed().Address(1) + " ", 30s));
  Send(*lead_, "stat PKGDIST_CST CST_Counters MC PING SENT");
  auto stat = Await(*lead_, "STAT ", 5s);
  ASSERT_TRUE(stat);
  EXPECT_EQ(*stat, "STAT none");
  Send(*lead_, "stat PKGDIST_CSS CSS_Counters NEW NODE");
  ASSERT_TRUE(AwaitCount(*lead_, "STAT ", 2, 5s));
  EXPECT_EQ(*AwaitCount(*lead_, "STAT ", 2), "STAT 1");
  // Ten times every time on a simulation platform; the limits stay.
  Send(*lead_, "sto");
  auto times = Await(*lead_, "STO", 5s);
  ASSERT_TRUE(times);
  EXPECT_EQ(Field(*times, "select_timeout_us"), "200000");
  EXPECT_EQ(Field(*times, "ack_timeout"), "1000000000");
  EXPECT_EQ(Field(*times, "node_dead_timeout"), "20000000000");
  EXPECT_EQ(Field(*times, "max_retries"), "5");
  EXPECT_EQ(Field(*times, "max_rxmt_msgs"), "3");
  EXPECT_EQ(Field(*times, "sock_buf_size"), "524288");
  // The identity set after initialisation: rack 1, slot 10, CPU 0.
  Send(*lead_, "state");
  auto id = Await(*lead_, "STATE", 5s);
  ASSERT_TRUE(id);
  EXPECT_EQ(Field(*id, "nodeid"), "0x10a00");
  EXPECT_EQ(Field(*id, "rxthread"), "1");
  auto ping = Await(Probe(1), "RX mc PING", 5s);
  ASSERT_TRUE(ping);
  EXPECT_NE(Field(*ping, "ts"), "-");  // always carried
}

TEST_F(LeadBedTest, ReceiveThreadWithoutASocketKeepsItsTimersAndDoesNotSpin) {
  Use(9);
  ThreeAliveReceivers();
  // A second initialisation whose receive socket cannot be bound leaves the
  // thread without a socket.
  Send(*lead_, "reinit " + std::to_string(base_ + 5));
  auto reinit = Await(*lead_, "OK reinit", 5s);
  ASSERT_TRUE(reinit);
  EXPECT_EQ(Field(*reinit, "low"), "1000");
  Send(*lead_, "state");
  auto state = Await(*lead_, "STATE", 5s);
  ASSERT_TRUE(state);
  EXPECT_EQ(Field(*state, "rxsock"), "closed");
  Send(*lead_, "cpu");
  auto cpu0 = Await(*lead_, "CPU", 5s);
  ASSERT_TRUE(cpu0);
  const size_t pings = CountLines(Probe(1), "RX mc PING");
  std::this_thread::sleep_for(1500ms);
  Send(*lead_, "cpu");
  auto cpu1 = AwaitCount(*lead_, "CPU", 2, 5s);
  ASSERT_TRUE(cpu1);
  EXPECT_LT(std::stol(cpu1->substr(4)) - std::stol(cpu0->substr(4)), 500) << "ms of CPU in 1.5 s";
  EXPECT_GE(CountLines(Probe(1), "RX mc PING"), pings + 3);  // pings every 300 ms go on
  Send(*lead_, "stat PKGDIST_CST CST_Counters UC SELECT FAIL");
  auto fails = Await(*lead_, "STAT ", 5s);
  ASSERT_TRUE(fails);
  EXPECT_EQ(*fails, "STAT 0");
}

}  // namespace
