// Start-up of the lead's control side: stored addresses, trace buffers,
// statistics, the simulation stretch, sockets, CTRL_RX and the first ping.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ctrl_send_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_status.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"
#include "platform/gauge.h"
#include "platform/nodeid.h"
#include "platform/query.h"

using namespace pkgdist;
using namespace pkgdist::lead;

namespace {

constexpr char kComponentPath[] = "./tessarin/system_pkg/install/inst_common/pkgdist/tarsovel";
constexpr char kCatalogueId[] = "7c3e91a05d2b48f6a1e0c4d9b8f2365a";
constexpr uint32_t kTracePoints = 453;

// Labels are matched to CstCounter by position: entry 9, "UC MSG SENT", is kUcMsgSent, whose value
// is 9. A new counter needs its label at the same place in this table as in the enum.
const gauge_row kCstCounterNames[] = {
    {"MC PING SENT   ", 0}, {"MC MSG SENT    ", 0}, {"MC RXMT MSGSENT", 0}, {"MC PING RPLYRCV", 0},
    {"MC ACK RECV    ", 0}, {"MC NACK RECV   ", 0}, {"MC PING ACK    ", 0}, {"MC ACK TIMEOUT ", 0},
    {"MC ACK TO MAX  ", 0}, {"UC MSG SENT    ", 0}, {"UC ACK SENT    ", 0}, {"UC NACK SENT   ", 0},
    {"UC RXMT MSGSENT", 0}, {"UC MSG RECV    ", 0}, {"UC ACK RECV    ", 0}, {"UC NACK RECV   ", 0},
    {"UC RECVFROM ERR", 0}, {"UC SELECT FAIL ", 0}, {"UC BAD PKT RECV", 0}, {"UC OUTOFSEQ RCV", 0},
    {"UC DUP DROP RCV", 0}, {"UC MSG TIMEOUT ", 0}, {"UC MSG MAX RTRY", 0}, {"UC ACK TIMEOUT ", 0},
    {"UC ACK TO MAX  ", 0},
};
const gauge_row kCstHistogramNames[] = {
    {"MC SEND TIME   ", 0}, {"UC SEND TIME   ", 0}, {"PING RT TIME   ", 0},
    {"MC ACK TIME    ", 0}, {"UC ACK TIME    ", 0},
};
// In the order of CssCounter; entry 7, "UC MSG CB", is the kUcMsgCb that Deliver counts.
const gauge_row kCssCounterNames[] = {
    {"MC ADD MSG     ", 0}, {"MC DELETE MSG  ", 0}, {"UC ADD MSG     ", 0}, {"UC DELETE MSG  ", 0},
    {"RX ADD MSG     ", 0}, {"RX OOS ADD MSG ", 0}, {"RX DELETE MSG  ", 0}, {"UC MSG CB      ", 0},
    {"MC STATUS CB   ", 0}, {"UC STATUS CB   ", 0}, {"RCHG CB        ", 0}, {"DSTATUS CB     ", 0},
    {"NEW NODE       ", 0}, {"NEW PID        ", 0}, {"NODE DEAD      ", 0}, {"NODE ALIVE     ", 0},
};
const gauge_row kCssHistogramNames[] = {
    {"MSG TUBO TIME  ", 0},
    {"STATUS TUBOTIME", 0},
    {"RCHG TUBO TIME ", 0},
};
// These catch a missing or extra label at build time. They compare lengths only, so two swapped
// labels would still compile and show counts under the wrong names.
static_assert(sizeof kCstCounterNames / sizeof kCstCounterNames[0] == kCstCounterRows);
static_assert(sizeof kCstHistogramNames / sizeof kCstHistogramNames[0] == kCstHistogramRows);
static_assert(sizeof kCssCounterNames / sizeof kCssCounterNames[0] == kCssCounterRows);
static_assert(sizeof kCssHistogramNames / sizeof kCssHistogramNames[0] == kCssHistogramRows);

// The eight times are stretched once per process: a second initialisation
// must not make them a hundred times their defaults.
bool g_stretched = false;

}  // namespace

