/*
 * Replaces the receiver's clock, its sends to the lead and its thread start with fakes, so a test
 * can drive the data side by hand. SetUp installs the fakes in g_hooks before it initialises the
 * library, and TearDown resets the library before it puts the default hooks back. Datagrams go in
 * from the builders through Deliver, and what the library sends in reply is decoded by Capture
 * into g_sent. Client callbacks run on the event loop's thread and land in g_callbacks. Both lists
 * are shared between threads under g_mu.
 */
#include "data_recv_test_util.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "pkgdist_file_ctrl_kit.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"

// Kept by control receive in the library; the tests set them.
extern "C" {
uint32_t G_lead_uc_addr = 0;
char G_lead_node_str[32] = "unknown";
}

namespace pkgdist::data_recv::testing {
namespace {

// In nanoseconds, starting at 1000 seconds. SetUp does not reset it, so a later test in the same
// process starts where the last one left the clock; only differences between times mean anything.
std::atomic<uint64_t> g_now{1000 * kSec};
std::mutex g_mu;
// Signalled for new callbacks only; nothing waits on g_sent through it.
std::condition_variable g_cv;
std::vector<Sent> g_sent;
std::vector<Callback> g_callbacks;

uint64_t FakeNow() { return g_now.load(); }

// Reports the full length as sent even when decoding fails, so the library carries on as after a
// good send and the fault shows up as a test failure instead.
ssize_t Capture(const void *buf, size_t len, uint32_t lead_ip, uint16_t port) {
  Sent s;
  s.to_ip = lead_ip;
  s.to_port = port;
  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  if (data::DecodeDataFrame(static_cast<const uint8_t *>(buf), len, &hdr, &off, &rc) != data::DataFrameFault::kNone) {
    ADD_FAILURE() << "a datagram to the lead does not decode";
    return static_cast<ssize_t>(len);
  }
  s.msg_id = hdr.msg_id;
  s.node_ip = hdr.node_ip;
  // The decoder left the size of the framing and header in off, so the body is the rest of the
  // datagram.
  const uint8_t *body = static_cast<const uint8_t *>(buf) + off;
  const size_t body_len = len - off;
  switch (hdr.msg_id) {
    case data::kSendReq: {
      pkgdist_data_send_req b{};
      EXPECT_GE(marsh_pkgdist_data_send_req_decode_ext(&b, body, body_len, malloc, nullptr, 0), 0);
      s.file_type = b.file_type;
      s.storage_loc = b.storage_loc;
      s.prio = b.prio;
      // The decoded name may be null, and a std::string must not be built from a null pointer. The
      // copy also has to be made before the free below releases the decoded strings.
      s.name = b.name != nullptr ? b.name : "";
      marsh_pkgdist_data_send_req_free_ext(&b, free, nullptr, 0);
      break;
    }
    case data::kReqSingle: {
      struct pkgdist_data_send_req_single b {};
      EXPECT_GE(marsh_pkgdist_data_send_req_single_decode_ext(&b, body, body_len, malloc, nullptr, 0), 0);
      s.file_id = b.file_id;
      s.segment = b.segment;
      s.count = b.count;
      break;
    }
    case data::kReqDone: {
      struct pkgdist_data_send_req_done b {};
      EXPECT_GE(marsh_pkgdist_data_send_req_done_decode_ext(&b, body, body_len, malloc, nullptr, 0), 0);
      s.file_id = b.file_id;
      s.status = b.status;
      s.name = b.name != nullptr ? b.name : "";
      s.storage_loc = b.storage_loc;
      marsh_pkgdist_data_send_req_done_free_ext(&b, free, nullptr, 0);
      break;
    }
    default:
      ADD_FAILURE() << "unexpected msg_id " << hdr.msg_id;
  }
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
  // Decoding is done before the lock is taken, so only the append holds up other threads.
  std::lock_guard lock(g_mu);
  g_sent.push_back(std::move(s));
  return static_cast<ssize_t>(len);
}

uint64_t NoThreads() { return 0; }

void Record(Callback c) {
  // Taken here, on the thread that runs the handler, so a test can check which thread a callback
  // came on.
  c.thread = std::this_thread::get_id();
  std::lock_guard lock(g_mu);
  g_callbacks.push_back(std::move(c));
  g_cv.notify_all();
}

void OnStart(uint64_t status, char **files, uint32_t cnt, uint32_t type, uint32_t loc, uint32_t xact, void *) {
  Callback c{Callback::kStart, status, {}, type, loc, xact, {}};
  // The names are copied into strings, so the record does not depend on the caller's array once
  // the handler has returned.
  for (uint32_t i = 0; i < cnt; ++i) c.names.emplace_back(files[i]);
  Record(std::move(c));
}

void OnFile(uint64_t status, const char *name, uint32_t type, uint32_t loc, uint32_t xact, void *) {
  Record({Callback::kFile, status, {name}, type, loc, xact, {}});
}

void OnDone(uint64_t status, uint32_t xact, void *) { Record({Callback::kDone, status, {}, 0, 0, xact, {}}); }

template <typename Rec>
std::vector<uint8_t> Frame(uint32_t msg_id, uint32_t node_ip, const Rec &rec) {
  // Encodes into a 65536-byte buffer and then cuts it to the length written. A record that does
  // not encode gives length 0, which fails the test and returns an empty vector.
  std::vector<uint8_t> out(1 << 16);
  int64_t needed = 0;
  const size_t n = data::EncodeFrame(msg_id, node_ip, rec, out.data(), out.size(), &needed);
  EXPECT_GT(n, 0u);
  out.resize(n);
  return out;
}

}  // namespace

std::vector<uint8_t> FileInfo(uint32_t file_id, const std::string &name, uint32_t size, uint32_t storage_loc,
                              uint32_t mtime, uint32_t mode, bool is_symlink, uint64_t status,
                              std::vector<uint32_t> nodes, uint32_t segment_size, uint32_t node_ip) {
  pkgdist_data_send_file_info m{};
  pkgdist_data_send_file_info_set_file_id(&m, file_id);
  // The name must be a heap copy, because the free_ext call below releases the record's pointers
  // with free. The same holds for the node list and for the other builders.
  pkgdist_data_send_file_info_set_name(&m, strdup(name.c_str()));
  pkgdist_data_send_file_info_set_size(&m, size);
  pkgdist_data_send_file_info_set_segment_size(&m, segment_size);
  pkgdist_data_send_file_info_set_status(&m, status);
  pkgdist_data_send_file_info_set_mode(&m, mode);
  pkgdist_data_send_file_info_set_mtime(&m, mtime);
  // With no nodes given the field is left unset instead of being set to an empty list.
  if (!nodes.empty()) {
    auto *ips = static_cast<uint32_t *>(malloc(nodes.size() * sizeof(uint32_t)));
    memcpy(ips, nodes.data(), nodes.size() * sizeof(uint32_t));
    pkgdist_data_send_file_info_set_node_ips(&m, ips, static_cast<uint32_t>(nodes.size()));
  }
  if (is_symlink) pkgdist_data_send_file_info_set_is_symlink(&m, 1);
  pkgdist_data_send_file_info_set_storage_loc(&m, storage_loc);
  auto out = Frame(data::kFileInfo, node_ip, m);
  marsh_pkgdist_data_send_file_info_free_ext(&m, free, nullptr, 0);
  return out;
}

std::vector<uint8_t> Segment(uint32_t file_id, uint32_t segment, const std::string &bytes, bool resend,
                             uint32_t node_ip) {
  pkgdist_data_send_segment m{};
  pkgdist_data_send_segment_set_file_id(&m, file_id);
  pkgdist_data_send_segment_set_segment(&m, segment);
  if (resend) pkgdist_data_send_segment_set_resend(&m, 1);
  // The extra byte keeps the allocation above zero for an empty segment, where malloc(0) might
  // return null. It is not counted in the length set below.
  auto *copy = static_cast<uint8_t *>(malloc(bytes.size() + 1));
  memcpy(copy, bytes.data(), bytes.size());
  pkgdist_data_send_segment_set_data(&m, copy, bytes.size());
  auto out = Frame(data::kSegment, node_ip, m);
  marsh_pkgdist_data_send_segment_free_ext(&m, free, nullptr, 0);
  return out;
}

std::vector<uint8_t> MissDone(uint32_t file_id, const std::string &name, uint32_t storage_loc,
                              std::vector<uint32_t> nodes) {
  pkgdist_data_send_miss_done m{};
  pkgdist_data_send_miss_done_set_file_id(&m, file_id);
  pkgdist_data_send_miss_done_set_name(&m, strdup(name.c_str()));
  if (!nodes.empty()) {
    auto *ips = static_cast<uint32_t *>(malloc(nodes.size() * sizeof(uint32_t)));
    memcpy(ips, nodes.data(), nodes.size() * sizeof(uint32_t));
    pkgdist_data_send_miss_done_set_node_ips(&m, ips, static_cast<uint32_t>(nodes.size()));
  }
  pkgdist_data_send_miss_done_set_storage_loc(&m, storage_loc);
  auto out = Frame(data::kMissDone, kLeadIp, m);
  marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
  return out;
}

std::vector<uint8_t> FileCtrl(uint32_t op, uint32_t xact_id, const std::vector<std::string> &names,
                              uint32_t storage_loc, uint32_t file_type, uint32_t prio, size_t buf) {
  std::vector<uint8_t> out = pkgdist::testing::EncodeFileCtrl(op, xact_id, names, storage_loc, file_type, prio, buf);
  EXPECT_FALSE(out.empty()) << "the file-control message does not fit " << buf << " bytes";
  return out;
}

std::vector<std::string> MostNamesOneMessageHolds(const std::string &prefix) {
  return pkgdist::testing::MostNamesOneMessageHolds(prefix);
}

// A linear congruential generator whose bytes come from bits 16 to 23, since the low bits of such
// a generator repeat after short periods. For seed 1, x starts at 2654435762 and the first byte is
// 0x5F. Unsigned wrap-around is intended.
std::string Content(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

void DataRecvTest::SetUp() {
  g_hooks = {FakeNow, Capture, NoThreads};
  // The request socket binds to the own address, which this host need not
  // have; the wire is captured anyway.
  G_my_node_ip = 0;
  // Registers fresh statistics tables, so every test counts from 0.
  ASSERT_EQ(instcomm_pkgdist_data_recv_init(0xEFFF0008, 5008, kReqPort), 0u);
  {
    // Cleared after the init call, so a test sees neither leftovers of the test before it nor
    // anything recorded during init.
    std::lock_guard lock(g_mu);
    g_sent.clear();
    g_callbacks.clear();
  }
  G_my_node_ip = kMyIp;
  G_lead_uc_addr = kLeadIp;
  G_data_req_uc_port = kReqPort;
  // The process id keeps test processes running side by side from sharing, or unlinking, each
  // other's memory objects.
  shm_prefix_ = "/pkgdist-recv-test-" + std::to_string(getpid()) + "-";
  // Lies beside loc1/ and loc3/, not inside them, so a name such as "../canary" that escaped
  // location 1 would hit it. TearDown checks that its content is unchanged.
  canary_ = dir_ / "canary";
  WriteFile(canary_, "canary");
  // Emptied first, so that a location set by an earlier test does not carry over into the three
  // set here.
  memset(G_data_recv_repository, 0, sizeof G_data_recv_repository);
  memset(G_data_recv_memory, 0, sizeof G_data_recv_memory);
  ASSERT_EQ(instcomm_pkgdist_set_recv_repository(root().c_str(), 1, 0), 0u);
  ASSERT_EQ(instcomm_pkgdist_set_recv_repository(shm_prefix_.c_str(), 2, 1), 0u);
  ASSERT_EQ(instcomm_pkgdist_set_recv_repository(root3().c_str(), 3, 0), 0u);
  AttachHandlers();
}

void DataRecvTest::AttachHandlers() {
  ASSERT_EQ(instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop_.loop(), OnStart, nullptr), 0u);
  ASSERT_EQ(instcomm_pkgdist_data_file_hdlr_attach(loop_.loop(), OnFile, nullptr), 0u);
  ASSERT_EQ(instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop_.loop(), OnDone, nullptr), 0u);
}

