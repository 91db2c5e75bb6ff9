// The receiver's control side in real processes: the real lead (pkgdist_lead,
// send library) on card 0 and eight receivers (pkgdist_recv, receive library)
// on cards 1 to 8 of the multi-card bed, over real sockets, with loss made by
// nft in the receivers' namespaces. Protocol times are shortened through the
// timing records of both sides.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testbed_gtest.h"

namespace {

using namespace std::chrono_literals;
using testbed::CardProcess;

constexpr int kReceivers = 8;
constexpr int kNewLeadCard = 9;
constexpr int kStrangerCard = 10;
// Card classes of the receivers on cards 1 to 8.
constexpr uint32_t kClassOf[kReceivers + 1] = {0, 1, 1, 2, 2, 5, 11, 13, 2};

// A tenth of the defaults, keeping their ratios: the lead's duplicate-resend
// window below the receivers' NACK wait, and the receivers' hold of a given-up
// sequence beyond the lead's resend span (both follow ack_timeout).
const std::vector<std::string> kLeadTimes = {
    "select_timeout_us=10000", "timer_period=25000000",  "ping_period=300000000",    "ping_period_after_send=100000000",
    "ack_timeout=300000000",   "nack_timeout=100000000", "dup_rxmt_window=80000000", "node_dead_timeout=6000000000"};
const std::vector<std::string> kRecvTimes = {"select_timeout_us=10000", "timer_period=25000000",
                                             "ack_timeout=300000000", "nack_timeout=100000000",
                                             "lead_timeout=1500000000"};

// The bytes both test programs send for a message of `size`, hashed as they print it.
uint32_t HashOfSize(size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<uint8_t>(i * 31 + size)) * 16777619u;
  return h;
}

