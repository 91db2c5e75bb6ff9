// A caller's thread on a receiver, cancelled at random moments while it talks
// to the lead, on the test bed: this process is a receiver (control receive
// and data receive, in card 1's network), the real lead (pkgdist_data_lead)
// runs on card 0 and two more receivers (pkgdist_data_recv_host) on cards 2
// and 3. The caller keeps its messages or pulls open a few at a time and waits
// for their outcomes. Whatever the cancel hits, the process lives, the thread
// ends as cancelled, no descriptor or temporary file of the calls stays behind,
// every message and pull a cancelled caller made still ends well, and the
// pulled file is whole or not there.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cancel_bed_util.h"
#include "cancel_rounds.h"
#include "instcomm_pkgdist_ctrl_recv.h"
#include "instcomm_pkgdist_data_recv.h"
#include "private_mounts.h"
#include "recv_bed_util.h"
#include "testbed_gtest.h"
#include "tool_loop.h"

const char pkgdist_tool::kToolName[] = "pkgdist_recv_cancel_bed_test";

namespace {

using namespace recv_bed;
using namespace cancel_bed;
using pkgdist_tool::ParseIp;

constexpr int kLead = 0;
constexpr int kSelf = 1;
const char kGroup[] = "239.255.13.1";
const char kDataGroup[] = "239.255.13.2";
constexpr uint16_t kPort = 26100;  // and the next four
const char kFile[] = "pkg.bin";

std::vector<std::string> Endpoints() {
  const auto port = [](int n) { return std::to_string(kPort + n); };
  return {"--group", kGroup,         "--port",   port(0),       "--lead-port", port(1),      "--recv-port",
          port(2),   "--data-group", kDataGroup, "--data-port", port(3),       "--req-port", port(4)};
}

struct Receiver {
  wheel *loop = nullptr;
  fs::path root;     // this receiver's storage location 1
  std::string data;  // the file the lead holds
  std::unique_ptr<Driven> lead;
  std::vector<std::unique_ptr<Driven>> others;
};
Receiver *g_self = nullptr;

// Whether this receiver knows its lead yet.
bool g_have_lead = false;  // guarded by g_out.mu
void OnLead(uint32_t, uint32_t, uint8_t, void *) {
  pthread_mutex_lock(&g_out.mu);
  g_have_lead = true;
  pthread_cond_broadcast(&g_out.cv);
  pthread_mutex_unlock(&g_out.mu);
}

bool LeadKnown() {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 20;
  pthread_mutex_lock(&g_out.mu);
  int rc = 0;
  while (!g_have_lead && rc == 0) rc = pthread_cond_timedwait(&g_out.cv, &g_out.mu, &until);
  const bool known = g_have_lead;
  pthread_mutex_unlock(&g_out.mu);
  return known;
}

void OnLeadMessage(uint64_t status, void *) { Ended(status, "message to the lead"); }
void OnGot(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact, void *) {
  Ended(status, std::string("pull of ") + name + " xact " + std::to_string(xact));
}

std::string CopyWhole() {
  const fs::path p = g_self->root / kFile;
  if (access(p.c_str(), F_OK) != 0) return "";
  return ReadAll(p) == g_self->data ? "" : p.string() + " differs from the lead's";
}

std::vector<std::string> Beside() {
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(g_self->root)) {
    if (e.path().filename() != kFile) left.push_back(e.path());
  }
  return left;
}

void Settle() { cancel_bed::SettleOn(g_self->loop, "the library"); }

std::vector<inst_test::CancelCase> Rows() {
  std::vector<inst_test::CancelCase> rows;
  const auto row = [&](std::string name, std::function<void()> call, int rounds, std::chrono::microseconds delay) {
    rows.push_back(Row(std::move(name), std::move(call), rounds, delay, Settle));
  };
  static const std::vector<uint8_t> kMsg = pkgdist_tool::Payload(3000);  // three segments
  row(
      "ControlToLead",
      [] {
        Send(4, "message to the lead", [] {
          return instcomm_pkgdist_ctrl_send_lead_msg(kMsg.data(), kMsg.size(), 2, g_self->loop, OnLeadMessage, nullptr);
        });
      },
      300, std::chrono::microseconds(3000));
  row(
      "GetFile",
      [] {
        // One pull at a time: two of the same file would race on its
        // temporary whatever the cancels do.
        Send(1, "pull", [] {
          return instcomm_pkgdist_get_file(kFile, 1, 1, 4, instcomm_pkgdist_get_receive_xact_id(), g_self->loop, OnGot,
                                           nullptr);
        });
      },
      100, std::chrono::microseconds(20000));
  rows.back().whole = CopyWhole;
  rows.back().leftovers = Beside;
  return rows;
}

