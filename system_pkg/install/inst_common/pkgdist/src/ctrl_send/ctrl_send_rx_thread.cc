// CTRL_RX, the lead's receive thread: the receive socket, the checks and
// dispatch of every datagram, the 250 ms timer and the ping schedule.
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ctrl_send_internal.h"
#include "pkgdist_status.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::lead;

namespace {

// Every refused datagram is counted here once, whichever check turned it down, so the counter
// gives the total and the log line gives the reason.
void BadPacket() { CountCst(kUcBadPktRecv); }

// Checks and dispatches one datagram. `source` is the sender's UDP address;
// `check_source` false only for the interface that is given no address.
void Dispatch(const uint8_t *buf, size_t size, uint32_t source, bool check_source) {
  // Log lines carry this fixed name whichever entry point led here, instead of the name of this
  // internal function.
  const char *who = "pkgdist_ctrl_send_process_msg";
  pkgdist_ctrl_msg_hdr hdr;
  size_t body_off = 0;
  int codec_rc = 0;
  switch (DecodeFrameHeader(buf, size, &hdr, &body_off, &codec_rc)) {
    case FrameFault::kNone:
      break;
    case FrameFault::kTooSmallForLength:
      PD_ERR_FOR(who, "ERR:%s: ctrl uc received %zd bytes, hdr msg too small\n", static_cast<ssize_t>(size));
      BadPacket();
      return;
    case FrameFault::kTooSmall:
      PD_ERR_FOR(who, "ERR:%s: ctrl uc received %zd bytes, msg too small\n", static_cast<ssize_t>(size));
      BadPacket();
      return;
    case FrameFault::kHeaderDecode:
      PD_ERR_FOR(who, "ERR:%s: ctrl uc hdr decode failed: %d\n", codec_rc);
      BadPacket();
      return;
  }
  // A receiver is known by the node_ip of its headers; only that address may
  // speak for it.
  if (check_source && (!pkgdist_ctrl_msg_hdr_has_node_ip(&hdr) || hdr.node_ip != source)) {
    // There is no return in this branch: the header has been decoded by now, so even a refused
    // datagram must reach the release at the end of the function.
    PD_ERR_FOR(who, "ERR:%s: ctrl uc received from " PD_IP_FMT " for node " PD_IP_FMT ", dropped\n", PD_IP_ARGS(source),
               PD_IP_ARGS(hdr.node_ip));
    BadPacket();
  } else {
    // ACK and NACK share one handler and differ only in its last argument, 1 or 0. Only a message
    // has a body to pass on, the bytes from body_off to the end of the datagram.
    switch (hdr.msg_id) {
      case PKGDIST_CTRL_PING_REPLY:
        pkgdist_ctrl_send_process_ping_reply(&hdr);
        break;
      case PKGDIST_CTRL_MSG:
        pkgdist_ctrl_send_process_ctrl_msg(&hdr, buf + body_off, size - body_off);
        break;
      case PKGDIST_CTRL_ACK:
        pkgdist_ctrl_send_process_msg_ack(&hdr, 1);
        break;
      case PKGDIST_CTRL_NACK:
        pkgdist_ctrl_send_process_msg_ack(&hdr, 0);
        break;
      default:
        PD_ERR_FOR(who, "ERR:%s: ctrl send uc received has invalid msg id '%d'\n", hdr.msg_id);
        BadPacket();
        break;
    }
  }
  // The handlers get a pointer to hdr, and what its decode allocated is released here as soon as
  // they return, so a handler must copy whatever it wants to keep.
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&hdr, free, nullptr, nullptr, nullptr);
}

