// Start-up of a receiver's control side: stored addresses and card class,
// trace buffers, statistics, the simulation stretch, the sockets and CTRL_RX.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ctrl_recv_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_status.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"
#include "platform/gauge.h"
#include "platform/nodeid.h"
#include "platform/query.h"

using namespace pkgdist;
using namespace pkgdist::recv;

namespace {

// Brings up the receiver's control side in one pass: init stores the caller's values in globals,
// opens the two trace buffers, registers the statistics, and then opens the receive sockets,
// starts CTRL_RX and opens the transmit socket. A trace or socket step that fails ends the pass
// with its status and the later steps are not run, while a failed statistics registration is only
// logged. The node identity arrives through a separate call that init does not depend on. The C
// entry points at the end wrap the functions of the same names in pkgdist::exported.
constexpr char kComponentPath[] = "./tessarin/system_pkg/install/inst_common/pkgdist/tarsomin";
constexpr char kCatalogueId[] = "3b8d0e6f21c94a7e9f05d4c1a2b7e860";
constexpr uint32_t kTracePoints = 361;

// Row order is the order of enum CrtCounter, because a counter is addressed by its row number:
// kMcAckSent is 3, so the fourth label must be the one for ACKs sent. Labels are padded with
// blanks to 15 characters.
const gauge_row kCrtCounterNames[] = {
    {"MC PING RECV   ", 0}, {"MC MSG RECV    ", 0}, {"MC PING RPLYSNT", 0}, {"MC ACK SENT    ", 0},
    {"MC NACK SENT   ", 0}, {"MC RECVFROM ERR", 0}, {"MC BAD PKT RECV", 0}, {"MC OUTOFSEQ RCV", 0},
    {"MC DUP DROP RCV", 0}, {"MC CARDCLS DROP", 0}, {"MC LEAD FO DROP", 0}, {"MC MSG TIMEOUT ", 0},
    {"MC MSG MAX RTRY", 0}, {"UC MSG RECV    ", 0}, {"UC ACK RECV    ", 0}, {"UC NACK RECV   ", 0},
    {"UC MSG SENT    ", 0}, {"UC ACK SENT    ", 0}, {"UC NACK SENT   ", 0}, {"UC RXMT MSGSENT", 0},
    {"UC RECVFROM ERR", 0}, {"UC BAD PKT RECV", 0}, {"UC OUTOFSEQ RCV", 0}, {"UC DUP DROP RCV", 0},
    {"UC MSG TIMEOUT ", 0}, {"UC MSG MAX RTRY", 0}, {"UC ACK TIMEOUT ", 0}, {"UC ACK TO MAX  ", 0},
    {"SELECT FAIL    ", 0},
};
const gauge_row kCrtHistogramNames[] = {
    {"UC SEND TIME   ", 0},
    {"UC ACK TIME    ", 0},
    {"MC RX TIME     ", 0},
    {"UC RX TIME     ", 0},
};
// Follows enum CrsCounter in the same way; a new counter needs its label here at the position of
// its enumerator.
const gauge_row kCrsCounterNames[] = {
    {"UC ADD MSG     ", 0}, {"UC DELETE MSG  ", 0}, {"RX ADD MC MSG  ", 0}, {"RX OOS ADD MC  ", 0},
    {"RX DELETE MC MS", 0}, {"RX ADD UC MSG  ", 0}, {"RX OOS ADD UC  ", 0}, {"RX DELETE UC MS", 0},
    {"MSG RECV CB    ", 0}, {"UC STATUS CB   ", 0}, {"LCHG CB        ", 0}, {"NEW LEAD       ", 0},
    {"NEW PID        ", 0},
};
const gauge_row kCrsHistogramNames[] = {
    {"MSG TUBO TIME  ", 0},
    {"STATUS TUBOTIME", 0},
    {"LCHG TUBO TIME ", 0},
};
// The last enumerator of each enum equals its number of rows, so a label added or dropped on one
// side alone stops the build. Two labels exchanged would still pass.
static_assert(sizeof kCrtCounterNames / sizeof kCrtCounterNames[0] == kCrtCounterRows);
static_assert(sizeof kCrtHistogramNames / sizeof kCrtHistogramNames[0] == kCrtHistogramRows);
static_assert(sizeof kCrsCounterNames / sizeof kCrsCounterNames[0] == kCrsCounterRows);
static_assert(sizeof kCrsHistogramNames / sizeof kCrsHistogramNames[0] == kCrsHistogramRows);

// The five times are stretched once per process: a second initialisation must
// not make them a hundred times their defaults.
bool g_stretched = false;

}  // namespace

