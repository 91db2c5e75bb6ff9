// Internal interface of the lead's control side: its records, tables and the
// pkgdist_ functions its files call among themselves (exported like every
// internal pkgdist_ function of the library).
//
// Lock order: the message store or the reassembly table (never both) before the
// node table; the context and client tables never together, nor with the store;
// the node table is let go around every call out of it.
#ifndef CTRL_SEND_INTERNAL_H
#define CTRL_SEND_INTERNAL_H
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "instcomm_pkgdist_ctrl_send.h"
#include "pkgdist_db.h"
#include "pkgdist_lead_calls.h"
#include "pkgdist_globals.h"
#include "platform/marsh_pkgdist.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

extern "C" {

// ---- Message store ----------------------------------------------------------

typedef struct CTRL_SEND_MSG_RXMT {
  uint32_t count;  // resends of the segment
  uint64_t last;   // tick time of its last resend
} CTRL_SEND_MSG_RXMT;

// One control message waiting for acknowledgement.
typedef struct CTRL_SEND_DB {
  struct CTRL_SEND_DB *next;
  uint32_t id;
  uint32_t msg_class;
  uint32_t card_class;
  uint32_t sequence;
  uint8_t is_mc;
  uint8_t has_cb;
  uint32_t node_ip;  // unicast: the receiver
  struct pkgdist_ctrl_msg *segments;
  CTRL_SEND_MSG_RXMT *rxmt;
  uint32_t seg_count;
  node_status *nodes;  // multicast: one entry per expected receiver
  uint32_t node_cnt;
  uint64_t last_send;
  uint64_t added;
} CTRL_SEND_DB;

typedef struct pkgdist_ctrl_uc_seq_key {
  uint32_t sequence;
  uint32_t node_ip;
} pkgdist_ctrl_uc_seq_key;

extern pkgdist_db G_ctrl_send_msg_db;
extern pkgdist_db G_ctrl_send_rx_msg_db;
extern pkgdist_db G_ctrl_node_db;
extern pkgdist_db G_ctrl_send_tubo_db;
extern pkgdist_db G_ctrl_send_ctx_db;

extern int G_ctrl_mc_tx_socket;
extern struct sockaddr_in G_ctrl_mc_tx_send_addr;
extern uint32_t G_ctrl_mc_sequence;
extern uint64_t G_ctrl_msg_last_send;
extern uint8_t G_ctrl_recv_cb_registered;
extern uint8_t G_ctrl_uc_rx_thread_running;
extern uint8_t G_ctrl_uc_rx_buffer[1472];

extern uint32_t *pkgdist_cst_gauge_counter_hdl;
extern uint32_t *pkgdist_cst_gauge_histogram_hdl;
extern uint32_t *pkgdist_css_gauge_counter_hdl;
extern uint32_t *pkgdist_css_gauge_histogram_hdl;

uint64_t pkgdist_ctrl_send_msg_send(const struct pkgdist_ctrl_msg *segment, uint32_t sequence, uint32_t segment_no,
                                    uint8_t is_mc, uint32_t card_class, uint32_t node_ip);
uint64_t pkgdist_ctrl_send_ping_send(void);
uint64_t pkgdist_ctrl_send_ack_send(uint8_t is_ack, uint32_t node_ip, uint32_t sequence, uint8_t has_segment,
                                    uint32_t segment);
void pkgdist_ctrl_send_msg_db_free(CTRL_SEND_DB *msg);
uint8_t pkgdist_ctrl_send_msg_mc_seq_match(const void *msg, const void *sequence);
uint8_t pkgdist_ctrl_send_msg_uc_seq_match(const void *msg, const void *key);

// ---- Start-up and sockets ----------------------------------------------------

uint64_t pkgdist_ctrl_send_mc_tx_port_init(void);
uint64_t pkgdist_ctrl_send_uc_tx_port_init(void);

// ---- Receive thread -----------------------------------------------------------

uint64_t pkgdist_ctrl_send_uc_rx_port_init(void);
uint64_t pkgdist_ctrl_send_uc_rx_start(void);
void *pkgdist_ctrl_send_uc_rx_thread(void *arg);
void pkgdist_ctrl_send_process_msg(const void *buf, size_t size);
void pkgdist_ctrl_send_chk_timeout(void);

// ---- Reassembly of receivers' messages --------------------------------------

typedef struct CTRL_SEND_RX_MSG {
  struct CTRL_SEND_RX_MSG *next;
  uint32_t sequence;
  uint32_t node_ip;
  uint32_t msg_class;
  uint8_t *buf;
  uint64_t total_size;
  uint32_t segment_size;
  uint8_t *bitmap;
  uint32_t seg_count;
  uint32_t rcvd_count;
  uint32_t nack_count;
  uint64_t stamp;
} CTRL_SEND_RX_MSG;

void pkgdist_ctrl_send_process_ctrl_msg(const struct pkgdist_ctrl_msg_hdr *hdr, const void *body, size_t body_len);
void pkgdist_ctrl_send_rx_msg_db_lock(void);
void pkgdist_ctrl_send_rx_msg_db_unlock(void);
void pkgdist_ctrl_send_rx_msg_db_free(CTRL_SEND_RX_MSG *entry);
uint8_t pkgdist_ctrl_send_rx_msg_seq_match(const void *entry, const void *key);
uint8_t pkgdist_ctrl_send_is_segment_set(const CTRL_SEND_RX_MSG *entry, uint32_t segment);
void pkgdist_ctrl_send_set_segment(CTRL_SEND_RX_MSG *entry, uint32_t segment);
uint8_t pkgdist_ctrl_send_all_segments_set(const CTRL_SEND_RX_MSG *entry);

// ---- Receiver node database ---------------------------------------------------

typedef struct pkgdist_ctrl_node {
  struct pkgdist_ctrl_node *next;
  uint32_t node_ip;
  struct nodeid *nodeid;
  uint32_t msg_nodeid;
  char node_str[32];
  uint32_t card_class;
  uint32_t pid;
  uint8_t alive;
  uint32_t next_uc_sequence;
  uint32_t recv_uc_sequence;
  uint64_t last_heard;
} pkgdist_ctrl_node;

int pkgdist_ctrl_update_node_db(const struct pkgdist_ctrl_msg_hdr *hdr);
int pkgdist_ctrl_node_check_dead(void);
uint32_t pkgdist_node_class_count(uint32_t card_class, uint32_t **ips);
struct nodeid *pkgdist_get_nodeid_for_ip(uint32_t node_ip);
uint32_t pkgdist_ctrl_node_get_next_uc_sequence(uint32_t node_ip);
uint32_t pkgdist_ctrl_node_get_recv_uc_sequence(uint32_t node_ip);
int pkgdist_ctrl_node_set_recv_uc_sequence(uint32_t node_ip, uint32_t sequence);

// ---- Acknowledgements and completion ------------------------------------------

void pkgdist_ctrl_send_process_ping_reply(const struct pkgdist_ctrl_msg_hdr *hdr);
void pkgdist_ctrl_send_process_msg_ack(const struct pkgdist_ctrl_msg_hdr *hdr, uint8_t is_ack);
void pkgdist_ctrl_node_sequence_update(uint32_t node_ip, uint32_t ack_sequence, uint64_t status);

// ---- Client contexts and delivery ----------------------------------------------

void pkgdist_ctrl_send_msg_tubo_handler(tubo_handle *chan, void *arg);
void pkgdist_ctrl_send_status_tubo_handler(tubo_handle *chan, void *arg);
void pkgdist_ctrl_recv_chg_tubo_handler(tubo_handle *chan, void *arg);

uint64_t pkgdist_ctrl_send_msg_invoke_uc_cb(uint32_t msg_class, void *buf, size_t size, uint32_t node_ip,
                                            uint32_t sequence);
uint64_t pkgdist_ctrl_send_status_invoke_cb(uint32_t id, uint8_t is_mc, uint64_t status, node_status *nodes,
                                            uint32_t node_cnt, uint32_t node_ip, uint32_t sequence);
uint64_t pkgdist_ctrl_recv_chg_invoke_cb(uint32_t node_ip, uint32_t pid, uint8_t alive);
uint64_t pkgdist_ctrl_send_status_call_cb(uint32_t id, uint64_t status, node_status *nodes, uint32_t node_cnt);

// ---- Data send, called by the node table --------------------------------------
// A receiver that restarted ends its files with PKGDIST_WARN_PID_CHANGE. Defined
// by data send in the library; control send's own tests link a recording
// stand-in (../data_send_stub).

}  // extern "C"

