/*
 * Lets a test drive the lead's data side from its own thread. DataSendTest replaces the g_io hooks
 * with ones that record datagrams and start no thread, while the extern "C" functions at the end
 * stand in for control send and forward to a single FakeCtrl. Requests enter as encoded frames
 * through Request; RunCarousel and DrainTx then do the sending work step by step, and Decode turns
 * the recorded bytes into Datagram values. Control messages wait in FakeCtrl until they are
 * completed, removed or reset, and final statuses gather in g_status. SetUp has to run first,
 * because all of this works on process-wide state.
 */
#include "data_send_test_util.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "pkgdist_globals.h"
#include "platform/testing.hpp"
#include "platform/tick.h"

namespace pkgdist::data_send::testing {
namespace {

// Guards g_sent, which RecordSend fills and DrainTx empties.
std::mutex g_sent_mu;
std::vector<std::vector<uint8_t>> g_sent;

// Copies the bytes, since the sender may reuse or release its buffer afterwards, and reports the
// full length as a successful send would.
ssize_t RecordSend(int, const void *buf, size_t len, const struct sockaddr_in *) {
  std::lock_guard lock(g_sent_mu);
  g_sent.emplace_back(static_cast<const uint8_t *>(buf), static_cast<const uint8_t *>(buf) + len);
  return static_cast<ssize_t>(len);
}

// Follows sendmmsg: each msg_len gets the bytes sent and the result is the number of messages.
// Only the first iovec of a message is recorded, so a message split over several would be cut
// short.
int RecordSendMany(int fd, struct mmsghdr *msgs, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const iovec &v = msgs[i].msg_hdr.msg_iov[0];
    msgs[i].msg_len = static_cast<unsigned>(RecordSend(fd, v.iov_base, v.iov_len, nullptr));
  }
  return static_cast<int>(n);
}

// Returns 0 as pthread_create does on success, so start code carries on although no thread exists.
int NoThread(void *(*)(void *), void *) { return 0; }
uint64_t RealNow() { return tick_get_stamp_fast(); }

}  // namespace

StatusEvents g_status;

// The object is never deleted, so it stays usable while other statics are being destroyed at exit.
FakeCtrl &FakeCtrl::Get() {
  static auto *fake = new FakeCtrl;
  return *fake;
}

// Contexts still present were not completed, so their boxes are freed here; a box must therefore
// come from malloc or be null. next_id_ is not set back, which keeps an id left over from one test
// from naming a context of the next.
void FakeCtrl::Reset() {
  std::lock_guard lock(mu_);
  for (auto &[id, m] : msgs_) marsh_pkgdist_file_send_ctrl_free_ext(&m.rec, free, nullptr, 0);
  msgs_.clear();
  for (auto &[id, c] : ctx_) free(c.second);
  ctx_.clear();
  known_.clear();
  fail_send = 0;
}

// Returns the messages in id order. The copies are shallow: pointers inside rec still refer to
// memory held by msgs_, so they are good only until that message is completed, removed or reset.
std::vector<CtrlMsg> FakeCtrl::Messages() {
  std::lock_guard lock(mu_);
  std::vector<CtrlMsg> out;
  for (auto &[id, m] : msgs_) out.push_back(m);
  return out;
}

// Takes the callback and its box out and erases the context and message under the lock, then calls
// back with the lock released. The callback may enter this class again, and mu_ is not recursive,
// so calling it inside the block could deadlock. An unknown id fails the test and returns before
// anything is called.
void FakeCtrl::Complete(uint32_t id, uint64_t status, std::vector<node_status> nodes) {
  pkgdist_ctrl_mc_status_cb cb = nullptr;
  void *ctx = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = ctx_.find(id);
    ASSERT_NE(it, ctx_.end()) << "no context " << id;
    cb = it->second.first;
    ctx = it->second.second;
    ctx_.erase(it);
    auto m = msgs_.find(id);
    if (m != msgs_.end()) {
      marsh_pkgdist_file_send_ctrl_free_ext(&m->second.rec, free, nullptr, 0);
      msgs_.erase(m);
    }
  }
  // An empty list is passed as null with count 0. Otherwise the array lives in this call's own
  // vector, so it is gone once Complete returns.
  cb(status, ctx, nodes.empty() ? nullptr : nodes.data(), static_cast<uint32_t>(nodes.size()));
}

