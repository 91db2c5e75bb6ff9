// The lead's request port and its thread DATA_REQ: receives receivers'
// requests and runs the send time-out scan every req_scan_period.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "data_send_internal.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;

namespace pkgdist::data_send {

// Requests come back to back under loss (one per lost run, from every
// receiver): they are taken a batch at a time until the socket is empty, so
// a wait and a receive call are not paid for each. A flood still leaves the
// loop after kReqRounds batches, so the time-out scan keeps its period.
constexpr unsigned kReqBatch = 32;
constexpr unsigned kReqRounds = 8;

void DrainRequests() {
  static uint8_t room[kReqBatch][sizeof G_data_req_buffer];
  mmsghdr msgs[kReqBatch];
  iovec iov[kReqBatch];
  sockaddr_in from[kReqBatch];
  for (unsigned round = 0; round < kReqRounds; ++round) {
    for (unsigned i = 0; i < kReqBatch; ++i) {
      iov[i] = {i == 0 ? G_data_req_buffer : room[i], sizeof G_data_req_buffer};
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(G_data_req_socket, msgs, kReqBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
      PD_ERR("ERR:%s: data req recvfrom failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(got), err, strerror(err));
      CountDst(kUcRecvfromErr);
      return;
    }
    for (int i = 0; i < got; ++i) {
      if (msgs[i].msg_len == 0) {
        PD_ERR("ERR:%s: data req recvfrom failed, rc=%zd, errno=%d(%s)\n", static_cast<ssize_t>(0), 0, strerror(0));
        CountDst(kUcRecvfromErr);
        continue;
      }
      pkgdist_data_req_process_msg(static_cast<const uint8_t *>(iov[i].iov_base), msgs[i].msg_len,
                                   ntohl(from[i].sin_addr.s_addr));
    }
    if (got < static_cast<int>(kReqBatch)) return;
  }
}

}  // namespace pkgdist::data_send

extern "C" {

uint8_t G_data_req_buffer[1472];
uint8_t G_data_req_thread_running = 0;

uint64_t pkgdist_data_send_req_port_init(void) {
  const int prio = 4;
  const int rcvbuf = static_cast<int>(G_data_sto.req_rcvbuf_size);
  pkgdist::DatagramSocket s(&G_data_req_socket, __func__, "data send req");
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio, "data req")
      .Option("setsockopt", SOL_SOCKET, SO_RCVBUF, rcvbuf, "data req")
      .Bind("bind", INADDR_ANY, G_data_req_uc_port);
  return s.Install();
}

uint64_t pkgdist_data_send_req_start(void) {
  if (G_data_req_thread_running == 1) return 0;
  const uint64_t st =
      pkgdist::StartThread(pkgdist_data_send_req_thread, __func__, "pkgdist_data_send_req_thread", g_io.start_thread);
  if (st == 0) G_data_req_thread_running = 1;
  return st;
}

void *pkgdist_data_send_req_thread(void *) {
  prctl(PR_SET_NAME, "DATA_REQ", 0, 0, 0);
  uint64_t last_scan = Now();
  for (;;) {
    struct pollfd pfd = {G_data_req_socket, POLLIN, 0};
    const int timeout_ms = static_cast<int>((G_data_sto.req_select_usec + 999) / 1000);
    const int n = poll(&pfd, 1, timeout_ms);
    if (n < 0) {
      const int err = errno;
      if (err != EINTR) {
        PD_ERR("ERR:%s: data req select failed, errno=%d(%s)\n", err, strerror(err));
        CountDst(kUcSelectFail);
        // A failing wait still lets the time-out scan run, a period apart.
        usleep(static_cast<useconds_t>(G_data_sto.req_select_usec));
      }
    } else if (n > 0) {
      DrainRequests();
    }
    const uint64_t now = Now();
    if (now - last_scan >= G_data_sto.req_scan_period) {
      pkgdist_data_send_req_timeout();
      last_scan = now;
    }
  }
  return nullptr;
}

}  // extern "C"
