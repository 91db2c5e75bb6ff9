/* The codec headers compile as C, and a control NACK and a data segment built
 * with the setters travel through a frame and back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/marsh.h"
#include "platform/marsh_inst.h"
#include "platform/marsh_pkgdist.h"

/* Uses the setters, codecs and free functions from plain C, first on a control header placed
   behind four bytes for the length word, then on a data segment with a byte block. CHECK prints
   the failed condition and returns 1 from the function it stands in, so main stops at the first
   failure and exits with 1. Records to be encoded are zeroed first; those to be decoded are not,
   as the decoder has to set their absent members too. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      return 1;                                                         \
    }                                                                   \
  } while (0)

static int control_nack(void) {
  struct pkgdist_ctrl_msg_hdr hdr, back;
  uint8_t buf[61];
  int64_t len;
  memset(&hdr, 0, sizeof hdr);
  pkgdist_ctrl_msg_hdr_set_msg_id(&hdr, 5);
  pkgdist_ctrl_msg_hdr_set_node_ip(&hdr, 0xC6120002u);
  pkgdist_ctrl_msg_hdr_set_sequence(&hdr, 9);
  pkgdist_ctrl_msg_hdr_set_segment(&hdr, 0);
  /* The length word itself is not written here; len goes to the decoder directly. */
  len = marsh_pkgdist_ctrl_msg_hdr_encode_ext(&hdr, buf + 4, sizeof buf - 4, 0, 0, 0);
  CHECK(len > 0);
  CHECK(marsh_pkgdist_ctrl_msg_hdr_decode_ext(&back, buf + 4, (size_t)len, malloc, NULL, NULL, NULL) == 0);
  CHECK(back.msg_id == 5 && back.node_ip == 0xC6120002u && back.sequence == 9);
  /* A segment of 0 is present, not absent; the pid was never set. */
  CHECK(pkgdist_ctrl_msg_hdr_has_segment(&back) && back.segment == 0);
  CHECK(!pkgdist_ctrl_msg_hdr_has_pid(&back) && back.pid == 0);
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&back, free, NULL, NULL, NULL);
  return 0;
}

static int data_segment(void) {
  struct pkgdist_data_send_segment seg, back;
  uint8_t buf[64];
  /* Comes from malloc because seg takes the block over and the last free call releases it with
     free. */
  uint8_t *data = malloc(3);
  int64_t len;
  CHECK(data != NULL);
  memcpy(data, "abc", 3);
  memset(&seg, 0, sizeof seg);
  pkgdist_data_send_segment_set_file_id(&seg, 7);
  pkgdist_data_send_segment_set_segment(&seg, 2);
  pkgdist_data_send_segment_set_data(&seg, data, 3);
  len = marsh_pkgdist_data_send_segment_encode_ext(&seg, buf, sizeof buf, 0, 0, 0);
  CHECK(len > 0);
  CHECK(marsh_pkgdist_data_send_segment_decode_ext(&back, buf, (size_t)len, malloc, NULL, 0) == 0);
  CHECK(back.file_id == 7 && back.segment == 2 && back.data_len == 3);
  CHECK(memcmp(back.data, "abc", 3) == 0);
  CHECK(!pkgdist_data_send_segment_has_resend(&back));
  marsh_pkgdist_data_send_segment_free_ext(&back, free, NULL, 0);
  /* One byte short: refused, and the record is left empty. */
  CHECK(marsh_pkgdist_data_send_segment_decode_ext(&back, buf, (size_t)len - 1, malloc, NULL, 0) < 0);
  CHECK(back.data == NULL && !pkgdist_data_send_segment_has_data(&back));
  /* seg was filled by setters, not by the decoder, yet it is released the same way, which also
     clears the pointer and its presence bit. */
  marsh_pkgdist_data_send_segment_free_ext(&seg, free, NULL, 0);
  CHECK(seg.data == NULL && !pkgdist_data_send_segment_has_data(&seg));
  return 0;
}

int main(void) {
  if (control_nack() != 0) return 1;
  if (data_segment() != 0) return 1;
  return 0;
}
