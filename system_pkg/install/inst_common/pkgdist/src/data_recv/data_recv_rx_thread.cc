// DATA_RX: the data multicast socket and the thread that only receives and
// queues a copy of each datagram (with its sender) for DATA_FILE. Both exist
// while the receiver has files in transfer or recently finished.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data_recv_internal.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"

extern "C" {
int G_data_rx_socket = -1;
uint8_t G_data_rx_buffer[1472];
pthread_mutex_t G_data_rx_mutex = PTHREAD_MUTEX_INITIALIZER;
uint8_t G_data_rx_thread_running = 0;
uint8_t G_data_rx_exit_thread = 0;
}

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

void CloseSocket() {
  if (G_data_rx_socket != -1) close(G_data_rx_socket);
  G_data_rx_socket = -1;
}

// Ends the thread if it has been asked to and no start took the request back.
bool ExitRequested() {
  if (!pkgdist::LoadShared(G_data_rx_exit_thread)) return false;
  MutexHold hold(G_data_rx_mutex, "pkgdist_data_rx_thread");
  if (!pkgdist::LoadShared(G_data_rx_exit_thread)) return false;
  G_data_rx_thread_running = 0;
  pkgdist::StoreShared(G_data_rx_exit_thread, 0);
  CloseSocket();
  // Still under the lock: a start that comes after this sees DATA_RX gone and
  // restarts DATA_FILE after this stop request, never before it.
  pkgdist_data_recv_file_stop();
  return true;
}

}  // namespace

extern "C" {

uint64_t pkgdist_data_recv_rx_init(void) {
  const int prio = 4;
  const int rcvbuf = static_cast<int>(G_data_rto.rcvbuf_size);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(G_data_tx_mc_addr);
  join.imr_interface.s_addr = htonl(G_my_node_ip);
  pkgdist::DatagramSocket s(&G_data_rx_socket, __func__, "data rx");
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio)
      .Option("setsockopt", SOL_SOCKET, SO_RCVBUF, rcvbuf)
      .Bind("bind", G_data_tx_mc_addr, G_data_tx_mc_port)
      .Option("setsockopt ip add", IPPROTO_IP, IP_ADD_MEMBERSHIP, join);
  return s.Install();
}

uint64_t pkgdist_data_recv_rx_start(void) {
  if (const uint64_t st = pkgdist_file_recv_init(); st != 0) return st;
  uint64_t result = 0;
  {
    MutexHold hold(G_data_rx_mutex, __func__);
    pkgdist::StoreShared(G_data_rx_exit_thread, 0);
    if (!G_data_rx_thread_running) {
      result = pkgdist_data_recv_rx_init();
      if (result == 0) result = StartThread(pkgdist_data_rx_thread, __func__, "pkgdist_data_rx_thread");
      if (result == 0) G_data_rx_thread_running = 1;
    }
  }
  if (result != 0) return result;
  // Takes back a stop that an ending DATA_RX gave DATA_FILE meanwhile.
  return pkgdist_file_recv_init();
}

void pkgdist_data_recv_rx_stop(void) {
  MutexHold hold(G_data_rx_mutex, __func__);
  if (G_data_rx_thread_running) pkgdist::StoreShared(G_data_rx_exit_thread, 1);
}

void *pkgdist_data_rx_thread(void *) {
  prctl(PR_SET_NAME, "DATA_RX", 0, 0, 0);
  PD_INFO(2, "DATA Recv Rx Thread starting\n");
  Count(kRxThrdStart);
  // The socket is this thread's alone until it closes it on the way out.
  const int fd = G_data_rx_socket;
  // Datagrams are taken a batch at a time while they come back to back, and
  // waited for only when the socket is empty: a system call per datagram is
  // what limits a receiver.
  static thread_local uint8_t room[kRxBatch][sizeof G_data_rx_buffer];
  mmsghdr msgs[kRxBatch];
  iovec iov[kRxBatch];
  sockaddr_in from[kRxBatch];
  RxDatagram batch[kRxBatch];
  bool wait = true;
  for (;;) {
    if (wait) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fd, &readable);
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(G_data_rto.rx_select_usec / 1000000u);
      tv.tv_usec = static_cast<suseconds_t>(G_data_rto.rx_select_usec % 1000000u);
      const int n = select(fd + 1, &readable, nullptr, nullptr, &tv);
      if (n < 0) {
        const int err = errno;
        PD_ERR("ERR:%s: data rx select failed, errno=%d(%s)\n", err, strerror(err));
        Count(kMcSelectFail);
        continue;
      }
      if (n == 0) {
        if (ExitRequested()) break;
        continue;
      }
    }
    for (unsigned i = 0; i < kRxBatch; ++i) {
      iov[i] = {room[i], sizeof room[i]};
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const uint64_t start = Stamp(kMcRxTime);
    const int got = recvmmsg(fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) {
      const int err = errno;
      if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK) && !wait) {
        wait = true;  // drained
      } else {
        PD_ERR("ERR:%s: data rx recvfrom failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(got), err,
               strerror(err));
        Count(kMcRecvfromErr);
        wait = true;
      }
      if (ExitRequested()) break;
      continue;
    }
    Time(kMcRxTime, start);
    size_t n = 0;
    for (int i = 0; i < got; ++i) {
      if (msgs[i].msg_len == 0) {
        PD_ERR("ERR:%s: data rx recvfrom failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(0), 0, strerror(0));
        Count(kMcRecvfromErr);
        continue;
      }
      Count(kMcRxRecv);
      batch[n++] = {room[i], msgs[i].msg_len, ntohl(from[i].sin_addr.s_addr)};
    }
    QueueBatch(batch, n);
    // A full batch means more may be waiting: take it without a wait.
    wait = got < static_cast<int>(kRxBatch);
    if (ExitRequested()) break;
  }
  PD_INFO(2, "DATA Recv Rx Thread exiting\n");
  Count(kRxThrdStop);
  return nullptr;
}

}  // extern "C"
