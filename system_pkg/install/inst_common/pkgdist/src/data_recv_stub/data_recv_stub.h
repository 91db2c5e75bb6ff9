/* Stand-ins for data receive's entry points that a receiver's control side
 * calls on CTRL_RX, until data receive exists: each records its call (with the
 * thread it ran on, whether the reception table's lock was held, and for a
 * file-control message its size and FNV-1a hash) and tells an optional
 * observer at once. Removed when data receive lands. */
#ifndef PKGDIST_DATA_RECV_STUB_H
#define PKGDIST_DATA_RECV_STUB_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PKGDIST_STUB_FILE_MSG_HDLR = 1, PKGDIST_STUB_NEW_LEAD = 2 };

typedef struct pkgdist_data_recv_stub_call {
  uint32_t which;       /* PKGDIST_STUB_* */
  uint64_t len;         /* file-control message: its size */
  uint32_t hash;        /* file-control message: FNV-1a of its bytes */
  uint32_t arg;         /* file-control message: the third argument */
  uint32_t lead_ip;     /* the lead recorded when the call was made */
  char thread[16];      /* name of the calling thread */
  uint8_t rx_lock_held; /* the reception table's lock was held by the caller */
} pkgdist_data_recv_stub_call;

/* Copies call `index` (oldest first); 0, or -1 past the last one. */
int pkgdist_data_recv_stub_get(uint32_t index, pkgdist_data_recv_stub_call *out);
uint32_t pkgdist_data_recv_stub_count(void);
void pkgdist_data_recv_stub_clear(void);
/* Called with each record as it is made, on the caller's thread; NULL for none. */
void pkgdist_data_recv_stub_observe(void (*observer)(const pkgdist_data_recv_stub_call *call));

/* The data side's entry points. */
uint64_t pkgdist_data_send_file_msg_hdlr(void *data, size_t len, uint32_t arg);
void pkgdist_data_recv_new_lead(void);

#ifdef __cplusplus
}
#endif
#endif