void DataRecvTest::TearDown() {
  // Runs while the fakes are still installed, so nothing sent during the reset goes out on the
  // real wire.
  ResetForTest();
  g_hooks = DefaultHooks();
  EXPECT_EQ(ReadFile(canary_), "canary") << "a file outside every storage root was touched";
  // Shared-memory objects of location 2.
  for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
    // Directory entries have no leading slash, but shm_prefix_ and the names given to shm_unlink
    // do.
    const std::string n = "/" + e.path().filename().string();
    if (n.rfind(shm_prefix_, 0) == 0) shm_unlink(n.c_str());
  }
}

// Processes the datagram on the calling thread, bypassing the receive queue, so its effects on the
// tables can be checked as soon as this returns.
void DataRecvTest::Deliver(const std::vector<uint8_t> &datagram, uint32_t src) {
  pkgdist_data_rx_process_msg(datagram.data(), datagram.size(), src);
}

void DataRecvTest::Control(const std::vector<uint8_t> &payload) {
  // The handler takes a writable buffer, so it gets a copy and the caller's payload stays as it
  // was.
  std::vector<uint8_t> copy = payload;
  EXPECT_EQ(pkgdist_data_send_file_msg_hdlr(copy.data(), copy.size(), 0), 0u);
}

void DataRecvTest::SendWhole(uint32_t file_id, const std::string &name, const std::string &content,
                             uint32_t storage_loc, uint32_t first, uint32_t mtime, uint32_t mode) {
  Deliver(FileInfo(file_id, name, static_cast<uint32_t>(content.size()), storage_loc, mtime, mode));
  const uint32_t cnt = data::SegmentCount(content.size());
  for (uint32_t k = 0; k < cnt; ++k) {
    // Wraps round so that each segment is sent once whatever first is: with 3 segments and first =
    // 2 the order is 2, 0, 1. For 3000 bytes, segment 2 starts at offset 2872 and carries the last
    // 128 bytes.
    const uint32_t seg = (first + k) % cnt;
    Deliver(Segment(file_id, seg, content.substr(static_cast<size_t>(seg) * 1436, 1436)));
  }
}

