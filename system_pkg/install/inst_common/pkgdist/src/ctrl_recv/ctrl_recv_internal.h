// Internal interface of a receiver's control side: its process-wide state, its
// tables and the pkgdist_ functions its files call among themselves (exported
// like every internal pkgdist_ function of the library; data receive reads the
// lead state from here).
//
// Lock order: the reception table before data receive's file table and before
// the client tables; the lead-message table is never held with the client
// tables; no lock is held while a client callback runs.
#ifndef CTRL_RECV_INTERNAL_H
#define CTRL_RECV_INTERNAL_H
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "instcomm_pkgdist_ctrl_recv.h"
#include "pkgdist_db.h"
#include "pkgdist_globals.h"
#include "platform/marsh_pkgdist.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

extern "C" {

// ---- Process-wide state --------------------------------------------------------

extern uint32_t G_my_card_class;
extern int G_ctrl_mc_rx_socket;
extern uint32_t G_ctrl_uc_sequence;
extern uint32_t G_lead_uc_addr;  // 0 while no lead is known
extern uint32_t G_lead_pid;
extern uint32_t G_lead_msg_nodeid;
extern struct nodeid *G_lead_nodeid;
extern char G_lead_node_str[32];
extern uint64_t G_ctrl_last_lead_msg;
extern uint32_t G_ctrl_mc_last_sequence;
extern uint32_t G_ctrl_mc_last_ack_sequence;
extern uint32_t G_ctrl_uc_last_sequence;
extern uint8_t G_ctrl_lead_cb_registered;
extern uint8_t G_ctrl_recv_rx_thread_running;
extern uint8_t G_ctrl_recv_rx_buffer[1472];
extern pkgdist_db G_ctrl_recv_tubo_db;
extern pkgdist_db G_ctrl_recv_ctx_db;
extern pkgdist_db G_ctrl_recv_msg_db;
extern pkgdist_db G_ctrl_recv_rx_msg_db;

extern uint32_t *pkgdist_crt_gauge_counter_hdl;
extern uint32_t *pkgdist_crt_gauge_histogram_hdl;
extern uint32_t *pkgdist_crs_gauge_counter_hdl;
extern uint32_t *pkgdist_crs_gauge_histogram_hdl;

// ---- Start-up -------------------------------------------------------------------

uint64_t pkgdist_ctrl_recv_uc_tx_port_init(void);

// ---- Own messages to the lead ---------------------------------------------------

typedef struct CTRL_RECV_MSG_RXMT {
  uint32_t count;  // resends of the segment
  uint64_t last;   // tick time of its last resend
} CTRL_RECV_MSG_RXMT;

// One message to the lead waiting for its ACK.
typedef struct CTRL_RECV_DB {
  struct CTRL_RECV_DB *next;
  uint32_t id;
  uint32_t msg_class;
  uint8_t has_cb;
  uint32_t sequence;
  struct pkgdist_ctrl_msg *segments;
  CTRL_RECV_MSG_RXMT *rxmt;
  uint32_t seg_count;
  uint64_t last_sent;
  uint64_t added;
  uint8_t unsent;  // no transmission has reached a lead yet
} CTRL_RECV_DB;

void pkgdist_ctrl_recv_msg_db_lock(void);
void pkgdist_ctrl_recv_msg_db_unlock(void);
uint64_t pkgdist_ctrl_recv_msg_add(uint32_t id, const void *buf, size_t len, uint32_t msg_class, uint8_t has_cb);
uint64_t pkgdist_ctrl_recv_msg_id_send(uint32_t id, uint8_t retransmit);
uint64_t pkgdist_ctrl_recv_msg_send(const struct pkgdist_ctrl_msg *segment, uint32_t sequence, uint32_t segment_no);
void pkgdist_ctrl_recv_msg_remove(uint32_t id);
uint8_t pkgdist_ctrl_recv_msg_seq_match(const void *entry, const void *sequence);
void pkgdist_ctrl_recv_msg_db_free(CTRL_RECV_DB *entry);
void pkgdist_ctrl_recv_process_msg_ack(const struct pkgdist_ctrl_msg_hdr *hdr, uint8_t is_ack);

// ---- Ping replies, ACKs and NACKs -------------------------------------------------

uint64_t pkgdist_ctrl_recv_ping_reply_send(uint32_t sequence, uint8_t has_timestamp, uint64_t timestamp);
uint64_t pkgdist_ctrl_recv_ack_send(uint8_t is_ack, uint32_t sequence, uint8_t has_segment, uint32_t segment,
                                    uint8_t is_uc, uint32_t mc_ack_sequence);

// ---- Sockets, CTRL_RX and the time-out check ----------------------------------------

uint64_t pkgdist_ctrl_recv_mc_rx_port_init(void);
uint64_t pkgdist_ctrl_recv_uc_rx_port_init(void);
uint64_t pkgdist_ctrl_recv_rx_start(void);
void *pkgdist_ctrl_recv_rx_thread(void *arg);
void pkgdist_ctrl_recv_process_msg(const void *buf, size_t len, bool unicast);
void pkgdist_ctrl_recv_chk_timeout(void);

// ---- Lead tracking and pings --------------------------------------------------------

bool pkgdist_ctrl_recv_process_hdr(const struct pkgdist_ctrl_msg_hdr *hdr, bool is_ping);
void pkgdist_ctrl_recv_process_ping(const struct pkgdist_ctrl_msg_hdr *hdr);

// ---- Reception -----------------------------------------------------------------------

// One control message under reception, or a placeholder for a missing one.
typedef struct CTRL_RECV_RX_MSG {
  struct CTRL_RECV_RX_MSG *next;
  uint32_t sequence;
  uint32_t msg_class;
  uint8_t kind;  // 0 multicast, 1 unicast
  uint8_t *buf;
  uint64_t total_size;
  uint32_t segment_size;
  uint8_t *bitmap;
  uint32_t seg_count;
  uint32_t rcvd_count;
  uint32_t nack_count;
  uint64_t stamp;
} CTRL_RECV_RX_MSG;

void pkgdist_ctrl_recv_process_ctrl_msg(const struct pkgdist_ctrl_msg_hdr *hdr, const void *body, size_t body_len,
                                        bool unicast);
void pkgdist_ctrl_recv_rx_msg_db_lock(void);
void pkgdist_ctrl_recv_rx_msg_db_unlock(void);
uint8_t pkgdist_ctrl_recv_is_segment_set(const CTRL_RECV_RX_MSG *entry, uint32_t segment);
void pkgdist_ctrl_recv_set_segment(CTRL_RECV_RX_MSG *entry, uint32_t segment);
uint8_t pkgdist_ctrl_recv_all_segments_set(const CTRL_RECV_RX_MSG *entry);
void pkgdist_ctrl_recv_rx_msg_db_free(CTRL_RECV_RX_MSG *entry);

// ---- Client contexts and delivery -------------------------------------------------------

uint64_t pkgdist_ctrl_recv_alloc_ctx(struct wheel *loop, pkgdist_ctrl_msg_cb msg_cb, pkgdist_ctrl_status_cb status_cb,
                                     pkgdist_ctrl_lead_chg_cb lead_chg_cb, void *ctx, uint32_t *id);
uint8_t pkgdist_ctrl_recv_free_ctx(uint32_t id);
void pkgdist_ctrl_recv_msg_tubo_handler(tubo_handle *chan, void *arg);
void pkgdist_ctrl_recv_status_tubo_handler(tubo_handle *chan, void *arg);
void pkgdist_ctrl_lead_chg_tubo_handler(tubo_handle *chan, void *arg);
uint64_t pkgdist_ctrl_recv_msg_invoke_cb(uint32_t msg_class, void *data, size_t size, uint32_t sequence);
uint64_t pkgdist_ctrl_recv_status_invoke_cb(uint32_t id, uint64_t status, uint32_t sequence);
uint64_t pkgdist_ctrl_lead_chg_invoke_cb(uint32_t lead_ip, uint32_t lead_pid, uint8_t failover);

// ---- Data receive's entry points (stand-ins until data receive exists) ---------------------

uint64_t pkgdist_data_send_file_msg_hdlr(void *data, size_t len, uint32_t arg);
void pkgdist_data_recv_new_lead(void);

}  // extern "C"

