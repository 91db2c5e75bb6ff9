/*
 * Records calls to the data-send functions instead of sending anything, so that a test can inspect
 * them afterwards. Each entry point starts a record that notes the calling thread and whether it
 * holds the node lock, adds its arguments and appends it to one list. That list is shared by all
 * threads and guarded by a mutex, which the reading functions take too.
 */
#include "data_send_stub.h"

#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <mutex>
#include <vector>

#include "ctrl_send_internal.h"

namespace {

std::mutex g_mu;
std::vector<pkgdist_data_send_stub_call> &Calls() {
  static auto *calls = new std::vector<pkgdist_data_send_stub_call>;  // outlives exiting threads
  return *calls;
}

pkgdist_data_send_stub_call Begin(uint32_t which) {
  pkgdist_data_send_stub_call c;
  // Fields that a given kind of call does not set read as zero.
  memset(&c, 0, sizeof c);
  c.which = which;
  // The kernel writes up to 16 bytes including the terminator, so the thread field must have room
  // for that.
  prctl(PR_GET_NAME, c.thread, 0, 0, 0);
  c.node_lock_held = pkgdist::lead::NodeLockHeldByMe() ? 1 : 0;
  return c;
}

void Record(const pkgdist_data_send_stub_call &c) {
  std::lock_guard lock(g_mu);
  Calls().push_back(c);
}

// A completion as the data side's: records the node array and frees the heap
// box holding the transaction id, as the real one must.
void Completion(uint32_t which, uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  pkgdist_data_send_stub_call c = Begin(which);
  c.status = status;
  c.node_cnt = node_cnt;
  // Stores at most 8 nodes, while node_cnt keeps the full number: for 12 nodes it says 12 and only
  // the first 8 are there.
  for (uint32_t i = 0; i < node_cnt && i < 8; ++i) c.nodes[i] = nodes[i];
  if (ctx != nullptr) {
    c.xact_id = *static_cast<uint32_t *>(ctx);
    free(ctx);
  }
  Record(c);
}

}  // namespace

extern "C" {

// Copies the record out under the lock, so the caller's copy outlives a later clear. An index past
// the end gives -1 and leaves out untouched.
int pkgdist_data_send_stub_get(uint32_t index, pkgdist_data_send_stub_call *out) {
  std::lock_guard lock(g_mu);
  if (index >= Calls().size()) return -1;
  *out = Calls()[index];
  return 0;
}

uint32_t pkgdist_data_send_stub_count(void) {
  std::lock_guard lock(g_mu);
  return static_cast<uint32_t>(Calls().size());
}

void pkgdist_data_send_stub_clear(void) {
  std::lock_guard lock(g_mu);
  Calls().clear();
}

uint64_t pkgdist_data_send_recv_change(uint32_t node_ip) {
  pkgdist_data_send_stub_call c = Begin(PKGDIST_STUB_RECV_CHANGE);
  c.node_ip = node_ip;
  Record(c);
  return 0;
}

void pkgdist_data_send_file_msg_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  Completion(PKGDIST_STUB_FILE_MSG_CB, status, ctx, nodes, node_cnt);
}

void pkgdist_data_send_file_cancel_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  Completion(PKGDIST_STUB_FILE_CANCEL_CB, status, ctx, nodes, node_cnt);
}

void pkgdist_data_send_file_delete_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  Completion(PKGDIST_STUB_FILE_DELETE_CB, status, ctx, nodes, node_cnt);
}

}  // extern "C"
