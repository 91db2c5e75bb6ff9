// The bed itself, on the bed its CTest run shares: real sockets across card
// namespaces, multicast through the bridge, loss from nft rules.
#include <sched.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "testbed_gtest.h"

namespace {

using namespace std::chrono_literals;
using testbed::CardProcess;
using testbed::Direction;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Guards against a hang only; a busy machine can be slow.
constexpr auto kWait = 60s;

// Puts a newline after each line, the last one included, so {"a", "b"} gives "a\nb\n" and no lines
// give an empty string.
std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

class BedTest : public testbed::SharedBedTest<5> {
 protected:
  // mcprobe receiving on a card, ready once it has joined.
  std::unique_ptr<CardProcess> Receiver(int card, const std::string& group, int port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {MCPROBE_PATH, "recv", "--port", std::to_string(port)};
    // An empty group leaves out the join, which makes this a plain unicast receiver.
    if (!group.empty()) {
      argv.insert(argv.end(), {"--group", group, "--on", bed().Address(card)});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto proc = bed().Start(card, argv, testbed::StartOptions().MergeStderr());
    // UDP does not resend, so a datagram sent before the receiver has bound and joined would be
    // lost and the later counts would be wrong. Callers may therefore send as soon as this
    // returns.
    auto ready = proc->WaitFor("ready", kWait);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // result. After a failure the caller still gets the process.
    EXPECT_TRUE(ready.has_value()) << "receiver on card " << card << ": " << Join(proc->Output());
    return proc;
  }

  void Send(int card, const std::string& to, int port, std::vector<std::string> extra) {
    std::vector<std::string> argv = {MCPROBE_PATH,       "send", "--to", to, "--port", std::to_string(port), "--from",
                                     bed().Address(card)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto [code, out] = bed().Run(card, argv);
    // A failure here returns from Send only; the calling test goes on to its own checks.
    ASSERT_EQ(code, 0) << Join(out);
  }

  // The count a receiver reports at its end; -1 if it reports none.
  static long Received(CardProcess& proc) {
    auto line = proc.WaitFor("received ", kWait);
    EXPECT_EQ(proc.Wait(kWait), 0) << Join(proc.Output());
    // The prefix "received " is nine characters long, so "received 1412" gives 1412.
    return line ? std::stol(line->substr(9)) : -1;
  }

  // Runs a command in this process's namespaces to the end.
  static std::pair<int, std::string> RunHere(const std::vector<std::string>& argv) {
    auto proc = testbed::StartLocal(argv, testbed::StartOptions().MergeStderr());
    int code = proc->Wait(kWait);
    // Output may still be unread when the process has ended. Reading until ReadLine gives nothing
    // makes the text returned below complete.
    while (proc->ReadLine(kWait)) {
    }
    return {code, Join(proc->Output())};
  }
};

TEST_F(BedTest, MulticastFromOneCardReachesEveryJoinedCardAndOnlyThem) {
  constexpr int kPort = 5001;
  std::vector<std::unique_ptr<CardProcess>> joined;
  for (int card = 1; card <= 3; ++card) {
    joined.push_back(Receiver(card, "239.255.0.1", kPort, {"--count", "1", "--show"}));
  }
  // Card 4 listens on the same port for another group.
  auto other = Receiver(4, "239.255.0.2", kPort, {"--count", "1", "--show"});

  // The order matters: the datagram for the other group leaves first. If it leaked to card 4, that
  // receiver would show sequence number 0 and, with a count of 1, stop there instead of showing
  // 100.
  Send(0, "239.255.0.1", kPort, {"--count", "1"});
  Send(0, "239.255.0.2", kPort, {"--count", "1", "--seq-base", "100"});

  for (auto& rx : joined) {
    EXPECT_EQ(rx->WaitFor("got ", kWait), "got 198.18.0.10 0") << "card " << rx->card();
    EXPECT_EQ(Received(*rx), 1);
  }
  // Its first datagram is the one for its own group: the other group's never reached it.
  EXPECT_EQ(other->WaitFor("got ", kWait), "got 198.18.0.10 100");
  EXPECT_EQ(Received(*other), 1);
}

TEST_F(BedTest, CardsReachEachOtherButNothingOutsideTheBed) {
  constexpr int kPort = 5002;
  auto rx = Receiver(2, "", kPort, {"--count", "1", "--show"});
  Send(3, bed().Address(2), kPort, {"--count", "1"});
  EXPECT_EQ(rx->WaitFor("got ", kWait), "got 198.18.0.13 0");
  EXPECT_EQ(Received(*rx), 1);

  for (int card = 0; card < bed().cards(); ++card) {
    SCOPED_TRACE("card " + std::to_string(card));
    auto [links_code, links] = bed().Run(card, {"sh", "-c", "ip -o link 2>/dev/null | awk '{print $2}'"});
    ASSERT_EQ(links_code, 0);
    // An exact list, so an additional interface in a card fails the test. The "@" is how ip shows
    // a veth end, followed by its peer.
    EXPECT_THAT(links, ElementsAre("lo:", StartsWith("eth0@")));
    auto [addr_code, addrs] = bed().Run(card, {"sh", "-c", "ip -o addr | awk '{print $2, $3, $4}'"});
    ASSERT_EQ(addr_code, 0);
    // Matching the whole list also rules out additional addresses, such as an IPv6 link-local one
    // on eth0.
    EXPECT_THAT(addrs, ElementsAre("lo inet 127.0.0.1/8", "eth0 inet " + bed().Address(card) + "/24"));
    // A route lookup only: no datagram leaves for an address off the bed.
    auto [route_code, route] = bed().Run(card, {"ip", "route", "get", "192.0.2.1"});
    EXPECT_NE(route_code, 0);
    EXPECT_THAT(Join(route), HasSubstr("unreachable"));
  }
  auto [code, ports] =
      RunHere({"sh", "-c",
               "ip -n " + bed().SwitchNamespace() + " -o link 2>/dev/null | awk -F': ' '{print $2}' | cut -d@ -f1"});
  ASSERT_EQ(code, 0) << ports;
  // The switch side holds the loopback, the bridge and one port per card: with five cards, p0 to
  // p4. Their order is left open.
  std::vector<std::string> expected = {"lo", "br0"};
  for (int card = 0; card < bed().cards(); ++card) expected.push_back("p" + std::to_string(card));
  std::vector<std::string> listed;
  std::istringstream in(ports);
  for (std::string line; std::getline(in, line);) listed.push_back(line);
  EXPECT_THAT(listed, UnorderedElementsAreArray(expected));
}

// One loss rule and which of the two receivers should feel it. A rule on a receiver's input
// touches that card alone, while one on the sender's output acts before the bridge copies the
// datagram to both.
struct LossCase {
  const char* name;
  int rule_card;  // 1 is the sender, 2 and 3 receive
  Direction dir;
  bool removed;  // the rule is set, then set to 0
  bool rx2_loses;
  bool rx3_loses;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class BedLossTest : public BedTest, public ::testing::WithParamInterface<LossCase> {};

// 2000 datagrams at 30 % loss: 1400 expected, standard deviation about 20.
constexpr long kSent = 2000;
// The bounds lie 150 either side of the expected count, about seven standard deviations, so chance
// should not fail the test. The upper one is still far below 2000, so a rule without effect is
// caught.
constexpr long kLow = 1250;
constexpr long kHigh = 1550;

TEST_P(BedLossTest, CardLosesItsShareOfDatagrams) {
  const LossCase& c = GetParam();
  constexpr int kPort = 5003;
  const std::string group = "239.255.0.3";
  bed().SetLoss(c.rule_card, 30, c.dir);
  // Setting a real rule first shows that 0 takes it away again, not merely that a card without a
  // rule loses nothing.
  if (c.removed) bed().SetLoss(c.rule_card, 0, c.dir);
  // Under loss the number of arrivals is not known beforehand, so the receivers stop at an end
  // marker instead of a count.
  auto rx2 = Receiver(2, group, kPort, {"--until-end"});
  auto rx3 = Receiver(3, group, kPort, {"--until-end"});
  // Twenty end markers: the chance that loss takes all of them is 0.3^20.
  Send(1, group, kPort, {"--count", std::to_string(kSent), "--end", "20", "--burst", "20", "--gap-us", "1000"});
  long got2 = Received(*rx2);
  long got3 = Received(*rx3);
  for (auto [card, got, loses] : {std::tuple{2, got2, c.rx2_loses}, std::tuple{3, got3, c.rx3_loses}}) {
    SCOPED_TRACE("card " + std::to_string(card));
    if (loses) {
      EXPECT_GE(got, kLow);
      EXPECT_LE(got, kHigh);
    } else {
      // Exact on purpose: a single datagram lost for a reason other than the rule fails the case.
      EXPECT_EQ(got, kSent);
    }
  }
  // Loss at the sender takes the same datagrams from every receiver.
  if (c.rule_card == 1) {
    EXPECT_EQ(got2, got3);
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, BedLossTest,
                         ::testing::Values(LossCase{"InputOfOneReceiver", 2, Direction::kIn, false, true, false},
                                           LossCase{"OutputOfTheSender", 1, Direction::kOut, false, true, true},
                                           LossCase{"BothWaysOfTheSender", 1, Direction::kBoth, false, true, true},
                                           LossCase{"RuleSetToZero", 2, Direction::kBoth, true, false, false}),
                         [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(BedTest, ProcessLearnsItsCardAndRunsWhereItIsPinned) {
  auto [code, out] = bed().Run(3, {"sh", "-c",
                                   "echo $NETBED_BED $NETBED_CARD $NETBED_ADDR $NETBED_IFACE; "
                                   "echo $NETBED_STORAGE; echo $NETBED_SHM_PREFIX; echo $EXTRA"});
  ASSERT_EQ(code, 0);
  // The empty fourth line is the unset EXTRA; the process started below is given a value for it.
  EXPECT_THAT(out, ElementsAre(bed().name() + " 3 198.18.0.13 eth0", bed().StorageDir(3).string(),
                               "/nb-" + bed().name() + "-c3-", ""));
  EXPECT_TRUE(std::filesystem::is_directory(bed().StorageDir(3)));
  EXPECT_NE(bed().StorageDir(3), bed().StorageDir(2));
  EXPECT_NE(bed().ShmPrefix(3), bed().ShmPrefix(2));

  auto proc = bed().Start(1, {"sh", "-c", "echo $EXTRA; grep Cpus_allowed_list /proc/self/status"},
                          testbed::StartOptions().Env("EXTRA", "given").Cpu(0));
  EXPECT_EQ(proc->ReadLine(kWait), "given");
  // The tab belongs to the match: it accepts CPU 0 alone, where a plain "0" would also accept "10"
  // or "0-10".
  EXPECT_THAT(proc->ReadLine(kWait), ::testing::Optional(::testing::EndsWith("\t0")));
  EXPECT_EQ(proc->Wait(kWait), 0);
  EXPECT_EQ(proc->ReadLine(kWait), std::nullopt);
}

TEST_F(BedTest, ProcessTalksThroughStdinAndEndsOnSignal) {
  auto cat = bed().Start(0, {"cat"}, testbed::StartOptions().StdinPipe());
  cat->WriteStdin("one\ntwo\n");
  EXPECT_EQ(cat->WaitFor("two", kWait), "two");
  EXPECT_THAT(cat->Output(), ElementsAre("one", "two"));
  // With no time to wait, -1 says the process is still running: cat ends only once its stdin is
  // closed.
  EXPECT_EQ(cat->Wait(0ms), -1);
  cat->CloseStdin();
  EXPECT_EQ(cat->Wait(kWait), 0);

  auto sleeper = bed().Start(0, {"sleep", "1000"});
  sleeper->Signal(SIGTERM);
  EXPECT_EQ(sleeper->Wait(kWait), 128 + SIGTERM);

  EXPECT_THROW(bed().Start(0, {"/nonexistent/program"}), testbed::BedError);
  // Cards count from 0, so cards() is the first number out of range.
  EXPECT_THROW(bed().Start(bed().cards(), {"true"}), testbed::BedError);
}

TEST_F(BedTest, ReceiveWorkIsSpreadOverTheCpusOfAMachineThatHasThem) {
  int lead_cpu = bed().SpreadReceive(0);
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  // Counts the CPUs this process may use, not those of the machine. Below four, nothing is spread
  // and -1 is the right answer.
  if (CPU_COUNT(&allowed) < 4) {
    EXPECT_EQ(lead_cpu, -1);
    return;
  }
  // The bed is shared, so the spreading must also be undone when a fatal assertion returns early.
  // On the normal path StopSpreading runs twice, here and at the end of the test.
  struct Undo {
    testbed::Bed& bed;
    ~Undo() { bed.StopSpreading(); }
  } undo{bed()};
  ASSERT_GE(lead_cpu, 0);
  auto rps = [&](const std::string& ns, const std::string& dev) {
    // Run through "ip netns exec" because it mounts a /sys that shows the devices of that
    // namespace.
    auto [code, out] = RunHere({"ip", "netns", "exec", ns, "cat", "/sys/class/net/" + dev + "/queues/rx-0/rps_cpus"});
    EXPECT_EQ(code, 0) << out;
    return std::stoull(out, nullptr, 16);
  };
  const unsigned long long lead_bit = 1ull << lead_cpu;
  unsigned long long port_mask = rps(bed().SwitchNamespace(), "p0");
  EXPECT_NE(port_mask, 0u);
  EXPECT_EQ(port_mask & lead_bit, 0u) << "the lead's CPU is its own";
  unsigned long long previous = 0;
  for (int card = 1; card < bed().cards(); ++card) {
    unsigned long long mask = rps(bed().Namespace(card), "eth0");
    EXPECT_EQ(__builtin_popcountll(mask), 1) << "card " << card;
    EXPECT_EQ(mask & lead_bit, 0u) << "card " << card;
    // Only neighbours are compared. With four CPUs, three remain beside the lead's for cards 1 to
    // 4, so two of those cards have to share one.
    EXPECT_NE(mask, previous) << "cards " << card - 1 << " and " << card << " share a CPU";
    previous = mask;
  }
  bed().StopSpreading();
  // A mask of zero means receive packet steering is off for that queue.
  EXPECT_EQ(rps(bed().SwitchNamespace(), "p0"), 0u);
  EXPECT_EQ(rps(bed().Namespace(1), "eth0"), 0u);
}

}  // namespace
