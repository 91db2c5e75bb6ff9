/*
 * Each entry point takes a zeroed record from Begin, which notes the calling thread and lock
 * state, adds its own fields and passes it to Record. Record appends it to one list and then tells
 * the observer. The get, count and clear functions share that list under g_mu, while the observer
 * pointer is atomic and needs no lock.
 */
#include "data_recv_stub.h"

#include <string.h>
#include <sys/prctl.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ctrl_recv_internal.h"

namespace {

std::mutex g_mu;
std::vector<pkgdist_data_recv_stub_call> &Calls() {
  static auto *calls = new std::vector<pkgdist_data_recv_stub_call>;  // outlives exiting threads
  return *calls;
}
std::atomic<void (*)(const pkgdist_data_recv_stub_call *)> g_observer{nullptr};

pkgdist_data_recv_stub_call Begin(uint32_t which) {
  pkgdist_data_recv_stub_call c;
  memset(&c, 0, sizeof c);
  c.which = which;
  c.lead_ip = pkgdist::LoadShared(G_lead_uc_addr);
  prctl(PR_GET_NAME, c.thread, 0, 0, 0);
  c.rx_lock_held = pkgdist::recv::RxLockHeldByMe() ? 1 : 0;
  return c;
}

void Record(const pkgdist_data_recv_stub_call &c) {
  {
    std::lock_guard lock(g_mu);
    Calls().push_back(c);
  }
  // Called after g_mu is released, so the observer can itself use get, count or clear without
  // deadlocking.
  if (auto *obs = g_observer.load()) obs(&c);
}

}  // namespace

extern "C" {

int pkgdist_data_recv_stub_get(uint32_t index, pkgdist_data_recv_stub_call *out) {
  std::lock_guard lock(g_mu);
  if (index >= Calls().size()) return -1;
  *out = Calls()[index];
  return 0;
}

uint32_t pkgdist_data_recv_stub_count(void) {
  std::lock_guard lock(g_mu);
  return static_cast<uint32_t>(Calls().size());
}

void pkgdist_data_recv_stub_clear(void) {
  std::lock_guard lock(g_mu);
  Calls().clear();
}

void pkgdist_data_recv_stub_observe(void (*observer)(const pkgdist_data_recv_stub_call *call)) {
  g_observer.store(observer);
}

uint64_t pkgdist_data_send_file_msg_hdlr(void *data, size_t len, uint32_t arg) {
  pkgdist_data_recv_stub_call c = Begin(PKGDIST_STUB_FILE_MSG_HDLR);
  c.len = len;
  c.arg = arg;
  // An empty message keeps this starting value as its hash; the multiplication wraps at 32 bits.
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<const uint8_t *>(data)[i]) * 16777619u;
  c.hash = h;
  Record(c);
  return 0;
}

void pkgdist_data_recv_new_lead(void) { Record(Begin(PKGDIST_STUB_NEW_LEAD)); }

}  // extern "C"
