/*
 * Puts the lead's code on a simulated clock and wire, so a test decides when time passes and sees
 * what was sent. SetUp installs a clock that reads g_now and a send hook that decodes outgoing
 * datagrams into g_sent, and the callbacks copy their arguments into g_events. Tests feed input by
 * building a Datagram and passing it to Receive, which encodes it and calls ProcessDatagram
 * directly, then drain the results with TakeSent or g_events. These recorders are globals shared
 * by all tests, so SetUp empties them first.
 */
#include "ctrl_send_test_util.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "data_send_stub.h"
#include "platform/testing.hpp"

namespace pkgdist::lead::testing {
namespace {

constexpr int kMcFd = 1000001;  // never real descriptors: the wire is recorded
constexpr int kUcFd = 1000002;

std::mutex g_sent_mu;
std::vector<Sent> g_sent;
// Reports the full length even for a datagram that DecodeSent rejects, so the lead sees a
// successful send while nothing is recorded. The descriptor alone tells multicast from unicast.
ssize_t RecordSend(int fd, const void *buf, size_t len, const struct sockaddr_in *to) {
  Sent s;
  s.multicast = fd == kMcFd;
  if (!pkgdist::testing::DecodeSent(buf, len, *to, "the lead", &s)) return static_cast<ssize_t>(len);
  std::lock_guard lock(g_sent_mu);
  g_sent.push_back(std::move(s));
  return static_cast<ssize_t>(len);
}

}  // namespace

// Global because the clock hook is a captureless lambda, and atomic so that another thread may
// read it while a test advances it.
std::atomic<uint64_t> g_now{0};

Events g_events;

void McStatusCb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  Event e("mc", status);
  // Copied, so the recorded event does not depend on the caller's array after the callback
  // returns.
  e.nodes.assign(nodes, nodes + node_cnt);
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void UcStatusCb(uint64_t status, void *ctx) {
  Event e("uc", status);
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void UcMsgCb(void *buf, size_t size, uint32_t node_ip, void *ctx) {
  Event e("msg");
  const auto *b = static_cast<const uint8_t *>(buf);
  e.data.assign(b, b + size);
  e.node_ip = node_ip;
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void RecvChgCb(uint32_t node_ip, uint32_t pid, uint8_t alive, void *ctx) {
  Event e("chg");
  e.node_ip = node_ip;
  e.pid = pid;
  e.alive = alive;
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void LeadTest::SetUp() {
  // Saved before the reset; TearDown writes it back after its own reset, so timings a test changes
  // do not reach the next one.
  saved_sto_ = G_ctrl_sto;
  ResetForTest();
  pkgdist_data_send_stub_clear();
  g_events.Take();
  TakeSent();
  g_now = now_;
  g_io.now = [] { return g_now.load(); };
  g_io.send_to = RecordSend;
  G_my_node_ip = kLeadIp;
  G_ctrl_tx_uc_port = 5007;
  G_ctrl_mc_tx_socket = kMcFd;
  G_ctrl_uc_tx_socket = kUcFd;
  G_ctrl_mc_tx_send_addr.sin_family = AF_INET;
  G_ctrl_mc_tx_send_addr.sin_addr.s_addr = htonl(0xEFFF0007);
  G_ctrl_mc_tx_send_addr.sin_port = htons(5005);
  RegisterStats();
  loop_ = std::make_unique<LoopThread>();
}

void LeadTest::TearDown() {
  ResetForTest();
  loop_.reset();
  G_ctrl_sto = saved_sto_;
  G_ctrl_mc_tx_socket = -1;
  G_ctrl_uc_tx_socket = -1;
}

void LeadTest::Receive(const Datagram &d, uint32_t source) {
  const std::vector<uint8_t> bytes = d.Encode();
  ProcessDatagram(bytes.data(), bytes.size(), source);
}

void LeadTest::Hello(uint32_t ip, uint32_t pid, uint32_t card_class, uint32_t ack_seq) {
  Datagram d(PKGDIST_CTRL_PING_REPLY, ip, pid, ack_seq);
  d.card_class = card_class;
  Receive(d);
}

std::vector<Sent> LeadTest::TakeSent() {
  std::lock_guard lock(g_sent_mu);
  // A moved-from vector has unspecified contents, so the clear is what guarantees an empty record.
  std::vector<Sent> out = std::move(g_sent);
  g_sent.clear();
  return out;
}

uint32_t LeadTest::Cst(const char *row) {
  auto v = platform_test::gauge_cell("PKGDIST_CST", "CST_Counters", row);
  // A row that is not found reads as 0, the same as a counter that never moved.
  return v ? *v : 0;
}

uint32_t LeadTest::Css(const char *row) {
  auto v = platform_test::gauge_cell("PKGDIST_CSS", "CSS_Counters", row);
  return v ? *v : 0;
}

Datagram LeadTest::Ack(uint32_t ip, uint32_t seq, std::optional<uint32_t> mc_ack) {
  // Pid 100 is also the default of Hello, so the ack comes from the same receiver instance.
  Datagram d(PKGDIST_CTRL_ACK, ip, 100, seq);
  d.mc_ack_sequence = mc_ack;
  return d;
}

Datagram LeadTest::Nack(uint32_t ip, uint32_t seq, std::optional<uint32_t> seg) {
  Datagram d(PKGDIST_CTRL_NACK, ip, 100, seq);
  d.segment = seg;
  return d;
}

std::vector<uint8_t> LeadTest::Pattern(uint32_t seq, uint32_t total) {
  std::vector<uint8_t> out(total);
  // The cast keeps the low byte: seq 5 at i 40 gives 285, stored as 29.
  for (uint32_t i = 0; i < total; ++i) out[i] = static_cast<uint8_t>(i * 7 + seq);
  return out;
}

Datagram LeadTest::Segment(uint32_t ip, uint32_t seq, uint32_t seg, uint32_t total, uint32_t msg_class, bool rxmt) {
  Datagram d(PKGDIST_CTRL_MSG, ip, 100, seq);
  d.segment = seg;
  d.msg_class = msg_class;
  d.total_size = total;
  d.is_rxmt = rxmt;
  const std::vector<uint8_t> all = Pattern(seq, total);
  // Widened to 64 bits so a large seg cannot wrap. With total 3000, segment 1 carries bytes 1390
  // to 2779 and segment 2 the last 220; segment 3 starts past the end and goes out without data.
  const uint64_t begin = uint64_t{seg} * 1390;
  const uint64_t end = std::min<uint64_t>(total, begin + 1390);
  if (begin < end) d.data.assign(all.begin() + static_cast<long>(begin), all.begin() + static_cast<long>(end));
  return d;
}

}  // namespace pkgdist::lead::testing
