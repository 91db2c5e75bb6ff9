// The carousel: the queues of files waiting for FILE INFO, of segments asked
// for again and of files whose carousel runs (one per priority), and the
// DATA_FILE thread that turns them into datagrams.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>

#include <unordered_set>

#include "data_send_internal.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;
using pkgdist::DbLock;
using pkgdist::MutexHold;
using pkgdist::MutexRelease;

extern "C" {
// Turns queued work on files into datagrams on one background thread, which is started on demand
// and leaves after an idle time. Queue entries carry a record's pointer and its id. Each pass
// takes at most one piece of work, repairs before FILE INFO before the carousels, lets go of the
// queue mutex, takes the file table's lock and checks that the record is still live before using
// it. The table's lock comes before the queue mutex wherever both are held, so the thread must not
// take the table's lock while holding the mutex.
pthread_mutex_t G_pkgdist_filesq_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t G_pkgdist_filesq_cond;
pthread_condattr_t G_pkgdist_filesq_condattr;
queue_head G_pkgdist_file_send_info_q;
// Indexed directly by priority, 1 to 4; slot 0 is set up but takes no work.
queue_head G_pkgdist_file_send_q[5];
queue_head G_pkgdist_file_send_seg_q;
uint8_t G_send_file_queue_inited = 0;
uint8_t G_send_file_thread_running = 0;
uint8_t G_pkgdist_file_send_thread_waiting = 0;
}

namespace {

// Segments on the single re-send queue, by file id and segment, so a long
// repair request costs one look-up per segment, not a walk of the queue.
std::unordered_set<uint64_t> &SingleKeys() {
  static auto *keys = new std::unordered_set<uint64_t>;  // outlives exiting threads
  return *keys;
}
// The file id fills the upper half: file 3, segment 5 gives 0x0000000300000005. The set must
// mirror the repair queue, so whatever adds or removes an entry there updates the key under the
// same mutex.
uint64_t SingleKey(uint32_t file_id, uint32_t segment) { return (static_cast<uint64_t>(file_id) << 32) | segment; }

void MarkQueue(const queue_head *q) {
  if (q == &G_pkgdist_file_send_info_q) {
    MarkDss(kFileInfoQ, pkgdist_queue_count(q));
  } else if (q == &G_pkgdist_file_send_seg_q) {
    MarkDss(kFileSingleQ, pkgdist_queue_count(q));
  } else {
    // The per-priority counters are consecutive: priority 1 has offset 0, priority 3 offset 2.
    MarkDss(kFilePrio1Q + static_cast<uint32_t>(q - &G_pkgdist_file_send_q[1]), pkgdist_queue_count(q));
  }
}

// Queues set up and a thread running; the queue mutex is held.
uint64_t StartLocked() {
  if (G_send_file_queue_inited != 1) {
    queue_init(&G_pkgdist_file_send_info_q, 0);
    queue_init(&G_pkgdist_file_send_seg_q, 0);
    for (auto &q : G_pkgdist_file_send_q) queue_init(&q, 0);
    if (!pkgdist::InitMonotonicCond(G_pkgdist_filesq_cond, G_pkgdist_filesq_condattr,
                                    "pkgdist_file_send_thread_start")) {
      return PKGDIST_ERR_SYS;
    }
    // Set only when the condition variable is ready too, so a failed setup is tried again by the
    // next caller. It stays set when the thread leaves, and a later thread takes over the same
    // queues.
    G_send_file_queue_inited = 1;
  }
  if (G_send_file_thread_running != 1) {
    const uint64_t st = pkgdist::StartThread(pkgdist_data_send_file_thread, "pkgdist_file_send_thread_start",
                                             "pkgdist_data_send_file_thread", g_io.start_thread);
    if (st != 0) return st;
    // The new thread needs the queue mutex, held here, before it can reach the code that clears
    // this flag, so the two writes cannot cross.
    pkgdist::StoreShared(G_send_file_thread_running, 1);
  }
  return 0;
}

// Appends work (the queue mutex held); the thread is woken when it waits.
void Append(queue_head *q, FILE_SEND_DB *file, uint32_t file_id, uint64_t qtime, uint32_t segment, const char *tag,
            const char *who) {
  // Nothing is returned to the caller: when memory runs out, the work is logged and dropped.
  auto *e = static_cast<FILE_SEND_Q_ENTRY *>(calloc(1, sizeof(FILE_SEND_Q_ENTRY)));
  if (e == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(FILE_SEND_Q_ENTRY), tag);
    return;
  }
  e->file = file;
  e->file_id = file_id;
  e->queue_time = qtime;
  e->segment = segment;
  // A waiting thread is woken first (it runs once the mutex goes); work it
  // could not be woken for is dropped rather than left on a queue nobody reads.
  if (G_pkgdist_file_send_thread_waiting) {
    if (int rc = pthread_cond_signal(&G_pkgdist_filesq_cond); rc != 0) {
      PD_ERR_FOR(who, "ERR:%s: pthread_cond_signal() failed: %d(%s)\n", rc, strerror(rc));
      free(e);
      return;
    }
  }
  queue_enqueue(q, e);
  if (q == &G_pkgdist_file_send_seg_q) SingleKeys().insert(SingleKey(file_id, segment));
  MarkQueue(q);
}

