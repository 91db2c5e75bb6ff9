// CTRL_RX, a receiver's control thread: the two receive sockets, the checks
// and dispatch of every datagram, and the periodic time-out check.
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

#include "ctrl_recv_internal.h"
#include "pkgdist_status.h"
#include "pkgdist_socket.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::recv;

namespace pkgdist::recv {
// Pause between two attempts to join the control group (tests shorten it).
uint64_t g_join_retry_us = 1000000;
}  // namespace pkgdist::recv

namespace {

// Attempts, not retries: the join loop pauses only between two attempts, so 101 attempts make 100
// pauses, about 100 s at the default pause of 1000000 us.
constexpr int kJoinAttempts = 101;

void BadPacket(bool unicast) { CountCrt(unicast ? kUcBadPktRecv : kMcBadPktRecv); }

// Sleeps the full time even when signals arrive: nanosleep writes the unslept remainder back into
// ts, and the loop goes on with that. 1500000 us becomes 1 s and 500000000 ns, which keeps tv_nsec
// below the limit of one second.
void SleepUs(uint64_t us) {
  struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Checks and dispatches one datagram; `check_source` false only for the
// interface that is given no source address.
void Dispatch(const uint8_t *buf, size_t size, bool unicast, uint32_t source, bool check_source) {
  const char *who = "pkgdist_ctrl_recv_process_msg";
  const char *sock = unicast ? "uc" : "mc";
  pkgdist_ctrl_msg_hdr hdr;
  size_t body_off = 0;
  int codec_rc = 0;
  switch (DecodeFrameHeader(buf, size, &hdr, &body_off, &codec_rc)) {
    case FrameFault::kNone:
      break;
    case FrameFault::kTooSmallForLength:
      PD_ERR_FOR(who, "ERR:%s: ctrl %s received %zd bytes, hdr msg too small\n", sock, static_cast<ssize_t>(size));
      BadPacket(unicast);
      return;
    case FrameFault::kTooSmall:
      PD_ERR_FOR(who, "ERR:%s: ctrl %s received %zd bytes, msg too small\n", sock, static_cast<ssize_t>(size));
      BadPacket(unicast);
      return;
    case FrameFault::kHeaderDecode:
      PD_ERR_FOR(who, "ERR:%s: ctrl %s hdr decode failed: %d\n", sock, codec_rc);
      BadPacket(unicast);
      return;
  }
  // The lead is known by the node_ip of its headers; only that address may
  // speak for it.
  if (check_source && (!pkgdist_ctrl_msg_hdr_has_node_ip(&hdr) || hdr.node_ip != source)) {
    // A header without node_ip ends here too, before any handler can act on it.
    PD_ERR_FOR(who, "ERR:%s: ctrl %s received from " PD_IP_FMT " for node " PD_IP_FMT ", dropped\n", sock,
               PD_IP_ARGS(source), PD_IP_ARGS(hdr.node_ip));
    BadPacket(unicast);
  } else {
    switch (hdr.msg_id) {
      case PKGDIST_CTRL_PING:
        ProcessPing(&hdr, unicast);
        break;
      case PKGDIST_CTRL_MSG:
        pkgdist_ctrl_recv_process_ctrl_msg(&hdr, buf + body_off, size - body_off, unicast);
        break;
      // ACK and NACK share one handler; the second argument tells them apart, 1 for arrived and 0
      // for missing.
      case PKGDIST_CTRL_ACK:
        pkgdist_ctrl_recv_process_msg_ack(&hdr, 1);
        break;
      case PKGDIST_CTRL_NACK:
        pkgdist_ctrl_recv_process_msg_ack(&hdr, 0);
        break;
      default:
        PD_ERR_FOR(who, "ERR:%s: ctrl %s received has invalid msg id '%d'\n", sock, hdr.msg_id);
        BadPacket(unicast);
        break;
    }
  }
  // Both the refused and the dispatched datagram come through here. The handlers get a pointer to
  // this stack header, so it is valid only during their call.
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&hdr, free, nullptr, nullptr, nullptr);
}

// Opens a receive socket bound to addr:port; the text names it ("mc", "uc").
uint64_t OpenRxSocket(int *sock, uint32_t addr, uint16_t port, const char *name) {
  const bool mc = *name == 'm';
  const int prio = 7;
  const int rcvbuf = static_cast<int>(G_ctrl_rto.sock_buf_size);
  const int one = 1;
  pkgdist::DatagramSocket s(sock, mc ? "pkgdist_ctrl_recv_mc_rx_port_init" : "pkgdist_ctrl_recv_uc_rx_port_init",
                            mc ? "ctrl mc rx" : "ctrl uc rx");
  // The options come before Bind because SO_REUSEPORT has to be set by then for the port to be
  // shared. The outcome of the whole chain is read once, from Install.
  s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio)
      .Option("setsockopt", SOL_SOCKET, SO_RCVBUF, rcvbuf)
      .Option("setsockopt reuse", SOL_SOCKET, SO_REUSEPORT, one)
      .Bind("bind", addr, port);
  return s.Install();
}

