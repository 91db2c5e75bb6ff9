// Building and sending one datagram to the lead's request port.
#ifndef PKGDIST_DATA_RECV_SEND_H
#define PKGDIST_DATA_RECV_SEND_H
#include <stddef.h>
#include <stdint.h>

#include "data_recv_internal.h"

namespace pkgdist::data_recv {

// The texts and counters of one kind of datagram.
struct RequestKind {
  uint32_t msg_id;
  size_t buffer;
  const char *buffer_label;  // allocation label of the buffer
  const char *encode_err;    // (who, total, buffer size)
  const char *sendto_err;    // (who, total, rc, errno, text)
  DrtCounter sent;
};

// Frames msg_id and node_ip = own address around the encoded body, sends it to
// the current lead's request port in one datagram, counts and times it. 0,
// PKGDIST_ERR_NOMEM, PKGDIST_ERR_ENCODE_SIZE or PKGDIST_ERR_SENDTO. `trace`
// runs once the datagram is built, before it is sent.
uint64_t SendRequest(const char *who, const RequestKind &kind, int64_t (*encode)(const void *, uint8_t *, size_t),
                     const void *body, void (*trace)(const void *body));

template <typename Body>
uint64_t SendRequest(const char *who, const RequestKind &kind, const Body &body, void (*trace)(const void *)) {
  return SendRequest(
      who, kind,
      [](const void *r, uint8_t *o, size_t room) { return data::EncodeBody(*static_cast<const Body *>(r), o, room); },
      &body, trace);
}

}  // namespace pkgdist::data_recv
#endif
