// Internal interface of a receiver's data side: its tables and records, its
// process-wide state and the pkgdist_ functions its files call among
// themselves (exported like every internal pkgdist_ function of the library).
//
// Threads: CTRL_RX (file-control messages, lead changes), client threads (file
// requests and their cancel), DATA_RX (receives the data group and queues a
// copy of each datagram), DATA_FILE (processes every datagram, writes and
// places files, runs the time-out scan), and the clients' event loops
// (callbacks).
//
// Lock order: control receive's received-message lock, the stat table, the
// file-receive table, then one of the client tables, or the receive-thread
// lock, or the file-queue lock (the receive-thread lock before the file-queue
// lock). A file-receive entry is finished exactly once: its
// remover unlinks it under the file-receive lock and finishes it
// (pkgdist_file_recv_file_done) with no table lock held.
#ifndef PKGDIST_DATA_RECV_INTERNAL_H
#define PKGDIST_DATA_RECV_INTERNAL_H
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "beneath.h"
#include "instcomm_pkgdist_data_recv.h"
#include "pkgdist_data_wire.h"
#include "pkgdist_db.h"
#include "pkgdist_globals.h"
#include "platform/queue.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

extern "C" {

// ---- What control receive keeps (read without a lock) ---------------------------

extern uint32_t G_lead_uc_addr;  // the current lead, host order; 0 while none is known
extern char G_lead_node_str[32];

// ---- Start-up, settings and statistics ----------------------------------------------

extern uint32_t *pkgdist_drt_gauge_counter_hdl;
extern uint32_t *pkgdist_drt_gauge_watermark_hdl;
extern uint32_t *pkgdist_drt_gauge_histogram_hdl;
extern uint32_t *pkgdist_drs_gauge_counter_hdl;
extern uint32_t *pkgdist_drs_gauge_histogram_hdl;

// (Re)opens the request socket G_data_req_socket. 0 or PKGDIST_ERR_SYS.
uint64_t pkgdist_data_recv_req_init(void);

// ---- Client callbacks ------------------------------------------------------------------

extern pkgdist_db G_data_recv_ctx_db;   // client contexts: 1 start, 2 per file, 3 done, 10+ one-shot
extern pkgdist_db G_data_recv_tubo_db;  // event-loop channels

// One posted callback; the record and its names belong to the channel once posted.
typedef struct DATA_FILE_TUBO_ENTRY {
  uint64_t status;
  uint32_t recv_id;
  uint32_t xact_id;
  char **files;
  uint32_t file_cnt;
  uint32_t file_type;
  uint32_t storage_loc;
  uint64_t stamp;
} DATA_FILE_TUBO_ENTRY;

// A context for fixed id 1 to 3, or (id 0 in) a new one-shot context whose id
// comes back in *id. 0, PKGDIST_ERR_NOMEM or PKGDIST_ERR_SYS.
uint64_t pkgdist_data_recv_alloc_ctx(struct wheel *loop, pkgdist_data_file_cb file_cb,
                                     pkgdist_data_xact_start_cb start_cb, pkgdist_data_xact_done_cb done_cb, void *ctx,
                                     uint32_t *id);
// Releases a context; 1 when that destroyed its channel.
uint8_t pkgdist_data_recv_free_ctx(uint32_t recv_id);
// Posts a callback to context recv_id with copies of the names. 0,
// PKGDIST_ERR_NOT_FOUND, PKGDIST_ERR_NOMEM or PKGDIST_ERR_SYS.
uint64_t pkgdist_data_file_invoke_cb(uint64_t status, uint32_t recv_id, uint32_t xact_id, char **files,
                                     uint32_t file_cnt, uint32_t file_type, uint32_t storage_loc);
// Channel handlers: per-file records (ids 2, 3), start records (id 1), and
// one-shot records (ids 10 and up).
void pkgdist_data_file_tubo_handler(tubo_handle *chan, void *arg);
void pkgdist_data_xact_start_tubo_handler(tubo_handle *chan, void *arg);
void pkgdist_data_file_req_tubo_handler(tubo_handle *chan, void *arg);

// ---- Announced transactions and client requests ---------------------------------------

// One file-control message from the lead, on CTRL_RX. Always 0: the message is
// acknowledged whatever became of it; files learn their outcome on the data path.
uint64_t pkgdist_data_send_file_msg_hdlr(void *data, size_t len, uint32_t arg);

// Sends one SEND_REQ to the current lead. 0, PKGDIST_ERR_NOMEM,
// PKGDIST_ERR_ENCODE_SIZE or PKGDIST_ERR_SENDTO.
uint64_t pkgdist_data_send_file_req(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio);

// ---- File-receive and stat tables ------------------------------------------------------

// One transaction that wants a file: a pushed one (recv_id 2) or a client's.
typedef struct FILE_RECV_XACT {
  uint32_t xact_id;
  uint32_t recv_id;
} FILE_RECV_XACT;

// This receiver's repair requests for a file still unanswered, in the order
// they were sent (data_recv_repair.cc).
typedef struct pkgdist_asked_runs pkgdist_asked_runs;

// One file in transfer, keyed by (name, storage_loc).
typedef struct FILE_RECV_DB {
  struct FILE_RECV_DB *next;
  uint32_t file_id;  // the lead's, from FILE INFO; 0 before it and after a lead change
  char *name;
  FILE_RECV_XACT *xact_list;
  int32_t xact_cnt;
  uint32_t file_type;   // 8 while the lead says the file is a link
  uint32_t asked_type;  // the type its transactions asked for
  uint32_t storage_loc;
  uint32_t prio;
  uint8_t in_memory;
  uint8_t wait_file_info;
  uint8_t is_symlink;
  uint32_t size;
  uint32_t segment_size;
  uint64_t status;
  uint32_t mode;
  uint64_t mtime;
  int32_t fd;       // temporary file or shared-memory object, -1 when none
  void *map_addr;   // mapping of the object, all ones when none
  uint8_t *wb_buf;  // consecutive segments not yet written, from wb_offset on
  uint32_t wb_offset;
  uint32_t wb_len;
  uint32_t segment_cnt;
  uint32_t segment_rcvd;  // bits set in segment_bitmap
  uint32_t miss_cnt;      // bits set in miss_bitmap
  uint8_t *segment_bitmap;
  uint8_t *miss_bitmap;
  uint32_t first_segment;  // where this receiver's cycle began
  uint32_t last_segment;   // furthest segment reached in carousel order
  uint64_t miss_time;
  uint64_t req_stamp;
  uint64_t last_time;
  uint32_t retries;
  uint64_t carousel_time;           // last segment of the carousel seen (not a repair)
  uint8_t pass_again;               // the carousel came round again (a segment it sent before)
  uint32_t quiet_asks;              // asked again since the group went quiet (data_recv_timeout.cc)
  uint32_t repairs_since_carousel;  // repairs of this file seen since its last carousel segment
  pkgdist_asked_runs *asked;        // none until the first repair request
} FILE_RECV_DB;

// One recently finished file, so that a late MISS DONE is answered.
typedef struct FILE_STAT_DB {
  struct FILE_STAT_DB *next;
  uint32_t file_id;
  char *name;
  uint32_t storage_loc;
  uint64_t status;
  uint64_t created;
} FILE_STAT_DB;

// Key of the path matches; a storage_loc of 0 matches every location.
typedef struct pkgdist_file_key {
  const char *name;
  uint32_t storage_loc;
} pkgdist_file_key;

extern pkgdist_db G_file_recv_db;
extern pkgdist_db G_file_stat_db;

void pkgdist_file_recv_db_lock(void);
void pkgdist_file_recv_db_unlock(void);
void pkgdist_file_stat_db_lock(void);
void pkgdist_file_stat_db_unlock(void);

// The caller holds the file-receive lock and has looked the key up.
uint64_t pkgdist_file_recv_add_file(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio,
                                    uint32_t recv_id, uint32_t xact_id);
uint64_t pkgdist_file_recv_add_xact(FILE_RECV_DB *entry, uint32_t file_type, uint32_t prio, uint32_t recv_id,
                                    uint32_t xact_id);
uint8_t pkgdist_file_recv_path_match(const void *entry, const void *key);  // key: pkgdist_file_key
uint8_t pkgdist_file_recv_xact_match(const void *entry, const void *key);  // key: uint32_t xact_id
// Releases an entry no longer in the table, removing an unfinished temporary object.
void pkgdist_file_recv_db_free(FILE_RECV_DB *entry);
// Finishes an entry the caller took out of the table; no table lock held.
uint64_t pkgdist_file_recv_file_done(uint64_t status, FILE_RECV_DB *entry);
uint64_t pkgdist_file_stat_add(uint32_t file_id, const char *name, uint32_t storage_loc, uint64_t status);
uint8_t pkgdist_file_stat_path_match(const void *entry, const void *key);  // key: pkgdist_file_key
void pkgdist_file_stat_db_free(FILE_STAT_DB *entry);

// ---- Data datagrams ------------------------------------------------------------------

// Checks and dispatches one datagram that came from src_ip (host order).
void pkgdist_data_rx_process_msg(const uint8_t *data, size_t len, uint32_t src_ip);
void pkgdist_data_process_file_info(const uint8_t *body, size_t len, uint32_t sender_ip);
void pkgdist_data_process_miss_done(const uint8_t *body, size_t len);
void pkgdist_data_process_file_segment(const uint8_t *body, size_t len);

// Segment and miss bitmaps; the caller holds the file-receive lock.
uint8_t pkgdist_is_segment_set(const FILE_RECV_DB *entry, uint32_t i);
void pkgdist_set_segment(FILE_RECV_DB *entry, uint32_t i);
uint8_t pkgdist_is_miss_set(const FILE_RECV_DB *entry, uint32_t i);
void pkgdist_set_miss(FILE_RECV_DB *entry, uint32_t i);
void pkgdist_clr_miss(FILE_RECV_DB *entry, uint32_t i);
uint8_t pkgdist_all_segments_set(const FILE_RECV_DB *entry);

// ---- Storage of a file in transfer, and placing it --------------------------------------

uint64_t pkgdist_file_open_storage(FILE_RECV_DB *entry);
uint64_t pkgdist_file_write_data(FILE_RECV_DB *entry, uint32_t offset, uint32_t length, const void *data);
// Writes a segment like pkgdist_file_write_data, gathering consecutive ones
// first; pkgdist_file_flush_data writes what was gathered. 0 or the status of
// a write.
uint64_t pkgdist_file_gather_data(FILE_RECV_DB *entry, uint32_t offset, uint32_t length, const void *data);
uint64_t pkgdist_file_flush_data(FILE_RECV_DB *entry);
// Copies one segment into the mapping of an in-memory entry.
void pkgdist_file_copy_data(FILE_RECV_DB *entry, uint32_t offset, uint32_t length, const void *data);
// 0 when something other than a directory is at the final path (its own
// status in *st), EISDIR for a directory, otherwise the errno of the lookup.
int pkgdist_file_get_stat(FILE_RECV_DB *entry, struct stat *st);
uint64_t pkgdist_data_file_rename(FILE_RECV_DB *entry);
uint64_t pkgdist_data_file_symlink(FILE_RECV_DB *entry, uint32_t length, const void *data);

// ---- Time-outs and lead change -------------------------------------------------------

int pkgdist_data_recv_timeout(void);
void pkgdist_data_recv_quiet_check(void);
void pkgdist_data_recv_new_lead(void);

// ---- Repair requests and completion reports ---------------------------------------------

uint64_t pkgdist_data_send_req_single(uint32_t file_id, uint32_t segment, uint32_t count);
uint64_t pkgdist_data_send_file_done(uint32_t file_id, uint64_t status, const char *name, uint32_t storage_loc);

// ---- File thread and its queue --------------------------------------------------------

// One queued datagram.
typedef struct DATA_Q_ENTRY {
  queue_link link;
  uint8_t *data;
  uint64_t length;
  uint32_t src_ip;  // sender, host order
  uint64_t stamp;
} DATA_Q_ENTRY;

extern queue_head G_pkgdist_file_recv_q;
extern pthread_mutex_t G_pkgdist_file_recv_mutex;
extern pthread_cond_t G_pkgdist_file_recv_cond;
extern pthread_condattr_t G_pkgdist_file_recv_condattr;
extern uint8_t G_data_recv_file_queue_inited;
extern uint8_t G_data_recv_file_thread_running;
extern uint8_t G_data_recv_file_exit_thread;
extern uint8_t G_pkgdist_file_recv_thread_waiting;
extern uint64_t G_data_recv_file_last_msg;

uint64_t pkgdist_file_recv_init(void);
void pkgdist_file_recv_queue_msg(const uint8_t *data, uint64_t length, uint32_t src_ip);
void pkgdist_data_recv_file_stop(void);
void *pkgdist_data_recv_file_thread(void *arg);

// ---- Multicast receive thread ---------------------------------------------------------

extern int G_data_rx_socket;
extern uint8_t G_data_rx_buffer[1472];
extern pthread_mutex_t G_data_rx_mutex;
extern uint8_t G_data_rx_thread_running;
extern uint8_t G_data_rx_exit_thread;

uint64_t pkgdist_data_recv_rx_init(void);
uint64_t pkgdist_data_recv_rx_start(void);
void pkgdist_data_recv_rx_stop(void);
void *pkgdist_data_rx_thread(void *arg);

}  // extern "C"

