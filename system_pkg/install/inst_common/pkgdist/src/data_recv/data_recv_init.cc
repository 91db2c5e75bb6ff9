// Start-up of a receiver's data side: the data group and ports, the timing
// record, the statistics, the request socket, the storage locations and the
// receive transaction ids.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data_recv_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_status.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"
#include "platform/gauge.h"
#include "platform/query.h"
#include "platform/strcopy.h"
#include "platform/tick.h"
#include "recv_names.h"

using namespace pkgdist::data_recv;

extern "C" {

// Holds the settings of a receiver's data side and brings it up: time-outs, storage locations,
// statistics tables and the socket that carries requests to the lead. Initialisation stores the
// group and ports, registers the statistics, lengthens the time-outs on a simulated platform and
// opens the socket; it starts no thread. Storage locations are set by separate calls, and
// CheckFileName judges a name against what is set at that moment. Protocol code reaches the clock,
// the socket and the thread start through g_hooks, which is filled here with the real functions.
pkgdist_data_recv_timing G_data_rto = {
    5000000,      // rx_select_usec
    500000000,    // timeout_period
    1000000000,   // file_info_timeout
    2000000000,   // segment_timeout
    2000000000,   // not_done_timeout
    30000000000,  // stat_life
    5,            // max_retries
    3145728,      // rcvbuf_size
};

// This array and the next are indexed by storage_loc - 1, so location 1 is row 0 and location 6 is
// row 5. A path can have up to 127 characters, as the terminating NUL needs the last byte.
char G_data_recv_repository[6][128];
uint8_t G_data_recv_memory[6];

// These handles are null until RegisterStats fills them in; Stamp returns 0 while its table is not
// registered.
uint32_t *pkgdist_drt_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_drt_gauge_watermark_hdl = nullptr;
uint32_t *pkgdist_drt_gauge_histogram_hdl = nullptr;
uint32_t *pkgdist_drs_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_drs_gauge_histogram_hdl = nullptr;

}  // extern "C"

