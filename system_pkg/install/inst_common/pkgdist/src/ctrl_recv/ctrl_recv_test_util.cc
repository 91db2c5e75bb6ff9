#include "ctrl_recv_test_util.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "data_recv_stub.h"
#include "platform/testing.hpp"
#include "pkgdist_segment.h"

namespace pkgdist::recv::testing {
namespace {

constexpr int kTxFd = 1000003;  // never a real descriptor: the wire is recorded

std::mutex g_sent_mu;
std::vector<Sent> g_sent;

ssize_t RecordSend(int fd, const void *buf, size_t len, const struct sockaddr_in *to) {
  EXPECT_EQ(fd, kTxFd);
  Sent s;
  // A datagram that does not decode is left out of the list, yet the receiver is told that all
  // bytes went, so its send path carries on as usual.
  if (!pkgdist::testing::DecodeSent(buf, len, *to, "the receiver", &s)) return static_cast<ssize_t>(len);
  std::lock_guard lock(g_sent_mu);
  g_sent.push_back(std::move(s));
  return static_cast<ssize_t>(len);
}

uint64_t TestNow() { return g_now.load(); }

}  // namespace

std::atomic<uint64_t> g_now{0};
Events g_events;

void MsgCb(void *data, size_t size, void *ctx) {
  Event e;
  e.what = "msg";
  const auto *p = static_cast<const uint8_t *>(data);
  // The bytes are copied, so the event stays valid after the delivery's buffer is gone.
  e.data.assign(p, p + size);
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void StatusCb(uint64_t status, void *ctx) {
  Event e;
  e.what = "status";
  e.status = status;
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void LeadChgCb(uint32_t lead_ip, uint32_t lead_pid, uint8_t failover, void *ctx) {
  Event e;
  e.what = "lead";
  e.lead_ip = lead_ip;
  e.lead_pid = lead_pid;
  e.failover = failover;
  e.ctx = ctx;
  e.thread = std::this_thread::get_id();
  g_events.Add(std::move(e));
}

void RecvTest::SetUp() {
  saved_rto_ = G_ctrl_rto;
  g_io = {TestNow, RecordSend};
  // Starting at 1000 s keeps the clock apart from 0, and a test can subtract a time-out such as
  // 7.5 s without going below zero.
  g_now = 1000000000000ull;
  ResetForTest();
  ResetLeadForTest();
  RegisterStats();
  // A function-level static opens the traces once per process, at the first test. If that fails,
  // the stored false makes every later SetUp stop at the assertion as well.
  static const bool traces_open = [] {
    return krono_open_internal(&G_pkgdist_krono_err_hdl, "pkgdist_recv_err", 40000, 361, "test", "0", nullptr) == 0 &&
           krono_open_internal(&G_pkgdist_krono_lib_hdl, "pkgdist_recv_lib", 80000, 361, "test", "0", nullptr) == 0;
  }();
  ASSERT_TRUE(traces_open);
  G_my_node_ip = kMe;
  G_my_card_class = 2;
  G_my_msg_nodeid = 0x10203;
  G_ctrl_uc_tx_socket = kTxFd;
  G_ctrl_rx_uc_port = 5006;
  pkgdist_data_recv_stub_clear();
  pkgdist_data_recv_stub_observe(nullptr);
  loop_ = std::make_unique<LoopThread>();
  // Both recorders are process-wide, so whatever an earlier test left in them is thrown away
  // before this one begins.
  g_events.Take();
  TakeSent();
}

void RecvTest::TearDown() {
  // Clients were attached with loop_'s event loop, so they are cleared while that loop still
  // exists.
  ResetForTest();
  loop_.reset();
  G_ctrl_rto = saved_rto_;
  G_ctrl_uc_tx_socket = -1;
}

std::vector<Sent> RecvTest::TakeSent() {
  std::lock_guard lock(g_sent_mu);
  std::vector<Sent> out = std::move(g_sent);
  // A moved-from vector has an unspecified content; clearing it makes the next recording start
  // empty.
  g_sent.clear();
  return out;
}

uint32_t RecvTest::Crt(const char *row) {
  // A row that is not found reads as 4294967295 rather than 0, so a misspelt name cannot pass for
  // a counter that never moved.
  return platform_test::gauge_cell("PKGDIST_CRT", "CRT_Counters", row).value_or(~0u);
}
uint32_t RecvTest::Crs(const char *row) {
  return platform_test::gauge_cell("PKGDIST_CRS", "CRS_Counters", row).value_or(~0u);
}

void RecvTest::AttachAll() {
  for (uint32_t c = 2; c <= 5; ++c) {
    // The context is the class number itself, so an event's ctx tells which attachment received
    // the message.
    ASSERT_EQ(instcomm_pkgdist_ctrl_mc_hdlr_attach(loop_->loop(), c, MsgCb, reinterpret_cast<void *>(uintptr_t{c})),
              0u);
  }
  ASSERT_EQ(instcomm_pkgdist_ctrl_register_lead_change(loop_->loop(), LeadChgCb, nullptr), 0u);
}

Datagram RecvTest::Ping(uint32_t seq, uint32_t from, uint32_t pid) {
  Datagram d;
  d.msg_id = PKGDIST_CTRL_PING;
  d.node_ip = from;
  d.pid = pid;
  d.sequence = seq;
  d.timestamp = 0;
  return d;
}

std::vector<uint8_t> RecvTest::Pattern(uint32_t seq, uint32_t total) {
  std::vector<uint8_t> b(total);
  // Bytes are taken modulo 256: sequence 3 gives 3, 10, 17, and byte 37 is 259 + 3 = 262, stored
  // as 6. Sequences 1 and 2 differ in every byte, so mixed-up messages show.
  for (uint32_t i = 0; i < total; ++i) b[i] = static_cast<uint8_t>(i * 7 + seq);
  return b;
}

Datagram RecvTest::Segment(uint32_t seq, uint32_t seg, uint32_t total, uint32_t msg_class, uint32_t card_class,
                           bool rxmt) {
  Datagram d;
  d.sequence = seq;
  d.segment = seg;
  d.card_class = card_class;
  d.msg_class = msg_class;
  // The size of the whole message, not of this segment; the data below is only the slice that the
  // segment number selects.
  d.total_size = total;
  d.is_rxmt = rxmt;
  const Slice s = SegmentSlice(total, kSegmentSize, seg);
  const auto all = Pattern(seq, total);
  d.data.assign(all.begin() + static_cast<long>(s.offset), all.begin() + static_cast<long>(s.offset + s.length));
  return d;
}

Datagram RecvTest::UcSegment(uint32_t seq, uint32_t seg, uint32_t total, uint32_t msg_class, bool rxmt) {
  Datagram d = Segment(seq, seg, total, msg_class, 3, rxmt);
  // The 3 passed above only fills the parameter; a unicast segment carries no card class.
  d.card_class.reset();
  d.is_uc = true;
  return d;
}

Datagram RecvTest::Ack(uint32_t seq, uint32_t from) {
  Datagram d;
  d.msg_id = PKGDIST_CTRL_ACK;
  d.node_ip = from;
  d.sequence = seq;
  return d;
}

Datagram RecvTest::Nack(uint32_t seq, std::optional<uint32_t> seg, uint32_t from) {
  Datagram d;
  d.msg_id = PKGDIST_CTRL_NACK;
  d.node_ip = from;
  d.sequence = seq;
  // With no value the NACK names no segment, which the lead answers by resending the whole
  // message.
  d.segment = seg;
  return d;
}

}  // namespace pkgdist::recv::testing