namespace pkgdist::data_recv {

// The client context that stands for the transactions the lead pushes.
inline constexpr uint32_t kPushedRecvId = 2;

// Rows of the statistics tables.
enum DrtCounter : uint32_t {
  kMcRxRecv,
  kMcFileInfo,
  kMcSingleSeg,
  kMcSegment,
  kMcMissDone,
  kMcSendFile,
  kMcSendCancel,
  kMcSendDelete,
  kUcSndReqSent,
  kUcSndSinglSent,
  kUcSndDoneSent,
  kMcRecvfromErr,
  kMcSelectFail,
  kMcBadPktRecv,
  kMcOutOfSeqRcv,
  kFileInfoDrop,
  kFileSegDup,
  kFileNotFound,
  kFileSegTooBig,
  kFileInfoTmout,
  kFileMissSegTo,
  kFileSegTmout,
  kFileNotDneTo,
  kFileTimeout,
  kMcQueueDrop,
  kDrtCounters
};
enum DrtHistogram : uint32_t { kUcSendTime, kMcRxTime, kRxQueueTime, kFileInfoTime, kMissSegTime, kDrtHistograms };
enum DrsCounter : uint32_t {
  kFileAdd,
  kFileRemove,
  kXactAdd,
  kFileError,
  kFileBadStatRcv,
  kFileSkip,
  kFileStartCb,
  kFileXferCb,
  kFileDoneCb,
  kStatAdd,
  kStatRemove,
  kRxThrdStart,
  kRxThrdStop,
  kFileThrdStart,
  kFileThrdStop,
  kDrsCounters
};
enum DrsHistogram : uint32_t {
  kFileStatTime,
  kFileOpenTime,
  kFileWriteTime,
  kFileRenameTime,
  kFileUnlinkTime,
  kFileTuboTime,
  kSymlinkTime,
  kDrsHistograms
};

void Count(DrtCounter row);
void Count(DrsCounter row);
// The duration from `start` (a time of Now()) to now into a histogram row.
void Time(DrtHistogram row, uint64_t start);
void Time(DrsHistogram row, uint64_t start);
// A start time for Time(), 0 when that table is not registered.
uint64_t Stamp(DrtHistogram row);
uint64_t Stamp(DrsHistogram row);
// The "FILE QUEUE" watermark; the file-queue mutex is held.
void SetQueueWatermark(uint32_t length);

// The clock, the request socket and the start of the receive threads, as the
// protocol functions reach them; tests put in a clock they move by hand, a
// capture of the datagrams and no threads.
struct Hooks {
  uint64_t (*now)();
  ssize_t (*send_to_lead)(const void *buf, size_t len, uint32_t lead_ip, uint16_t port);
  uint64_t (*start_reception)();
};
extern Hooks g_hooks;
inline uint64_t Now() { return g_hooks.now(); }
const Hooks &DefaultHooks();

// Most segments waiting for the file thread; more are dropped (repair brings
// them again). Beyond that the queue keeps room for the few other datagrams
// (FILE INFO, MISS DONE), whose loss costs a file a whole round of time-outs.
inline constexpr uint32_t kMaxQueuedDatagrams = 8192;
inline constexpr uint32_t kQueueReserve = 512;

// Datagrams DATA_RX takes from the socket with one call, and queues for the
// file thread under one hold of its mutex.
inline constexpr unsigned kRxBatch = 32;
struct RxDatagram {
  const uint8_t *data;
  uint64_t length;
  uint32_t src_ip;  // host order
};
void QueueBatch(const RxDatagram *batch, size_t n);

// The status of a file that cannot be received under name in its location
// (0 when it can).
uint64_t CheckFileName(const char *name, uint32_t storage_loc);

// The prefix of a storage location ("" for an invalid one), and the text of an
// entry's path with a suffix, for messages.
const char *Prefix(uint32_t storage_loc);
std::string PathText(const FILE_RECV_DB *e, const char *suffix);
// Where an entry's path + suffix lives beneath its location's root (checked
// against the location as it is set now). 0 or an errno value.
int PlaceOf(const FILE_RECV_DB *e, const char *suffix, bool create, Place *out);
// Removes an entry's unfinished temporary file or shared-memory object.
void RemoveTempObject(const FILE_RECV_DB *e);
// Removes the placed file `name` of a location; *path gets its text. 0 or an errno value.
int RemoveFinalObject(uint32_t storage_loc, const char *name, std::string *path);

// Pushed transactions that have not yet had their done callback, with the
// first failure among their files; under the file-receive lock.
void PushedXactOpen(uint32_t xact_id);
void PushedXactFailed(uint32_t xact_id, uint64_t status);
// Posts the done callback when the transaction is open and no entry holds it
// any more (with override_status when not 0, as after a cancel); true when it
// did, with the post's status in *post_status.
bool PushedXactMaybeDone(uint32_t xact_id, uint64_t override_status, uint64_t *post_status);

// The entry of `name` in a location (0: in any location), found by an index
// rather than a walk; the file-receive lock is held.
FILE_RECV_DB *FindEntry(const char *name, uint32_t storage_loc);
// A link's target is gathered in wb_buf (size bytes) and the link made when
// the last segment is in. 0 or PKGDIST_ERR_NOMEM.
uint64_t StartLinkTarget(FILE_RECV_DB *entry);
// Takes an entry out of the table to finish it; the file-receive lock is held.
void TakeOut(FILE_RECV_DB *entry);
// Tells the client of the entry's transaction pair `at` (of transaction
// `xact_id`) that the file is cancelled and takes the pair off the entry; a
// pushed transaction left with no entry is done. The callback's result; the
// file-receive lock is held.
uint64_t CancelPair(FILE_RECV_DB *entry, int32_t at, uint32_t xact_id);
// Records the final status and finishes an entry taken out; no table lock held.
void FinishEntry(uint64_t status, FILE_RECV_DB *entry);

// Repair requests, one per run of consecutive segments; the file-receive lock
// is held. RequestGap marks and asks for what is neither stored nor marked
// from `from` up to (not including) `until`; RequestMarkedAgain asks again for
// what is marked and still missing; RequestEverythingMissing marks and asks
// for every segment not stored.
void RequestGap(FILE_RECV_DB *e, uint32_t from, uint32_t until, uint64_t now);
void RequestMarkedAgain(FILE_RECV_DB *e, uint64_t now);
void RequestEverythingMissing(FILE_RECV_DB *e, uint64_t now, bool touch_last_time = true);
// A repair `segment` this receiver asked for has come. The lead answers
// requests in the order they reach it, so what was asked before it and is
// still missing had its answer lost: asked for again now, each segment at most
// max_retries times this way, rather than after segment_timeout.
void RepairCame(FILE_RECV_DB *e, uint32_t segment, uint64_t now);
// Forgets the unanswered requests (the file starts over, or is asked for whole).
void ForgetAsked(FILE_RECV_DB *e);
// Asks for the whole file again and waits for its FILE INFO (which keeps what
// has arrived when it is a repeat).
void AskAgainForWholeFile(FILE_RECV_DB *e, uint64_t now);
// A stall with fewer segments missing than this is repaired run by run.
inline constexpr uint32_t kStallRepairLimit = 200;
// How long the group must stay quiet for a file before its last few missing
// segments are asked for again, and how often that is looked at.
inline uint64_t QuietWait() { return G_data_rto.segment_timeout / 6; }
// Sooner, when the receiver's last request and the carousel's last segment are
// older than an answer takes (the lead holds a repair some 200 ms to gather
// requests for it) and nothing of the file has come for GroupQuiet(): the
// answers have gone by, some lost.
inline uint64_t AnswerDue() { return G_data_rto.segment_timeout / 8; }
inline uint64_t GroupQuiet() { return QuietWait() / 6; }
inline uint64_t QuietCheckPeriod() { return GroupQuiet(); }
// The lead's transmit and carousel threads give the carousel a turn after at
// most 20 repairs, so this many repairs of a file with none of its carousel,
// over at least CarouselGoneTime(), show that the cycle has ended.
inline constexpr uint32_t kCarouselGoneRepairs = 100;
inline uint64_t CarouselGoneTime() { return QuietWait() / 10; }

// A dynamic client id without a context, for a request with no callback.
uint32_t NextClientId();
void ResetClientsForTest();

// Drops every entry, stat entry, open transaction and client context, and
// puts the counters back; for tests, with the threads stopped.
void ResetForTest();

}  // namespace pkgdist::data_recv
#endif