// Each gauge_register call fills one of the four global handles. An error is logged and the next
// table is still tried, so start-up goes on without the table that failed.
void pkgdist::recv::RegisterStats() {
  static const uint32_t options = 2;
  // The C library's name of the running program without its directory, which registers the tables
  // under the process that uses the library.
  const char *prog = program_invocation_short_name;
  int rc = gauge_register("PKGDIST_CRT", "CRT_Counters", prog, 0, &options, kCrtCounterNames, kCrtCounterRows,
                          &pkgdist_crt_gauge_counter_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl recv transport counters gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_CRT", "CRT_Histograms", prog, 31, &options, kCrtHistogramNames, kCrtHistogramRows,
                      &pkgdist_crt_gauge_histogram_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl recv transport histograms gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_CRS", "CRS_Counters", prog, 1, &options, kCrsCounterNames, kCrsCounterRows,
                      &pkgdist_crs_gauge_counter_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl recv server counters gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_CRS", "CRS_Histograms", prog, 31, &options, kCrsHistogramNames, kCrsHistogramRows,
                      &pkgdist_crs_gauge_histogram_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl recv server histograms gauge register failed: %d\n", rc);
}

namespace pkgdist::exported {

uint64_t instcomm_pkgdist_ctrl_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port, uint16_t recv_port,
                                         uint32_t card_class, uint32_t my_ip, struct wheel *loop) {
  // Stored before anything can fail, so these values stay set even when init returns an error.
  // Note the crossing: lead_port goes to G_ctrl_rx_uc_port and recv_port to G_ctrl_tx_uc_port.
  // Both are uint16_t, so the compiler would not notice an exchange.
  G_ctrl_tx_mc_addr = mc_addr;
  G_ctrl_tx_mc_port = mc_port;
  G_ctrl_rx_uc_port = lead_port;
  G_ctrl_tx_uc_port = recv_port;
  G_my_card_class = card_class;
  G_my_node_ip = my_ip;

  // Evaluation stops at the first non-zero result, so configuration is enabled only once both
  // buffers are open, and no socket exists yet when this fails.
  if (krono_open_internal(&G_pkgdist_krono_err_hdl, "pkgdist_recv_err", 40000, kTracePoints, kComponentPath,
                          kCatalogueId, nullptr) != 0 ||
      krono_open_internal(&G_pkgdist_krono_lib_hdl, "pkgdist_recv_lib", 80000, kTracePoints, kComponentPath,
                          kCatalogueId, nullptr) != 0 ||
      krono_enable_configuration(G_pkgdist_krono_err_hdl, loop) != 0 ||
      krono_enable_configuration(G_pkgdist_krono_lib_hdl, loop) != 0) {
    return PKGDIST_ERR_SYS;
  }
  PD_INFO(1, "CTRL recv init - mc addr " PD_IP_FMT " port %d\n", PD_IP_ARGS(mc_addr), mc_port);
  PD_INFO(1, "CTRL recv init - uc addr " PD_IP_FMT " lead port %d recv port %d\n", PD_IP_ARGS(my_ip), lead_port,
          recv_port);
  RegisterStats();

  // Must come before CTRL_RX starts, so that the thread never runs with the shorter times. Only
  // times are multiplied; max_retries and sock_buf_size keep their values.
  if (platform_is_sim_platform() && !g_stretched) {
    g_stretched = true;
    G_ctrl_rto.select_timeout_us *= 10;
    G_ctrl_rto.timer_period *= 10;
    G_ctrl_rto.ack_timeout *= 10;
    G_ctrl_rto.nack_timeout *= 10;
    G_ctrl_rto.lead_timeout *= 10;
  }

  // Both receive sockets come before the thread that reads them. Each status is passed to the
  // caller unchanged, so a group join that fails leaves CTRL_RX unstarted and the transmit socket
  // unopened.
  uint64_t st = pkgdist_ctrl_recv_mc_rx_port_init();
  if (st != 0) return st;
  st = pkgdist_ctrl_recv_uc_rx_port_init();
  if (st != 0) return st;
  st = pkgdist_ctrl_recv_rx_start();
  if (st != 0) return st;
  return pkgdist_ctrl_recv_uc_tx_port_init();
}

// Keeps the pointer itself, so the caller's nodeid must outlive its use through G_my_nodeid. It is
// read at once and must not be null.
uint64_t instcomm_pkgdist_ctrl_recv_set_nodeid(struct nodeid *id) {
  G_my_nodeid = id;
  // Packs one byte per field: rack 1, slot 2, cpu 3 give 0x010203. A slot or cpu above 255 would
  // run into the field above it.
  pkgdist::StoreShared(G_my_msg_nodeid, (id->rack << 16) | (id->slot << 8) | id->cpu);
  char name[32] = "";
  (void)nodeid_to_str_external(id, name, sizeof name);
  PD_INFO(1, "CTRL recv set nodeid - 0x%x and location recieved is = %s \n", pkgdist::LoadShared(G_my_msg_nodeid),
          name);
  return 0;
}

}  // namespace pkgdist::exported

extern "C" {

// The qualified name in the body matters: unqualified, it would find this function again and
// recurse without end.
uint64_t instcomm_pkgdist_ctrl_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port, uint16_t recv_port,
                                         uint32_t card_class, uint32_t my_ip, struct wheel *loop) {
  return pkgdist::Guarded([&] {
    return pkgdist::exported::instcomm_pkgdist_ctrl_recv_init(mc_addr, mc_port, lead_port, recv_port, card_class, my_ip,
                                                              loop);
  });
}

uint64_t instcomm_pkgdist_ctrl_recv_set_nodeid(struct nodeid *id) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_ctrl_recv_set_nodeid(id); });
}

uint64_t pkgdist_ctrl_recv_uc_tx_port_init(void) {
  // Linux lets an unprivileged process set socket priorities 0 to 6 only; 7 needs a capability
  // such as CAP_NET_ADMIN.
  const int prio = 7;
  // Bound to the own address, so the lead can tell this receiver's datagrams by
  // their source.
  pkgdist::DatagramSocket s(&G_ctrl_uc_tx_socket, __func__, "ctrl uc tx");
  // Port 0 lets the kernel choose a free port. G_my_node_ip must already be stored, and the
  // outcome of the chained calls is reported by Install().
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio).Bind("bind", G_my_node_ip, 0);
  return s.Install();
}

}  // extern "C"
