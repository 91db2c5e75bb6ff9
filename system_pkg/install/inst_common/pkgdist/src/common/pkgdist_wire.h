// Frame of a control datagram: a 4-byte big-endian length L, the encoded header
// (L bytes), then for msg_id 3 the encoded body; nothing else.
#ifndef PKGDIST_WIRE_H
#define PKGDIST_WIRE_H
#include <stddef.h>
#include <stdint.h>

#include "platform/marsh_pkgdist.h"

namespace pkgdist {

// Datagram kinds (msg_id).
enum : uint32_t {
  PKGDIST_CTRL_PING = 1,
  PKGDIST_CTRL_PING_REPLY = 2,
  PKGDIST_CTRL_MSG = 3,
  PKGDIST_CTRL_ACK = 4,
  PKGDIST_CTRL_NACK = 5,
};

// Buffer sizes of the kinds: lead pings, ACKs and NACKs; receivers' pings
// replies, ACKs and NACKs; message segments.
inline constexpr size_t kLeadShortFrame = 65;
inline constexpr size_t kRecvShortFrame = 61;
inline constexpr size_t kMsgFrame = 1472;

// Encodes the header (and the body when given) into out[0..cap). Returns the
// frame length, or 0 when an encoder fails or the frame would exceed cap
// (*needed then holds what was asked for, or -1 for an encoder failure).
size_t EncodeFrame(const pkgdist_ctrl_msg_hdr &hdr, const pkgdist_ctrl_msg *body, uint8_t *out, size_t cap,
                   int64_t *needed);

enum class FrameFault { kNone, kTooSmallForLength, kTooSmall, kHeaderDecode };

// Decodes the header of a received datagram into hdr (released with
// marsh_pkgdist_ctrl_msg_hdr_free_ext). On success *body_off is where the rest
// of the datagram begins. *codec_rc gets the decoder's result on kHeaderDecode.
FrameFault DecodeFrameHeader(const uint8_t *buf, size_t len, pkgdist_ctrl_msg_hdr *hdr, size_t *body_off,
                             int *codec_rc);

// IPv4 address in host order, printed most significant byte first.
#define PD_IP_FMT "%d.%d.%d.%d"
#define PD_IP_ARGS(ip) \
  (int)(((ip) >> 24) & 0xFF), (int)(((ip) >> 16) & 0xFF), (int)(((ip) >> 8) & 0xFF), (int)((ip)&0xFF)

}  // namespace pkgdist
#endif
