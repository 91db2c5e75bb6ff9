// A receiver's process-wide control state, its statistics helpers and the
// seams to the clock and the wire.
#include <stdlib.h>
#include <sys/socket.h>

#include "ctrl_recv_internal.h"
#include "instcomm_stats.h"
#include "platform/nodeid.h"
#include "platform/tick.h"

extern "C" {

// Apart from select_timeout_us, these are nanoseconds: the timer runs every 250 ms, an ACK is
// waited for 500 ms and a lead 7.5 s.
pkgdist_ctrl_recv_timing G_ctrl_rto = {
    125000,      // select_timeout_us
    250000000,   // timer_period
    500000000,   // ack_timeout
    250000000,   // nack_timeout
    7500000000,  // lead_timeout
    5,           // max_retries
    524288,      // sock_buf_size
};

uint32_t G_my_card_class = 0;
int G_ctrl_mc_rx_socket = -1;
// Starts at 1, unlike the zeroed sequence fields around it, and ResetForTest puts it back to 1
// under the message store's lock.
uint32_t G_ctrl_uc_sequence = 1;
uint32_t G_lead_uc_addr = 0;
uint32_t G_lead_pid = 0;
uint32_t G_lead_msg_nodeid = 0;
struct nodeid *G_lead_nodeid = nullptr;
char G_lead_node_str[32] = "";
uint64_t G_ctrl_last_lead_msg = 0;
uint32_t G_ctrl_mc_last_sequence = 0;
uint32_t G_ctrl_mc_last_ack_sequence = 0;
uint32_t G_ctrl_uc_last_sequence = 0;
uint8_t G_ctrl_lead_cb_registered = 0;
uint8_t G_ctrl_recv_rx_thread_running = 0;
uint8_t G_ctrl_recv_rx_buffer[1472] = {};

pkgdist_db G_ctrl_recv_tubo_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_recv_ctx_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_recv_msg_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_recv_rx_msg_db = PKGDIST_DB_INITIALIZER;

uint32_t *pkgdist_crt_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_crt_gauge_histogram_hdl = nullptr;
uint32_t *pkgdist_crs_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_crs_gauge_histogram_hdl = nullptr;

}  // extern "C"

namespace pkgdist::recv {
namespace {

ssize_t RealSendTo(int fd, const void *buf, size_t len, const struct sockaddr_in *to) {
  // MSG_NOSIGNAL turns a broken peer into an error return instead of a SIGPIPE that would end the
  // process.
  return sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to), sizeof *to);
}

}  // namespace

// Callers reach the clock and the wire through this pair, so a test can replace both with one
// assignment before any traffic starts.
Io g_io = {tick_get_stamp_fast, RealSendTo};

void CountCrt(CrtCounter row) { instcomm_counter_bump(pkgdist_crt_gauge_counter_hdl, row); }
void CountCrs(CrsCounter row) { instcomm_counter_bump(pkgdist_crs_gauge_counter_hdl, row); }
void TimeCrt(CrtHistogram row, uint64_t start) {
  instcomm_histogram_record(pkgdist_crt_gauge_histogram_hdl, row, start);
}
void TimeCrs(CrsHistogram row, uint64_t start) {
  instcomm_histogram_record(pkgdist_crs_gauge_histogram_hdl, row, start);
}
// Without a histogram the clock is not read and the start is 0. The stamp comes from the real
// clock, not from g_io, so a test's hand-moved time does not show in these timings.
uint64_t CrtStamp() { return pkgdist_crt_gauge_histogram_hdl != nullptr ? tick_get_stamp_fast() : 0; }
uint64_t CrsStamp() { return pkgdist_crs_gauge_histogram_hdl != nullptr ? tick_get_stamp_fast() : 0; }

uint64_t LeadResendSpan() {
  // Any setting is taken: a span past the clock's range is "for ever", never
  // one that wraps round to a short one.
  const unsigned __int128 r = uint64_t{G_ctrl_rto.max_retries} + 1;
  // The sum of the waits 1 + 2 + ... + r, plus one more ack_timeout. With the defaults r is 6, so
  // (21 + 1) * 500 ms gives 11 s.
  const unsigned __int128 span = (r * (r + 1) / 2 + 1) * G_ctrl_rto.ack_timeout;
  return span > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(span);
}

uint64_t LeadResendEnd(uint64_t now) {
  const uint64_t span = LeadResendSpan();
  // The room left above now is compared with the span before adding, so the sum itself cannot
  // wrap; a deadline out of range becomes UINT64_MAX.
  return now > UINT64_MAX - span ? UINT64_MAX : now + span;
}

void ResetForTest() {
  {
    DbLock lock(G_ctrl_recv_msg_db, __func__);
    // Each entry is unlinked before it is freed, because the loop reads the head of the list again
    // on every pass.
    while (auto *m = static_cast<CTRL_RECV_DB *>(G_ctrl_recv_msg_db.first)) {
      pkgdist_db_remove(&G_ctrl_recv_msg_db, m);
      pkgdist_ctrl_recv_msg_db_free(m);
    }
    G_ctrl_uc_sequence = 1;
  }
  {
    // The message store's lock has already been let go here, so the two locks are not nested.
    RxLock lock;
    ForgetReception();
  }
  ResetClientsForTest();
  // The global owns this nodeid; it is destroyed before the pointer is cleared, and a second reset
  // finds null and skips it.
  if (G_lead_nodeid != nullptr) nodeid_destroy(G_lead_nodeid);
  G_lead_nodeid = nullptr;
  pkgdist::StoreShared(G_lead_uc_addr, 0);
  pkgdist::StoreShared(G_lead_pid, 0);
  G_lead_msg_nodeid = 0;
  G_lead_node_str[0] = '\0';
  G_ctrl_last_lead_msg = 0;
  G_ctrl_mc_last_sequence = 0;
  G_ctrl_mc_last_ack_sequence = 0;
  G_ctrl_uc_last_sequence = 0;
  pkgdist::StoreShared(G_ctrl_lead_cb_registered, 0);
}

}  // namespace pkgdist::recv
