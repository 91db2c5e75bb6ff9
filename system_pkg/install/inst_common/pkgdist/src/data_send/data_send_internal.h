// Internal interface of the lead's data side: its records, tables, queues and
// the pkgdist_ functions its files call among themselves (exported like every
// internal pkgdist_ function of the library).
//
// Lock order: the per-file table, then the file-queue mutex (a file is queued
// for the carousel while its record is held; the carousel lets the queue go
// before it takes a record), then the transmit mutex (which takes nothing
// under it but the statistics mutex). The transaction table and the per-file
// table are never held together, and both are let go before status delivery
// runs or control send's message table is taken.
#ifndef DATA_SEND_INTERNAL_H
#define DATA_SEND_INTERNAL_H
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/unique_fd.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_pkgdist_data_send.h"
#include "pkgdist_data_wire.h"
#include "pkgdist_db.h"
#include "pkgdist_globals.h"
#include "pkgdist_lead_calls.h"
#include "pkgdist_trace.h"
#include "platform/queue.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

extern "C" {

// ---- Start-up (statistics handles, buffers) ------------------------------------

extern uint8_t G_data_file_buffer[1472];
extern uint32_t G_send_req_uc_addr;
extern uint32_t *pkgdist_dst_gauge_counter_hdl;
extern uint32_t *pkgdist_dst_gauge_watermark_hdl;
extern uint32_t *pkgdist_dst_gauge_histogram_hdl;
extern uint32_t *pkgdist_dss_gauge_counter_hdl;
extern uint32_t *pkgdist_dss_gauge_watermark_hdl;
extern uint32_t *pkgdist_dss_gauge_histogram_hdl;

// ---- Status delivery to the caller's loop --------------------------------------

extern pkgdist_db G_data_send_tubo_db;
extern pkgdist_db G_data_send_ctx_db;

// A status context for one callback, keyed by transaction id and cancel flag
// (a key given twice: lookups find the oldest).
uint64_t pkgdist_data_send_alloc_ctx(struct wheel *loop, uint8_t cancel, int file_type, pkgdist_data_send_status_cb cb,
                                     void *ctx, uint32_t xact_id);
// True when the freed context held its channel's last reference.
bool pkgdist_data_send_free_ctx(uint32_t xact_id, uint8_t cancel);
// Posts a final status to the loop of the context of the key. The node array is
// handed over in every case; a status that cannot be posted frees the context.
uint64_t pkgdist_data_send_status_invoke_cb(uint32_t xact_id, uint8_t cancel, uint64_t status, node_status *nodes,
                                            uint32_t node_cnt);
uint8_t pkgdist_data_send_tubo_match(const void *client, const void *key);
uint8_t pkgdist_data_send_ctx_match(const void *ctx, const void *key);
void pkgdist_data_send_status_tubo_handler(tubo_handle *chan, void *arg);

// ---- Transactions ------------------------------------------------------------------

// What an opening hands to its file-control message's completion.
typedef struct DATA_XACT_BOX {
  uint32_t xact_id;
  uint8_t cancel_cb;  // the cancel has its own status context
} DATA_XACT_BOX;

typedef struct DATA_SEND_FILE_DB {
  struct DATA_SEND_FILE_DB *next;
  uint32_t xact_id;
  char **files;
  uint32_t num_files;
  uint32_t storage_loc;
  uint32_t file_type;
  uint32_t prio;
  uint32_t card_class;
  uint32_t *dest_ids;
  uint32_t dest_cnt;
  uint8_t status_cb;
  uint8_t cancel_cb;
  node_status *nodes;
  int32_t *done_cnt;
  uint32_t node_cnt;
  int32_t done_nodes;
  // Files each node has finished (node_cnt x num_files), so a node's result for
  // a file counts once however often it is reported.
  uint8_t *done_map;
} DATA_SEND_FILE_DB;

extern pkgdist_db G_data_send_file_db;

void pkgdist_data_send_file_db_lock(void);
void pkgdist_data_send_file_db_unlock(void);
uint64_t pkgdist_data_send_file_add(uint32_t xact_id, char **files, uint32_t num_files, uint32_t storage_loc,
                                    uint32_t file_type, uint32_t prio, uint32_t card_class, const uint32_t *dest_ids,
                                    uint32_t dest_cnt, uint8_t status_cb);
void pkgdist_data_send_file_remove(uint32_t xact_id);
// A node finished file `name` of the transaction with `status`. Counted once
// per (node, file), only for nodes of the transaction.
void pkgdist_data_send_file_done_update(uint32_t xact_id, const char *name, uint32_t node_ip, uint64_t status);
void pkgdist_data_send_file_db_free(DATA_SEND_FILE_DB *rec);

// The completions of the three kinds of file-control message (pkgdist_lead_calls.h).

// ---- Per-file send records -----------------------------------------------------------

enum {
  PKGDIST_FILE_STATE_INIT = 1,
  PKGDIST_FILE_STATE_INFO = 2,
  PKGDIST_FILE_STATE_INFO_SENT = 3,
  PKGDIST_FILE_STATE_DATA = 4,
  PKGDIST_FILE_STATE_CYCLE_DONE = 5,
  PKGDIST_FILE_STATE_DONE = 6
};
enum {
  PKGDIST_NODE_STATE_INIT = 1,
  PKGDIST_NODE_STATE_INFO = 2,
  PKGDIST_NODE_STATE_INFO_SENT = 3,
  PKGDIST_NODE_STATE_DATA = 4,
  PKGDIST_NODE_STATE_CYCLE_DONE = 5,
  PKGDIST_NODE_STATE_DONE = 6,
  PKGDIST_NODE_STATE_ENDED = 7
};

typedef struct node_entry {
  uint32_t node_ip;
  uint32_t state;
  uint64_t status;
} node_entry;

typedef struct FILE_SEND_DB {
  struct FILE_SEND_DB *next;
  uint32_t file_id;
  uint32_t *xact_ids;
  int32_t xact_cnt;
  char *name;
  uint32_t file_type;
  uint32_t storage_loc;
  uint32_t prio;
  uint32_t state;
  node_entry *nodes;
  int32_t node_cnt;
  uint64_t status;
  struct stat stat;
  int32_t fd;
  uint32_t segment_size;
  uint32_t segment_cnt;
  uint32_t cur_segment;
  uint32_t cycle_segment;
  uint32_t segments_sent;
  uint64_t last_time;
  uint32_t miss_done_cnt;
  uint8_t is_symlink;
  // What the carousel read ahead of its next segments from fd (ahead_len 0: nothing).
  uint8_t *ahead;
  uint32_t ahead_off;
  uint32_t ahead_len;
} FILE_SEND_DB;

typedef struct pkgdist_file_path_key {
  const char *name;
  uint32_t storage_loc;
} pkgdist_file_path_key;

extern pkgdist_db G_file_send_db;

void pkgdist_file_send_db_lock(void);
void pkgdist_file_send_db_unlock(void);
uint8_t pkgdist_file_send_path_match(const void *rec, const void *key);
uint64_t pkgdist_file_send_add_file(uint32_t file_id, uint32_t xact_id, const char *name, uint32_t file_type,
                                    uint32_t storage_loc, uint32_t prio, uint32_t node_ip, uint64_t status,
                                    FILE_SEND_DB **out);
uint64_t pkgdist_file_send_add_nodeid(FILE_SEND_DB *rec, uint32_t node_ip, uint64_t status);
uint64_t pkgdist_file_send_add_xact(FILE_SEND_DB *rec, uint32_t xact_id, uint32_t file_type, uint32_t prio);
void pkgdist_file_send_db_free(FILE_SEND_DB *rec);
// The record of `file_id` when `rec` is that very record still in the table.
bool pkgdist_file_send_is_live(const FILE_SEND_DB *rec, uint32_t file_id);

// ---- File reader and builders (per-file table held) ---------------------------------

uint64_t pkgdist_file_do_send_info(FILE_SEND_DB *rec);
uint32_t pkgdist_file_do_send_segment(FILE_SEND_DB *rec);
uint64_t pkgdist_file_send_file_info(FILE_SEND_DB *rec);
uint64_t pkgdist_file_send_segment(FILE_SEND_DB *rec, uint32_t segment, int32_t selector, uint8_t resend);
uint64_t pkgdist_file_send_miss_done(FILE_SEND_DB *rec);
uint64_t pkgdist_file_read_data(FILE_SEND_DB *rec, uint32_t offset, uint64_t length, uint8_t *buffer);
uint64_t pkgdist_file_read_link(FILE_SEND_DB *rec, uint32_t offset, uint64_t length, uint8_t *buffer);
uint32_t pkgdist_node_state_update(FILE_SEND_DB *rec, uint64_t status, uint32_t from, uint32_t to);

// ---- Request port --------------------------------------------------------------------

extern uint8_t G_data_req_buffer[1472];
extern uint8_t G_data_req_thread_running;

uint64_t pkgdist_data_send_req_port_init(void);
uint64_t pkgdist_data_send_req_start(void);
void *pkgdist_data_send_req_thread(void *arg);
// One request datagram that came from source_ip (host order).
void pkgdist_data_req_process_msg(const uint8_t *buf, uint64_t len, uint32_t source_ip);
void pkgdist_data_process_send_req(const uint8_t *body, uint64_t len, uint32_t node_ip);
void pkgdist_data_process_send_req_single(const uint8_t *body, uint64_t len, uint32_t node_ip);
void pkgdist_data_process_send_req_done(const uint8_t *body, uint64_t len, uint32_t node_ip);
void pkgdist_data_send_req_timeout(void);

// ---- File carousel --------------------------------------------------------------------

typedef struct FILE_SEND_Q_ENTRY {
  struct FILE_SEND_Q_ENTRY *link;
  FILE_SEND_DB *file;  // compared, and used only once found live in the table
  uint32_t file_id;
  uint64_t queue_time;
  uint32_t segment;
} FILE_SEND_Q_ENTRY;

extern pthread_mutex_t G_pkgdist_filesq_mutex;
extern pthread_cond_t G_pkgdist_filesq_cond;
extern pthread_condattr_t G_pkgdist_filesq_condattr;
extern queue_head G_pkgdist_file_send_info_q;
extern queue_head G_pkgdist_file_send_q[5];  // indexed by priority 1 to 4
extern queue_head G_pkgdist_file_send_seg_q;
extern uint8_t G_send_file_queue_inited;
extern uint8_t G_send_file_thread_running;
extern uint8_t G_pkgdist_file_send_thread_waiting;

uint64_t pkgdist_file_send_thread_start(void);
// These read the record's file_id: the caller holds the per-file table lock or
// owns the record.
bool pkgdist_file_send_queued(queue_head *q, const FILE_SEND_DB *file, uint32_t segment);
void pkgdist_file_queue_send_info(FILE_SEND_DB *file, bool now);
void pkgdist_file_queue_send_data(FILE_SEND_DB *file);  // per-file table held (carousel thread)
void pkgdist_file_queue_send_single(FILE_SEND_DB *file, uint32_t segment);
void pkgdist_file_queue_remove(FILE_SEND_DB *file, bool all);
void *pkgdist_data_send_file_thread(void *arg);

// ---- Paced multicast transmit -------------------------------------------------------------

typedef struct DATA_Q2_ENTRY {
  struct DATA_Q2_ENTRY *link;
  uint8_t *buffer;
  uint64_t length;
  uint64_t stamp;
} DATA_Q2_ENTRY;

extern int G_data_tx_socket;
extern struct sockaddr_in G_data_tx_addr;
extern pthread_mutex_t G_pkgdist_dataq_mutex;
extern pthread_cond_t G_pkgdist_dataq_cond;
extern pthread_condattr_t G_pkgdist_dataq_condattr;
extern queue_head G_pkgdist_data_qhi;
extern queue_head G_pkgdist_data_qmed;
extern queue_head G_pkgdist_data_qlo;
extern uint8_t G_data_tx_queue_inited;
extern uint8_t G_data_tx_thread_running;
extern uint8_t G_pkgdist_data_tx_thread_waiting;

uint64_t pkgdist_data_send_mc_tx_port_init(void);
uint64_t pkgdist_data_enqueue(uint8_t *buffer, uint64_t length, int32_t selector);
uint32_t pkgdist_data_queue_depth(int32_t selector);
void *pkgdist_data_tx_thread(void *arg);

}  // extern "C"

