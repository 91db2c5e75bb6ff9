// Test fixture for a receiver's data side without sockets or threads: a clock
// the test moves by hand, a wire that records every datagram sent to the lead,
// builders for what the lead sends, and client callbacks delivered through a
// real event loop on a thread of its own. Files go to real directories.
#ifndef PKGDIST_DATA_RECV_TEST_UTIL_H
#define PKGDIST_DATA_RECV_TEST_UTIL_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data_recv_internal.h"
#include "recv_test_dir.h"
#include "pkgdist_test_loop.h"

namespace pkgdist::data_recv::testing {

inline constexpr uint32_t kLeadIp = 0xC612000A;  // 198.18.0.10
inline constexpr uint32_t kMyIp = 0xC612000B;    // 198.18.0.11
inline constexpr uint32_t kOtherIp = 0xC612000C;
inline constexpr uint16_t kReqPort = 5009;
inline constexpr uint64_t kMs = 1000000;
inline constexpr uint64_t kSec = 1000 * kMs;

// One datagram sent to the lead, decoded.
struct Sent {
  uint32_t to_ip = 0;
  uint16_t to_port = 0;
  uint32_t msg_id = 0;
  uint32_t node_ip = 0;
  // SEND_REQ
  uint32_t file_type = 0, storage_loc = 0, prio = 0;
  std::string name;
  // REQ_SINGLE
  uint32_t file_id = 0, segment = 0, count = 0;
  // REQ_DONE (file_id, name, storage_loc above)
  uint64_t status = 0;
};

// One callback a client got.
struct Callback {
  enum Kind { kStart, kFile, kDone } kind;
  uint64_t status;
  std::vector<std::string> names;
  uint32_t file_type, storage_loc, xact_id;
  std::thread::id thread;
};

// What the lead sends on the data group, framed; the header carries node_ip.
std::vector<uint8_t> FileInfo(uint32_t file_id, const std::string &name, uint32_t size, uint32_t storage_loc,
                              uint32_t mtime = 1600000000, uint32_t mode = 0100644, bool is_symlink = false,
                              uint64_t status = 0, std::vector<uint32_t> nodes = {}, uint32_t segment_size = 1436,
                              uint32_t node_ip = kLeadIp);
std::vector<uint8_t> Segment(uint32_t file_id, uint32_t segment, const std::string &data, bool resend = false,
                             uint32_t node_ip = kLeadIp);
std::vector<uint8_t> MissDone(uint32_t file_id, const std::string &name, uint32_t storage_loc,
                              std::vector<uint32_t> nodes = {});
// A file-control message (the payload control receive hands over).
// `buf` is the room the encoding may take (a lead's own buffer by default).
std::vector<uint8_t> FileCtrl(uint32_t op, uint32_t xact_id, const std::vector<std::string> &names,
                              uint32_t storage_loc = 1, uint32_t file_type = 2, uint32_t prio = 2,
                              size_t buf = data::kFileCtrlBuf);
// The most names "<prefix>NNNNNN" one send message of a lead's size holds.
std::vector<std::string> MostNamesOneMessageHolds(const std::string &prefix);

// Bytes of a test file: deterministic and different at every offset.
std::string Content(size_t size, uint32_t seed = 1);

using pkgdist::testing::LoopThread;

class DataRecvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Delivers a datagram as DATA_FILE would, from `src` (the lead by default).
  void Deliver(const std::vector<uint8_t> &datagram, uint32_t src = kLeadIp);
  void Control(const std::vector<uint8_t> &payload);
  // FILE INFO and every segment of `content`, in carousel order from `first`.
  void SendWhole(uint32_t file_id, const std::string &name, const std::string &content, uint32_t storage_loc = 1,
                 uint32_t first = 0, uint32_t mtime = 1600000000, uint32_t mode = 0100644);

  void Advance(uint64_t ns);
  uint64_t Counter(const char *table, const char *row);

  // Datagrams sent so far and not yet taken.
  std::vector<Sent> TakeSent();
  std::vector<Sent> TakeSent(uint32_t msg_id);

  // Waits until `n` callbacks have come (all of them, in arrival order).
  std::vector<Callback> WaitCallbacks(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The callbacks so far, after giving the loop a moment to deliver more.
  std::vector<Callback> SettledCallbacks();
  void AttachHandlers();

  FILE_RECV_DB *Entry(const std::string &name, uint32_t storage_loc = 1);
  size_t StatCount();

  // Location 1 is on disk at root(), location 2 in memory under shm_prefix_,
  // location 3 on disk at root3().
  std::string root() const { return dir_ / "loc1/"; }
  std::string root3() const { return dir_ / "loc3/"; }
  std::string Loc1(const std::string &name) const { return root() + name; }

  TestDir dir_;
  std::string shm_prefix_;
  std::string canary_;
  LoopThread loop_;
};

}  // namespace pkgdist::data_recv::testing

#endif
