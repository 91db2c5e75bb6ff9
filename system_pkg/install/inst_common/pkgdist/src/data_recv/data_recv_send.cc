/*
 * Carries a request from a typed body to one datagram on the lead's request port. The buffer is
 * allocated per call at the size its kind gives, the body is framed into it, and the trace runs
 * before the send. Each failure is logged under the caller's name and returned as its own status,
 * with no retry here.
 */
#include "data_recv_send.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "pkgdist_trace.h"

namespace pkgdist::data_recv {

uint64_t SendRequest(const char *who, const RequestKind &kind, int64_t (*encode)(const void *, uint8_t *, size_t),
                     const void *body, void (*trace)(const void *)) {
  // Freed however the send ends: the socket seam may throw.
  std::unique_ptr<uint8_t, decltype(&free)> owned(static_cast<uint8_t *>(calloc(1, kind.buffer)), free);
  uint8_t *buf = owned.get();
  if (buf == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", kind.buffer, kind.buffer_label);
    return PKGDIST_ERR_NOMEM;
  }
  int64_t needed = -1;
  // A total of 0 means no frame was built, so nothing is traced or sent.
  const size_t total = data::EncodeFrameRaw(kind.msg_id, G_my_node_ip, encode, body, buf, kind.buffer, &needed);
  if (total == 0) {
    PD_ERR_FOR(who, kind.encode_err, static_cast<ssize_t>(needed), static_cast<ssize_t>(kind.buffer));
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  if (trace != nullptr) trace(body);
  const uint64_t start = Stamp(kUcSendTime);
  const ssize_t rc = g_hooks.send_to_lead(buf, total, pkgdist::LoadShared(G_lead_uc_addr), G_data_req_uc_port);
  // Saved at once, since the counting, timing and logging calls below could overwrite errno.
  const int err = errno;
  uint64_t result = 0;
  // A short send is a failure just like -1; neither is counted as sent or timed.
  if (rc == static_cast<ssize_t>(total)) {
    Count(kind.sent);
    Time(kUcSendTime, start);
  } else {
    PD_ERR_FOR(who, kind.sendto_err, static_cast<ssize_t>(total), rc, err, strerror(err));
    result = PKGDIST_ERR_SENDTO;
  }
  return result;
}

}  // namespace pkgdist::data_recv