void DataRecvTest::Advance(uint64_t ns) { g_now += ns; }

uint64_t DataRecvTest::Counter(const char *table, const char *row) {
  // The table's prefix picks the group: "DRT" tables are in one, and any other name is looked up
  // in the DRS group. A cell that does not exist reads as 0, so a misspelt row looks like a
  // counter that never moved.
  const std::string group = std::string(table).substr(0, 3) == "DRT" ? "PKGDIST_DRT" : "PKGDIST_DRS";
  return platform_test::gauge_cell(group, table, row).value_or(0);
}

std::vector<Sent> DataRecvTest::TakeSent() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_sent, {});
}

// Empties the whole list, so datagrams with other ids are dropped, not kept for a later call. A
// test that needs several kinds should take them all at once and sort them itself.
std::vector<Sent> DataRecvTest::TakeSent(uint32_t msg_id) {
  std::vector<Sent> out;
  for (Sent &s : TakeSent()) {
    if (s.msg_id == msg_id) out.push_back(std::move(s));
  }
  return out;
}

// The list is not cleared, so n counts from SetUp: after two callbacks, waiting for one more takes
// n = 3. A time-out is no failure here; the caller gets what has come and must check the size.
std::vector<Callback> DataRecvTest::WaitCallbacks(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mu);
  g_cv.wait_for(lock, timeout, [&] { return g_callbacks.size() >= n; });
  return g_callbacks;
}

std::vector<Callback> DataRecvTest::SettledCallbacks() {
  // Gives unwanted callbacks time to arrive, for tests that check that no more come.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(g_mu);
  return g_callbacks;
}

FILE_RECV_DB *DataRecvTest::Entry(const std::string &name, uint32_t storage_loc) {
  // The lock covers only the search and is released on return. The pointer is good only until the
  // entry is taken out, so look it up again after a step that may finish the file.
  DbLock lock(G_file_recv_db, "test");
  return FindEntry(name.c_str(), storage_loc);
}

size_t DataRecvTest::StatCount() {
  DbLock lock(G_file_stat_db, "test");
  return G_file_stat_db.count;
}

}  // namespace pkgdist::data_recv::testing
