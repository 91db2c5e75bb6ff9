// Test support for the lead's data side without control send's sockets or the
// data side's threads: a control send that records class-1 messages and
// completes them with the node arrays a test chooses, a transmit side whose
// queues the test drains and decodes, and event loops on threads of their own.
#ifndef PKGDIST_DATA_SEND_TEST_UTIL_H
#define PKGDIST_DATA_SEND_TEST_UTIL_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_send_internal.h"
#include "pkgdist_test_loop.h"

inline bool operator==(const node_status &a, const node_status &b) {
  return a.status == b.status && a.node_ip == b.node_ip;
}
inline std::ostream &operator<<(std::ostream &os, const node_status &n) {
  return os << "{" << std::hex << n.status << ", " << n.node_ip << std::dec << "}";
}

namespace pkgdist::data_send::testing {

inline constexpr uint32_t kLeadIp = 0x7F000001;  // the unit tests' own loopback
inline constexpr uint32_t R1 = 0xC612000B;       // 198.18.0.11
inline constexpr uint32_t R2 = 0xC612000C;
inline constexpr uint32_t R3 = 0xC612000D;

// One class-1 message the data side handed to control send.
struct CtrlMsg {
  uint32_t id;
  uint32_t card_class;
  std::vector<uint32_t> dests;
  pkgdist_file_send_ctrl rec;  // decoded
  void *box;
  pkgdist_ctrl_mc_status_cb cb;
};

// The recorded control send.
class FakeCtrl {
 public:
  static FakeCtrl &Get();
  void Reset();
  std::vector<CtrlMsg> Messages();
  // Completes message `id` as control send does: the callback, then the
  // context is gone.
  void Complete(uint32_t id, uint64_t status, std::vector<node_status> nodes);
  void SetKnown(std::set<uint32_t> ips);
  bool Known(uint32_t ip);
  uint64_t fail_send = 0;
  // Entry points.
  uint64_t AllocCtx(pkgdist_ctrl_mc_status_cb cb, void *ctx, uint32_t *id);
  uint8_t FreeCtx(uint32_t id);
  uint64_t Add(uint32_t id, const void *buf, size_t len, uint32_t card_class, const uint32_t *dest, uint32_t n);
  void Remove(uint32_t id);
  std::recursive_mutex db_mu;

 private:
  std::mutex mu_;
  uint32_t next_id_ = 10;
  std::map<uint32_t, std::pair<pkgdist_ctrl_mc_status_cb, void *>> ctx_;
  std::map<uint32_t, CtrlMsg> msgs_;
  std::set<uint32_t> known_;
};

// A datagram the lead multicast, decoded.
struct Datagram {
  uint32_t msg_id = 0;
  uint32_t node_ip = 0;
  size_t length = 0;
  // FILE INFO
  uint32_t file_id = 0;
  std::string name;
  uint32_t size = 0, segment_size = 0, mode = 0, mtime = 0, storage_loc = 0;
  uint64_t status = 0;
  std::vector<uint32_t> node_ips;
  bool is_symlink = false;
  // SEGMENT
  uint32_t segment = 0;
  bool resend = false;
  std::vector<uint8_t> data;
};
Datagram Decode(const uint8_t *buf, size_t len);

using pkgdist::testing::LoopThread;

// A status callback, recorded with the thread it ran on.
struct StatusEvent {
  uint64_t status;
  int file_type;
  uint32_t xact_id;
  void *ctx;
  std::vector<node_status> nodes;
  std::thread::id thread;
};
using StatusEvents = pkgdist::testing::Recorder<StatusEvent>;
extern StatusEvents g_status;
void StatusCb(uint64_t status, int file_type, uint32_t xact_id, void *ctx, node_status *nodes, uint32_t node_cnt);

class DataSendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs carousel passes until nothing more is due; returns the passes run.
  int RunCarousel(int max_passes = 1000000);
  // Takes every queued datagram in DATA_TX's order (sent through the
  // recording socket) and decodes it.
  std::vector<Datagram> DrainTx();
  // Carousel and transmit until both are quiet.
  std::vector<Datagram> Pump();
  // A request datagram from `from` with node_ip `node`.
  void Request(uint32_t msg_id, uint32_t node, const void *body_rec, uint32_t from = 0);
  void SendReq(uint32_t node, const std::string &name, uint32_t loc = 1, uint32_t type = 1, uint32_t prio = 1,
               uint32_t from = 0);
  void ReqSingle(uint32_t node, uint32_t file_id, uint32_t segment, uint32_t count, uint32_t from = 0);
  void ReqDone(uint32_t node, uint32_t file_id, const std::string &name, uint64_t status, uint32_t loc = 1,
               uint32_t from = 0);
  // Writes a file under the storage root of location 1.
  std::filesystem::path Write(const std::string &name, const std::vector<uint8_t> &bytes);
  static std::vector<uint8_t> Random(size_t n, uint32_t seed);
  uint32_t Dst(const char *row);
  uint32_t Dss(const char *row);
  // The per-file record of a name, copied out (nullopt when none).
  std::optional<FILE_SEND_DB> File(const std::string &name, uint32_t loc = 1);

  std::filesystem::path root_;
  std::filesystem::path outside_;
  pkgdist_data_send_timing saved_sto_;
  std::unique_ptr<LoopThread> loop_;
};

}  // namespace pkgdist::data_send::testing

#endif