namespace pkgdist::recv {

// Rows of the statistics tables.
enum CrtCounter : uint32_t {
  kMcPingRecv,
  kMcMsgRecv,
  kMcPingRplySnt,
  kMcAckSent,
  kMcNackSent,
  kMcRecvfromErr,
  kMcBadPktRecv,
  kMcOutOfSeqRcv,
  kMcDupDropRcv,
  kMcCardclsDrop,
  kMcLeadFoDrop,
  kMcMsgTimeout,
  kMcMsgMaxRtry,
  kUcMsgRecv,
  kUcAckRecv,
  kUcNackRecv,
  kUcMsgSent,
  kUcAckSent,
  kUcNackSent,
  kUcRxmtMsgSent,
  kUcRecvfromErr,
  kUcBadPktRecv,
  kUcOutOfSeqRcv,
  kUcDupDropRcv,
  kUcMsgTimeout,
  kUcMsgMaxRtry,
  kUcAckTimeout,
  kUcAckToMax,
  kSelectFail,
  kCrtCounterRows
};
enum CrtHistogram : uint32_t { kUcSendTime, kUcAckTime, kMcRxTime, kUcRxTime, kCrtHistogramRows };
enum CrsCounter : uint32_t {
  kUcAddMsg,
  kUcDeleteMsg,
  kRxAddMcMsg,
  kRxOosAddMc,
  kRxDeleteMcMs,
  kRxAddUcMsg,
  kRxOosAddUc,
  kRxDeleteUcMs,
  kMsgRecvCb,
  kUcStatusCb,
  kLchgCb,
  kNewLead,
  kNewPid,
  kCrsCounterRows
};
enum CrsHistogram : uint32_t { kMsgTuboTime, kStatusTuboTime, kLchgTuboTime, kCrsHistogramRows };

void CountCrt(CrtCounter row);
void CountCrs(CrsCounter row);
void TimeCrt(CrtHistogram row, uint64_t start);
void TimeCrs(CrsHistogram row, uint64_t start);
uint64_t CrtStamp();
uint64_t CrsStamp();
void RegisterStats();

// Seams between the protocol and the outside, replaceable by tests: the clock
// and the one call that puts a datagram on the wire.
struct Io {
  uint64_t (*now)();
  ssize_t (*send_to)(int fd, const void *buf, size_t len, const struct sockaddr_in *to);
};
extern Io g_io;
inline uint64_t Now() { return g_io.now(); }

// Limits on what the wire can make a receiver hold.
inline constexpr uint32_t kMaxGapFill = 256;     // placeholders made for one sequence jump
inline constexpr uint32_t kMaxRxEntries = 4096;  // entries of the reception table
inline constexpr uint32_t kDoneWindow = 1024;    // completed sequences remembered per stream
// A ping this far below the last multicast sequence comes from a lead that
// restarted with the same process id.
inline constexpr uint32_t kRestartDrop = 16;

// The whole span over which the lead resends one message before it gives up:
// (1 + 2 + ... + (max_retries + 1)) ack time-outs, plus one for slack. A given
// up multicast sequence is held back from the cumulative acknowledgement this
// long, so the lead ends it as not received rather than taking it as received.
uint64_t LeadResendSpan();
// now plus that span, or the clock's end where the sum would pass it.
uint64_t LeadResendEnd(uint64_t now);

// The receive path with the datagram's source address and socket: a datagram
// whose source differs from its header's node_ip is dropped as bad.
void ProcessDatagram(const uint8_t *buf, size_t size, bool unicast, uint32_t source_ip);

// Lead check of a datagram that arrived on the multicast (false) or unicast
// (true) socket; true to ignore it.
bool LeadCheck(const struct pkgdist_ctrl_msg_hdr *hdr, bool is_ping, bool unicast);
// A ping from either socket.
void ProcessPing(const struct pkgdist_ctrl_msg_hdr *hdr, bool unicast);

// Reception state kept besides the table, all under the table's lock.
// Multicast state is unknown after a lead change seen on the unicast socket,
// until the next ping or multicast segment sets it.
bool McStateKnown();
void SetMcState(uint32_t last, uint32_t ack);
// Forgets every entry, completed sequence and held sequence (a lead change).
void ForgetReception();
// Makes placeholders (with their NACKs) for multicast or unicast sequences
// [first, last_missing]; beyond kMaxGapFill only the newest are made, and for
// multicast the older ones are held back from the acknowledgement. Returns the
// highest sequence accounted for.
uint32_t FillGap(bool unicast, uint32_t first, uint32_t last_missing, uint64_t *status);
// Moves the cumulative multicast acknowledgement over finished sequences.
void AdvanceAck();
// The timer's scan of the reception table.
void ReceptionScan();
// The timer's scan of the own messages to the lead.
void LeadMsgScan();
// Sends stored messages that have not yet reached a lead (a lead became known).
void SendWaitingLeadMsgs();

// Pause between two attempts to join the control group, microseconds (1 s).
extern uint64_t g_join_retry_us;

// A fresh message id from the context table's counter.
uint32_t NextMessageId();

// Test support: empties every table and resets the state to its initial
// values. Only with no other thread using the receiver.
void ResetForTest();
void ResetClientsForTest();
void ResetLeadForTest();
// Whether the calling thread holds the reception table's lock.
bool RxLockHeldByMe();

// Scoped hold of the reception table's lock.
class RxLock {
 public:
  RxLock() { pkgdist_ctrl_recv_rx_msg_db_lock(); }
  ~RxLock() { pkgdist_ctrl_recv_rx_msg_db_unlock(); }
  RxLock(const RxLock &) = delete;
  RxLock &operator=(const RxLock &) = delete;
};

}  // namespace pkgdist::recv
#endif
