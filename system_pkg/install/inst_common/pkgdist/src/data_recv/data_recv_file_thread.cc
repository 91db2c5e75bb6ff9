// DATA_FILE: takes the datagrams DATA_RX queued, one at a time and in arrival
// order, hands each to the dispatcher, runs the time-out scan every
// timeout_period and the quiet-file check more often; it waits on a monotonic
// condition variable for at most half that period at a time and ends, once
// asked to stop, when its queue is empty.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "data_recv_internal.h"
#include "pkgdist_trace.h"

extern "C" {
queue_head G_pkgdist_file_recv_q;
pthread_mutex_t G_pkgdist_file_recv_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t G_pkgdist_file_recv_cond;
pthread_condattr_t G_pkgdist_file_recv_condattr;
uint8_t G_data_recv_file_queue_inited = 0;
uint8_t G_data_recv_file_thread_running = 0;
uint8_t G_data_recv_file_exit_thread = 0;
uint8_t G_pkgdist_file_recv_thread_waiting = 0;
uint64_t G_data_recv_file_last_msg = 0;
}

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

// A SEGMENT datagram (of the lead or not: the file thread checks the rest).
bool IsSegment(const uint8_t *data, uint64_t length) {
  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  if (data::DecodeDataFrame(data, length, &hdr, &off, &rc) != data::DataFrameFault::kNone) return false;
  const bool segment = hdr.msg_id == data::kSegment;
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
  return segment;
}

// An entry and room for a whole datagram in one block. Blocks are kept for
// reuse (under the queue mutex) rather than freed: DATA_RX allocating and
// DATA_FILE freeing a block per datagram makes the allocator grow and trim its
// heap over and over.
struct Block {
  DATA_Q_ENTRY entry;
  uint8_t room[1472];
};
constexpr size_t kSpareBlocks = 1024;
std::vector<Block *> &Spares() {
  static auto *spares = new std::vector<Block *>;  // outlives exiting threads
  return *spares;
}

bool Pooled(const DATA_Q_ENTRY *q) { return q->data == reinterpret_cast<const Block *>(q)->room; }

void FreeEntry(DATA_Q_ENTRY *q) {
  if (q == nullptr) return;
  if (!Pooled(q)) free(q->data);
  free(q);
}

// Keeps or frees a used entry; the file-queue mutex is held.
void RecycleLocked(DATA_Q_ENTRY *q) {
  if (q == nullptr) return;
  if (Pooled(q) && Spares().size() < kSpareBlocks) {
    Spares().push_back(reinterpret_cast<Block *>(q));
  } else {
    FreeEntry(q);
  }
}

// An entry holding a copy of the datagram, or nullptr (traced); the
// file-queue mutex is held.
DATA_Q_ENTRY *NewEntryLocked(const uint8_t *data, uint64_t length) {
  DATA_Q_ENTRY *q = nullptr;
  if (length <= sizeof(Block::room)) {
    Block *b = nullptr;
    if (!Spares().empty()) {
      b = Spares().back();
      Spares().pop_back();
    } else {
      b = static_cast<Block *>(malloc(sizeof(Block)));
      if (b == nullptr) {
        PD_ERR("ERR:%s: malloc() %zu bytes for DATA_Q_ENTRY failed\n", sizeof(Block));
        return nullptr;
      }
    }
    memset(&b->entry, 0, sizeof b->entry);
    b->entry.data = b->room;
    q = &b->entry;
  } else {
    q = static_cast<DATA_Q_ENTRY *>(calloc(1, sizeof(DATA_Q_ENTRY)));
    if (q == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for DATA_Q_ENTRY failed\n", sizeof(DATA_Q_ENTRY));
      return nullptr;
    }
    if ((q->data = static_cast<uint8_t *>(malloc(length))) == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for RECV_DATA_PKT failed\n", static_cast<size_t>(length));
      free(q);
      return nullptr;
    }
  }
  if (length != 0) memcpy(q->data, data, length);
  q->length = length;
  return q;
}

// Queues one datagram (the file-queue mutex held); false when it was dropped.
bool EnqueueLocked(const uint8_t *data, uint64_t length, uint32_t src_ip) {
  DATA_Q_ENTRY *q = NewEntryLocked(data, length);
  if (q == nullptr) return false;
  q->src_ip = src_ip;
  q->stamp = Stamp(kRxQueueTime);
  const uint32_t depth = pkgdist_queue_count(&G_pkgdist_file_recv_q);
  if ((depth >= kMaxQueuedDatagrams && IsSegment(data, length)) || queue_enqueue(&G_pkgdist_file_recv_q, q) != 0) {
    // A flood must not grow the receiver without bound; repair covers the loss.
    Count(kMcQueueDrop);
    RecycleLocked(q);
    return false;
  }
  SetQueueWatermark(pkgdist_queue_count(&G_pkgdist_file_recv_q));
  return true;
}

