// The lead's process-wide state, its statistics helpers and the seams to the
// clock and the wire.
#include <stdlib.h>
#include <sys/socket.h>

#include "ctrl_send_internal.h"
#include "instcomm_stats.h"
#include "platform/nodeid.h"
#include "platform/tick.h"

extern "C" {

// The first value is in microseconds, the other durations are in nanoseconds, and the last three
// are counts and a size. The values depend on each other: a dead timeout of 15 s leaves room for
// five ping periods of 3 s. The struct is not const, and tests change it.
pkgdist_ctrl_send_timing G_ctrl_sto = {
    125000,       // select_timeout_us
    200000000,    // dup_rxmt_window
    3000000000,   // ping_period
    1000000000,   // ping_period_after_send
    250000000,    // timer_period
    500000000,    // ack_timeout
    250000000,    // nack_timeout
    15000000000,  // node_dead_timeout
    5,            // max_retries
    3,            // max_rxmt_msgs
    524288,       // sock_buf_size
};

int G_ctrl_mc_tx_socket = -1;
struct sockaddr_in G_ctrl_mc_tx_send_addr = {};
// Holds the number used last, not the next one: a ping before any message carries 1, and the first
// multicast message gets 2.
uint32_t G_ctrl_mc_sequence = 1;
uint64_t G_ctrl_msg_last_send = 0;
uint8_t G_ctrl_recv_cb_registered = 0;
uint8_t G_ctrl_uc_rx_thread_running = 0;
// recvfrom cuts a longer datagram down to this size.
uint8_t G_ctrl_uc_rx_buffer[1472] = {};

pkgdist_db G_ctrl_send_msg_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_send_rx_msg_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_node_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_send_tubo_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_ctrl_send_ctx_db = PKGDIST_DB_INITIALIZER;

// These handles stay null until the statistics tables exist, and the stamp helpers below test the
// histogram ones for that.
uint32_t *pkgdist_cst_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_cst_gauge_histogram_hdl = nullptr;
uint32_t *pkgdist_css_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_css_gauge_histogram_hdl = nullptr;

}  // extern "C"

namespace pkgdist::lead {
namespace {

// MSG_NOSIGNAL makes a broken socket show up as an error return instead of a signal that could end
// the process.
ssize_t RealSendTo(int fd, const void *buf, size_t len, const struct sockaddr_in *to) {
  return sendto(fd, buf, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to), sizeof *to);
}

}  // namespace

// Tests replace these pointers to move time by hand or to make a send fail.
Io g_io = {tick_get_stamp_fast, RealSendTo};

void CountCst(CstCounter row) { instcomm_counter_bump(pkgdist_cst_gauge_counter_hdl, row); }
void CountCss(CssCounter row) { instcomm_counter_bump(pkgdist_css_gauge_counter_hdl, row); }
void TimeCst(CstHistogram row, uint64_t start) {
  instcomm_histogram_record(pkgdist_cst_gauge_histogram_hdl, row, start);
}
void TimeCss(CssHistogram row, uint64_t start) {
  instcomm_histogram_record(pkgdist_css_gauge_histogram_hdl, row, start);
}
// Returns 0 while no histogram is there to record into. The stamps use the real clock directly, so
// a clock replaced in g_io does not affect them.
uint64_t CstStamp() { return pkgdist_cst_gauge_histogram_hdl != nullptr ? tick_get_stamp_fast() : 0; }
uint64_t CssStamp() { return pkgdist_css_gauge_histogram_hdl != nullptr ? tick_get_stamp_fast() : 0; }

// Takes the locks one after another, never nested. Each entry is unlinked before it is freed,
// since the loops go back to the head of the list for the next one.
void ResetForTest() {
  {
    DbLock lock(G_ctrl_send_msg_db, __func__);
    while (auto *m = static_cast<CTRL_SEND_DB *>(G_ctrl_send_msg_db.first)) {
      pkgdist_db_remove(&G_ctrl_send_msg_db, m);
      pkgdist_ctrl_send_msg_db_free(m);
    }
    // Reset under the message store's lock, together with the messages that were numbered from it.
    G_ctrl_mc_sequence = 1;
  }
  ResetReassemblyForTest();
  ResetClientsForTest();
  {
    DbLock lock(G_ctrl_node_db, __func__);
    while (auto *e = static_cast<pkgdist_ctrl_node *>(G_ctrl_node_db.first)) {
      pkgdist_db_remove(&G_ctrl_node_db, e);
      if (e->nodeid != nullptr) nodeid_destroy(e->nodeid);
      free(e);
    }
  }
  pkgdist::StoreShared(G_ctrl_recv_cb_registered, 0);
  pkgdist::StoreShared(G_ctrl_msg_last_send, 0);
}

}  // namespace pkgdist::lead