// nanosleep writes the time still left back into ts, so a sleep broken by a signal resumes for the
// remainder instead of starting over. For example, 125000 us becomes 0 s and 125000000 ns.
void SleepUs(uint64_t us) {
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

namespace pkgdist::lead {

// source_ip is in host byte order, as the receive loop converts it with ntohl before the
// comparison with the header's node_ip.
void ProcessDatagram(const uint8_t *buf, size_t size, uint32_t source_ip) { Dispatch(buf, size, source_ip, true); }

}  // namespace pkgdist::lead

extern "C" {

uint64_t pkgdist_ctrl_send_uc_rx_port_init(void) {
  const int prio = 7;
  const int rcvbuf = static_cast<int>(G_ctrl_sto.sock_buf_size);
  const int one = 1;
  pkgdist::DatagramSocket s(&G_ctrl_uc_rx_socket, __func__, "ctrl uc rx");
  // The options come before the bind because SO_REUSEPORT has to be set by then to let the port be
  // shared.
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio)
      .Option("setsockopt", SOL_SOCKET, SO_RCVBUF, rcvbuf)
      .Option("setsockopt reuse", SOL_SOCKET, SO_REUSEPORT, one)
      .Bind("bind", INADDR_ANY, G_ctrl_rx_uc_port);
  return s.Install();
}

// The flag is set only once the thread has started, so a failed start can be tried again, while a
// call after a successful one returns 0 without a second thread.
uint64_t pkgdist_ctrl_send_uc_rx_start(void) {
  if (G_ctrl_uc_rx_thread_running) return 0;
  const uint64_t st = pkgdist::StartThread(pkgdist_ctrl_send_uc_rx_thread, __func__, "pkgdist_ctrl_uc_rx_thread");
  if (st == 0) G_ctrl_uc_rx_thread_running = 1;
  return st;
}

void *pkgdist_ctrl_send_uc_rx_thread(void *) {
  prctl(PR_SET_NAME, "CTRL_RX", 0, 0, 0);
  // Both schedules count from the start of the thread, so neither a scan nor a ping goes out on
  // the first pass merely because nothing has happened yet.
  uint64_t last_timer = Now();
  uint64_t last_ping = last_timer;
  for (;;) {
    // The socket is read afresh each pass: a new initialisation may replace it
    // (a closed one, -1, is ignored by poll, which then just waits).
    struct pollfd pfd = {G_ctrl_uc_rx_socket, POLLIN, 0};
    // This wait bounds how late the timer can be noticed on a quiet socket: with 125 ms and a
    // timer period of 250 ms, a scan is at most about one wait overdue.
    const uint64_t wait_us = G_ctrl_sto.select_timeout_us;
    const struct timespec ts = {static_cast<time_t>(wait_us / 1000000), static_cast<long>((wait_us % 1000000) * 1000)};
    const int n = ppoll(&pfd, 1, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      PD_ERR("ERR:%s: ctrl uc rx select failed, errno=%d(%s)\n", errno, strerror(errno));
      CountCst(kUcSelectFail);
      SleepUs(wait_us);  // a persistent failure must not spin, nor stop timers and pings
    } else if (n > 0 && (pfd.revents & POLLIN) != 0) {
      struct sockaddr_in from = {};
      socklen_t from_len = sizeof from;
      // One datagram is read per pass, so a steady stream cannot keep the timer and ping checks
      // below from running. MSG_DONTWAIT matters because poll can report a datagram that is gone
      // by the time it is read.
      const ssize_t got = recvfrom(pfd.fd, G_ctrl_uc_rx_buffer, sizeof G_ctrl_uc_rx_buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &from_len);
      if (got < 1) {
        if (!(got < 0 && (errno == EAGAIN || errno == EINTR))) {
          PD_ERR("ERR:%s: ctrl uc rx recvfrom failed, rc=%zd, errno=%d(%s)\n", got, errno, strerror(errno));
          CountCst(kUcRecvfromErr);
        }
      } else {
        ProcessDatagram(G_ctrl_uc_rx_buffer, static_cast<size_t>(got), ntohl(from.sin_addr.s_addr));
      }
    }

    uint64_t now = Now();
    // last_timer takes the current time instead of advancing by one period, so after a long delay
    // there is one scan and not a burst of them.
    if (now - last_timer >= G_ctrl_sto.timer_period) {
      pkgdist_ctrl_send_chk_timeout();
      last_timer = now;
    }
    // The clock is read again because the scan above may have taken a while.
    now = Now();
    const uint64_t since_ping = now - last_ping;
    // A ping is due after 3 s, or after 1 s if a message went out since the last one. With a ping
    // at 10 s and a message at 10.2 s, the next ping follows just after 11 s instead of 13 s. A
    // failed ping still moves last_ping, so it is not repeated on each pass.
    if (since_ping > G_ctrl_sto.ping_period ||
        (pkgdist::LoadShared(G_ctrl_msg_last_send) > last_ping && since_ping > G_ctrl_sto.ping_period_after_send)) {
      (void)pkgdist_ctrl_send_ping_send();
      last_ping = now;
    }
  }
  return nullptr;
}

void pkgdist_ctrl_send_process_msg(const void *buf, size_t size) {
  Dispatch(static_cast<const uint8_t *>(buf), size, 0, false);
}

// In the receive loop this runs on the same thread as the datagram handlers, so a scan never
// overlaps the handling of a datagram there.
void pkgdist_ctrl_send_chk_timeout(void) {
  ReassemblyScan();
  AckTimeoutScan();
  (void)pkgdist_ctrl_node_check_dead();
}

}  // extern "C"
