/* A receiver's side of the distribution data layer (library tarsomin): files
 * and links that the lead pushes in transactions announced on the control
 * channel, and single files that a client here pulls, received from the data
 * multicast group into a temporary file (or a shared-memory object), repaired
 * by unicast requests to the lead and placed under a storage location. Client
 * callbacks run on the event loop given with them.
 *
 * Order in a receiver process: instcomm_pkgdist_ctrl_recv_init, then
 * instcomm_pkgdist_data_recv_init, the storage locations, the handlers; only
 * then should transactions or requests arrive. */
#ifndef INSTCOMM_PKGDIST_DATA_RECV_H
#define INSTCOMM_PKGDIST_DATA_RECV_H
#include <stdint.h>

#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_data.h"

#ifdef __cplusplus
extern "C" {
#endif

struct wheel;

/* Start of a transaction the lead pushes: every name of it, in the lead's
 * order. The names are valid only during the call. */
typedef void (*pkgdist_data_xact_start_cb)(uint64_t status, char **files, uint32_t file_cnt, uint32_t file_type,
                                           uint32_t storage_loc, uint32_t xact_id, void *ctx);
/* End of one file: 0 when it is in place, otherwise why not (PKGDIST_WARN_CANCELLED,
 * PKGDIST_WARN_DELETED, the lead's or a local error, the errno form of ETIMEDOUT
 * after the time-outs). name is valid only during the call. */
typedef void (*pkgdist_data_file_cb)(uint64_t status, const char *name, uint32_t file_type, uint32_t storage_loc,
                                     uint32_t xact_id, void *ctx);
/* End of a pushed transaction: 0 when every file of it is in place, otherwise
 * the first failure among its files (PKGDIST_WARN_CANCELLED after a cancel). */
typedef void (*pkgdist_data_xact_done_cb)(uint64_t status, uint32_t xact_id, void *ctx);

/* Times (nanoseconds of tick_get_stamp_fast, the first in microseconds) and
 * limits of a receiver's data side. Lower them before
 * instcomm_pkgdist_data_recv_init to shorten time-outs; on a simulation
 * platform the initialisation multiplies the six times by 10, once per process. */
typedef struct pkgdist_data_recv_timing {
  uint64_t rx_select_usec;    /* longest wait of the receive thread (5 s) */
  uint64_t timeout_period;    /* period of the time-out scan (500 ms) */
  uint64_t file_info_timeout; /* FILE INFO wait, times (retries + 1) (1 s) */
  uint64_t segment_timeout;   /* wait for missing segments, times (retries + 1) (2 s) */
  uint64_t not_done_timeout;  /* wait while no data arrives at all, times (retries + 1) (2 s) */
  uint64_t stat_life;         /* how long a finished file's status is kept for the lead (30 s) */
  uint32_t max_retries;       /* time-outs before a file fails (5) */
  uint32_t rcvbuf_size;       /* SO_RCVBUF of the data multicast socket (3 MiB) */
} pkgdist_data_recv_timing;

extern pkgdist_data_recv_timing G_data_rto;

/* Prefix (under 128 characters) and in-memory flag of each storage location 1
 * to 6. A file's path is prefix + name; a prefix for files on disk ends in
 * "/"; an in-memory location keeps its files as shared-memory objects named
 * prefix + name (a prefix like "/r1_"). A location without prefix takes no file. */
extern char G_data_recv_repository[6][128];
extern uint8_t G_data_recv_memory[6];

/* Records the data group, its port and the lead's request port (host order)
 * and opens the request socket. 0 or PKGDIST_ERR_SYS. */
uint64_t instcomm_pkgdist_data_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port);

/* Sets where files of storage location 1 to 6 go. 0 or PKGDIST_ERR_INVAL. */
uint64_t instcomm_pkgdist_set_recv_repository(const char *path, uint32_t storage_loc, int in_memory);

/* A fresh transaction id for instcomm_pkgdist_get_file (1, 2, ...; never 0).
 * Not locked: callers on several threads serialise their calls. */
uint32_t instcomm_pkgdist_get_receive_xact_id(void);

/* Attach (cb set) or detach (cb NULL) the handler of transaction starts, of
 * finished files of pushed transactions, of transaction ends, on loop. 0,
 * PKGDIST_ERR_INVAL (no loop), PKGDIST_ERR_NOMEM or PKGDIST_ERR_SYS. */
uint64_t instcomm_pkgdist_data_file_xact_start_hdlr_attach(struct wheel *loop, pkgdist_data_xact_start_cb cb,
                                                           void *ctx);
uint64_t instcomm_pkgdist_data_file_hdlr_attach(struct wheel *loop, pkgdist_data_file_cb cb, void *ctx);
uint64_t instcomm_pkgdist_data_file_xact_done_hdlr_attach(struct wheel *loop, pkgdist_data_xact_done_cb cb, void *ctx);

/* Asks the lead for one file: name in storage location 1 to 6, file type 1 to
 * 11, priority 1 to 4, a transaction id of the caller's (not 0). cb, when
 * given, runs once on loop when the file ends. 0 when the request went out; a
 * request that could not be sent is repeated by the time-outs, its status is
 * returned all the same. */
uint64_t instcomm_pkgdist_get_file(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio,
                                   uint32_t xact_id, struct wheel *loop, pkgdist_data_file_cb cb, void *ctx);

/* Withdraws a pulled transaction: its callback gets PKGDIST_WARN_CANCELLED.
 * 0, PKGDIST_ERR_INVAL or PKGDIST_ERR_NOT_FOUND. */
uint64_t instcomm_pkgdist_get_file_cancel(uint32_t xact_id);

#ifdef __cplusplus
}
#endif
#endif
