// Start-up of the lead's data side, its storage locations, timing record and
// statistics tables.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "data_send_internal.h"
#include "instcomm_stats.h"
#include "pkgdist_boundary.h"
#include "pkgdist_trace.h"
#include "platform/gauge.h"
#include "platform/query.h"
#include "platform/strcopy.h"
#include "platform/tick.h"

extern "C" {

// Holds the data side's shared settings and statistics handles and brings that side up. Start-up
// stores the multicast address and the ports, registers the statistics tables, adapts the timing
// record to the platform, and last runs the two start calls of the request port. The count, time
// and mark helpers reach the tables through handles that registration fills in. Storage prefixes
// have their own entry point, which neither needs start-up to have run nor touches what it sets.
extern const char *__progname;

// The values are matched to fields by position, so their order must follow the struct's
// declaration; two swapped numbers would still compile. Units differ: req_select_usec is in
// microseconds, while file_idle_timeout is in nanoseconds, so 10000000000 is 10 s. These are the
// starting values, and start-up may overwrite or scale some of them.
pkgdist_data_send_timing G_data_sto = {
    250000,       // req_select_usec
    500000000,    // req_scan_period
    200000000,    // single_resend_hold
    200000000,    // file_info_hold
    100000000,    // throttle_wait
    3000000000,   // send_done_timeout
    10000000000,  // file_idle_timeout
    3000000,      // min_burst_time
    30,           // burst_size
    500,          // tx_queue_throttle
    20,           // max_single_burst
    20,           // max_prio_burst
    5,            // max_miss_done
    844800,       // req_rcvbuf_size
};

// Location n lives in row n - 1. A row holds at most 127 characters and the terminator, and stays
// an empty string until a prefix is set.
char G_data_sw_repository[6][128];
uint8_t G_data_file_buffer[1472];
uint32_t G_send_req_uc_addr = 0;

// Null until registration fills them in. The mark and stamp helpers test for null, so they can be
// called before start-up.
uint32_t *pkgdist_dst_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_dst_gauge_watermark_hdl = nullptr;
uint32_t *pkgdist_dst_gauge_histogram_hdl = nullptr;
uint32_t *pkgdist_dss_gauge_counter_hdl = nullptr;
uint32_t *pkgdist_dss_gauge_watermark_hdl = nullptr;
uint32_t *pkgdist_dss_gauge_histogram_hdl = nullptr;

}  // extern "C"

namespace pkgdist::data_send {
namespace {

uint64_t RealNow() { return tick_get_stamp_fast(); }

ssize_t RealSendTo(int fd, const void *buf, size_t len, const struct sockaddr_in *to) {
  return sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof *to);
}

int RealSendMany(int fd, struct mmsghdr *msgs, unsigned n) { return sendmmsg(fd, msgs, n, 0); }

// A row's position is its DstCounter value: CountDst(kMcDelay) bumps row 1, "MC DELAY". A new
// counter needs its row and its enum value at the same place. The other tables pair with their
// enums in the same way.
const gauge_row kDstCounters[] = {
    {"MC TX SENT     ", 0}, {"MC DELAY       ", 0}, {"MC FILE INFO   ", 0}, {"MC SINGLE SEG  ", 0},
    {"MC SEGMENT     ", 0}, {"MC MISS DONE   ", 0}, {"UC SNDREQ RECV ", 0}, {"UC SNDSINGLERCV", 0},
    {"UC SNDDONE RECV", 0}, {"UC RECVFROM ERR", 0}, {"UC SELECT FAIL ", 0}, {"UC BAD PKT RECV", 0},
    {"FILE ID NFOUND ", 0}, {"FILE NOT DONE  ", 0}, {"FILE DONE TMOUT", 0}, {"FILE TIMEOUT   ", 0}};
const gauge_row kDstWatermarks[] = {{"TX QHI PRIO    ", 1}, {"TX QMED PRIO   ", 1}, {"TX QLO PRIO    ", 1}};
const gauge_row kDstHistograms[] = {
    {"MC TX TIME     ", 0}, {"MC DELAY       ", 0}, {"TX QUEUE TIME  ", 0}, {"MISS DONE TIME ", 0}};
const gauge_row kDssCounters[] = {{"FILE ADD       ", 0}, {"FILE REMOVE    ", 0}, {"NODE ADD       ", 0},
                                  {"XAXT ADD       ", 0}, {"SEND ADD       ", 0}, {"SEND REMOVE    ", 0},
                                  {"FILE ERROR     ", 0}, {"CANCEL STATUSCB", 0}, {"FILE STATUS CB ", 0},
                                  {"FILE INFO DUP  ", 0}, {"FILE DATA DUP  ", 0}, {"FILE SINGLE DUP", 0}};
const gauge_row kDssWatermarks[] = {{"FILE INFO Q    ", 1}, {"FILE PRIO1 Q   ", 1}, {"FILE PRIO2 Q   ", 1},
                                    {"FILE PRIO3 Q   ", 1}, {"FILE PRIO4 Q   ", 1}, {"FILE SINGLE Q  ", 1}};
const gauge_row kDssHistograms[] = {{"FILE OPEN TIME ", 0},
                                    {"FILE READ TIME ", 0},
                                    {"FILE UNLINKTIME", 0},
                                    {"STATUS TUBOTIME", 0},
                                    {"READLINK TIME  ", 0}};

// These compare sizes only: a row missing from one side stops the build, but two rows in the wrong
// order pass.
static_assert(sizeof kDstCounters / sizeof kDstCounters[0] == kDstCounterRows);
static_assert(sizeof kDssCounters / sizeof kDssCounters[0] == kDssCounterRows);
static_assert(sizeof kDstHistograms / sizeof kDstHistograms[0] == kDstHistogramRows);
static_assert(sizeof kDssHistograms / sizeof kDssHistograms[0] == kDssHistogramRows);

// Watermark rows are updated under the owning queue's mutex.
void Mark(uint32_t *block, uint32_t row, uint32_t depth) {
  if (block == nullptr) return;
  auto *w = reinterpret_cast<gauge_watermark *>(block) + row;
  w->cur = depth;
  // With bit 1 set, or no flags at all, the row keeps the highest depth; bit 1 wins if bit 2 is
  // set too.
  if ((w->flags & 1u) != 0 || w->flags == 0) {
    if (depth > w->mark) {
      w->mark = depth;
      w->mark_time = tick_get_stamp_fast();
    }
  } else if ((w->flags & 2u) != 0 && (w->mark == 0 || depth < w->mark)) {
    // With only bit 2 set, the row keeps the lowest depth. A mark of 0 counts as not yet set, so
    // depths 7, 3, 5 leave 3 rather than 0.
    w->mark = depth;
    w->mark_time = tick_get_stamp_fast();
  }
}

}  // namespace