std::string Field(const std::string &line, const std::string &key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  const auto end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class RecvBedTest : public testbed::SharedBedTest<11> {
 protected:
  void TearDown() override {
    for (auto &[card, p] : procs_) {
      // Every client callback ran on the client's own loop.
      for (const std::string &line : p->Output()) {
        if (line.rfind("EV ", 0) == 0) {
          EXPECT_NE(line.find("onloop=1"), std::string::npos) << line;
        }
      }
      p->WriteStdin("quit\n");
      EXPECT_EQ(p->Wait(10s), 0) << "card " << card << " did not end cleanly (a leak under the sanitizers?)";
    }
    procs_.clear();
    testbed::SharedBedTest<11>::TearDown();
  }

  void Use(int slot) {
    group_ = "239.255.6." + std::to_string(slot);
    base_ = 23000 + 10 * slot;
  }
  std::vector<std::string> Ports() {
    return {"--group",     group_,
            "--port",      std::to_string(base_),
            "--lead-port", std::to_string(base_ + 1),
            "--recv-port", std::to_string(base_ + 2)};
  }
  std::string Ip(int card) { return bed().Address(card); }

  CardProcess &StartLead(int card = 0) {
    std::vector<std::string> argv = {PKGDIST_LEAD_PATH, "--addr", Ip(card), "--private-log"};
    for (const std::string &s : Ports()) argv.push_back(s);
    for (const std::string &s : kLeadTimes) argv.insert(argv.end(), {"--sto", s});
    for (const std::string &s : extra_times_) argv.insert(argv.end(), {"--sto", s});
    procs_[card] = bed().Start(card, argv, testbed::StartOptions().StdinPipe());
    EXPECT_TRUE(procs_[card]->WaitFor("READY", 10s)) << "lead did not start";
    return *procs_[card];
  }

  void StartReceivers() {
    for (int c = 1; c <= kReceivers; ++c) {
      std::vector<std::string> argv = {PKGDIST_RECV_PATH, "--addr", Ip(c), "--card-class", std::to_string(kClassOf[c])};
      for (const std::string &s : Ports()) argv.push_back(s);
      for (const std::string &s : kRecvTimes) argv.insert(argv.end(), {"--rto", s});
      for (const std::string &s : extra_times_) argv.insert(argv.end(), {"--rto", s});
      procs_[c] = bed().Start(c, argv, testbed::StartOptions().StdinPipe());
    }
    for (int c = 1; c <= kReceivers; ++c) ASSERT_TRUE(procs_[c]->WaitFor("READY", 10s)) << "receiver " << c;
  }

  // Receivers, then the lead; every receiver follows it and the lead knows them all.
  void StartAll() {
    StartReceivers();
    StartLead();
    for (int c = 1; c <= kReceivers; ++c) {
      auto lead = Await(R(c), "EV LEAD ip=" + Ip(0) + " ", 10s);
      ASSERT_TRUE(lead) << "receiver " << c << " has no lead";
      EXPECT_EQ(Field(*lead, "failover"), "0");
    }
    ASSERT_TRUE(LeadKnowsAll(Lead()));
  }

  // The lead counts every receiver alive (a receiver heard before the lead's
  // client registered is not reported to it, so the count is asked).
  static bool LeadKnowsAll(CardProcess &lead) {
    for (int i = 0; i < 100; ++i) {
      const size_t before = Count(lead, "COUNT ");
      Send(lead, "count 3");
      for (int k = 0; k < 100 && Count(lead, "COUNT ") == before; ++k) std::this_thread::sleep_for(10ms);
      std::string last;
      for (const std::string &l : lead.Output()) {
        if (l.rfind("COUNT ", 0) == 0) last = l;
      }
      if (last.rfind("COUNT " + std::to_string(kReceivers) + " ", 0) == 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  CardProcess &Lead() { return *procs_.at(0); }
  CardProcess &R(int card) { return *procs_.at(card); }
  static void Send(CardProcess &p, const std::string &cmd) { p.WriteStdin(cmd + "\n"); }

  static std::optional<std::string> Await(CardProcess &p, const std::string &needle,
                                          std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const std::string &l : p.Output()) {
        if (l.find(needle) != std::string::npos) return l;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  static size_t Count(CardProcess &p, const std::string &needle) {
    size_t n = 0;
    for (const std::string &l : p.Output()) n += l.find(needle) != std::string::npos;
    return n;
  }
  static std::string Stat(CardProcess &p, const std::string &row) {
    const size_t before = Count(p, "STAT ");
    Send(p, "stat " + row);
    for (int i = 0; i < 500 && Count(p, "STAT ") == before; ++i) std::this_thread::sleep_for(10ms);
    std::string last;
    for (const std::string &l : p.Output()) {
      if (l.rfind("STAT ", 0) == 0) last = l.substr(5);
    }
    return last;
  }

  std::string group_;
  int base_ = 0;
  std::vector<std::string> extra_times_;  // for both sides
  std::map<int, std::unique_ptr<CardProcess>> procs_;
};

TEST_F(RecvBedTest, MulticastsReachExactlyTheCardsOfTheirClassOnceAndByteIdentical) {
  Use(1);
  StartAll();
  const std::string list = Ip(2) + "," + Ip(5);
  struct Route {
    uint32_t card_class;
    std::set<int> cards;
  };
  const std::vector<Route> routes = {
      {1, {1, 2}},
      {2, {3, 4, 8}},
      {3, {1, 2, 3, 4, 5, 6, 7, 8}},
      {4, {2, 5}},
      {7, {1, 2, 3, 4, 5, 6, 7, 8}},
      {8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {9, {1, 2, 3, 4, 5, 6, 7, 8}},
      {10, {1, 2, 3, 4, 5, 6, 7, 8}},
      {11, {6}},
      {12, {1, 2, 6}},
  };
  for (const Route &r : routes) {
    // A size of its own per message, three segments and a bit.
    const size_t size = 4200 + r.card_class;
    const std::string tag = "c" + std::to_string(r.card_class);
    Send(Lead(), "mc " + tag + " 2 " + std::to_string(r.card_class) + " " + std::to_string(size) +
                     (r.card_class == 4 ? " " + list : ""));
    auto done = Await(Lead(), "EV MC tag=" + tag + " ", 10s);
    ASSERT_TRUE(done) << tag;
    EXPECT_EQ(Field(*done, "low"), "0") << *done;
    std::set<std::string> want, got;
    for (int c : r.cards) want.insert(Ip(c) + ":0");
    std::string nodes = Field(*done, "nodes") + ",";
    for (size_t at = 0, comma; (comma = nodes.find(',', at)) != std::string::npos; at = comma + 1) {
      if (comma > at) got.insert(nodes.substr(at, comma - at));
    }
    EXPECT_EQ(got, want) << "the lead expected exactly these cards, and all acknowledged";
  }
  // A whole 64 KiB message, and a file-control message for data receive.
  Send(Lead(), "mc big 3 3 65536");
  ASSERT_TRUE(Await(Lead(), "EV MC tag=big status=0x0 ", 10s));
  Send(Lead(), "file 77 3 3000");
  ASSERT_TRUE(Await(Lead(), "OK file tag=77 status=0x0", 10s));
  // Its payload is no file-control record: data receive took it and counted it bad.
  // The acknowledgement comes from control receive, which hands the message on to
  // data receive's own thread, so the count may follow the lead's OK.
  const std::string bad_row = "PKGDIST_DRT DRT_Counters MC BAD PKT RECV";
  for (int c = 1; c <= kReceivers; ++c) {
    for (int i = 0; i < 100 && Stat(R(c), bad_row) == "0"; ++i) std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);  // nor counted twice
  for (int c = 1; c <= kReceivers; ++c) {
    EXPECT_EQ(Stat(R(c), bad_row), "1") << c;
  }

  for (int c = 1; c <= kReceivers; ++c) {
    for (const Route &r : routes) {
      const size_t size = 4200 + r.card_class;
      const std::string line =
          "EV MSG class=2 size=" + std::to_string(size) + " hash=" + std::to_string(HashOfSize(size));
      EXPECT_EQ(Count(R(c), line), r.cards.count(c)) << "card " << c << " class " << r.card_class;
      EXPECT_EQ(Count(R(c), "size=" + std::to_string(size) + " "), r.cards.count(c)) << "nothing corrupted";
    }
    EXPECT_EQ(Count(R(c), "EV MSG class=3 size=65536 hash=" + std::to_string(HashOfSize(65536))), 1u) << c;
    EXPECT_EQ(Count(R(c), "EV MSG class=1"), 0u) << "class 1 never reaches a client";
  }
}

TEST_F(RecvBedTest, UnicastBothWaysWithStatusCallbacks) {
  Use(2);
  StartAll();
  for (int c = 1; c <= kReceivers; ++c) {
    const size_t down = 2000 + c, up = 3000 + c;
    Send(Lead(), "uc d" + std::to_string(c) + " " + Ip(c) + " 3 " + std::to_string(down));
    Send(R(c), "send u" + std::to_string(c) + " 4 " + std::to_string(up));
  }
  for (int c = 1; c <= kReceivers; ++c) {
    const size_t down = 2000 + c, up = 3000 + c;
    auto st = Await(Lead(), "EV UC tag=d" + std::to_string(c) + " ", 10s);
    ASSERT_TRUE(st) << c;
    EXPECT_EQ(Field(*st, "low"), "0");
    auto got = Await(R(c), "EV MSG class=3 size=" + std::to_string(down) + " ", 10s);
    ASSERT_TRUE(got) << c;
    EXPECT_EQ(Field(*got, "hash"), std::to_string(HashOfSize(down)));

    auto mine = Await(R(c), "EV STATUS tag=u" + std::to_string(c) + " ", 10s);
    ASSERT_TRUE(mine) << c;
    EXPECT_EQ(Field(*mine, "low"), "0");
    auto at_lead = Await(Lead(), "EV MSG class=4 ip=" + Ip(c) + " size=" + std::to_string(up) + " ", 10s);
    ASSERT_TRUE(at_lead) << c;
    EXPECT_EQ(Field(*at_lead, "hash"), std::to_string(HashOfSize(up)));
  }
  for (int c = 1; c <= kReceivers; ++c) EXPECT_EQ(Count(R(c), "EV MSG"), 1u) << c;
}

TEST_F(RecvBedTest, ThousandMixedMessagesUnderTenPercentLossAllCompleteOnce) {
  Use(3);
  // A segment is lost for good when all six of its transmissions miss one
  // receiver: 1e-6 at 10 % loss, but this run makes about 1e5 such chances, and
  // whole-message resends for lost ACKs use up resends too. Eight resends make
  // the protocol itself reliable here, so any failure is a fault.
  extra_times_ = {"max_retries=8"};
  StartAll();
  for (int c = 1; c <= kReceivers; ++c) bed().SetLoss(c, 10, testbed::Direction::kBoth);

  // 1000 messages of distinct sizes from 1 byte to 64 KiB, in mixed order:
  // multicasts to several classes, unicasts, and receivers' own messages.
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 1000; ++i) sizes.push_back(1 + i * 65535 / 999);
  std::mt19937 rng(7);
  std::shuffle(sizes.begin(), sizes.end(), rng);
  const uint32_t mc_classes[] = {3, 3, 3, 2, 1, 12, 4, 7};
  const std::string list = Ip(1) + "," + Ip(4) + "," + Ip(7);
  struct Msg {
    char kind;  // 'm' multicast, 'u' unicast, 'p' a receiver's own
    size_t size;
    uint32_t card_class = 0;
    int card = 0;
    std::string tag;
  };
  std::vector<Msg> plan;
  for (size_t i = 0; i < sizes.size(); ++i) {
    Msg m;
    m.size = sizes[i];
    m.card = 1 + static_cast<int>((i / 10) % kReceivers);
    m.kind = i % 10 == 0 ? 'u' : i % 10 == 1 ? 'p' : 'm';
    m.card_class = mc_classes[i % 8];
    m.tag = std::string(1, m.kind) + std::to_string(i);
    plan.push_back(m);
  }

  // At most a dozen under way at once, as a client that waits for its results.
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  std::map<std::string, std::string> finals;  // tag -> low status
  std::map<int, size_t> seen;                 // card -> output lines looked at
  size_t next = 0, outstanding = 0;
  while (finals.size() < plan.size() && std::chrono::steady_clock::now() < deadline) {
    while (outstanding < 12 && next < plan.size()) {
      const Msg &m = plan[next++];
      if (m.kind == 'm') {
        Send(Lead(), "mc " + m.tag + " 2 " + std::to_string(m.card_class) + " " + std::to_string(m.size) +
                         (m.card_class == 4 ? " " + list : ""));
      } else if (m.kind == 'u') {
        Send(Lead(), "uc " + m.tag + " " + Ip(m.card) + " 3 " + std::to_string(m.size));
      } else {
        Send(R(m.card), "send " + m.tag + " 4 " + std::to_string(m.size));
      }
      ++outstanding;
    }
    for (auto &[card, p] : procs_) {
      const auto out = p->Output();
      for (size_t i = seen[card]; i < out.size(); ++i) {
        const std::string &l = out[i];
        if (l.rfind("EV MC ", 0) == 0 || l.rfind("EV UC ", 0) == 0 || l.rfind("EV STATUS ", 0) == 0) {
          finals[Field(l, "tag")] = Field(l, "low");
          if (Field(l, "low") != "0") ADD_FAILURE() << l;
          --outstanding;
        }
      }
      seen[card] = out.size();
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(finals.size(), plan.size()) << "messages still under way at the deadline";
  for (const auto &[tag, low] : finals) EXPECT_EQ(low, "0") << tag;

  // Each message reached each card it was for once, with its bytes intact.
  const std::set<int> listed = {1, 4, 7};
  for (int c = 1; c <= kReceivers; ++c) {
    std::multiset<size_t> got;
    for (const std::string &l : R(c).Output()) {
      if (l.rfind("EV MSG ", 0) != 0) continue;
      const size_t size = std::stoul(Field(l, "size"));
      EXPECT_EQ(Field(l, "hash"), std::to_string(HashOfSize(size))) << "card " << c << ": " << l;
      got.insert(size);
    }
    std::multiset<size_t> want;
    for (const Msg &m : plan) {
      if (m.kind == 'u' && m.card == c) want.insert(m.size);
      if (m.kind != 'm') continue;
      const uint32_t own = kClassOf[c], r = m.card_class;
      const bool for_me = r == 3 || r == 7 || (r == 4 && listed.count(c)) || (r == own && (r == 1 || r == 2)) ||
                          (r == 12 && (own == 1 || own == 11));
      if (for_me) want.insert(m.size);
    }
    EXPECT_EQ(got, want) << "card " << c;
  }
  std::multiset<size_t> at_lead, sent_up;
  for (const std::string &l : Lead().Output()) {
    if (l.rfind("EV MSG ", 0) != 0) continue;
    const size_t size = std::stoul(Field(l, "size"));
    EXPECT_EQ(Field(l, "hash"), std::to_string(HashOfSize(size))) << l;
    at_lead.insert(size);
  }
  for (const Msg &m : plan) {
    if (m.kind == 'p') sent_up.insert(m.size);
  }
  EXPECT_EQ(at_lead, sent_up);
}

TEST_F(RecvBedTest, LeadFailsOverToAnotherAddressAndARestartIsSeen) {
  Use(4);
  StartAll();
  for (int c = 1; c <= kReceivers; ++c) Send(R(c), "send before" + std::to_string(c) + " 5 100");
  for (int c = 1; c <= kReceivers; ++c) ASSERT_TRUE(Await(R(c), "EV STATUS tag=before" + std::to_string(c) + " "));

  // The lead dies; another starts at another address while the receivers still
  // remember the first: it is refused until the lead window has passed.
  procs_.at(0)->Kill();
  procs_.erase(0);
  CardProcess &b = StartLead(kNewLeadCard);
  for (int c = 1; c <= kReceivers; ++c) {
    auto lead = Await(R(c), "EV LEAD ip=" + Ip(kNewLeadCard) + " ", 10s);
    ASSERT_TRUE(lead) << "receiver " << c << " did not take the new lead";
    EXPECT_EQ(Field(*lead, "failover"), "1");
  }
  for (int c = 1; c <= kReceivers; ++c) {
    EXPECT_NE(Stat(R(c), "PKGDIST_CRT CRT_Counters MC LEAD FO DROP"), "0") << "not refused while the lead window ran";
  }
  ASSERT_TRUE(LeadKnowsAll(b));
  Send(b, "mc after 2 3 5000");
  auto done = Await(b, "EV MC tag=after ", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), "0");

  // The new lead restarts at its address: a new process id, no fail-over.
  const std::string old_pid = Field(*Await(R(1), "EV LEAD ip=" + Ip(kNewLeadCard) + " "), "pid");
  procs_.at(kNewLeadCard)->Kill();
  procs_.erase(kNewLeadCard);
  CardProcess &b2 = StartLead(kNewLeadCard);
  for (int c = 1; c <= kReceivers; ++c) {
    std::optional<std::string> again;
    for (int i = 0; i < 1000 && !again; ++i) {
      for (const std::string &l : R(c).Output()) {
        if (l.rfind("EV LEAD ip=" + Ip(kNewLeadCard) + " ", 0) == 0 && Field(l, "pid") != old_pid) again = l;
      }
      if (!again) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(again) << "receiver " << c << " did not see the restart";
    EXPECT_EQ(Field(*again, "failover"), "0");
  }
  ASSERT_TRUE(LeadKnowsAll(b2));
  Send(b2, "mc again 2 3 5001");
  done = Await(b2, "EV MC tag=again ", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), "0");
  for (int c = 1; c <= kReceivers; ++c) {
    EXPECT_TRUE(Await(R(c), "EV MSG class=2 size=5001 ", 5s)) << c;
    EXPECT_EQ(Count(R(c), "size=5000 "), 1u) << c;
  }
}

TEST_F(RecvBedTest, StrangerForgingAnotherCardsDatagramsChangesNothing) {
  Use(5);
  StartAll();
  const std::string me = Ip(kStrangerCard);
  const std::string mc_port = std::to_string(base_), uc_port = std::to_string(base_ + 2);
  auto forge = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {PKGDIST_FORGE_PATH, "--addr", me};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [code, out] = bed().Run(kStrangerCard, argv);
    ASSERT_EQ(code, 0);
    ASSERT_FALSE(out.empty());
  };
  std::map<int, std::string> bad_mc, bad_uc;
  for (int c = 1; c <= kReceivers; ++c) {
    bad_mc[c] = Stat(R(c), "PKGDIST_CRT CRT_Counters MC BAD PKT RECV");
    bad_uc[c] = Stat(R(c), "PKGDIST_CRT CRT_Counters UC BAD PKT RECV");
  }
  // As the lead (a restart with a far lower sequence, a message for everyone),
  // and as receiver 3 to receiver 1 (ACKs of its own messages).
  forge({"--to", group_, "--port", mc_port, "--kind", "ping", "--node-ip", Ip(0), "--pid", "999", "--seq", "1",
         "--count", "5"});
  forge({"--to", group_, "--port", mc_port, "--kind", "msg", "--node-ip", Ip(0), "--seq", "500", "--count", "5"});
  for (int c = 1; c <= kReceivers; ++c) {
    forge(
        {"--to", Ip(c), "--port", uc_port, "--kind", "msg", "--uc", "--node-ip", Ip(0), "--seq", "1", "--count", "3"});
    forge({"--to", Ip(c), "--port", uc_port, "--kind", "ack", "--node-ip", Ip(0), "--seq", "1", "--count", "3"});
    forge({"--to", Ip(c), "--port", uc_port, "--kind", "nack", "--node-ip", Ip(3), "--seq", "1", "--count", "3"});
  }
  // In its own name while the lead is alive: refused as a second lead.
  forge({"--to", group_, "--port", mc_port, "--kind", "ping", "--node-ip", me, "--seq", "1", "--count", "5"});
  // A loaded machine may take a while to get through them all.
  for (int c = 1; c <= kReceivers; ++c) {
    for (int i = 0; i < 100; ++i) {
      if (std::stoul(Stat(R(c), "PKGDIST_CRT CRT_Counters MC BAD PKT RECV")) >= std::stoul(bad_mc[c]) + 10 &&
          std::stoul(Stat(R(c), "PKGDIST_CRT CRT_Counters UC BAD PKT RECV")) >= std::stoul(bad_uc[c]) + 9 &&
          Stat(R(c), "PKGDIST_CRT CRT_Counters MC LEAD FO DROP") == "5") {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  std::this_thread::sleep_for(300ms);  // nothing more may come

  for (int c = 1; c <= kReceivers; ++c) {
    EXPECT_EQ(std::stoul(Stat(R(c), "PKGDIST_CRT CRT_Counters MC BAD PKT RECV")), std::stoul(bad_mc[c]) + 10) << c;
    EXPECT_EQ(std::stoul(Stat(R(c), "PKGDIST_CRT CRT_Counters UC BAD PKT RECV")), std::stoul(bad_uc[c]) + 9) << c;
    EXPECT_EQ(Stat(R(c), "PKGDIST_CRT CRT_Counters MC LEAD FO DROP"), "5") << c;
    EXPECT_EQ(Count(R(c), "EV LEAD"), 1u) << "the lead did not change on card " << c;
    EXPECT_EQ(Count(R(c), "EV MSG"), 0u) << c;
  }
  // The real lead's messages still go through.
  Send(Lead(), "mc ok 2 3 1234");
  auto done = Await(Lead(), "EV MC tag=ok ", 10s);
  ASSERT_TRUE(done);
  EXPECT_EQ(Field(*done, "low"), "0");
  for (int c = 1; c <= kReceivers; ++c) EXPECT_TRUE(Await(R(c), "EV MSG class=2 size=1234 ", 5s)) << c;
}

}  // namespace