bool AllEmpty() {
  if (!queue_is_empty(&G_pkgdist_file_send_info_q) || !queue_is_empty(&G_pkgdist_file_send_seg_q)) return false;
  for (int p = 1; p <= 4; ++p) {
    if (!queue_is_empty(&G_pkgdist_file_send_q[p])) return false;
  }
  return true;
}

}  // namespace

namespace pkgdist::data_send {

// Adds no work; it makes a waiting thread run another pass and look at the queue depths again
// before its wait is over. The first check keeps it from signalling a condition variable that was
// never set up.
void WakeFileThread() {
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  if (G_send_file_queue_inited == 1 && G_pkgdist_file_send_thread_waiting) {
    (void)pthread_cond_signal(&G_pkgdist_filesq_cond);
  }
}

void ResetFileQueuesForTest() {
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  if (G_send_file_queue_inited == 1) {
    queue_head *qs[] = {&G_pkgdist_file_send_info_q, &G_pkgdist_file_send_seg_q, &G_pkgdist_file_send_q[1],
                        &G_pkgdist_file_send_q[2],   &G_pkgdist_file_send_q[3],  &G_pkgdist_file_send_q[4]};
    for (queue_head *q : qs) {
      while (void *e = queue_dequeue(q)) free(e);
    }
  }
  // A key left behind would make a later request for the same file id and segment count as a
  // duplicate, and it would never be queued.
  SingleKeys().clear();
}

// Does at most one piece of work. The queue mutex is held on entry and on return but released
// while sending, so the queues may change in between. True asks for another pass at once; false
// means wait, for wait_ns if work is pending and for the idle time otherwise.
bool FilePassLocked(MutexHold &queues, FileThreadState *st, bool *pending, uint64_t *wait_ns) {
  const uint64_t now = Now();
  *pending = false;
  bool again = false;

  if (auto *e = static_cast<FILE_SEND_Q_ENTRY *>(pkgdist_queue_first(&G_pkgdist_file_send_seg_q)); e != nullptr) {
    const uint64_t age = now - e->queue_time;
    const uint32_t depth = pkgdist_data_queue_depth(2);
    // A repair needs three things: it has waited out its hold time, transmit queue 2 has room and
    // the burst is not used up. Only the head is looked at, so it holds back the repairs behind
    // it.
    if (age >= G_data_sto.single_resend_hold && depth < G_data_sto.tx_queue_throttle &&
        st->single_cnt < G_data_sto.max_single_burst) {
      queue_dequeue(&G_pkgdist_file_send_seg_q);
      // The key goes before the mutex is released, so the same segment asked for during the send
      // is queued anew and not taken for a duplicate.
      SingleKeys().erase(SingleKey(e->file_id, e->segment));
      MarkQueue(&G_pkgdist_file_send_seg_q);
      st->single_cnt++;
      // The queue's lock goes first: everywhere else the table is taken
      // before it. The record is looked up again under the table's lock.
      {
        MutexRelease release(queues);
        DbLock files(G_file_send_db, "pkgdist_file_send_db_lock");
        // The entry may have outlived its record, so the state is read only after the look-up by
        // id has confirmed the pointer.
        if (pkgdist_file_send_is_live(e->file, e->file_id) && e->file->state != PKGDIST_FILE_STATE_DONE) {
          (void)pkgdist_file_send_segment(e->file, e->segment, 2, 1);
        }
      }
      free(e);
      return true;
    }
    *pending = true;
    // Held back only by the burst limit: the other queues get this pass, and
    // the repairs resume at the next one rather than after a throttle wait.
    if (age >= G_data_sto.single_resend_hold && depth < G_data_sto.tx_queue_throttle) again = true;
    st->single_cnt = 0;
    *wait_ns = age < G_data_sto.single_resend_hold ? G_data_sto.single_resend_hold - age : G_data_sto.throttle_wait;
  }

  if (auto *e = static_cast<FILE_SEND_Q_ENTRY *>(pkgdist_queue_first(&G_pkgdist_file_send_info_q)); e != nullptr) {
    const uint64_t age = now - e->queue_time;
    // During the hold, further requests for the file find this entry queued and share its FILE
    // INFO.
    if (age >= G_data_sto.file_info_hold) {
      // Off the queue before the send, so a request that arrives meanwhile gets a further FILE
      // INFO.
      queue_dequeue(&G_pkgdist_file_send_info_q);
      MarkQueue(&G_pkgdist_file_send_info_q);
      {
        MutexRelease release(queues);
        DbLock files(G_file_send_db, "pkgdist_file_send_db_lock");
        if (pkgdist_file_send_is_live(e->file, e->file_id)) (void)pkgdist_file_do_send_info(e->file);
      }
      free(e);
      return true;
    }
    *pending = true;
    *wait_ns = G_data_sto.file_info_hold - age;
  }

  // Starts at priority 1 in each pass, so a lower priority gets a turn only when those above it
  // are empty or have used their burst. With a burst of 20, passes 1 to 20 serve priority 1, pass
  // 21 resets its count and serves priority 2, and pass 22 is back at priority 1.
  for (int p = 1; p <= 4; ++p) {
    queue_head *q = &G_pkgdist_file_send_q[p];
    auto *e = static_cast<FILE_SEND_Q_ENTRY *>(pkgdist_queue_first(q));
    if (e == nullptr) continue;
    const uint32_t depth = pkgdist_data_queue_depth(0);
    if (depth < G_data_sto.tx_queue_throttle && st->turns[p] < G_data_sto.max_prio_burst) {
      st->turns[p]++;
      // Copied because the entry stays on the queue during the send, where QueueRemove may free it
      // once the mutex is released. Staying at the head also means that files of one priority run
      // one after the other.
      FILE_SEND_DB *file = e->file;
      const uint32_t file_id = e->file_id;
      // Stays true when the record is gone, so that its entry is taken off as well.
      bool leave = true;
      {
        MutexRelease release(queues);
        DbLock files(G_file_send_db, "pkgdist_file_send_db_lock");
        if (pkgdist_file_send_is_live(file, file_id)) {
          const uint32_t done = pkgdist_file_do_send_segment(file);
          // Off the queue at the end of its cycle, and when it is no longer
          // sending (a new transaction put it back to its FILE INFO).
          leave = done != 0 || (file->state != PKGDIST_FILE_STATE_DATA && file->state != PKGDIST_FILE_STATE_INFO_SENT);
        }
      }
      auto *first = static_cast<FILE_SEND_Q_ENTRY *>(pkgdist_queue_first(q));
      // The old entry may have been freed and its address used for another, so the head must also
      // match in file and id before it is removed.
      if (leave && first == e && first->file == file && first->file_id == file_id) {
        queue_dequeue(q);
        MarkQueue(q);
        free(first);
      }
      return true;
    }
    *pending = true;
    st->turns[p] = 0;
    *wait_ns = G_data_sto.throttle_wait;
    // Only the burst limit held this queue back, and its count is now zero. If no lower priority
    // has work, the next pass resumes here without a wait.
    if (depth < G_data_sto.tx_queue_throttle) again = true;
  }
  return again;
}

bool Queued(queue_head *q, const FILE_SEND_DB *file, uint32_t file_id, uint32_t segment) {
  // Repairs are looked up in the key set; the other queues are walked, and their entries have
  // segment 0.
  if (q == &G_pkgdist_file_send_seg_q) return SingleKeys().count(SingleKey(file_id, segment)) != 0;
  for (auto *e = static_cast<FILE_SEND_Q_ENTRY *>(pkgdist_queue_first(q)); e != nullptr; e = e->link) {
    if (e->file == file && e->file_id == file_id && e->segment == segment) return true;
  }
  return false;
}

// The id is passed separately and the record is never read, so a caller may have released the
// table's lock already, and the record may even be gone.
void QueueSendInfo(FILE_SEND_DB *file, uint32_t file_id, bool now) {
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  if (StartLocked() == 0) {
    if (Queued(&G_pkgdist_file_send_info_q, file, file_id, 0)) {
      CountDss(kFileInfoDup);
    } else {
      const uint64_t t = Now();
      // For immediate sending the time is set back by the whole hold: with a hold of 50 and a
      // clock at 1000, 950 is stored, so the entry is old enough as soon as it reaches the head.
      Append(&G_pkgdist_file_send_info_q, file, file_id, now ? t - G_data_sto.file_info_hold : t, 0, "FILE_SEND_Q1",
             "pkgdist_file_queue_send_info");
    }
  }
}

void QueueSendSingle(FILE_SEND_DB *file, uint32_t file_id, uint32_t segment) {
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  if (StartLocked() == 0) {
    if (Queued(&G_pkgdist_file_send_seg_q, file, file_id, segment)) {
      CountDss(kFileSingleDup);
    } else {
      Append(&G_pkgdist_file_send_seg_q, file, file_id, Now(), segment, "FILE_SEND_Q3",
             "pkgdist_file_queue_send_single");
    }
  }
}

// Compares pointer and id without reading the record. Without "all", only the carousel entries go,
// and a waiting FILE INFO or repair stays; before a record is freed, everything has to go.
void QueueRemove(FILE_SEND_DB *file, uint32_t file_id, bool all) {
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  if (G_send_file_queue_inited == 1) {
    auto sweep = [&](queue_head *q) {
      for (auto *e = static_cast<FILE_SEND_Q_ENTRY *>(pkgdist_queue_first(q)); e != nullptr;) {
        auto *next = e->link;
        if (e->file == file && e->file_id == file_id) {
          queue_unqueue(q, e);
          if (q == &G_pkgdist_file_send_seg_q) SingleKeys().erase(SingleKey(e->file_id, e->segment));
          MarkQueue(q);
          free(e);
        }
        e = next;
      }
    };
    // All four are swept because the record's priority may have changed since it was queued.
    for (int p = 1; p <= 4; ++p) sweep(&G_pkgdist_file_send_q[p]);
    if (all) {
      sweep(&G_pkgdist_file_send_info_q);
      sweep(&G_pkgdist_file_send_seg_q);
    }
  }
}

}  // namespace pkgdist::data_send