void FakeCtrl::SetKnown(std::set<uint32_t> ips) {
  std::lock_guard lock(mu_);
  known_ = std::move(ips);
}

bool FakeCtrl::Known(uint32_t ip) {
  std::lock_guard lock(mu_);
  return known_.count(ip) != 0;
}

uint64_t FakeCtrl::AllocCtx(pkgdist_ctrl_mc_status_cb cb, void *ctx, uint32_t *id) {
  std::lock_guard lock(mu_);
  *id = next_id_++;
  ctx_[*id] = {cb, ctx};
  return 0;
}

// Only forgets the entry. Unlike Reset it does not free the box, which stays with the caller.
uint8_t FakeCtrl::FreeCtx(uint32_t id) {
  std::lock_guard lock(mu_);
  ctx_.erase(id);
  return 0;
}

uint64_t FakeCtrl::Add(uint32_t id, const void *buf, size_t len, uint32_t card_class, const uint32_t *dest,
                       uint32_t n) {
  std::lock_guard lock(mu_);
  // The record is decoded last, into its place: an allocation that fails
  // before (the boundary tests make them fail) leaves nothing to free.
  CtrlMsg &m = msgs_[id];
  memset(&m.rec, 0, sizeof m.rec);
  m.id = id;
  m.card_class = card_class;
  // A null destination list leaves dests empty, whatever n says.
  if (dest != nullptr) m.dests.assign(dest, dest + n);
  // Box and callback are copied into the message so that a test can inspect them; both are null
  // when the id has no context.
  const auto ctx = ctx_.find(id);
  m.box = ctx != ctx_.end() ? ctx->second.second : nullptr;
  m.cb = ctx != ctx_.end() ? ctx->second.first : nullptr;
  // A record that does not decode marks the test as failed, but the caller still sees success and
  // runs on.
  if (marsh_pkgdist_file_send_ctrl_decode_ext(&m.rec, static_cast<const uint8_t *>(buf), len, malloc, nullptr, 0) < 0) {
    ADD_FAILURE() << "file-control record does not decode";
  }
  return 0;
}

// An id without a message is ignored, and the context of the id is left in place.
void FakeCtrl::Remove(uint32_t id) {
  std::lock_guard lock(mu_);
  auto m = msgs_.find(id);
  if (m != msgs_.end()) {
    marsh_pkgdist_file_send_ctrl_free_ext(&m->second.rec, free, nullptr, 0);
    msgs_.erase(m);
  }
}

// Checks the frame and header first; off then tells where the body starts, and msg_id picks its
// decoder. Strings and arrays are copied into the Datagram before the decoded records are freed,
// so the result owns all it holds. Mismatches are reported with EXPECT, because a function that
// returns a value cannot use ASSERT.
Datagram Decode(const uint8_t *buf, size_t len) {
  Datagram d;
  d.length = len;
  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  EXPECT_EQ(pkgdist::data::DecodeDataFrame(buf, len, &hdr, &off, &rc), pkgdist::data::DataFrameFault::kNone);
  d.msg_id = hdr.msg_id;
  d.node_ip = hdr.node_ip;
  const uint8_t *b = buf + off;
  const size_t bl = len - off;
  if (d.msg_id == pkgdist::data::kFileInfo) {
    pkgdist_data_send_file_info fi;
    EXPECT_EQ(marsh_pkgdist_data_send_file_info_decode_ext(&fi, b, bl, malloc, nullptr, 0), 0);
    d.file_id = fi.file_id;
    // A std::string must not be built from a null pointer, so a missing name becomes an empty one.
    d.name = fi.name != nullptr ? fi.name : "";
    d.size = fi.size;
    d.segment_size = fi.segment_size;
    d.status = fi.status;
    d.mode = fi.mode;
    d.mtime = fi.mtime;
    d.node_ips.assign(fi.node_ips, fi.node_ips + fi.node_ips_count);
    d.is_symlink = fi.is_symlink != 0;
    d.storage_loc = fi.storage_loc;
    marsh_pkgdist_data_send_file_info_free_ext(&fi, free, nullptr, 0);
  } else if (d.msg_id == pkgdist::data::kSegment) {
    pkgdist_data_send_segment s;
    EXPECT_EQ(marsh_pkgdist_data_send_segment_decode_ext(&s, b, bl, malloc, nullptr, 0), 0);
    d.file_id = s.file_id;
    d.segment = s.segment;
    // Tests whether the field is present, not what value it carries.
    d.resend = pkgdist_data_send_segment_has_resend(&s) != 0;
    d.data.assign(s.data, s.data + s.data_len);
    marsh_pkgdist_data_send_segment_free_ext(&s, free, nullptr, 0);
  } else if (d.msg_id == pkgdist::data::kMissDone) {
    pkgdist_data_send_miss_done m;
    EXPECT_EQ(marsh_pkgdist_data_send_miss_done_decode_ext(&m, b, bl, malloc, nullptr, 0), 0);
    d.file_id = m.file_id;
    d.name = m.name != nullptr ? m.name : "";
    d.node_ips.assign(m.node_ips, m.node_ips + m.node_ips_count);
    d.storage_loc = m.storage_loc;
    marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
  } else {
    ADD_FAILURE() << "unexpected kind " << d.msg_id;
  }
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
  return d;
}

