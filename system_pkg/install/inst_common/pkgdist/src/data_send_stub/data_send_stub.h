/* Stand-ins for the data send side's entry points that the lead's control side
 * calls, until data send exists: each records its call (with the thread it ran
 * on and whether the node table's lock was held) so tests can check how the
 * control side calls them. Removed when data send lands. */
#ifndef PKGDIST_DATA_SEND_STUB_H
#define PKGDIST_DATA_SEND_STUB_H
#include <stdint.h>

#include "instcomm_pkgdist.h"
#include "pkgdist_lead_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PKGDIST_STUB_RECV_CHANGE = 1,
  PKGDIST_STUB_FILE_MSG_CB = 2,
  PKGDIST_STUB_FILE_CANCEL_CB = 3,
  PKGDIST_STUB_FILE_DELETE_CB = 4
};

typedef struct pkgdist_data_send_stub_call {
  uint32_t which;         /* PKGDIST_STUB_* */
  uint32_t node_ip;       /* recv change: the receiver */
  uint64_t status;        /* completions: the final status */
  uint32_t xact_id;       /* completions: the transaction id in the context box */
  uint32_t node_cnt;      /* completions: entries of the node array */
  node_status nodes[8];   /* completions: the first entries */
  char thread[16];        /* name of the calling thread */
  uint8_t node_lock_held; /* the node table's lock was held by the caller */
} pkgdist_data_send_stub_call;

/* Copies call `index` (oldest first); 0, or -1 past the last one. */
int pkgdist_data_send_stub_get(uint32_t index, pkgdist_data_send_stub_call *out);
uint32_t pkgdist_data_send_stub_count(void);
void pkgdist_data_send_stub_clear(void);

/* The data side's entry points are those of pkgdist_lead_calls.h. */

#ifdef __cplusplus
}
#endif
#endif