class RecvCancelBedTest : public testbed::SharedBedTest<5>,
                          public ::testing::WithParamInterface<inst_test::CancelCase> {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // the receiver writes the install log
    testbed::SharedBedTest<5>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (g_self == nullptr) StartReceiver();
    ASSERT_NE(g_self, nullptr);
    ASSERT_TRUE(g_self->loop != nullptr) << "the receiver did not start";
    Failed();
  }

  void StartReceiver() {
    g_self = new Receiver;
    ASSERT_TRUE(EnterCardNetwork(bed(), kSelf));

    const fs::path src = bed().StorageDir(kLead) / "cancel-src";
    fs::remove_all(src);
    g_self->data = Random(5000, 68);  // a few segments
    WriteAll(src / kFile, g_self->data);
    std::vector<std::string> argv = {PKGDIST_DATA_LEAD_PATH, "--addr", bed().Address(kLead),
                                     "--private-log",        "--repo", "1=" + src.string() + "/"};
    for (const auto &s : Endpoints()) argv.push_back(s);
    for (const char *s : {"select_timeout_us=20000", "timer_period=50000000", "ping_period=300000000",
                          "ping_period_after_send=100000000", "ack_timeout=100000000", "nack_timeout=100000000"}) {
      argv.insert(argv.end(), {"--sto", s});
    }
    for (const char *s : {"req_select_usec=20000", "req_scan_period=50000000", "send_done_timeout=1000000000"}) {
      argv.insert(argv.end(), {"--dsto", s});
    }
    g_self->lead = std::make_unique<Driven>(bed().Start(kLead, argv, testbed::StartOptions().StdinPipe()));
    ASSERT_FALSE(g_self->lead->WaitLine({"READY"}, 10s).empty()) << "the lead did not start";
    for (int c = 2; c <= 3; ++c) {
      std::vector<std::string> host = {RECV_HOST_PATH, "--addr", bed().Address(c), "--card-class", "3"};
      for (const auto &s : Endpoints()) host.push_back(s);
      auto d = std::make_unique<Driven>(bed().Start(c, host, testbed::StartOptions().StdinPipe()));
      ASSERT_FALSE(d->WaitLine({"READY"}, 10s).empty()) << "receiver " << c << " did not start";
      g_self->others.push_back(std::move(d));
    }

    g_self->root = bed().StorageDir(kSelf) / "cancel-loc1";
    fs::remove_all(g_self->root);
    fs::create_directories(g_self->root);
    G_ctrl_rto.select_timeout_us = 10000;
    G_ctrl_rto.timer_period = 25000000;
    G_ctrl_rto.ack_timeout = 300000000;
    G_ctrl_rto.nack_timeout = 100000000;
    G_ctrl_rto.lead_timeout = 1500000000;
    G_data_rto.rx_select_usec = 50000;
    G_data_rto.timeout_period = 100000000;
    G_data_rto.file_info_timeout = 500000000;
    G_data_rto.segment_timeout = 300000000;
    G_data_rto.not_done_timeout = 400000000;
    wheel *loop = pkgdist_tool::StartLoop("recv-client", "CLIENT_LOOP");
    const uint32_t addr = ParseIp(bed().Address(kSelf));
    ASSERT_EQ(instcomm_pkgdist_ctrl_recv_init(ParseIp(kGroup), kPort, kPort + 1, kPort + 2, 3, addr, loop), 0u);
    instcomm_pkgdist_ctrl_recv_set_nodeid(pkgdist_tool::CardNodeId(addr));
    ASSERT_EQ(instcomm_pkgdist_data_recv_init(ParseIp(kDataGroup), kPort + 3, kPort + 4), 0u);
    ASSERT_EQ(instcomm_pkgdist_set_recv_repository((g_self->root.string() + "/").c_str(), 1, 0), 0u);
    ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop, OnLead, nullptr), 0u);
    ASSERT_TRUE(LeadKnown()) << "the receiver never heard its lead";
    g_self->loop = loop;
  }
};

TEST_P(RecvCancelBedTest, LeavesTheReceiverWholeAndEveryCallEndedWell) {
  inst_test::RunCancelRounds(GetParam());
  EXPECT_EQ(Failed(), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, RecvCancelBedTest, ::testing::ValuesIn(Rows()), inst_test::CancelCaseName());

}  // namespace
