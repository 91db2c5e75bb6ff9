/*
 * Builds one UDP socket step by step and hands it to the caller's variable only when everything
 * worked. The constructor clears that variable and creates the socket, options and binding then
 * act on the private fd_, and Install() moves it out. A failing step goes through Fail(), which
 * drops the descriptor and clears ok_, so the later calls in the chain do nothing.
 */
#include "pkgdist_socket.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "base/std_fds.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"

namespace pkgdist {

DatagramSocket::DatagramSocket(int *sock, const char *who, const char *label) : sock_(sock), who_(who), label_(label) {
  if (*sock_ >= 0) close(*sock_);
  *sock_ = -1;
  const inst::StdFdsHeld std_fds;
  fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!fd_) Fail("socket create", nullptr);
}

DatagramSocket &DatagramSocket::SetOption(const char *step, int level, int name, const void *value, socklen_t len,
                                          const char *label) {
  // ok_ is tested first because after a failure fd_ no longer holds a socket to set options on.
  if (ok_ && setsockopt(fd_.get(), level, name, value, len) != 0) Fail(step, label);
  return *this;
}

DatagramSocket &DatagramSocket::Bind(const char *step, uint32_t addr, uint16_t port, const char *label) {
  if (!ok_) return *this;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(addr);
  at.sin_port = htons(port);
  if (bind(fd_.get(), reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) Fail(step, label);
  return *this;
}

uint64_t DatagramSocket::Install() {
  if (!ok_) return PKGDIST_ERR_SYS;
  *sock_ = fd_.release();
  return 0;
}

void DatagramSocket::Fail(const char *step, const char *label) {
  // errno is copied before anything else, since tracing and closing the descriptor may change it.
  const int err = errno;
  PD_ERR_FOR(who_, "ERR:%s: %s %s failed: %d(%s)\n", label != nullptr ? label : label_, step, err, strerror(err));
  ok_ = false;
  fd_.reset();
}

}  // namespace pkgdist
