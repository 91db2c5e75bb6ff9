// Test fixture for the lead's protocol without sockets or CTRL_RX: a clock the
// test moves by hand, a wire that records every datagram the lead sends, and
// builders for what receivers send. Callbacks are delivered through real event
// loops on threads of their own.
#ifndef PKGDIST_CTRL_SEND_TEST_UTIL_H
#define PKGDIST_CTRL_SEND_TEST_UTIL_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctrl_send_internal.h"
#include "pkgdist_wire.h"
#include "pkgdist_test_frames.h"
#include "pkgdist_test_loop.h"

namespace pkgdist::lead::testing {

inline constexpr uint32_t kLeadIp = 0xC612000A;  // 198.18.0.10
inline constexpr uint32_t R1 = 0xC612000B;       // 198.18.0.11
inline constexpr uint32_t R2 = 0xC612000C;
inline constexpr uint32_t R3 = 0xC612000D;
inline constexpr uint64_t kMs = 1000000;

// One datagram the lead put on the wire, decoded.
using Sent = pkgdist::testing::SentFrame;

// The lead's clock in these tests.
extern std::atomic<uint64_t> g_now;

// What a receiver sends, as the test chooses.
struct Datagram : pkgdist::testing::CtrlFrame {
  Datagram(uint32_t id, uint32_t ip, uint32_t p = 100, uint32_t seq = 0) {
    msg_id = id;
    node_ip = ip;
    pid = p;
    sequence = seq;
    card_class = 3;
  }
};

using pkgdist::testing::LoopThread;

// Callbacks of the public interface, recorded with the thread they ran on.
struct Event {
  explicit Event(std::string w, uint64_t st = 0) : what(std::move(w)), status(st) {}
  std::string what;  // "mc", "uc", "msg", "chg"
  uint64_t status = 0;
  std::vector<node_status> nodes;
  std::vector<uint8_t> data;
  uint32_t node_ip = 0;
  uint32_t pid = 0;
  uint8_t alive = 0;
  void *ctx = nullptr;
  std::thread::id thread;
};
using Events = pkgdist::testing::Recorder<Event>;
extern Events g_events;
void McStatusCb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt);
void UcStatusCb(uint64_t status, void *ctx);
void UcMsgCb(void *buf, size_t size, uint32_t node_ip, void *ctx);
void RecvChgCb(uint32_t node_ip, uint32_t pid, uint8_t alive, void *ctx);

class LeadTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Moves the clock and runs the timer once.
  void Advance(uint64_t ns) {
    now_ += ns;
    g_now = now_;
  }
  void Tick(uint64_t ns) {
    Advance(ns);
    pkgdist_ctrl_send_chk_timeout();
  }
  // Hands a datagram to the lead as if it came from its node_ip.
  void Receive(const Datagram &d) { Receive(d, d.node_ip); }
  void Receive(const Datagram &d, uint32_t source);
  // A receiver announcing itself with a ping reply.
  void Hello(uint32_t ip, uint32_t pid = 100, uint32_t card_class = 3, uint32_t ack_seq = 1);
  std::vector<Sent> TakeSent();
  // Counter of the lead's statistics, by row name.
  uint32_t Cst(const char *row);
  uint32_t Css(const char *row);

  static Datagram Ack(uint32_t ip, uint32_t seq, std::optional<uint32_t> mc_ack = std::nullopt);
  static Datagram Nack(uint32_t ip, uint32_t seq, std::optional<uint32_t> seg = std::nullopt);
  // Segment `seg` of a receiver's message of `total` bytes whose byte i is i*7+seq.
  static Datagram Segment(uint32_t ip, uint32_t seq, uint32_t seg, uint32_t total, uint32_t msg_class = 2,
                          bool rxmt = false);
  static std::vector<uint8_t> Pattern(uint32_t seq, uint32_t total);

  uint64_t now_ = 1000000000000ull;
  pkgdist_ctrl_send_timing saved_sto_;
  std::unique_ptr<LoopThread> loop_;
};

}  // namespace pkgdist::lead::testing

#endif
