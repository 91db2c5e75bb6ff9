// Any datagram at the lead's port, in any order, with the clock moving: the
// lead must not crash, leak or grow without bound. The first byte of each input
// steers the clock, the timer and the odd message of the lead's own.
#include <stdint.h>
#include <string.h>

#include "ctrl_send_internal.h"

using namespace pkgdist::lead;

namespace {

uint64_t g_now = 1000000000000ull;

bool Setup() {
  g_io.now = [] { return g_now; };
  g_io.send_to = [](int, const void *, size_t len, const struct sockaddr_in *) { return static_cast<ssize_t>(len); };
  G_my_node_ip = 0xC612000A;
  G_ctrl_mc_tx_socket = 1000001;
  G_ctrl_uc_tx_socket = 1000002;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t steer = data[0];
  g_now += uint64_t{steer & 0x7u} * 100000000u;  // up to 700 ms
  if (steer & 0x40) {
    static const uint8_t msg[3000] = {};
    (void)instcomm_pkgdist_ctrl_send_mc_msg(msg, 1 + (steer & 0x3Fu) * 40, 2, 3, nullptr, 0, nullptr, nullptr, nullptr);
  }
  pkgdist_ctrl_send_process_msg(data + 1, size - 1);
  if (steer & 0x80) pkgdist_ctrl_send_chk_timeout();
  return 0;
}