namespace pkgdist::lead {

// Rows of the statistics tables.
enum CstCounter : uint32_t {
  kMcPingSent,
  kMcMsgSent,
  kMcRxmtMsgSent,
  kMcPingRplyRcv,
  kMcAckRecv,
  kMcNackRecv,
  kMcPingAck,
  kMcAckTimeout,
  kMcAckToMax,
  kUcMsgSent,
  kUcAckSent,
  kUcNackSent,
  kUcRxmtMsgSent,
  kUcMsgRecv,
  kUcAckRecv,
  kUcNackRecv,
  kUcRecvfromErr,
  kUcSelectFail,
  kUcBadPktRecv,
  kUcOutOfSeqRcv,
  kUcDupDropRcv,
  kUcMsgTimeout,
  kUcMsgMaxRtry,
  kUcAckTimeout,
  kUcAckToMax,
  kCstCounterRows
};
enum CstHistogram : uint32_t { kMcSendTime, kUcSendTime, kPingRtTime, kMcAckTime, kUcAckTime, kCstHistogramRows };
enum CssCounter : uint32_t {
  kMcAddMsg,
  kMcDeleteMsg,
  kUcAddMsg,
  kUcDeleteMsg,
  kRxAddMsg,
  kRxOosAddMsg,
  kRxDeleteMsg,
  kUcMsgCb,
  kMcStatusCb,
  kUcStatusCb,
  kRchgCb,
  kDstatusCb,
  kNewNode,
  kNewPid,
  kNodeDead,
  kNodeAlive,
  kCssCounterRows
};
enum CssHistogram : uint32_t { kMsgTuboTime, kStatusTuboTime, kRchgTuboTime, kCssHistogramRows };

void CountCst(CstCounter row);
void CountCss(CssCounter row);
// Adds |now - start| to a histogram row; nothing while its table is not registered.
void TimeCst(CstHistogram row, uint64_t start);
void TimeCss(CssHistogram row, uint64_t start);
// A time stamp for a later TimeCst/TimeCss, 0 while the table is not registered.
uint64_t CstStamp();
uint64_t CssStamp();

// Seams between the protocol and the outside, replaceable by tests: the clock
// and the one call that puts a datagram on the wire.
struct Io {
  uint64_t (*now)();
  ssize_t (*send_to)(int fd, const void *buf, size_t len, const struct sockaddr_in *to);
};
extern Io g_io;
inline uint64_t Now() { return g_io.now(); }

// Limits on what the wire can make the lead hold.
inline constexpr uint32_t kMaxGapFill = 256;           // placeholders made for one sequence jump
inline constexpr uint32_t kMaxRxEntriesPerNode = 512;  // reassembly entries of one receiver
inline constexpr uint32_t kDoneWindow = 1024;          // completed sequences remembered per receiver
inline constexpr uint32_t kMaxNodes = 4096;            // receivers the node table takes

// The lead's receive path with the datagram's source address: a datagram whose
// source differs from its header's node_ip is dropped as bad.
void ProcessDatagram(const uint8_t *buf, size_t size, uint32_t source_ip);

// Marks 1014 for the receiver in every waiting multicast message that still
// expects it, except the one of sequence `spare` (0: none), and completes those
// left with nothing pending.
void MarkRestarted(uint32_t node_ip, uint32_t spare);

// pkgdist_ctrl_update_node_db, sparing the multicast message of sequence
// `spare` from the restart marking: the message a new process acknowledges
// is one it did receive.
int UpdateNodeDb(const struct pkgdist_ctrl_msg_hdr *hdr, uint32_t spare);

// A fresh message id from the context table's counter (a message sent without
// a callback).
uint32_t NextMessageId();

// The timer's scans: stalled reassemblies, then overdue acknowledgements.
void ReassemblyScan();
void AckTimeoutScan();

void ResetReassemblyForTest();
void ResetClientsForTest();

// Registers the statistics tables (initialisation does; tests call it alone).
void RegisterStats();

// Test support: empties every table (freeing what they own) and resets the
// counters to their initial values. Only with no other thread using the lead.
void ResetForTest();
// Whether the calling thread holds the node table's lock.
bool NodeLockHeldByMe();

}  // namespace pkgdist::lead
#endif