namespace pkgdist::data_send {

// Rows of the statistics tables.
enum DstCounter : uint32_t {
  kMcTxSent,
  kMcDelay,
  kMcFileInfo,
  kMcSingleSeg,
  kMcSegment,
  kMcMissDone,
  kUcSndReqRecv,
  kUcSndSingleRcv,
  kUcSndDoneRecv,
  kUcRecvfromErr,
  kUcSelectFail,
  kUcBadPktRecv,
  kFileIdNfound,
  kFileNotDone,
  kFileDoneTmout,
  kFileTimeout,
  kDstCounterRows
};
enum DstWatermark : uint32_t { kTxQhiPrio, kTxQmedPrio, kTxQloPrio, kDstWatermarkRows };
enum DstHistogram : uint32_t { kMcTxTime, kMcDelayTime, kTxQueueTime, kMissDoneTime, kDstHistogramRows };
enum DssCounter : uint32_t {
  kFileAdd,
  kFileRemove,
  kNodeAdd,
  kXactAdd,
  kSendAdd,
  kSendRemove,
  kFileError,
  kCancelStatusCb,
  kFileStatusCb,
  kFileInfoDup,
  kFileDataDup,
  kFileSingleDup,
  kDssCounterRows
};
enum DssWatermark : uint32_t { kFileInfoQ, kFilePrio1Q, kFileSingleQ = 5, kDssWatermarkRows };
enum DssHistogram : uint32_t {
  kFileOpenTime,
  kFileReadTime,
  kFileUnlinkTime,
  kStatusTuboTime,
  kReadlinkTime,
  kDssHistogramRows
};

void CountDst(DstCounter row);
void CountDss(DssCounter row);
void TimeDst(DstHistogram row, uint64_t start);
void TimeDss(DssHistogram row, uint64_t start);
// A stamp for a later Time*, 0 while the table is not registered.
uint64_t DstStamp();
uint64_t DssStamp();
void MarkDst(DstWatermark row, uint32_t depth);
void MarkDss(uint32_t row, uint32_t depth);
void RegisterStats();

// One segment's bytes of a regular file. The carousel's reads (in_order)
// come one after another, so one read of the file serves the next segments
// too; a repair's read is served from there when it can be, or read alone.
inline constexpr uint32_t kReadAhead = 64 * 1024;
uint64_t ReadSegment(FILE_SEND_DB *rec, uint32_t offset, uint32_t length, uint8_t *buffer, bool in_order);
// Forgets what was read ahead (the descriptor changed).
void DropReadAhead(FILE_SEND_DB *rec);

// Seams between the protocol and the outside, replaceable by tests.
struct Io {
  uint64_t (*now)();
  ssize_t (*send_to)(int fd, const void *buf, size_t len, const struct sockaddr_in *to);
  // Several datagrams in one call (sendmmsg): how many went, or -1 with errno.
  int (*send_many)(int fd, struct mmsghdr *msgs, unsigned n);
  // Starts a detached thread; 0 or an error number.
  int (*start_thread)(void *(*fn)(void *), void *arg);
};
extern Io g_io;
inline uint64_t Now() { return g_io.now(); }

// The path of `name` in storage location `loc`, opened beneath the location's
// directory without following links: the prefix's directory is the root, and
// the rest of the prefix joins the name ("/a/b" + "c" is "b" + "c" under "/a/").
// Fails with an errno value (ENAMETOOLONG when prefix and name exceed 255
// characters, EINVAL for an unset location or an unsafe name).
struct ResolvedPath {
  inst::UniqueFd parent;  // directory holding the last component (O_PATH)
  char leaf[256] = {0};
  char full[256] = {0};  // prefix + name, for traces and unlink
};
int ResolveBeneath(uint32_t loc, const char *name, ResolvedPath *out);
// As ResolveBeneath, or, without `beneath`, following every link on the way.
int ResolvePath(uint32_t loc, const char *name, bool beneath, ResolvedPath *out);
// The path a record's file is read from: a file that a transaction of the
// lead's caller pushes is read as the caller named it; a file only receivers
// asked for (pulls and their repairs) stays beneath the root. Per-file table held.
int ResolveFor(const FILE_SEND_DB *rec, ResolvedPath *out);
// prefix + name fits in 255 characters.
bool PathFits(uint32_t loc, const char *name);

// One pass of the carousel thread, with G_pkgdist_filesq_mutex held by `queues`
// (the pass lets it go around the work and takes it again). True when it did some work;
// otherwise *pending and *wait_ns say how long to wait.
struct FileThreadState {
  uint32_t single_cnt = 0;
  uint32_t turns[5] = {0, 0, 0, 0, 0};
};
bool FilePassLocked(pkgdist::MutexHold &queues, FileThreadState *st, bool *pending, uint64_t *wait_ns);

// Wakes a waiting carousel thread (no lock held by the caller): the transmit
// thread calls it once a throttled queue has drained to half the throttle, so
// the carousel does not sit out its whole throttle wait.
void WakeFileThread();
// Serves the requests waiting on the request socket, a batch per receive call.
void DrainRequests();

// Datagram buffers: TakeBuffer gives at least `cap` bytes (kDatagramRoom or
// more, not zeroed); ReleaseBuffer takes back any malloc'd buffer (or null).
inline constexpr size_t kDatagramRoom = 1472;
uint8_t *TakeBuffer(size_t cap);
void ReleaseBuffer(uint8_t *buf);

// A status context as pkgdist_data_send_alloc_ctx makes it, with its own id, so
// an opening that fails frees exactly the context it made even when another
// opening gave the same key.
uint64_t AllocStatusCtx(struct wheel *loop, uint8_t cancel, int file_type, pkgdist_data_send_status_cb cb, void *ctx,
                        uint32_t xact_id, uint32_t *ctx_id);
bool FreeStatusCtx(uint32_t ctx_id);

// The file queues with the record's file_id as taken under the per-file table
// lock, for callers that have let it go: queueing never reads a record that may
// be gone, and entries are matched on record and file id.
bool Queued(queue_head *q, const FILE_SEND_DB *file, uint32_t file_id, uint32_t segment);
void QueueSendInfo(FILE_SEND_DB *file, uint32_t file_id, bool now);
void QueueSendSingle(FILE_SEND_DB *file, uint32_t file_id, uint32_t segment);
void QueueRemove(FILE_SEND_DB *file, uint32_t file_id, bool all);

// DATA_TX's choice of the next datagram, with G_pkgdist_dataq_mutex held.
struct TxState {
  uint32_t hi_turns = 0;
};
DATA_Q2_ENTRY *TxChooseLocked(TxState *st);
// Sends one chosen entry and frees it (no lock held).
void TxSend(DATA_Q2_ENTRY *e);
// Sends chosen entries in their order, with as few calls as the socket takes
// them in, and frees them (no lock held).
inline constexpr unsigned kTxBatch = 64;
void TxSendBatch(DATA_Q2_ENTRY **es, unsigned n);

// Test support: empties every table and queue (freeing what they own) and
// resets ids and counters; only with no other thread of data send running.
void ResetForTest();
void ResetStatusForTest();
void ResetFileQueuesForTest();
extern uint32_t g_xact_counter;

}  // namespace pkgdist::data_send

#endif
