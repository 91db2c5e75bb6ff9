// Set-up of the distribution's datagram sockets: every socket is made, given its
// options and bound in the same way, and a failed step is traced with the
// socket's own text ("ERR:<who>: <label> <step> failed: <errno>(<text>)").
#ifndef PKGDIST_SOCKET_H
#define PKGDIST_SOCKET_H
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "base/unique_fd.h"

namespace pkgdist {

// Usage: DatagramSocket s(&G_sock, __func__, "ctrl uc tx");
//        s.Option("setsockopt prio", SOL_SOCKET, SO_PRIORITY, prio).Bind("bind", own_ip, 0);
//        return s.Install();
// The first failing step is traced and the rest are skipped; Install() then
// returns PKGDIST_ERR_SYS and leaves the socket variable at -1. The socket the
// variable held is closed first, so the new one can bind its port.
class DatagramSocket {
 public:
  DatagramSocket(int *sock, const char *who, const char *label);
  DatagramSocket(const DatagramSocket &) = delete;
  DatagramSocket &operator=(const DatagramSocket &) = delete;

  // setsockopt(level, name, value); `label` overrides the socket's label in
  // this step's trace.
  template <class T>
  DatagramSocket &Option(const char *step, int level, int name, const T &value, const char *label = nullptr) {
    return SetOption(step, level, name, &value, sizeof value, label);
  }
  // Binds to addr:port (host order; INADDR_ANY, port 0 as usual).
  DatagramSocket &Bind(const char *step, uint32_t addr, uint16_t port, const char *label = nullptr);
  // 0 with the socket in the variable, or PKGDIST_ERR_SYS.
  uint64_t Install();

 private:
  DatagramSocket &SetOption(const char *step, int level, int name, const void *value, socklen_t len, const char *label);
  void Fail(const char *step, const char *label);

  int *sock_;
  const char *who_;
  const char *label_;
  inst::UniqueFd fd_;
  bool ok_ = true;
};

}  // namespace pkgdist
#endif