namespace {

// The rows follow the order of DrtCounter, whose values serve as row numbers, so a new counter
// needs its name at the same position here. The other name tables pair with their enums in the
// same way.
const gauge_row kDrtCounterNames[] = {
    {"MC RX RECV     ", 0}, {"MC FILE INFO   ", 0}, {"MC SINGLE SEG  ", 0}, {"MC SEGMENT     ", 0},
    {"MC MISS DONE   ", 0}, {"MC SEND FILE   ", 0}, {"MC SEND CANCEL ", 0}, {"MC SEND DELETE ", 0},
    {"UC SNDREQ SENT ", 0}, {"UC SNDSINGLSENT", 0}, {"UC SNDDONE SENT", 0}, {"MC RECVFROM ERR", 0},
    {"MC SELECT FAIL ", 0}, {"MC BAD PKT RECV", 0}, {"MC OUTOFSEQ RCV", 0}, {"FILE INFO DROP ", 0},
    {"FILE SEG DUP   ", 0}, {"FILE NOT FOUND ", 0}, {"FILE SEG TOOBIG", 0}, {"FILE INFO TMOUT", 0},
    {"FILE MISSSEG TO", 0}, {"FILE SEG TMOUT ", 0}, {"FILE NOT DNE TO", 0}, {"FILE TIMEOUT   ", 0},
    {"MC QUEUE DROP  ", 0},
};
const gauge_row kDrtWatermarkNames[] = {{"FILE QUEUE     ", 1}};
const gauge_row kDrtHistogramNames[] = {
    {"UC SEND TIME   ", 0}, {"MC RX TIME     ", 0}, {"RX QUEUE TIME  ", 0},
    {"FILE INFO TIME ", 0}, {"MISS SEG TIME  ", 0},
};
const gauge_row kDrsCounterNames[] = {
    {"FILE ADD       ", 0}, {"FILE REMOVE    ", 0}, {"XAXT ADD       ", 0}, {"FILE ERROR     ", 0},
    {"FILE BADSTATRCV", 0}, {"FILE SKIP      ", 0}, {"FILE START CB  ", 0}, {"FILE XFER CB   ", 0},
    {"FILE DONE CB   ", 0}, {"STAT ADD       ", 0}, {"STAT REMOVE    ", 0}, {"RX THRD START  ", 0},
    {"RX THRD STOP   ", 0}, {"FILE THRD START", 0}, {"FILE THRD STOP ", 0},
};
const gauge_row kDrsHistogramNames[] = {
    {"FILE STAT TIME ", 0}, {"FILE OPEN TIME ", 0}, {"FILE WRITE TIME", 0}, {"FILE RENAMETIME", 0},
    {"FILE UNLINKTIME", 0}, {"FILE TUBO TIME ", 0}, {"SYMLINK TIME   ", 0},
};
// These checks compare lengths only. A counter added without a name fails to compile, but two
// swapped names would pass and label each other's values.
static_assert(sizeof kDrtCounterNames / sizeof kDrtCounterNames[0] == kDrtCounters);
static_assert(sizeof kDrtHistogramNames / sizeof kDrtHistogramNames[0] == kDrtHistograms);
static_assert(sizeof kDrsCounterNames / sizeof kDrsCounterNames[0] == kDrsCounters);
static_assert(sizeof kDrsHistogramNames / sizeof kDrsHistogramNames[0] == kDrsHistograms);

// The simulation stretch is applied once per process: a second initialisation
// must not make the times a hundred times their defaults.
bool g_stretched = false;

uint32_t g_receive_xact_id = 0;

// Taking the array by reference keeps its length in the type, so the count passed on registration
// follows the table by itself; a plain pointer would not match.
template <size_t N>
uint32_t Rows(const gauge_row (&)[N]) {
  return static_cast<uint32_t>(N);
}

// A failed registration is logged and passed over, so a receiver without some of its statistics
// still starts.
void RegisterStats() {
  static const uint32_t options = 2;
  const char *prog = program_invocation_short_name;
  int rc = gauge_register("PKGDIST_DRT", "DRT_Counters", prog, 0, &options, kDrtCounterNames, Rows(kDrtCounterNames),
                          &pkgdist_drt_gauge_counter_hdl);
  if (rc != 0) PD_ERR("ERR:%s: data recv transport counters gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_DRT", "DRT_Watermarks", prog, 32, &options, kDrtWatermarkNames, Rows(kDrtWatermarkNames),
                      &pkgdist_drt_gauge_watermark_hdl);
  if (rc != 0) PD_ERR("ERR:%s: data recv transport watermark gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_DRT", "DRT_Histograms", prog, 31, &options, kDrtHistogramNames, Rows(kDrtHistogramNames),
                      &pkgdist_drt_gauge_histogram_hdl);
  if (rc != 0) PD_ERR("ERR:%s: data recv transport histograms gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_DRS", "DRS_Counters", prog, 1, &options, kDrsCounterNames, Rows(kDrsCounterNames),
                      &pkgdist_drs_gauge_counter_hdl);
  if (rc != 0) PD_ERR("ERR:%s: data recv server counters gauge register failed: %d\n", rc);
  rc = gauge_register("PKGDIST_DRS", "DRS_Histograms", prog, 31, &options, kDrsHistogramNames, Rows(kDrsHistogramNames),
                      &pkgdist_drs_gauge_histogram_hdl);
  if (rc != 0) PD_ERR("ERR:%s: data recv server histograms gauge register failed: %d\n", rc);
}

// Takes the address and port in host order and converts both to network order. Returns sendto's
// own result, -1 with errno set on failure, and needs the socket that pkgdist_data_recv_req_init
// opens.
ssize_t SendToLead(const void *buf, size_t len, uint32_t lead_ip, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(lead_ip);
  return sendto(G_data_req_socket, buf, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

const Hooks kDefaultHooks = {tick_get_stamp_fast, SendToLead, pkgdist_data_recv_rx_start};

}  // namespace

namespace pkgdist::data_recv {

// A writable copy, so that tests can replace single functions and later restore them from
// DefaultHooks.
Hooks g_hooks = kDefaultHooks;

const Hooks &DefaultHooks() { return kDefaultHooks; }

// The location is checked before it is used as an index, since storage_loc - 1 would wrap for 0
// and land outside the array. A name found too long gives the ENAMETOOLONG status, and other
// faults give PKGDIST_ERR_INVAL. A null name or an invalid location also gives PKGDIST_ERR_INVAL,
// but without a log line.
uint64_t CheckFileName(const char *name, uint32_t storage_loc) {
  if (name == nullptr || !data::ValidStorageLoc(storage_loc)) return PKGDIST_ERR_INVAL;
  const NameFault f =
      CheckLocationName(G_data_recv_repository[storage_loc - 1], name, G_data_recv_memory[storage_loc - 1] != 0);
  if (f == NameFault::kNone) return 0;
  PD_ERR("ERR:%s: file %s of storage location %d refused: %s\n", name, storage_loc, NameFaultText(f));
  return f == NameFault::kTooLong ? instcomm_status_errno(ENAMETOOLONG) : PKGDIST_ERR_INVAL;
}

}  // namespace pkgdist::data_recv

namespace pkgdist::exported {

// G_my_node_ip must be set before this call, because the last step binds the request socket to it.
// The return value is that step's alone; a failed statistics registration does not show in it.
uint64_t instcomm_pkgdist_data_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port) {
  G_data_tx_mc_addr = mc_addr;
  G_data_tx_mc_port = mc_port;
  G_data_req_uc_port = req_port;
  PD_INFO(2, "DATA recv init - mc addr " PD_IP_FMT " port %d uc port %d\n", PD_IP_ARGS(mc_addr), mc_port, req_port);
  RegisterStats();
  // The retry count and the receive buffer size are not times and keep their values. Waits
  // computed from segment_timeout grow with it: QuietWait, a sixth of it, goes from 333333333 to
  // 3333333333.
  if (platform_is_sim_platform() && !g_stretched) {
    // The status of a finished file must outlive the lead's MISS DONE span,
    // which the lead stretches too.
    G_data_rto.rx_select_usec *= 10;
    G_data_rto.timeout_period *= 10;
    G_data_rto.file_info_timeout *= 10;
    G_data_rto.segment_timeout *= 10;
    G_data_rto.not_done_timeout *= 10;
    G_data_rto.stat_life *= 10;
    g_stretched = true;
  }
  return pkgdist_data_recv_req_init();
}

uint64_t instcomm_pkgdist_set_recv_repository(const char *path, uint32_t storage_loc, int in_memory) {
  if (path == nullptr) {
    PD_ERR("ERR:%s: path passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  const size_t len = strlen(path);
  // A length equal to the row size is refused too, because the terminating NUL needs a byte: 127
  // characters fit, 128 do not.
  if (len >= sizeof G_data_recv_repository[0]) {
    PD_ERR("ERR:%s: path size of %zd exceeds max %d\n", static_cast<ssize_t>(len),
           static_cast<int>(sizeof G_data_recv_repository[0]));
    return PKGDIST_ERR_INVAL;
  }
  if (!pkgdist::data::ValidStorageLoc(storage_loc)) {
    PD_ERR("ERR:%s: storage location value %d is invalid\n", storage_loc);
    return PKGDIST_ERR_INVAL;
  }
  tessarin_sstrncpy(G_data_recv_repository[storage_loc - 1], path, sizeof G_data_recv_repository[0]);
  // When this is nonzero, the location's files are shared-memory objects and the path is the
  // prefix of their names rather than a directory.
  G_data_recv_memory[storage_loc - 1] = static_cast<uint8_t>(in_memory);
  PD_INFO(2, "DATA Storage Loc %d '%s' Mem '%d'\n", storage_loc, path, G_data_recv_memory[storage_loc - 1]);
  return 0;
}

// Transaction id 0 is refused by instcomm_pkgdist_get_file and its cancel, so the counter steps
// over it when it wraps: after 4294967295 the first increment gives 0 and the second gives 1. The
// first id handed out is also 1.
uint32_t instcomm_pkgdist_get_receive_xact_id(void) {
  if (++g_receive_xact_id == 0) ++g_receive_xact_id;
  return g_receive_xact_id;
}

}  // namespace pkgdist::exported

extern "C" {

uint64_t instcomm_pkgdist_data_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_data_recv_init(mc_addr, mc_port, req_port); });
}

uint64_t pkgdist_data_recv_req_init(void) {
  const int prio = 4;
  // Bound to the own address, as the control sockets are: the lead takes a
  // request only from the address its header names, which on a card with
  // several addresses need not be the one the route would pick.
  pkgdist::DatagramSocket s(&G_data_req_socket, __func__, "data req");
  // Port 0 leaves the choice of the local port to the kernel. The outcome of these steps is not
  // looked at here, so the value returned by Install is the only status the caller gets.
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio).Bind("bind", G_my_node_ip, 0);
  return s.Install();
}

uint64_t instcomm_pkgdist_set_recv_repository(const char *path, uint32_t storage_loc, int in_memory) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_set_recv_repository(path, storage_loc, in_memory); });
}

// The 0 given to GuardedValue is the one value the counter does not hand out, so it cannot be
// mistaken for a transaction id.
uint32_t instcomm_pkgdist_get_receive_xact_id(void) {
  return pkgdist::GuardedValue(uint32_t{0}, [&] { return pkgdist::exported::instcomm_pkgdist_get_receive_xact_id(); });
}

}  // extern "C"
