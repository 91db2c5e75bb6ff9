// Paced multicast transmit: three queues of finished datagrams (repairs high,
// FILE INFO and MISS DONE medium, carousel low) and the DATA_TX thread that
// sends them to the data group, at most one burst per minimum burst time.
#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "data_send_internal.h"
#include "pkgdist_globals.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;
using pkgdist::MutexHold;

extern "C" {
int G_data_tx_socket = -1;
struct sockaddr_in G_data_tx_addr;
pthread_mutex_t G_pkgdist_dataq_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t G_pkgdist_dataq_cond;
pthread_condattr_t G_pkgdist_dataq_condattr;
queue_head G_pkgdist_data_qhi;
queue_head G_pkgdist_data_qmed;
queue_head G_pkgdist_data_qlo;
uint8_t G_data_tx_queue_inited = 0;
uint8_t G_data_tx_thread_running = 0;
uint8_t G_pkgdist_data_tx_thread_waiting = 0;
}

namespace {

// The DATA_TX idle rule and its yield to the other queues.
constexpr uint32_t kHiTurns = 20;
constexpr uint64_t kIdleNs = 10000000000ull;

queue_head *QueueOf(int32_t selector) {
  if (selector == 2) return &G_pkgdist_data_qhi;
  if (selector == 1) return &G_pkgdist_data_qmed;
  return &G_pkgdist_data_qlo;
}

DstWatermark RowOf(const queue_head *q) {
  if (q == &G_pkgdist_data_qhi) return kTxQhiPrio;
  if (q == &G_pkgdist_data_qmed) return kTxQmedPrio;
  return kTxQloPrio;
}

DATA_Q2_ENTRY *Take(queue_head *q) {
  auto *e = static_cast<DATA_Q2_ENTRY *>(queue_dequeue(q));
  if (e != nullptr) MarkDst(RowOf(q), pkgdist_queue_count(q));
  return e;
}

void SleepNs(uint64_t ns) {
  struct timespec req = {0, static_cast<long>(ns)}, rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

namespace pkgdist::data_send {

DATA_Q2_ENTRY *TxChooseLocked(TxState *st) {
  for (;;) {
    bool yield = false;
    DATA_Q2_ENTRY *e = nullptr;
    if (!queue_is_empty(&G_pkgdist_data_qhi)) {
      if (st->hi_turns >= kHiTurns) {
        st->hi_turns = 0;
        yield = true;
      } else {
        e = Take(&G_pkgdist_data_qhi);
        st->hi_turns++;
      }
    }
    if (e == nullptr) e = Take(&G_pkgdist_data_qmed);
    if (e == nullptr) e = Take(&G_pkgdist_data_qlo);
    if (e != nullptr || !yield) return e;
  }
}

void TxSend(DATA_Q2_ENTRY *e) {
  if (e->stamp != 0) TimeDst(kTxQueueTime, e->stamp);
  const uint64_t start = DstStamp();
  const ssize_t n = g_io.send_to(G_data_tx_socket, e->buffer, e->length, &G_data_tx_addr);
  if (n == static_cast<ssize_t>(e->length)) {
    CountDst(kMcTxSent);
    if (start != 0) TimeDst(kMcTxTime, start);
  } else {
    const int err = errno;
    PD_ERR("ERR:%s: data mcast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(e->length), n,
           err, strerror(err));
  }
  ReleaseBuffer(e->buffer);
  free(e);
}

void TxSendBatch(DATA_Q2_ENTRY **es, unsigned n) {
  mmsghdr msgs[kTxBatch];
  iovec iov[kTxBatch];
  for (unsigned i = 0; i < n; ++i) {
    if (es[i]->stamp != 0) TimeDst(kTxQueueTime, es[i]->stamp);
  }
  unsigned at = 0;
  while (at < n) {
    const unsigned k = std::min(n - at, kTxBatch);
    for (unsigned i = 0; i < k; ++i) {
      DATA_Q2_ENTRY *e = es[at + i];
      iov[i] = {e->buffer, e->length};
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &G_data_tx_addr;
      msgs[i].msg_hdr.msg_namelen = sizeof G_data_tx_addr;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const uint64_t start = DstStamp();
    const int sent = g_io.send_many(G_data_tx_socket, msgs, k);
    if (start != 0 && sent > 0) TimeDst(kMcTxTime, start);
    // A short count leaves the rest to the next call. A call that sends
    // nothing fails on its first datagram (one the socket refused, whose error
    // a short count held back): that one is traced and dropped like a failed
    // single send, and the rest go on.
    unsigned done = 0;
    if (sent > 0) {
      done = static_cast<unsigned>(sent);
      for (unsigned i = 0; i < done; ++i) {
        DATA_Q2_ENTRY *e = es[at + i];
        if (msgs[i].msg_len == e->length) {
          CountDst(kMcTxSent);
        } else {
          PD_ERR("ERR:%s: data mcast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n",
                 static_cast<ssize_t>(e->length), static_cast<ssize_t>(msgs[i].msg_len), 0, strerror(0));
        }
      }
    } else {
      const int err = errno;
      DATA_Q2_ENTRY *e = es[at];
      PD_ERR("ERR:%s: data mcast sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(e->length),
             static_cast<ssize_t>(sent), err, strerror(err));
      done = 1;
    }
    for (unsigned i = 0; i < done; ++i) {
      ReleaseBuffer(es[at + i]->buffer);
      free(es[at + i]);
    }
    at += done;
  }
}

}  // namespace pkgdist::data_send

extern "C" {

uint64_t pkgdist_data_send_mc_tx_port_init(void) {
  const int prio = 4;
  const uint8_t ttl = 3;
  ip_mreqn mr{};
  mr.imr_address.s_addr = htonl(G_my_node_ip);
  mr.imr_ifindex = 0;
  pkgdist::DatagramSocket s(&G_data_tx_socket, __func__, "data tx");
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio)
      .Option("setsockopt", IPPROTO_IP, IP_MULTICAST_TTL, ttl)
      .Option("setsockopt if", IPPROTO_IP, IP_MULTICAST_IF, mr);
  if (const uint64_t st = s.Install(); st != 0) return st;
  memset(&G_data_tx_addr, 0, sizeof G_data_tx_addr);
  G_data_tx_addr.sin_family = AF_INET;
  G_data_tx_addr.sin_port = htons(G_data_tx_mc_port);
  G_data_tx_addr.sin_addr.s_addr = htonl(G_data_tx_mc_addr);
  return 0;
}

uint64_t pkgdist_data_enqueue(uint8_t *buffer, uint64_t length, int32_t selector) {
  MutexHold hold(G_pkgdist_dataq_mutex, __func__);
  uint64_t st = 0;
  if (G_data_tx_queue_inited != 1) {
    st = pkgdist_data_send_mc_tx_port_init();
    if (st == 0) {
      queue_init(&G_pkgdist_data_qhi, 0);
      queue_init(&G_pkgdist_data_qmed, 0);
      queue_init(&G_pkgdist_data_qlo, 0);
      if (!pkgdist::InitMonotonicCond(G_pkgdist_dataq_cond, G_pkgdist_dataq_condattr, __func__)) st = PKGDIST_ERR_SYS;
    }
    if (st != 0) {
      return st;
    }
    G_data_tx_queue_inited = 1;
  }
  if (G_data_tx_thread_running != 1) {
    st = pkgdist::StartThread(pkgdist_data_tx_thread, __func__, "pkgdist_data_tx_thread", g_io.start_thread);
    if (st != 0) return st;
    G_data_tx_thread_running = 1;
  }
  auto *e = static_cast<DATA_Q2_ENTRY *>(calloc(1, sizeof(DATA_Q2_ENTRY)));
  if (e == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for DATA_Q2 failed\n", sizeof(DATA_Q2_ENTRY));
    return PKGDIST_ERR_NOMEM;
  }
  e->buffer = buffer;
  e->length = length;
  e->stamp = DstStamp();
  queue_head *q = QueueOf(selector);
  // A waiting thread is woken first (it runs once the mutex goes); a datagram
  // it could not be woken for is not queued, and the caller keeps its buffer.
  if (G_pkgdist_data_tx_thread_waiting) {
    if (int rc = pthread_cond_signal(&G_pkgdist_dataq_cond); rc != 0) {
      PD_ERR("ERR:%s: pthread_cond_signal() failed: %d(%s)\n", rc, strerror(rc));
      free(e);
      return PKGDIST_ERR_SYS;
    }
  }
  queue_enqueue(q, e);
  MarkDst(RowOf(q), pkgdist_queue_count(q));
  return 0;
}

uint32_t pkgdist_data_queue_depth(int32_t selector) { return pkgdist_queue_count(QueueOf(selector)); }

void *pkgdist_data_tx_thread(void *) {
  prctl(PR_SET_NAME, "DATA_TX", 0, 0, 0);
  // The pacing sleep is short: the default slack of 50 us would stretch every
  // burst period by that much.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  PD_INFO(2, "DATA Send Tx Thread starting\n");
  PD_INFO(2, "DATA Send Tx Thread pkgdist batch size: '%d'\n", G_data_sto.burst_size);
  MutexHold hold(G_pkgdist_dataq_mutex, __func__);
  uint64_t last_activity = Now();
  uint64_t burst_start = last_activity;
  uint32_t burst_cnt = 0;
  TxState st;
  DATA_Q2_ENTRY *batch[kTxBatch];
  for (;;) {
    // The rest of the burst, taken in service order under one hold of the
    // mutex and sent with as few calls as the socket allows.
    const uint32_t half = G_data_sto.tx_queue_throttle / 2;
    const uint32_t lo_before = pkgdist_queue_count(&G_pkgdist_data_qlo),
                   hi_before = pkgdist_queue_count(&G_pkgdist_data_qhi);
    const uint32_t room = G_data_sto.burst_size > burst_cnt ? G_data_sto.burst_size - burst_cnt : 1;
    unsigned n = 0;
    while (n < kTxBatch && n < room) {
      DATA_Q2_ENTRY *e = TxChooseLocked(&st);
      if (e == nullptr) break;
      batch[n++] = e;
    }
    if (n != 0) {
      const uint32_t lo_after = pkgdist_queue_count(&G_pkgdist_data_qlo),
                     hi_after = pkgdist_queue_count(&G_pkgdist_data_qhi);
      hold.Unlock();
      // A throttled carousel waits for its queue to drain to half the throttle.
      if ((lo_before > half && lo_after <= half) || (hi_before > half && hi_after <= half)) WakeFileThread();
      last_activity = Now();
      TxSendBatch(batch, n);
      burst_cnt += n;
      if (burst_cnt >= G_data_sto.burst_size) {
        const uint64_t now = Now();
        const uint64_t elapsed = now - burst_start;
        if (elapsed < G_data_sto.min_burst_time) {
          const uint64_t start = DstStamp();
          SleepNs(G_data_sto.min_burst_time - elapsed);
          last_activity = Now();
          CountDst(kMcDelay);
          if (start != 0) TimeDst(kMcDelayTime, start);
        }
        burst_start = Now();
        burst_cnt = 0;
      }
      hold.Lock();
      continue;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += 10;
    G_pkgdist_data_tx_thread_waiting = 1;
    const bool woken = hold.WaitUntil(G_pkgdist_dataq_cond, ts, "pthread_cond_wait()");
    G_pkgdist_data_tx_thread_waiting = 0;
    if (!woken && Now() - last_activity > kIdleNs && queue_is_empty(&G_pkgdist_data_qhi) &&
        queue_is_empty(&G_pkgdist_data_qmed) && queue_is_empty(&G_pkgdist_data_qlo)) {
      G_data_tx_thread_running = 0;
      hold.Unlock();
      PD_INFO(2, "DATA Send Tx Thread exiting\n");
      return nullptr;
    }
    burst_start = Now();
    burst_cnt = 0;
  }
}

}  // extern "C"