// Receives one datagram from a readable socket and dispatches it; false after
// a failed receive.
bool ReceiveOne(int fd, bool unicast) {
  struct sockaddr_in from = {};
  socklen_t from_len = sizeof from;
  const uint64_t start = CrtStamp();
  // MSG_DONTWAIT matters even after poll reported data: the kernel may still discard the datagram,
  // and a blocking call would then stall the other socket and the time-out check. The buffer is
  // shared by both sockets, so each datagram must be fully handled before the next receive.
  const ssize_t got = recvfrom(fd, G_ctrl_recv_rx_buffer, sizeof G_ctrl_recv_rx_buffer, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
  // An empty datagram (got == 0) counts as a failed receive; only negative results are looked up
  // in errno, where EAGAIN and EINTR just mean nothing to handle now.
  if (got < 1) {
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    PD_ERR("ERR:%s: ctrl %s rx recvfrom failed, rc=%zd, errno=%d(%s)\n", unicast ? "uc" : "mc", got, errno,
           strerror(errno));
    CountCrt(unicast ? kUcRecvfromErr : kMcRecvfromErr);
    return false;
  }
  if (start != 0) TimeCrt(unicast ? kUcRxTime : kMcRxTime, start);
  // The source is turned to host order here, the form in which Dispatch compares it with the
  // header's node_ip.
  ProcessDatagram(G_ctrl_recv_rx_buffer, static_cast<size_t>(got), unicast, ntohl(from.sin_addr.s_addr));
  return true;
}

}  // namespace

void pkgdist::recv::ProcessDatagram(const uint8_t *buf, size_t size, bool unicast, uint32_t source_ip) {
  Dispatch(buf, size, unicast, source_ip, true);
}

extern "C" {

// Binds first, then joins the group on the interface that owns this node's address. The join can
// fail while no interface has that address, so it is repeated on the same socket, and the caller
// is blocked meanwhile.
uint64_t pkgdist_ctrl_recv_mc_rx_port_init(void) {
  uint64_t st = OpenRxSocket(&G_ctrl_mc_rx_socket, G_ctrl_tx_mc_addr, G_ctrl_tx_mc_port, "mc");
  if (st != 0) return st;
  struct ip_mreq mreq = {};
  mreq.imr_multiaddr.s_addr = htonl(G_ctrl_tx_mc_addr);
  mreq.imr_interface.s_addr = htonl(G_my_node_ip);
  for (int attempt = 1;; ++attempt) {
    if (setsockopt(G_ctrl_mc_rx_socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) return 0;
    if (attempt == kJoinAttempts) break;
    SleepUs(g_join_retry_us);
  }
  PD_ERR("ERR:%s: ctrl mc rx setsockopt ip add failed: %d(%s) retry cnt %d\n", errno, strerror(errno), kJoinAttempts);
  return PKGDIST_ERR_SYS;
}

// Bound to every local address, and done after the bind: unicast needs no group membership.
uint64_t pkgdist_ctrl_recv_uc_rx_port_init(void) {
  return OpenRxSocket(&G_ctrl_uc_rx_socket, INADDR_ANY, G_ctrl_tx_uc_port, "uc");
}

// A repeated call returns success without a second thread. The flag is set only once the thread
// has started, so a failed start can be tried again.
uint64_t pkgdist_ctrl_recv_rx_start(void) {
  if (G_ctrl_recv_rx_thread_running) return 0;
  const uint64_t st = pkgdist::StartThread(pkgdist_ctrl_recv_rx_thread, __func__, "pkgdist_ctrl_recv_rx_thread");
  if (st == 0) G_ctrl_recv_rx_thread_running = 1;
  return st;
}

void *pkgdist_ctrl_recv_rx_thread(void *) {
  prctl(PR_SET_NAME, "CTRL_RX", 0, 0, 0);
  uint64_t last_check = Now();
  for (;;) {
    // The sockets are read afresh each pass: a new initialisation may replace
    // them (a closed one, -1, is ignored by poll).
    struct pollfd pfd[2] = {{G_ctrl_mc_rx_socket, POLLIN, 0}, {G_ctrl_uc_rx_socket, POLLIN, 0}};
    const uint64_t wait_us = G_ctrl_rto.select_timeout_us;
    const struct timespec ts = {static_cast<time_t>(wait_us / 1000000), static_cast<long>((wait_us % 1000000) * 1000)};
    // ppoll takes the time-out as a timespec, so waits below a millisecond are kept. EINTR falls
    // through to the time-out check below.
    const int n = ppoll(pfd, 2, &ts, nullptr);
    if (n < 0 && errno != EINTR) {
      PD_ERR("ERR:%s: ctrl uc rx select failed, errno=%d(%s)\n", errno, strerror(errno));
      CountCrt(kSelectFail);
      SleepUs(wait_us);  // a persistent failure must not spin, nor stop the time-out check
    } else if (n > 0) {
      // Receives use the descriptors that were polled, not the globals, which may have changed
      // since. One datagram per socket and pass keeps a busy multicast socket from starving
      // unicast or the timer; what is left makes the next ppoll return at once.
      if ((pfd[0].revents & POLLIN) != 0) (void)ReceiveOne(pfd[0].fd, false);
      if ((pfd[1].revents & POLLIN) != 0) (void)ReceiveOne(pfd[1].fd, true);
    }
    const uint64_t now = Now();
    // Measured on the clock rather than by idle passes, so steady traffic cannot put the check
    // off. A late check moves the following ones: with a period of 50 ms and a check at 60, the
    // next is due at 110, not 100.
    if (now - last_check >= G_ctrl_rto.timer_period) {
      pkgdist_ctrl_recv_chk_timeout();
      last_check = now;
    }
  }
  return nullptr;
}

void pkgdist_ctrl_recv_process_msg(const void *buf, size_t len, bool unicast) {
  Dispatch(static_cast<const uint8_t *>(buf), len, unicast, 0, false);
}

// ReceptionScan takes the reception lock for its own run only; it is released again before
// LeadMsgScan starts.
void pkgdist_ctrl_recv_chk_timeout(void) {
  ReceptionScan();
  LeadMsgScan();
}

}  // extern "C"