// A table that fails to register is logged and the others are still tried; start-up goes on
// without it.
void pkgdist::lead::RegisterStats() {
  static const uint32_t options = 2;
  const char *prog = program_invocation_short_name;
  int rc = gauge_register("PKGDIST_CST", "CST_Counters", prog, 0, &options, kCstCounterNames, kCstCounterRows,
                          &pkgdist_cst_gauge_counter_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl send transport counters gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_CST", "CST_Histograms", prog, 31, &options, kCstHistogramNames, kCstHistogramRows,
                      &pkgdist_cst_gauge_histogram_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl send transport histograms gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_CSS", "CSS_Counters", prog, 1, &options, kCssCounterNames, kCssCounterRows,
                      &pkgdist_css_gauge_counter_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl send server counters gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_CSS", "CSS_Histograms", prog, 31, &options, kCssHistogramNames, kCssHistogramRows,
                      &pkgdist_css_gauge_histogram_hdl);
  if (rc != 0) PD_ERR("ERR:%s: ctrl send server histograms gauge register failed: %d\n", rc);
}

namespace pkgdist::exported {

// The steps depend on their order: addresses first, because the socket functions read them from
// the globals, then tracing, statistics and time settings, then the receive side, and sending
// last. The first step to fail ends the sequence and its status is returned.
uint64_t instcomm_pkgdist_ctrl_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port, uint16_t recv_port,
                                         uint32_t my_ip, struct wheel *loop) {
  G_ctrl_tx_mc_addr = mc_addr;
  G_ctrl_tx_mc_port = mc_port;
  G_ctrl_rx_uc_port = lead_port;
  G_ctrl_tx_uc_port = recv_port;
  G_my_node_ip = my_ip;

  // The chain stops at the first call that fails, and any of the four failures gives the same
  // PKGDIST_ERR_SYS. Both traces are opened before their configuration is enabled, as that call
  // needs the handle.
  if (krono_open_internal(&G_pkgdist_krono_err_hdl, "pkgdist_send_err", 40000, kTracePoints, kComponentPath,
                          kCatalogueId, nullptr) != 0 ||
      krono_open_internal(&G_pkgdist_krono_lib_hdl, "pkgdist_send_lib", 80000, kTracePoints, kComponentPath,
                          kCatalogueId, nullptr) != 0 ||
      krono_enable_configuration(G_pkgdist_krono_err_hdl, loop) != 0 ||
      krono_enable_configuration(G_pkgdist_krono_lib_hdl, loop) != 0) {
    return PKGDIST_ERR_SYS;
  }
  PD_INFO(1, "CTRL send init - mc addr " PD_IP_FMT " port %d\n", PD_IP_ARGS(mc_addr), mc_port);
  PD_INFO(1, "CTRL send init - uc addr " PD_IP_FMT " lead port %d recv port %d\n", PD_IP_ARGS(my_ip), lead_port,
          recv_port);
  // Done before CTRL_RX starts, so that the thread's first counts and time stamps find their
  // tables.
  RegisterStats();

  // All eight times get the same factor, so their proportions hold, such as several timer periods
  // within one timeout. This comes before the receive thread starts, so it does not see a time
  // change while it runs.
  if (platform_is_sim_platform() && !g_stretched) {
    g_stretched = true;
    G_ctrl_sto.select_timeout_us *= 10;
    G_ctrl_sto.dup_rxmt_window *= 10;
    G_ctrl_sto.ping_period *= 10;
    G_ctrl_sto.ping_period_after_send *= 10;
    G_ctrl_sto.timer_period *= 10;
    G_ctrl_sto.ack_timeout *= 10;
    G_ctrl_sto.nack_timeout *= 10;
    G_ctrl_sto.node_dead_timeout *= 10;
  }

  // The receive port is opened and its thread started before anything is sent, so a reply to the
  // first ping finds a listener.
  uint64_t st = pkgdist_ctrl_send_uc_rx_port_init();
  if (st != 0) return st;
  st = pkgdist_ctrl_send_uc_rx_start();
  if (st != 0) return st;
  st = pkgdist_ctrl_send_mc_tx_port_init();
  if (st != 0) return st;
  st = pkgdist_ctrl_send_uc_tx_port_init();
  if (st != 0) return st;
  // Comes last because it needs the multicast socket and destination address set up above. Its
  // status becomes the result of the whole initialisation.
  return pkgdist_ctrl_send_ping_send();
}