Io g_io = {RealNow, RealSendTo, RealSendMany, pkgdist_thread_create_detached};

void CountDst(DstCounter row) { instcomm_counter_bump(pkgdist_dst_gauge_counter_hdl, row); }
void CountDss(DssCounter row) { instcomm_counter_bump(pkgdist_dss_gauge_counter_hdl, row); }
void TimeDst(DstHistogram row, uint64_t start) {
  instcomm_histogram_record(pkgdist_dst_gauge_histogram_hdl, row, start);
}
void TimeDss(DssHistogram row, uint64_t start) {
  instcomm_histogram_record(pkgdist_dss_gauge_histogram_hdl, row, start);
}
// Without a histogram the clock is not read at all.
uint64_t DstStamp() { return pkgdist_dst_gauge_histogram_hdl != nullptr ? tick_get_stamp_fast() : 0; }
uint64_t DssStamp() { return pkgdist_dss_gauge_histogram_hdl != nullptr ? tick_get_stamp_fast() : 0; }
void MarkDst(DstWatermark row, uint32_t depth) { Mark(pkgdist_dst_gauge_watermark_hdl, row, depth); }
// Takes a plain number because DssWatermark names only the first of the priority rows. Priority 3
// is row kFilePrio1Q + 2 = 3, "FILE PRIO3 Q".
void MarkDss(uint32_t row, uint32_t depth) { Mark(pkgdist_dss_gauge_watermark_hdl, row, depth); }

void RegisterStats() {
  const uint32_t options = 2;
  struct Table {
    const char *group, *table;
    uint32_t kind;
    const gauge_row *rows;
    uint32_t n;
    uint32_t **hdl;
    const char *err;
  } tables[] = {
      {"PKGDIST_DST", "DST_Counters", GAUGE_KIND_TRANSPORT_COUNTERS, kDstCounters, kDstCounterRows,
       &pkgdist_dst_gauge_counter_hdl, "ERR:%s: data send transport counters gauge register failed: %d\n"},
      {"PKGDIST_DST", "DST_Watermarks", GAUGE_KIND_WATERMARK, kDstWatermarks, kDstWatermarkRows,
       &pkgdist_dst_gauge_watermark_hdl, "ERR:%s: data send transport watermark gauge register failed: %d\n"},
      {"PKGDIST_DST", "DST_Histograms", GAUGE_KIND_HISTOGRAM, kDstHistograms, kDstHistogramRows,
       &pkgdist_dst_gauge_histogram_hdl, "ERR:%s: data send transport histograms gauge register failed: %d\n"},
      {"PKGDIST_DSS", "DSS_Counters", GAUGE_KIND_SERVER_COUNTERS, kDssCounters, kDssCounterRows,
       &pkgdist_dss_gauge_counter_hdl, "ERR:%s: data send server counters gauge register failed: %d\n"},
      {"PKGDIST_DSS", "DSS_Watermarks", GAUGE_KIND_WATERMARK, kDssWatermarks, kDssWatermarkRows,
       &pkgdist_dss_gauge_watermark_hdl, "ERR:%s: data send server watermark gauge register failed: %d\n"},
      {"PKGDIST_DSS", "DSS_Histograms", GAUGE_KIND_HISTOGRAM, kDssHistograms, kDssHistogramRows,
       &pkgdist_dss_gauge_histogram_hdl, "ERR:%s: data send server histograms gauge register failed: %d\n"},
  };
  for (const Table &t : tables) {
    const int rc = gauge_register(t.group, t.table, __progname, t.kind, &options, t.rows, t.n, t.hdl);
    // A failure is logged and the loop goes on, so one refused table stops neither the others nor
    // start-up. The message carries the name of the start-up function, not of this one.
    if (rc != 0) PD_ERR_FOR("instcomm_pkgdist_data_send_init", t.err, rc);
  }
}

}  // namespace pkgdist::data_send

