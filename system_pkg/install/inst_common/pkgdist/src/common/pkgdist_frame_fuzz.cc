// Decoding a received control frame and its body must hold for any bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pkgdist_segment.h"
#include "pkgdist_wire.h"

// Follows a datagram's path: header, body, then segment geometry, whose index comes from the
// header and the rest from the body. The body is zeroed first because it is freed even when its
// decode fails. The check's verdict is dropped, as any verdict is acceptable here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  pkgdist_ctrl_msg_hdr hdr;
  size_t body_off = 0;
  int rc = 0;
  if (pkgdist::DecodeFrameHeader(data, size, &hdr, &body_off, &rc) != pkgdist::FrameFault::kNone) return 0;
  pkgdist_ctrl_msg body;
  memset(&body, 0, sizeof body);
  if (marsh_pkgdist_ctrl_msg_decode_ext(&body, data + body_off, size - body_off, malloc, nullptr, nullptr, nullptr) >=
      0) {
    (void)pkgdist::CheckSegment(body.total_size, body.segment_size, body.dest_ids_count, hdr.segment, body.data_len);
  }
  marsh_pkgdist_ctrl_msg_free_ext(&body, free, nullptr, nullptr, nullptr);
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&hdr, free, nullptr, nullptr, nullptr);
  return 0;
}