// Runs on the loop's thread. The nodes are copied because the array belongs to the status record,
// and the thread id is kept so that a test can check where the callback ran.
void StatusCb(uint64_t status, int file_type, uint32_t xact_id, void *ctx, node_status *nodes, uint32_t node_cnt) {
  g_status.Add(
      {status, file_type, xact_id, ctx, std::vector<node_status>(nodes, nodes + node_cnt), std::this_thread::get_id()});
}

void DataSendTest::SetUp() {
  // Saved before the holds are changed below, so that TearDown can restore the timing for later
  // tests.
  saved_sto_ = G_data_sto;
  ResetForTest();
  FakeCtrl::Get().Reset();
  FakeCtrl::Get().SetKnown({R1, R2, R3});
  // Throws away events left by an earlier test.
  g_status.Take();
  {
    std::lock_guard lock(g_sent_mu);
    g_sent.clear();
  }
  g_io.now = RealNow;
  g_io.send_to = RecordSend;
  g_io.send_many = RecordSendMany;
  g_io.start_thread = NoThread;
  G_my_node_ip = kLeadIp;
  G_data_sto.single_resend_hold = 0;
  G_data_sto.file_info_hold = 0;
  RegisterStats();
  char tmpl[] = "/tmp/data_send_test.XXXXXX";
  // mkdtemp writes the final name into its argument, so tmpl has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  outside_ = tmpl;
  // The storage root is a subfolder, which leaves room in outside_ for files beyond the root that
  // are still removed with it.
  root_ = outside_ / "root";
  std::filesystem::create_directories(root_);
  ASSERT_EQ(instcomm_pkgdist_set_send_repository((root_.string() + "/").c_str(), 1), 0u);
  loop_ = std::make_unique<LoopThread>();
}

void DataSendTest::TearDown() {
  // Contexts refer to the loop, so they are released while it still exists.
  ResetForTest();
  loop_.reset();
  for (auto &p : G_data_sw_repository) p[0] = '\0';
  G_data_sto = saved_sto_;
  std::error_code ec;
  // The error_code form does not throw, so a failed removal cannot break the teardown.
  std::filesystem::remove_all(outside_, ec);
}

// Holds the queue mutex as FilePassLocked requires and counts the passes that return true. If two
// passes succeed and the third call returns false, the result is 2. With max_passes 1 a second
// pass is not even tried. Queues that were never initialised give 0.
int DataSendTest::RunCarousel(int max_passes) {
  FileThreadState st;
  int passes = 0;
  pkgdist::MutexHold queues(G_pkgdist_filesq_mutex, __func__);
  if (G_send_file_queue_inited == 1) {
    bool pending = false;
    uint64_t wait = 0;
    while (passes < max_passes && FilePassLocked(queues, &st, &pending, &wait)) ++passes;
  }
  return passes;
}

