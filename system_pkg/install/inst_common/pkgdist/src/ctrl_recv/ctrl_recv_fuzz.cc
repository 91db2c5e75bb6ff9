// Any datagram on either receive socket, in any order, with the clock moving: a
// receiver must not crash, leak or grow without bound. The first byte of each
// input steers the clock, the socket, the timer and the odd message of the
// receiver's own.
#include <stdint.h>
#include <string.h>

#include "ctrl_recv_internal.h"

using namespace pkgdist::recv;

namespace {

uint64_t g_now = 1000000000000ull;

bool Setup() {
  g_io.now = [] { return g_now; };
  g_io.send_to = [](int, const void *, size_t len, const struct sockaddr_in *) { return static_cast<ssize_t>(len); };
  G_my_node_ip = 0xC612000B;
  G_my_card_class = 2;
  G_ctrl_uc_tx_socket = 1000003;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = Setup();
  (void)ready;
  if (size == 0) return 0;
  const uint8_t steer = data[0];
  g_now += uint64_t{steer & 0x7u} * 100000000u;  // up to 700 ms
  if (steer & 0x20) {
    static const uint8_t msg[3000] = {};
    (void)instcomm_pkgdist_ctrl_send_lead_msg(msg, 1 + (steer & 0x1Fu) * 90, 2, nullptr, nullptr, nullptr);
  }
  pkgdist_ctrl_recv_process_msg(data + 1, size - 1, (steer & 0x40) != 0);
  if (steer & 0x80) pkgdist_ctrl_recv_chk_timeout();
  return 0;
}
