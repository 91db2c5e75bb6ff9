/*
 * Builds and parses the data datagrams, does the segment arithmetic for files and vets file names.
 * Encoding runs from EncodeFrame through EncodeFrameRaw, which writes the header, its length word
 * and then the body through the matching EncodeBody. On receipt, DecodeDataFrame undoes the
 * framing and leaves the body to the caller. The functions keep no state between calls; the
 * globals are only defined here.
 */
#include "pkgdist_data_wire.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pkgdist_frame.h"

extern "C" {
uint32_t G_data_tx_mc_addr = 0;
uint16_t G_data_tx_mc_port = 0;
uint16_t G_data_req_uc_port = 0;
int G_data_req_socket = -1;
}

namespace pkgdist::data {

uint32_t SegmentCount(uint64_t size) {
  // Adding 1435 before dividing rounds up: 1437 gives 2872 / 1436 = 2, while 1436 stays at 1. An
  // empty file yields 0 here, which the next line raises to 1.
  const uint64_t n = (size + kSegmentSize - 1) / kSegmentSize;
  return n == 0 ? 1u : static_cast<uint32_t>(n);
}

uint32_t SegmentLength(uint64_t size, uint32_t k) {
  // Widened before multiplying, because a 32-bit product can wrap: segment 2990925 starts at
  // 4294968300, which would become 1004 and look like an offset inside the file.
  const uint64_t off = static_cast<uint64_t>(k) * kSegmentSize;
  if (off >= size) return 0;
  const uint64_t rest = size - off;
  return rest < kSegmentSize ? static_cast<uint32_t>(rest) : kSegmentSize;
}

int64_t EncodeBody(const pkgdist_data_send_req &b, uint8_t *out, size_t room) {
  return marsh_pkgdist_data_send_req_encode_ext(&b, out, room, nullptr, nullptr, nullptr);
}
int64_t EncodeBody(const pkgdist_data_send_req_single &b, uint8_t *out, size_t room) {
  return marsh_pkgdist_data_send_req_single_encode_ext(&b, out, room, nullptr, nullptr, nullptr);
}
int64_t EncodeBody(const pkgdist_data_send_req_done &b, uint8_t *out, size_t room) {
  return marsh_pkgdist_data_send_req_done_encode_ext(&b, out, room, nullptr, nullptr, nullptr);
}
int64_t EncodeBody(const pkgdist_data_send_file_info &b, uint8_t *out, size_t room) {
  return marsh_pkgdist_data_send_file_info_encode_ext(&b, out, room, nullptr, nullptr, nullptr);
}
int64_t EncodeBody(const pkgdist_data_send_segment &b, uint8_t *out, size_t room) {
  return marsh_pkgdist_data_send_segment_encode_ext(&b, out, room, nullptr, nullptr, nullptr);
}
int64_t EncodeBody(const pkgdist_data_send_miss_done &b, uint8_t *out, size_t room) {
  return marsh_pkgdist_data_send_miss_done_encode_ext(&b, out, room, nullptr, nullptr, nullptr);
}

namespace {

// Length the frame would take, measured in a scratch buffer (only on the rare
// path of a frame that does not fit).
int64_t Measure(uint32_t msg_id, uint32_t node_ip, int64_t (*body)(const void *, uint8_t *, size_t), const void *rec) {
  // This size also ends the recursion: EncodeFrameRaw calls Measure only for a cap below 65536. A
  // frame too long even for this buffer is reported as -1.
  std::vector<uint8_t> scratch(1u << 16);
  int64_t needed = -1;
  const size_t n = EncodeFrameRaw(msg_id, node_ip, body, rec, scratch.data(), scratch.size(), &needed);
  return n == 0 ? -1 : static_cast<int64_t>(n);
}

}  // namespace

size_t EncodeFrameRaw(uint32_t msg_id, uint32_t node_ip, int64_t (*body)(const void *, uint8_t *, size_t),
                      const void *rec, uint8_t *out, size_t cap, int64_t *needed) {
  *needed = -1;
  pkgdist_data_msg_hdr hdr;
  memset(&hdr, 0, sizeof hdr);
  pkgdist_data_msg_hdr_set_msg_id(&hdr, msg_id);
  pkgdist_data_msg_hdr_set_node_ip(&hdr, node_ip);
  // Without this check, cap - 4 would wrap to a huge size for a cap under 4.
  const bool fits_word = cap >= 4;
  const int64_t hl = fits_word
                         ? marsh_pkgdist_data_msg_hdr_encode_ext(&hdr, out + 4, cap - 4, nullptr, nullptr, nullptr)
                         : static_cast<int64_t>(MARSH_ERR_NOSPACE);
  int64_t bl = MARSH_ERR_NOSPACE;
  if (hl >= 0) {
    // The length word goes in after the header, since its value is known only once the header is
    // encoded at out + 4.
    PutFrameLength(out, static_cast<uint32_t>(hl));
    bl = body(rec, out + 4 + hl, cap - 4 - static_cast<size_t>(hl));
  }
  if (hl >= 0 && bl >= 0) {
    const size_t total = 4 + static_cast<size_t>(hl) + static_cast<size_t>(bl);
    *needed = static_cast<int64_t>(total);
    return total;
  }
  if (hl == MARSH_ERR_NOSPACE || bl == MARSH_ERR_NOSPACE) {
    if (cap < (1u << 16)) *needed = Measure(msg_id, node_ip, body, rec);
  }
  return 0;
}

DataFrameFault DecodeDataFrame(const uint8_t *buf, size_t len, pkgdist_data_msg_hdr *hdr, size_t *body_off,
                               int *codec_rc) {
  memset(hdr, 0, sizeof *hdr);
  size_t l = 0;
  switch (SplitFrame(buf, len, &l)) {
    case FrameSplit::kNoWord:
      return DataFrameFault::kTooSmallForLength;
    case FrameSplit::kShort:
      return DataFrameFault::kTooSmall;
    case FrameSplit::kOk:
      break;
  }
  const int rc = marsh_pkgdist_data_msg_hdr_decode_ext(hdr, buf + 4, l, malloc, nullptr, 0);
  if (rc < 0) {
    *codec_rc = rc;
    return DataFrameFault::kHeaderDecode;
  }
  *body_off = kFrameWord + l;
  return DataFrameFault::kNone;
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name.front() == '/') return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash is caught: "a/" comes back with start = 2 =
  // size, giving an empty component. For "a/b" start ends at 4 and the loop stops.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view comp = name.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == "..") return false;
    // Read as unsigned, so bytes from 0x80 up are not taken for negative values and refused as
    // control characters.
    for (unsigned char c : comp) {
      if (c < 0x20 || c == 0x7f) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace pkgdist::data