extern "C" {

uint64_t pkgdist_file_send_thread_start(void) {
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  const uint64_t st = StartLocked();
  return st;
}

bool pkgdist_file_send_queued(queue_head *q, const FILE_SEND_DB *file, uint32_t segment) {
  // Reads the id from the record, so the record must be live, unlike for the functions that take
  // the id as an argument.
  return Queued(q, file, file->file_id, segment);
}

void pkgdist_file_queue_send_info(FILE_SEND_DB *file, bool now) { QueueSendInfo(file, file->file_id, now); }

void pkgdist_file_queue_send_data(FILE_SEND_DB *file) {
  // Checked first because the priority is used as an index into the queue array.
  if (file->prio < 1 || file->prio > 4) {
    PD_ERR("ERR:%s: file priority %d of file %s is invalid\n", file->prio, file->name);
    return;
  }
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  if (StartLocked() == 0) {
    queue_head *q = &G_pkgdist_file_send_q[file->prio];
    if (Queued(q, file, file->file_id, 0)) {
      CountDss(kFileDataDup);
    } else {
      Append(q, file, file->file_id, Now(), 0, "FILE_SEND_Q2", __func__);
    }
  }
}

void pkgdist_file_queue_send_single(FILE_SEND_DB *file, uint32_t segment) {
  QueueSendSingle(file, file->file_id, segment);
}

void pkgdist_file_queue_remove(FILE_SEND_DB *file, bool all) { QueueRemove(file, file->file_id, all); }

void *pkgdist_data_send_file_thread(void *) {
  prctl(PR_SET_NAME, "DATA_FILE", 0, 0, 0);
  PD_INFO(2, "DATA Send File Thread starting\n");
  MutexHold hold(G_pkgdist_filesq_mutex, __func__);
  FileThreadState st;
  for (;;) {
    bool pending = false;
    uint64_t wait_ns = 0;
    // Passes run back to back while there is work to do; the thread waits only when a pass could
    // do nothing.
    if (FilePassLocked(hold, &st, &pending, &wait_ns)) continue;
    if (!pending) wait_ns = G_data_sto.file_idle_timeout;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The nanoseconds can add up to nearly two seconds, so the carry goes into the seconds:
    // waiting 1.5 s from 0.7 s past a second gives 1200000000, which adds 1 + 1 seconds and leaves
    // 200000000.
    const uint64_t ns = static_cast<uint64_t>(ts.tv_nsec) + wait_ns % 1000000000u;
    ts.tv_sec += static_cast<time_t>(wait_ns / 1000000000u + ns / 1000000000u);
    ts.tv_nsec = static_cast<long>(ns % 1000000000u);
    // Set with the mutex held, which the wait gives up, so whoever appends work next sees the flag
    // and signals.
    G_pkgdist_file_send_thread_waiting = 1;
    const bool woken = hold.WaitUntil(G_pkgdist_filesq_cond, ts);
    // Leaves only when, looked at again under the mutex, nothing is queued:
    // work appended during the wait is never stranded.
    if (!woken && !pending && AllEmpty()) {
      // Cleared before the mutex is released, so the next caller with work sees that no thread
      // runs and starts a new one.
      pkgdist::StoreShared(G_send_file_thread_running, 0);  // read unlocked by tests
      hold.Unlock();
      PD_INFO(2, "DATA Send File Thread exiting\n");
      return nullptr;
    }
    G_pkgdist_file_send_thread_waiting = 0;
  }
}

}  // extern "C"