using namespace pkgdist::data_send;

namespace {
// The simulation factors are applied once, however often start-up runs.
bool g_sim_applied = false;
}  // namespace

namespace pkgdist::exported {

uint64_t instcomm_pkgdist_data_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port) {
  G_data_tx_mc_addr = mc_addr;
  G_data_tx_mc_port = mc_port;
  G_data_req_uc_port = req_port;
  // The address is in host order with its first byte on top: 0xEFFF0008 prints as 239.255.0.8.
  PD_INFO(2, "DATA send init - mc addr %d.%d.%d.%d port %d uc port %d\n", (int)((mc_addr >> 24) & 0xFF),
          (int)((mc_addr >> 16) & 0xFF), (int)((mc_addr >> 8) & 0xFF), (int)(mc_addr & 0xFF), mc_port, req_port);
  // The counter handle stands for all six tables. Once it is set, a repeated start-up skips
  // registration.
  if (pkgdist_dst_gauge_counter_hdl == nullptr) RegisterStats();
  (void)platform_get_pkgdist_batch_size(&G_data_sto.burst_size);
  PD_INFO(2, "DATA send init pkgdist batch size: '%d'\n", G_data_sto.burst_size);
  // The multiplications change the record in place, so a second pass would turn a select time of
  // 2500000 into 25000000. The flag prevents that.
  if (platform_is_sim_platform() && !g_sim_applied) {
    g_sim_applied = true;
    G_data_sto.req_select_usec *= 10;
    G_data_sto.req_scan_period *= 10;
    G_data_sto.send_done_timeout *= 10;
    G_data_sto.file_idle_timeout *= 10;
    G_data_sto.min_burst_time = 500000;
    G_data_sto.burst_size = 3;
  } else if (platform_is_sim_platform()) {
    // A repeated start-up has just asked the platform for its batch size again, which can replace
    // the 3 set the first time. The scaled times are still in place and are left alone.
    G_data_sto.burst_size = 3;
  }
  // The result of the batch size query is ignored, so this check is what keeps the burst at one or
  // more.
  if (G_data_sto.burst_size == 0) G_data_sto.burst_size = 1;
  // Comes after the timing record is settled, so the port is not set up with half-adjusted values.
  // If it fails, the request start is skipped, but the address, statistics and timing stay as set.
  const uint64_t st = pkgdist_data_send_req_port_init();
  if (st != 0) return st;
  return pkgdist_data_send_req_start();
}

uint64_t instcomm_pkgdist_set_send_repository(const char *prefix, int storage_loc) {
  if (prefix == nullptr) {
    // There is no length to report for a null prefix, so the message shows -1.
    PD_ERR("ERR:%s: path size of %zd exceeds max %d\n", (ssize_t)-1, 128);
    return PKGDIST_ERR_INVAL;
  }
  const size_t len = strlen(prefix);
  // 127 characters is the longest prefix that fits with its terminator. A longer one is refused
  // rather than cut, since a shortened prefix would name another path.
  if (len >= 128) {
    PD_ERR("ERR:%s: path size of %zd exceeds max %d\n", (ssize_t)len, 128);
    return PKGDIST_ERR_INVAL;
  }
  if (storage_loc < 1 || storage_loc > 6) {
    PD_ERR("ERR:%s: storage location value %d is invalid\n", storage_loc);
    return PKGDIST_ERR_INVAL;
  }
  // Reached only after all checks, so a refused call leaves the earlier prefix in place. The
  // prefix is stored as given, with no slash added; a second call for the same location replaces
  // the first.
  tessarin_sstrncpy(G_data_sw_repository[storage_loc - 1], prefix, 128);
  PD_INFO(2, "DATA Storage Loc %d '%s'\n", storage_loc, prefix);
  return 0;
}

}  // namespace pkgdist::exported

extern "C" {

uint64_t instcomm_pkgdist_data_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port) {
  // The full qualification matters: the bare name would find this wrapper itself and recurse
  // without end. The wrapper below has the same need.
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_data_send_init(mc_addr, mc_port, req_port); });
}

uint64_t instcomm_pkgdist_set_send_repository(const char *prefix, int storage_loc) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_set_send_repository(prefix, storage_loc); });
}

}  // extern "C"
