// Data datagrams and the file-control record, as both data sides use them.
//
// A data datagram is a 4-byte big-endian length L, the encoded header
// (pkgdist_data_msg_hdr, L bytes), then the encoded body of the header's kind,
// running to the end of the datagram; never more than 1472 bytes. The
// file-control record is the bare encoded record, the payload of a control
// message of class 1.
#ifndef PKGDIST_DATA_WIRE_H
#define PKGDIST_DATA_WIRE_H
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "platform/marsh_pkgdist.h"

#ifdef __cplusplus
extern "C" {
#endif

// Shared by both data sides (defined once, exported by both libraries).
extern uint32_t G_data_tx_mc_addr;   // data multicast group, host order
extern uint16_t G_data_tx_mc_port;   // data multicast port
extern uint16_t G_data_req_uc_port;  // the lead's request port
extern int G_data_req_socket;        // request socket of this side, -1 when closed

// Datagram kinds (header msg_id): 1 to 3 from a receiver to the lead's request
// port, 4 to 6 from the lead to the data group.
enum {
  PKGDIST_DATA_SEND_REQ = 1,
  PKGDIST_DATA_SEND_REQ_SINGLE = 2,
  PKGDIST_DATA_SEND_REQ_DONE = 3,
  PKGDIST_DATA_SEND_FILE_INFO = 4,
  PKGDIST_DATA_SEND_SEGMENT = 5,
  PKGDIST_DATA_SEND_MISS_DONE = 6,
};

#ifdef __cplusplus
}
#endif

namespace pkgdist::data {

// The datagram kinds under short names.
enum : uint32_t {
  kSendReq = PKGDIST_DATA_SEND_REQ,
  kReqSingle = PKGDIST_DATA_SEND_REQ_SINGLE,
  kReqDone = PKGDIST_DATA_SEND_REQ_DONE,
  kFileInfo = PKGDIST_DATA_SEND_FILE_INFO,
  kSegment = PKGDIST_DATA_SEND_SEGMENT,
  kMissDone = PKGDIST_DATA_SEND_MISS_DONE,
};

inline constexpr size_t kMaxDatagram = 1472;
inline constexpr uint32_t kSegmentSize = 1436;
// Longest name (and longest path built from a prefix and a name).
inline constexpr size_t kMaxName = 255;

// Buffer of each kind; FILE INFO and MISS DONE grow with their node list.
inline constexpr size_t kSendReqBuf = 296;
inline constexpr size_t kReqSingleBuf = 34;
inline constexpr size_t kReqDoneBuf = 301;
inline constexpr size_t kSegmentBuf = 1472;
inline constexpr size_t FileInfoBuf(size_t nodes) { return 493 + 5 * nodes; }
inline constexpr size_t MissDoneBuf(size_t nodes) { return 456 + 5 * nodes; }
// Most nodes one FILE INFO or MISS DONE lists, so neither exceeds 1472 bytes;
// longer lists are split over several datagrams.
inline constexpr uint32_t kMaxFileInfoNodes = (kMaxDatagram - 493) / 5;  // 195
inline constexpr uint32_t kMaxMissDoneNodes = (kMaxDatagram - 456) / 5;  // 203
// Buffers of the file-control record: send and delete, cancel.
inline constexpr size_t kFileCtrlBuf = 8414;
inline constexpr size_t kFileCancelBuf = 30;

// Segments of a file of `size` bytes: size / 1436 rounded up, at least 1.
uint32_t SegmentCount(uint64_t size);
// Bytes of segment k of a file of `size` bytes: 1436, the rest for the last
// segment (0 for an empty file), 0 past the end.
uint32_t SegmentLength(uint64_t size, uint32_t k);

// Encoders of the bodies (the codec's functions, one name for the template).
int64_t EncodeBody(const pkgdist_data_send_req &b, uint8_t *out, size_t room);
int64_t EncodeBody(const pkgdist_data_send_req_single &b, uint8_t *out, size_t room);
int64_t EncodeBody(const pkgdist_data_send_req_done &b, uint8_t *out, size_t room);
int64_t EncodeBody(const pkgdist_data_send_file_info &b, uint8_t *out, size_t room);
int64_t EncodeBody(const pkgdist_data_send_segment &b, uint8_t *out, size_t room);
int64_t EncodeBody(const pkgdist_data_send_miss_done &b, uint8_t *out, size_t room);

// Frames header (msg_id, node_ip) and body into out[0..cap). Returns the
// datagram length, or 0 when it does not fit or an encoder failed; *needed
// then holds the length the datagram would take (-1 when unknown).
size_t EncodeFrameRaw(uint32_t msg_id, uint32_t node_ip, int64_t (*body)(const void *, uint8_t *, size_t),
                      const void *rec, uint8_t *out, size_t cap, int64_t *needed);

template <typename Body>
size_t EncodeFrame(uint32_t msg_id, uint32_t node_ip, const Body &body, uint8_t *out, size_t cap, int64_t *needed) {
  return EncodeFrameRaw(
      msg_id, node_ip,
      [](const void *r, uint8_t *o, size_t room) { return EncodeBody(*static_cast<const Body *>(r), o, room); }, &body,
      out, cap, needed);
}

// Receipt checks of a datagram, in order.
enum class DataFrameFault { kNone, kTooSmallForLength, kTooSmall, kHeaderDecode };

// Decodes the header (released with marsh_pkgdist_data_msg_hdr_free_ext). On
// kNone the body is buf[*body_off .. len). *codec_rc gets the decoder's result
// on kHeaderDecode.
DataFrameFault DecodeDataFrame(const uint8_t *buf, size_t len, pkgdist_data_msg_hdr *hdr, size_t *body_off,
                               int *codec_rc);

// A name from the wire or a caller, relative to a storage location: 1 to
// kMaxName characters, no leading "/", no empty, "." or ".." component, no
// control character.
bool IsSafeName(std::string_view name);
inline bool IsSafeName(const char *name) { return name != nullptr && IsSafeName(std::string_view(name)); }

inline constexpr bool ValidStorageLoc(uint32_t v) { return v >= 1 && v <= 6; }
inline constexpr bool ValidFileType(uint32_t v) { return v >= 1 && v <= 11; }
inline constexpr bool ValidPrio(uint32_t v) { return v >= 1 && v <= 4; }

}  // namespace pkgdist::data

#endif