// Each entry is chosen under the queue mutex but sent after it is released. One TxState serves the
// whole drain, so what a choice leaves in it is there for the next.
std::vector<Datagram> DataSendTest::DrainTx() {
  TxState st;
  for (;;) {
    DATA_Q2_ENTRY *e = nullptr;
    {
      pkgdist::MutexHold tx(G_pkgdist_dataq_mutex, __func__);
      if (G_data_tx_queue_inited == 1) e = TxChooseLocked(&st);
    }
    if (e == nullptr) break;
    TxSend(e);
  }
  std::vector<std::vector<uint8_t>> sent;
  {
    std::lock_guard lock(g_sent_mu);
    // Swapping takes the whole record in one step, so decoding needs no lock and the next drain
    // starts empty.
    sent.swap(g_sent);
  }
  std::vector<Datagram> out;
  for (auto &b : sent) out.push_back(Decode(b.data(), b.size()));
  return out;
}

std::vector<Datagram> DataSendTest::Pump() {
  std::vector<Datagram> all;
  for (;;) {
    const int passes = RunCarousel();
    auto got = DrainTx();
    // One quiet side is not enough, since each may give the other work. If round one runs 3 passes
    // and yields 5 datagrams, and round two yields neither, the 5 are returned.
    if (passes == 0 && got.empty()) break;
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

// The record behind rec must be of the type that msg_id selects, as the cast is unchecked. The
// buffer is as large as G_data_req_buffer, the request port's own. The frame goes straight to the
// request handler, without a socket. When from is 0 the sender is node itself; another value makes
// the source address differ from the one in the header.
void DataSendTest::Request(uint32_t msg_id, uint32_t node, const void *rec, uint32_t from) {
  std::vector<uint8_t> buf(1472);
  int64_t needed = 0;
  size_t n = 0;
  using namespace pkgdist::data;
  switch (msg_id) {
    case kSendReq:
      n = EncodeFrame(msg_id, node, *static_cast<const pkgdist_data_send_req *>(rec), buf.data(), buf.size(), &needed);
      break;
    case kReqSingle:
      n = EncodeFrame(msg_id, node, *static_cast<const pkgdist_data_send_req_single *>(rec), buf.data(), buf.size(),
                      &needed);
      break;
    case kReqDone:
      n = EncodeFrame(msg_id, node, *static_cast<const pkgdist_data_send_req_done *>(rec), buf.data(), buf.size(),
                      &needed);
      break;
  }
  // Also catches a msg_id outside the three cases, which leaves n at 0.
  ASSERT_GT(n, 0u);
  pkgdist_data_req_process_msg(buf.data(), n, from != 0 ? from : node);
}

void DataSendTest::SendReq(uint32_t node, const std::string &name, uint32_t loc, uint32_t type, uint32_t prio,
                           uint32_t from) {
  pkgdist_data_send_req r;
  memset(&r, 0, sizeof r);
  pkgdist_data_send_req_set_file_type(&r, type);
  pkgdist_data_send_req_set_storage_loc(&r, loc);
  pkgdist_data_send_req_set_prio(&r, prio);
  // The setter wants a non-const pointer. The string outlives its use, because Request encodes the
  // record before it returns.
  pkgdist_data_send_req_set_name(&r, const_cast<char *>(name.c_str()));
  Request(pkgdist::data::kSendReq, node, &r, from);
}

void DataSendTest::ReqSingle(uint32_t node, uint32_t file_id, uint32_t segment, uint32_t count, uint32_t from) {
  pkgdist_data_send_req_single r;
  memset(&r, 0, sizeof r);
  pkgdist_data_send_req_single_set_file_id(&r, file_id);
  pkgdist_data_send_req_single_set_segment(&r, segment);
  pkgdist_data_send_req_single_set_count(&r, count);
  Request(pkgdist::data::kReqSingle, node, &r, from);
}

void DataSendTest::ReqDone(uint32_t node, uint32_t file_id, const std::string &name, uint64_t status, uint32_t loc,
                           uint32_t from) {
  pkgdist_data_send_req_done r;
  memset(&r, 0, sizeof r);
  pkgdist_data_send_req_done_set_file_id(&r, file_id);
  pkgdist_data_send_req_done_set_status(&r, status);
  pkgdist_data_send_req_done_set_name(&r, const_cast<char *>(name.c_str()));
  pkgdist_data_send_req_done_set_storage_loc(&r, loc);
  Request(pkgdist::data::kReqDone, node, &r, from);
}

// Creates the folders in the name first, so "a/b" works, and replaces an existing file. The stream
// closes on return, so the bytes are written out by the time the caller uses the path.
std::filesystem::path DataSendTest::Write(const std::string &name, const std::vector<uint8_t> &bytes) {
  const auto p = root_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// The generator's sequence is fixed by the standard, so equal seeds give equal bytes and a test
// can rebuild what it wrote.
std::vector<uint8_t> DataSendTest::Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A row that does not exist reads as 0xFFFFFFFF, which keeps it apart from a counter at 0.
uint32_t DataSendTest::Dst(const char *row) {
  return platform_test::gauge_cell("PKGDIST_DST", "DST_Counters", row).value_or(0xFFFFFFFF);
}
uint32_t DataSendTest::Dss(const char *row) {
  return platform_test::gauge_cell("PKGDIST_DSS", "DSS_Counters", row).value_or(0xFFFFFFFF);
}

// The record is copied while the lock is held, since the live one may change or go away after the
// unlock.
std::optional<FILE_SEND_DB> DataSendTest::File(const std::string &name, uint32_t loc) {
  pkgdist_file_send_db_lock();
  pkgdist_file_path_key key{name.c_str(), loc};
  auto *f = static_cast<FILE_SEND_DB *>(pkgdist_db_find(&G_file_send_db, pkgdist_file_send_path_match, &key));
  std::optional<FILE_SEND_DB> out;
  if (f != nullptr) out = *f;
  pkgdist_file_send_db_unlock();
  return out;
}

}  // namespace pkgdist::data_send::testing

using pkgdist::data_send::testing::FakeCtrl;

extern "C" {

// Keeps only the multicast status callback, the one FakeCtrl::Complete calls; the others are
// ignored.
uint64_t pkgdist_ctrl_send_alloc_ctx(struct wheel *, pkgdist_ctrl_uc_msg_cb, pkgdist_ctrl_mc_status_cb mc_status_cb,
                                     pkgdist_ctrl_status_cb, pkgdist_ctrl_recv_chg_cb, void *ctx, uint32_t *id) {
  return FakeCtrl::Get().AllocCtx(mc_status_cb, ctx, id);
}
uint8_t pkgdist_ctrl_send_free_ctx(uint32_t id) { return FakeCtrl::Get().FreeCtx(id); }
// Separate from FakeCtrl's inner mutex, so the data side can hold this lock across add and send
// calls. The order is db_mu first, then mu_.
void pkgdist_ctrl_send_msg_db_lock(void) { FakeCtrl::Get().db_mu.lock(); }
void pkgdist_ctrl_send_msg_db_unlock(void) { FakeCtrl::Get().db_mu.unlock(); }
uint64_t pkgdist_ctrl_send_msg_add(uint32_t id, const void *buf, size_t len, uint32_t, uint32_t card_class,
                                   const uint32_t *dest_ids, uint32_t dest_cnt, uint8_t, uint8_t) {
  return FakeCtrl::Get().Add(id, buf, len, card_class, dest_ids, dest_cnt);
}
// A test sets fail_send to a nonzero status to make sends fail.
uint64_t pkgdist_ctrl_send_msg_id_send(uint32_t, uint8_t) { return FakeCtrl::Get().fail_send; }
void pkgdist_ctrl_send_msg_remove(uint32_t id) { FakeCtrl::Get().Remove(id); }
uint64_t pkgdist_ctrl_send_msg_add_send(uint32_t id, const void *buf, size_t len, uint32_t msg_class,
                                        uint32_t card_class, const uint32_t *dest_ids, uint32_t dest_cnt, uint8_t is_mc,
                                        uint8_t has_cb) {
  std::lock_guard lock(FakeCtrl::Get().db_mu);
  uint64_t st = pkgdist_ctrl_send_msg_add(id, buf, len, msg_class, card_class, dest_ids, dest_cnt, is_mc, has_cb);
  if (st == 0) st = pkgdist_ctrl_send_msg_id_send(id, 0);
  // A message that was not sent must not stay listed. With fail_send 5 the message is added, the
  // send returns 5, the message is removed and 5 is returned; the context remains for the caller
  // to free.
  if (st != 0) FakeCtrl::Get().Remove(id);
  return st;
}
const char *pkgdist_get_node_str_for_ip(uint32_t node_ip) {
  return FakeCtrl::Get().Known(node_ip) ? "card" : "unknown";
}

}  // extern "C"
