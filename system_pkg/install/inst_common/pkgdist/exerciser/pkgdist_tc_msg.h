/* The check message that the exerciser and the receivers' check program
 * exchange inside control messages of classes 2 and 3: a 48-byte head, the
 * data bytes, all in the cards' native (little-endian) byte order. The data
 * begin at offset 44 and are followed by 4 zero bytes. */
#ifndef PKGDIST_TC_MSG_H
#define PKGDIST_TC_MSG_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct pkgdist_tc_msg {
  uint32_t total_len;  /* bytes of the whole message */
  uint32_t tc_id;      /* check case id */
  uint64_t status;     /* of a result; 0 otherwise */
  uint32_t type;       /* pkgdist_tc_msg_type */
  uint32_t msg_class;  /* control class it travels in: 2 or 3 */
  uint32_t card_class; /* of a multicast series or start message; else 0 */
  uint8_t fill;        /* value of every data byte */
  uint8_t reserved[3];
  uint32_t data_len; /* total_len - 48 */
  uint32_t index;    /* of this message in its series, from 0 */
  uint32_t count;    /* messages in the series */
  uint8_t data[4];   /* data_len bytes, then 4 zero bytes */
} pkgdist_tc_msg;

enum pkgdist_tc_msg_type {
  PKGDIST_TC_MSG_DATA = 1,              /* one message of a series */
  PKGDIST_TC_MSG_RESULT = 2,            /* the answer to a complete series */
  PKGDIST_TC_MSG_START_UC = 3,          /* receivers start their series to the lead */
  PKGDIST_TC_MSG_CTRL_RESULT = 4,       /* a control case's result on one receiver */
  PKGDIST_TC_MSG_DATA_RESULT = 5,       /* a transaction's result; its case is the id's hundred */
  PKGDIST_TC_MSG_START_DATA = 6,        /* receivers start fetching files */
  PKGDIST_TC_MSG_DATA_RESULT_EXACT = 7, /* a data result carrying the case id itself */
  PKGDIST_TC_MSG_DONE = 8               /* the run is over */
};

#define PKGDIST_TC_MSG_HEAD 48u
#define PKGDIST_TC_MSG_DATA_OFFSET 44u
/* Longest series a receiver of a series keeps track of. */
#define PKGDIST_TC_MSG_MAX_COUNT 65536u

/* Writes a message of total_len (at least 48) bytes into buf: zeroes it, sets
 * the head from `head` (its total_len, data_len and data are ignored) and fills
 * the data bytes with head->fill. */
void pkgdist_tc_msg_build(void *buf, uint32_t total_len, const pkgdist_tc_msg *head);

/* Copies the head of a received message of size bytes into *head (data[] left
 * zero). -1 when size is below 48. */
int pkgdist_tc_msg_read_head(const void *buf, size_t size, pkgdist_tc_msg *head);

/* Position of the first of the message's data bytes that differs from fill,
 * looking at no more than the bytes received; -1 when all equal. *value gets
 * that byte. */
int64_t pkgdist_tc_msg_bad_byte(const void *buf, size_t size, uint8_t fill, uint8_t *value);

#ifdef __cplusplus
}
static_assert(sizeof(pkgdist_tc_msg) == 48, "the check message head is 48 bytes");
static_assert(offsetof(pkgdist_tc_msg, status) == 8 && offsetof(pkgdist_tc_msg, type) == 16 &&
                  offsetof(pkgdist_tc_msg, fill) == 28 && offsetof(pkgdist_tc_msg, data_len) == 32 &&
                  offsetof(pkgdist_tc_msg, count) == 40 && offsetof(pkgdist_tc_msg, data) == 44,
              "field offsets of the check message");
#endif
#endif
