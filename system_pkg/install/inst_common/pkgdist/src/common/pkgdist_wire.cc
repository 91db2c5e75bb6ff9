/*
 * Puts a control frame together and takes its header apart again. EncodeFrame leaves four bytes
 * free, encodes header and body behind them and fills in the length last, when it is known.
 * DecodeFrameHeader lets SplitFrame check that length against the datagram before the decoder sees
 * any bytes.
 */
#include "pkgdist_wire.h"

#include <stdlib.h>
#include <string.h>

#include "pkgdist_frame.h"

namespace pkgdist {

size_t EncodeFrame(const pkgdist_ctrl_msg_hdr &hdr, const pkgdist_ctrl_msg *body, uint8_t *out, size_t cap,
                   int64_t *needed) {
  *needed = -1;
  // Without this test cap - 4 below would wrap to a huge size.
  if (cap < 4) return 0;
  memset(out, 0, cap);
  const int64_t hlen = marsh_pkgdist_ctrl_msg_hdr_encode_ext(&hdr, out + 4, cap - 4, nullptr, nullptr, nullptr);
  if (hlen < 0) return 0;
  int64_t blen = 0;
  if (body != nullptr) {
    blen = marsh_pkgdist_ctrl_msg_encode_ext(body, out + 4 + hlen, cap - 4 - static_cast<size_t>(hlen), nullptr,
                                             nullptr, nullptr);
    if (blen < 0) return 0;
  }
  const uint64_t total = 4 + static_cast<uint64_t>(hlen) + static_cast<uint64_t>(blen);
  *needed = static_cast<int64_t>(total);
  if (total > cap) return 0;
  // The length word counts the header alone; the body's size follows from the end of the datagram.
  PutFrameLength(out, static_cast<uint32_t>(hlen));
  return static_cast<size_t>(total);
}

FrameFault DecodeFrameHeader(const uint8_t *buf, size_t len, pkgdist_ctrl_msg_hdr *hdr, size_t *body_off,
                             int *codec_rc) {
  // Zeroed before any check, so the caller may free the header after a fault too.
  memset(hdr, 0, sizeof *hdr);
  size_t l = 0;
  switch (SplitFrame(buf, len, &l)) {
    case FrameSplit::kNoWord:
      return FrameFault::kTooSmallForLength;
    case FrameSplit::kShort:
      return FrameFault::kTooSmall;
    case FrameSplit::kOk:
      break;
  }
  const int rc = marsh_pkgdist_ctrl_msg_hdr_decode_ext(hdr, buf + 4, l, malloc, nullptr, nullptr, nullptr);
  if (rc < 0) {
    *codec_rc = rc;
    return FrameFault::kHeaderDecode;
  }
  *body_off = l + kFrameWord;
  return FrameFault::kNone;
}

}  // namespace pkgdist
