#include "pkgdist_wire.h"

#include <stdlib.h>
#include <string.h>

namespace pkgdist {

size_t EncodeFrame(const pkgdist_ctrl_msg_hdr &hdr, const pkgdist_ctrl_msg *body, uint8_t *out, size_t cap,
                   int64_t *needed) {
  *needed = -1;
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
  const uint32_t l = static_cast<uint32_t>(hlen);
  out[0] = static_cast<uint8_t>(l >> 24);
  out[1] = static_cast<uint8_t>(l >> 16);
  out[2] = static_cast<uint8_t>(l >> 8);
  out[3] = static_cast<uint8_t>(l);
  return static_cast<size_t>(total);
}

FrameFault DecodeFrameHeader(const uint8_t *buf, size_t len, pkgdist_ctrl_msg_hdr *hdr, size_t *body_off,
                             int *codec_rc) {
  memset(hdr, 0, sizeof *hdr);
  if (len < 4) return FrameFault::kTooSmallForLength;
  const uint64_t l = (uint64_t{buf[0]} << 24) | (uint64_t{buf[1]} << 16) | (uint64_t{buf[2]} << 8) | buf[3];
  if (len < l + 4) return FrameFault::kTooSmall;
  const int rc = marsh_pkgdist_ctrl_msg_hdr_decode_ext(hdr, buf + 4, static_cast<size_t>(l), malloc, nullptr,
                                                       nullptr, nullptr);
  if (rc < 0) {
    *codec_rc = rc;
    return FrameFault::kHeaderDecode;
  }
  *body_off = static_cast<size_t>(l) + 4;
  return FrameFault::kNone;
}

}  // namespace pkgdist