uint64_t instcomm_pkgdist_ctrl_send_set_nodeid(struct nodeid *id) {
  // Keeps the pointer, not a copy, so the caller's nodeid must stay valid for as long as the lead
  // uses it. It must not be null, as the next line reads it.
  G_my_nodeid = id;
  // Packs the id into one word: rack 1, slot 2, cpu 3 gives 0x10203. Slot and cpu must each fit in
  // 8 bits, or they would run into the field above.
  pkgdist::StoreShared(G_my_msg_nodeid, (id->rack << 16) | (id->slot << 8) | id->cpu);
  PD_INFO(1, "CTRL send set nodeid - 0x%x\n", pkgdist::LoadShared(G_my_msg_nodeid));
  return 0;
}

}  // namespace pkgdist::exported

extern "C" {

uint64_t instcomm_pkgdist_ctrl_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port, uint16_t recv_port,
                                         uint32_t my_ip, struct wheel *loop) {
  return pkgdist::Guarded([&] {
    // The full qualification matters: the unqualified name would find this very function and
    // recurse.
    return pkgdist::exported::instcomm_pkgdist_ctrl_send_init(mc_addr, mc_port, lead_port, recv_port, my_ip, loop);
  });
}

uint64_t instcomm_pkgdist_ctrl_send_set_nodeid(struct nodeid *id) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_ctrl_send_set_nodeid(id); });
}

// Needs the lead's address and the multicast address and port in the globals, in host byte order,
// as they are converted here.
uint64_t pkgdist_ctrl_send_mc_tx_port_init(void) {
  // On Linux a socket priority above 6 requires the CAP_NET_ADMIN capability.
  const int prio = 7;
  // With a time to live of 3 a datagram can pass two routers; the third drops it.
  const unsigned char ttl = 3;
  in_addr ifaddr{};
  // Selects the outgoing interface by its address. Without it the kernel would choose one from the
  // routing table, perhaps on another network.
  ifaddr.s_addr = htonl(G_my_node_ip);
  // Bound to the lead's own address, so receivers can tell the lead's
  // datagrams by their source.
  pkgdist::DatagramSocket s(&G_ctrl_mc_tx_socket, __func__, "ctrl mc tx");
  // The results of the chained steps are not looked at one by one; the status from Install below
  // is the one that is checked. Port 0 lets the kernel pick a free source port.
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio)
      .Option("setsockopt ttl", IPPROTO_IP, IP_MULTICAST_TTL, ttl)
      .Option("setsockopt if", IPPROTO_IP, IP_MULTICAST_IF, ifaddr)
      .Bind("bind", G_my_node_ip, 0);
  if (const uint64_t st = s.Install(); st != 0) return st;
  memset(&G_ctrl_mc_tx_send_addr, 0, sizeof G_ctrl_mc_tx_send_addr);
  G_ctrl_mc_tx_send_addr.sin_family = AF_INET;
  G_ctrl_mc_tx_send_addr.sin_addr.s_addr = htonl(G_ctrl_tx_mc_addr);
  G_ctrl_mc_tx_send_addr.sin_port = htons(G_ctrl_tx_mc_port);
  return 0;
}

// Needs no multicast options and fills in no destination, since the receiver differs from message
// to message.
uint64_t pkgdist_ctrl_send_uc_tx_port_init(void) {
  const int prio = 7;
  pkgdist::DatagramSocket s(&G_ctrl_uc_tx_socket, __func__, "ctrl uc tx");
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio).Bind("bind", G_my_node_ip, 0);
  return s.Install();
}

}  // extern "C"