// Wakes the file thread if it waits (the file-queue mutex held); false when
// the signal failed.
bool WakeLocked(const char *who) {
  if (!G_pkgdist_file_recv_thread_waiting) return true;
  if (const int rc = pthread_cond_signal(&G_pkgdist_file_recv_cond); rc != 0) {
    PD_ERR_FOR(who, "ERR:%s: pthread_cond_signal() failed: %d(%s)\n", rc, strerror(rc));
    return false;
  }
  return true;
}

// Sets the queue up once; the file-queue mutex is held.
uint64_t SetUpQueue(const char *who) {
  if (G_data_recv_file_queue_inited) return 0;
  queue_init(&G_pkgdist_file_recv_q, kMaxQueuedDatagrams + kQueueReserve);
  if (!InitMonotonicCond(G_pkgdist_file_recv_cond, G_pkgdist_file_recv_condattr, who)) return PKGDIST_ERR_SYS;
  G_data_recv_file_queue_inited = 1;
  return 0;
}

}  // namespace

namespace pkgdist::data_recv {

void QueueBatch(const RxDatagram *batch, size_t n) {
  if (n == 0 || pkgdist_file_recv_init() != 0) return;
  MutexHold hold(G_pkgdist_file_recv_mutex, __func__);
  if (WakeLocked(__func__)) {
    for (size_t i = 0; i < n; ++i) (void)EnqueueLocked(batch[i].data, batch[i].length, batch[i].src_ip);
  }
}

}  // namespace pkgdist::data_recv

extern "C" {

uint64_t pkgdist_file_recv_init(void) {
  MutexHold hold(G_pkgdist_file_recv_mutex, __func__);
  uint64_t result = SetUpQueue(__func__);
  if (result == 0) {
    // A start cancels a stop the thread has not yet acted on, so the new
    // file is never left without its time-out scan.
    G_data_recv_file_exit_thread = 0;
    if (!G_data_recv_file_thread_running) {
      result = StartThread(pkgdist_data_recv_file_thread, __func__, "pkgdist_data_recv_file_thread");
      if (result == 0) G_data_recv_file_thread_running = 1;
    }
  }
  return result;
}

void pkgdist_file_recv_queue_msg(const uint8_t *data, uint64_t length, uint32_t src_ip) {
  if (pkgdist_file_recv_init() != 0) return;
  MutexHold hold(G_pkgdist_file_recv_mutex, __func__);
  // A failed signal drops the datagram: the thread might never come for it.
  if (WakeLocked(__func__)) (void)EnqueueLocked(data, length, src_ip);
}

void pkgdist_data_recv_file_stop(void) {
  MutexHold hold(G_pkgdist_file_recv_mutex, __func__);
  if (G_data_recv_file_thread_running) G_data_recv_file_exit_thread = 1;
}

void *pkgdist_data_recv_file_thread(void *) {
  prctl(PR_SET_NAME, "DATA_FILE", 0, 0, 0);
  PD_INFO(2, "DATA Recv File Thread starting\n");
  Count(kFileThrdStart);
  uint64_t last_check = Now();
  uint64_t last_quiet = last_check;
  DATA_Q_ENTRY *done = nullptr;
  MutexHold hold(G_pkgdist_file_recv_mutex, __func__);
  for (;;) {
    RecycleLocked(done);
    done = nullptr;
    auto *q = static_cast<DATA_Q_ENTRY *>(queue_dequeue(&G_pkgdist_file_recv_q));
    SetQueueWatermark(pkgdist_queue_count(&G_pkgdist_file_recv_q));
    hold.Unlock();
    if (q != nullptr) {
      Time(kRxQueueTime, q->stamp);
      pkgdist_data_rx_process_msg(q->data, q->length, q->src_ip);
      G_data_recv_file_last_msg = Now();
      done = q;  // back to the spares under the mutex
    }
    const uint64_t now = Now();
    if (now - last_check >= G_data_rto.timeout_period) {
      (void)pkgdist_data_recv_timeout();
      last_check = now;
    }
    if (now - last_quiet >= QuietCheckPeriod()) {
      pkgdist_data_recv_quiet_check();
      last_quiet = now;
    }
    hold.Lock();
    if (!queue_is_empty(&G_pkgdist_file_recv_q)) continue;
    if (G_data_recv_file_exit_thread) break;
    G_pkgdist_file_recv_thread_waiting = 1;
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const uint64_t half = std::min(G_data_rto.timeout_period / 2, QuietCheckPeriod());
    deadline.tv_sec += static_cast<time_t>(half / 1000000000u);
    deadline.tv_nsec += static_cast<long>(half % 1000000000u);
    if (deadline.tv_nsec > 999999999) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    (void)hold.WaitUntil(G_pkgdist_file_recv_cond, deadline);
    G_pkgdist_file_recv_thread_waiting = 0;
  }
  RecycleLocked(done);
  // Counted before the thread is seen stopped: a start-up that follows the
  // stop registers the counters afresh.
  Count(kFileThrdStop);
  G_data_recv_file_thread_running = 0;
  G_data_recv_file_exit_thread = 0;
  hold.Unlock();
  PD_INFO(2, "DATA Recv File Thread exiting\n");
  return nullptr;
}

}  // extern "C"
