// A caller's thread on the lead, cancelled at random moments while it sends,
// with real receivers live on the test bed: this process is the lead (control
// send and data send, in card 0's network) and pkgdist_data_recv_host runs on
// cards 1 to 3. The caller keeps a few of its sends open at a time and waits
// for their outcomes, as a client of the lead does. Whatever the cancel hits,
// the process lives, the thread ends as cancelled, nothing the calls made stays
// behind, every send a cancelled caller made still reaches every receiver, and
// a receiver's copy of a file is whole or not there.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cancel_bed_util.h"
#include "cancel_rounds.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_pkgdist_data_send.h"
#include "private_mounts.h"
#include "recv_bed_util.h"
#include "testbed_gtest.h"
#include "tool_loop.h"

const char pkgdist_tool::kToolName[] = "pkgdist_lead_cancel_bed_test";

namespace {

using namespace recv_bed;
using namespace cancel_bed;
using pkgdist_tool::Ip;
using pkgdist_tool::ParseIp;

constexpr int kLead = 0;
constexpr int kReceivers = 3;  // cards 1 to 3
const char kGroup[] = "239.255.12.1";
const char kDataGroup[] = "239.255.12.2";
constexpr uint16_t kPort = 26000;  // and the next four
const char kFile[] = "pkg.bin";

void OnMulticast(uint64_t status, void *, node_status *nodes, uint32_t cnt) {
  std::string who;
  for (uint32_t i = 0; i < cnt; ++i) who += " " + Ip(nodes[i].node_ip) + ":" + pkgdist_tool::Hex(nodes[i].status);
  Ended(status == 0 && cnt != kReceivers ? ~0ull : status, "multicast to" + who);
}
void OnUnicast(uint64_t status, void *) { Ended(status, "unicast"); }
void OnFile(uint64_t status, int, uint32_t xact, void *, node_status *nodes, uint32_t cnt) {
  std::string who;
  for (uint32_t i = 0; i < cnt; ++i) who += " " + Ip(nodes[i].node_ip) + ":" + pkgdist_tool::Hex(nodes[i].status);
  Ended(status == 0 && cnt != kReceivers ? ~0ull : status, "file xact " + std::to_string(xact) + " to" + who);
}

// What the lead and the rows share, made once per process.
struct Lead {
  wheel *loop = nullptr;
  uint32_t receiver = 0;  // card 1, for the unicasts
  fs::path src;           // the lead's storage location 1
  std::string data;       // the file it sends
  std::vector<fs::path> roots;
  std::vector<std::unique_ptr<Driven>> hosts;
};
Lead *g_lead = nullptr;

// Receivers alive as the lead hears them.
std::set<uint32_t> g_alive;  // guarded by g_out.mu
void OnReceiver(uint32_t ip, uint32_t, uint8_t alive, void *) {
  pthread_mutex_lock(&g_out.mu);
  if (alive) {
    g_alive.insert(ip);
  } else {
    g_alive.erase(ip);
  }
  pthread_cond_broadcast(&g_out.cv);
  pthread_mutex_unlock(&g_out.mu);
}

bool AllAlive() {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 20;
  pthread_mutex_lock(&g_out.mu);
  // Those heard before the callback was registered have no event.
  const auto all = [] {
    return g_alive.size() >= kReceivers || instcomm_pkgdist_node_class_count(3, nullptr) >= kReceivers;
  };
  int rc = 0;
  while (!all() && rc == 0) rc = pthread_cond_timedwait(&g_out.cv, &g_out.mu, &until);
  const bool alive = all();
  pthread_mutex_unlock(&g_out.mu);
  return alive;
}

// A receiver's copy of the file is the lead's or not there.
std::string CopiesWhole() {
  for (const fs::path &root : g_lead->roots) {
    const fs::path p = root / kFile;
    if (access(p.c_str(), F_OK) != 0) continue;
    if (ReadAll(p) != g_lead->data) return p.string() + " differs from the lead's";
  }
  return "";
}

// What a receiver's storage holds besides the file (a temporary of a transfer).
std::vector<std::string> Beside() {
  std::vector<std::string> left;
  for (const fs::path &root : g_lead->roots) {
    for (const auto &e : fs::directory_iterator(root)) {
      if (e.path().filename() != kFile) left.push_back(e.path());
    }
  }
  return left;
}

void Settle() { cancel_bed::SettleOn(g_lead->loop, "the lead"); }

std::vector<inst_test::CancelCase> Rows() {
  std::vector<inst_test::CancelCase> rows;
  const auto row = [&](std::string name, std::function<void()> call, int rounds, std::chrono::microseconds delay) {
    rows.push_back(Row(std::move(name), std::move(call), rounds, delay, Settle));
  };
  static const std::vector<uint8_t> kMsg = pkgdist_tool::Payload(3000);  // three segments
  row(
      "ControlMulticast",
      [] {
        Send(4, "multicast", [] {
          return instcomm_pkgdist_ctrl_send_mc_msg(kMsg.data(), kMsg.size(), 2, 3, nullptr, 0, g_lead->loop,
                                                   OnMulticast, nullptr);
        });
      },
      300, std::chrono::microseconds(3000));
  row(
      "ControlUnicast",
      [] {
        Send(4, "unicast", [] {
          return instcomm_pkgdist_ctrl_send_uc_msg(g_lead->receiver, kMsg.data(), kMsg.size(), 2, g_lead->loop,
                                                   OnUnicast, nullptr);
        });
      },
      300, std::chrono::microseconds(3000));
  row(
      "DataSendFile",
      [] {
        // One transaction at a time: two of the same file would race on the
        // receivers whatever the cancels do.
        Send(1, "file", [] {
          char name[] = "pkg.bin";
          char *files[] = {name};
          return instcomm_pkgdist_data_send_file(files, 1, 1, 1, 4, instcomm_pkgdist_get_send_xact_id(), 3, nullptr, 0,
                                                 g_lead->loop, OnFile, nullptr);
        });
      },
      100, std::chrono::microseconds(20000));
  rows.back().whole = CopiesWhole;
  rows.back().leftovers = Beside;
  return rows;
}

class LeadCancelBedTest : public testbed::SharedBedTest<5>,
                          public ::testing::WithParamInterface<inst_test::CancelCase> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // the lead writes the install log
    testbed::SharedBedTest<5>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (g_lead == nullptr) StartLead();
    ASSERT_NE(g_lead, nullptr);
    ASSERT_TRUE(g_lead->loop != nullptr) << "the lead did not start";
    Failed();
  }

  // Every thread this process makes from here on (the lead's, the callers')
  // is in card 0's network: it makes them all from this one.
  void StartLead() {
    g_lead = new Lead;
    ASSERT_TRUE(EnterCardNetwork(bed(), kLead));

    const auto port = [](int n) { return std::to_string(kPort + n); };
    for (int c = 1; c <= kReceivers; ++c) {
      const fs::path root = bed().StorageDir(c) / "cancel-loc1";
      fs::remove_all(root);
      fs::create_directories(root);
      g_lead->roots.push_back(root);
      std::vector<std::string> argv = {RECV_HOST_PATH, "--addr",      bed().Address(c), "--card-class", "3",
                                       "--group",      kGroup,        "--port",         port(0),        "--lead-port",
                                       port(1),        "--recv-port", port(2),          "--data-group", kDataGroup,
                                       "--data-port",  port(3),       "--req-port",     port(4)};
      for (const char *s : {"select_timeout_us=10000", "timer_period=25000000", "ack_timeout=300000000",
                            "nack_timeout=100000000", "lead_timeout=1500000000"}) {
        argv.insert(argv.end(), {"--cto", s});
      }
      for (const char *s : {"rx_select_usec=50000", "timeout_period=100000000", "file_info_timeout=500000000",
                            "segment_timeout=300000000", "not_done_timeout=400000000"}) {
        argv.insert(argv.end(), {"--rto", s});
      }
      auto host = std::make_unique<Driven>(bed().Start(c, argv, testbed::StartOptions().StdinPipe()));
      ASSERT_FALSE(host->WaitLine({"READY"}, 10s).empty()) << "receiver " << c << " did not start";
      ASSERT_EQ(host->Cmd("repo 1 " + root.string() + "/"), "OK 0x0");
      g_lead->hosts.push_back(std::move(host));
    }
    g_lead->receiver = ParseIp(bed().Address(1));

    g_lead->src = bed().StorageDir(kLead) / "cancel-src";
    fs::remove_all(g_lead->src);
    g_lead->data = Random(5000, 68);  // a few segments
    WriteAll(g_lead->src / kFile, g_lead->data);

    G_ctrl_sto.select_timeout_us = 20000;
    G_ctrl_sto.timer_period = 50000000;
    G_ctrl_sto.ping_period = 300000000;
    G_ctrl_sto.ping_period_after_send = 100000000;
    G_ctrl_sto.ack_timeout = 100000000;
    G_ctrl_sto.nack_timeout = 100000000;
    G_data_sto.req_select_usec = 20000;
    G_data_sto.req_scan_period = 50000000;
    G_data_sto.send_done_timeout = 1000000000;
    wheel *loop = pkgdist_tool::StartLoop("lead-client", "LEAD_LOOP");
    const uint32_t addr = ParseIp(bed().Address(kLead));
    ASSERT_EQ(instcomm_pkgdist_ctrl_send_init(ParseIp(kGroup), kPort, kPort + 1, kPort + 2, addr, loop), 0u);
    instcomm_pkgdist_ctrl_send_set_nodeid(pkgdist_tool::CardNodeId(addr));
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_recv_change(loop, OnReceiver, nullptr), 0u);
    ASSERT_EQ(instcomm_pkgdist_set_send_repository((g_lead->src.string() + "/").c_str(), 1), 0u);
    ASSERT_EQ(instcomm_pkgdist_data_send_init(ParseIp(kDataGroup), kPort + 3, kPort + 4), 0u);
    ASSERT_TRUE(AllAlive()) << "the lead never heard its " << kReceivers << " receivers";
    // One file sent whole before the rounds: the data transmit socket, made
    // on the first datagram, is the lead's for good.
    char name[] = "pkg.bin";
    char *files[] = {name};
    Send(1, "file", [&] {
      return instcomm_pkgdist_data_send_file(files, 1, 1, 1, 4, instcomm_pkgdist_get_send_xact_id(), 3, nullptr, 0,
                                             loop, OnFile, nullptr);
    });
    ASSERT_TRUE(AllEnded());
    ASSERT_EQ(Failed(), "");
    g_lead->loop = loop;
  }
};

TEST_P(LeadCancelBedTest, LeavesTheLeadWholeAndEverySendDelivered) {
  inst_test::RunCancelRounds(GetParam());
  EXPECT_EQ(Failed(), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, LeadCancelBedTest, ::testing::ValuesIn(Rows()), inst_test::CancelCaseName());

}  // namespace
