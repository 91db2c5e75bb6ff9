// Any sequence of datagrams on the data group and file-control messages, with
// the clock moving: the receiver must not crash, leak, write outside its
// storage roots or keep growing. An input is a list of items, each a 2-byte
// big-endian length and that many bytes; an item's first byte says what it is
// (data datagram from the lead, from another card, file-control message, time-out
// scan, lead change) and how far the clock moves first.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "data_recv_internal.h"

using namespace pkgdist::data_recv;

extern "C" {
uint32_t G_lead_uc_addr = 0;
char G_lead_node_str[32] = "unknown";
}

namespace {

constexpr uint32_t kLead = 0xC612000A;
constexpr uint32_t kMe = 0xC612000B;
uint64_t g_now = 1000000000000ull;
std::string g_root;
std::string g_shm;
unsigned g_runs = 0;

void Cleanup() {
  ResetForTest();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  for (const auto &e : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string n = "/" + e.path().filename().string();
    if (n.rfind(g_shm, 0) == 0) shm_unlink(n.c_str());
  }
}

bool Setup() {
  g_hooks.now = [] { return g_now; };
  g_hooks.send_to_lead = [](const void *, size_t len, uint32_t, uint16_t) { return static_cast<ssize_t>(len); };
  g_hooks.start_reception = [] { return uint64_t{0}; };
  G_my_node_ip = kMe;
  g_root = "/tmp/pkgdist-recv-fuzz-" + std::to_string(getpid()) + "/";
  g_shm = "/pkgdist-recv-fuzz-" + std::to_string(getpid()) + "-";
  instcomm_pkgdist_set_recv_repository(g_root.c_str(), 1, 0);
  instcomm_pkgdist_set_recv_repository(g_shm.c_str(), 2, 1);
  atexit(Cleanup);
  return true;
}

// The files a lead would be sending: on disk, in memory and a link.
void Seed() {
  pkgdist_file_recv_db_lock();
  (void)pkgdist_file_recv_add_file("f", 2, 1, 2, 2, 100);
  (void)pkgdist_file_recv_add_file("d/g", 2, 1, 2, 2, 100);
  (void)pkgdist_file_recv_add_file("m", 2, 2, 2, 2, 101);
  pkgdist_file_recv_db_unlock();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  G_lead_uc_addr = kLead;
  G_data_recv_file_last_msg = 0;
  Seed();
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    if (len == 0) continue;
    const uint8_t steer = data[at];
    g_now += uint64_t{(steer >> 3) & 0x7u} * 300000000u;
    const uint8_t *item = data + at + 1;
    const size_t item_len = len - 1;
    switch (steer & 0x7) {
      case 0:
      case 1:
        pkgdist_data_rx_process_msg(item, item_len, kLead);
        break;
      case 2:
        pkgdist_data_rx_process_msg(item, item_len, 0xC612000C);
        break;
      case 3: {
        void *copy = malloc(item_len + 1);
        memcpy(copy, item, item_len);
        (void)pkgdist_data_send_file_msg_hdlr(copy, item_len, 0);
        free(copy);
        break;
      }
      case 4:
        (void)pkgdist_data_recv_timeout();
        break;
      case 5:
        pkgdist_data_recv_new_lead();
        break;
      default:
        pkgdist_data_rx_process_msg(item, item_len, kLead);
        break;
    }
    at += len;
  }
  ResetForTest();
  if (++g_runs % 256 == 0) {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  }
  return 0;
}
