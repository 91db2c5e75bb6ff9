// Test fixture for a receiver's protocol without sockets or CTRL_RX: a clock
// the test moves by hand, a wire that records every datagram the receiver
// sends, and builders for what a lead (or a stranger) sends. Callbacks are
// delivered through a real event loop on a thread of its own.
#ifndef PKGDIST_CTRL_RECV_TEST_UTIL_H
#define PKGDIST_CTRL_RECV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctrl_recv_internal.h"
#include "pkgdist_wire.h"
#include "pkgdist_test_frames.h"
#include "pkgdist_test_loop.h"

namespace pkgdist::recv::testing {

inline constexpr uint32_t kLeadA = 0xC612000A;  // 198.18.0.10
inline constexpr uint32_t kLeadB = 0xC6120014;  // 198.18.0.20
inline constexpr uint32_t kMe = 0xC612000B;     // 198.18.0.11
inline constexpr uint32_t kOther = 0xC612000C;  // 198.18.0.12
inline constexpr uint64_t kMs = 1000000;

// One datagram the receiver put on the wire, decoded.
using Sent = pkgdist::testing::SentFrame;

extern std::atomic<uint64_t> g_now;

// What a lead (or anybody) sends, as the test chooses.
struct Datagram : pkgdist::testing::CtrlFrame {
  Datagram() { node_ip = kLeadA; }
};

using pkgdist::testing::LoopThread;

// Client callbacks, recorded with the thread they ran on.
struct Event {
  std::string what;  // "msg", "status", "lead"
  uint64_t status = 0;
  std::vector<uint8_t> data;
  uint32_t lead_ip = 0, lead_pid = 0;
  uint8_t failover = 0;
  void *ctx = nullptr;
  std::thread::id thread;
};
using Events = pkgdist::testing::Recorder<Event>;
extern Events g_events;
void MsgCb(void *data, size_t size, void *ctx);
void StatusCb(uint64_t status, void *ctx);
void LeadChgCb(uint32_t lead_ip, uint32_t lead_pid, uint8_t failover, void *ctx);

class RecvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void Advance(uint64_t ns) { g_now += ns; }
  void Tick(uint64_t ns) {
    Advance(ns);
    pkgdist_ctrl_recv_chk_timeout();
  }
  // Hands a datagram to the receiver as if it came from its node_ip (or from
  // `source`) on the multicast or the unicast socket.
  void Mc(const Datagram &d) { ProcessDatagram(Bytes(d), false, d.node_ip); }
  void Uc(const Datagram &d) { ProcessDatagram(Bytes(d), true, d.node_ip); }
  void ProcessDatagram(const std::vector<uint8_t> &b, bool unicast, uint32_t source) {
    pkgdist::recv::ProcessDatagram(b.data(), b.size(), unicast, source);
  }
  static std::vector<uint8_t> Bytes(const Datagram &d) { return d.Encode(); }
  std::vector<Sent> TakeSent();
  uint32_t Crt(const char *row);
  uint32_t Crs(const char *row);
  // Attaches MsgCb for classes 2 to 5 and registers LeadChgCb.
  void AttachAll();

  static Datagram Ping(uint32_t seq, uint32_t from = kLeadA, uint32_t pid = 100);
  // Segment `seg` of a message of `total` bytes whose byte i is Pattern(seq, total)[i].
  static Datagram Segment(uint32_t seq, uint32_t seg, uint32_t total, uint32_t msg_class = 2, uint32_t card_class = 3,
                          bool rxmt = false);
  static Datagram UcSegment(uint32_t seq, uint32_t seg, uint32_t total, uint32_t msg_class = 2, bool rxmt = false);
  static Datagram Ack(uint32_t seq, uint32_t from = kLeadA);
  static Datagram Nack(uint32_t seq, std::optional<uint32_t> seg, uint32_t from = kLeadA);
  static std::vector<uint8_t> Pattern(uint32_t seq, uint32_t total);
  // The one next callback, which is of kind `what` and ran on the loop thread.
  Event NextEvent(const std::string &what) {
    EXPECT_TRUE(g_events.WaitFor(1));
    auto all = g_events.Take();
    EXPECT_EQ(all.size(), 1u);
    if (all.empty()) return Event{};
    EXPECT_EQ(all.at(0).what, what);
    EXPECT_EQ(all.at(0).thread, loop_->id());
    return all.at(0);
  }

  pkgdist_ctrl_recv_timing saved_rto_;
  std::unique_ptr<LoopThread> loop_;
};

}  // namespace pkgdist::recv::testing

#endif
