/*
 * Writes, reads back and checks messages through a local head struct copied with memcpy, so a
 * caller's buffer needs no particular alignment.
 */
#include "pkgdist_tc_msg.h"

#include <cstring>

extern "C" void pkgdist_tc_msg_build(void *buf, uint32_t total_len, const pkgdist_tc_msg *head) {
  auto *bytes = static_cast<uint8_t *>(buf);
  memset(bytes, 0, total_len);
  pkgdist_tc_msg h = *head;
  h.total_len = total_len;
  h.data_len = total_len - PKGDIST_TC_MSG_HEAD;
  memset(h.reserved, 0, sizeof h.reserved);
  // Stops at offset 44, where the data begin. With total_len 60, the fill covers bytes 44 to 55
  // and bytes 56 to 59 keep the zeroes of the first memset.
  memcpy(bytes, &h, PKGDIST_TC_MSG_DATA_OFFSET);
  memset(bytes + PKGDIST_TC_MSG_DATA_OFFSET, h.fill, h.data_len);
}

extern "C" int pkgdist_tc_msg_read_head(const void *buf, size_t size, pkgdist_tc_msg *head) {
  if (buf == nullptr || size < PKGDIST_TC_MSG_HEAD) return -1;
  memset(head, 0, sizeof *head);
  memcpy(head, buf, PKGDIST_TC_MSG_DATA_OFFSET);
  return 0;
}

extern "C" int64_t pkgdist_tc_msg_bad_byte(const void *buf, size_t size, uint8_t fill, uint8_t *value) {
  if (size < PKGDIST_TC_MSG_HEAD) return -1;
  pkgdist_tc_msg head;
  pkgdist_tc_msg_read_head(buf, size, &head);
  const size_t room = size - PKGDIST_TC_MSG_HEAD;
  // data_len comes from the message itself, so the bytes that really arrived after the head's 48
  // cap it.
  const size_t n = head.data_len < room ? head.data_len : room;
  const auto *data = static_cast<const uint8_t *>(buf) + PKGDIST_TC_MSG_DATA_OFFSET;
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != fill) {
      if (value != nullptr) *value = data[i];
      return static_cast<int64_t>(i);
    }
  }
  return -1;
}
