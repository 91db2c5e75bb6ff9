/* The lead's side of the distribution data layer (library tarsovel): file
 * transactions to the receivers (send, cancel, delete), announced through the
 * control channel, carried by a paced multicast carousel with repair on
 * request, and reported once per transaction, with a status per node, on the
 * caller's event loop. Start the control channel first
 * (instcomm_pkgdist_ctrl_send_init), then instcomm_pkgdist_data_send_init. */
#ifndef INSTCOMM_PKGDIST_DATA_SEND_H
#define INSTCOMM_PKGDIST_DATA_SEND_H
#include <stdint.h>

#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_data.h"

#ifdef __cplusplus
extern "C" {
#endif

struct wheel;

/* Final status of a transaction: 0; PKGDIST_ERR_SEND_FAILED when a node failed
 * or none accepted; PKGDIST_WARN_CANCELLED after a cancel; for a delete, the
 * status of its message; for a cancel, the status of the cancel message. The
 * node array (one entry per node the announcement reached) belongs to the
 * library and is valid only during the call. */
typedef void (*pkgdist_data_send_status_cb)(uint64_t status, int file_type, uint32_t xact_id, void *ctx,
                                            node_status *nodes, uint32_t node_cnt);

/* Times (nanoseconds of tick_get_stamp_fast, the first in microseconds) and
 * limits of the lead's data side. Lower them before instcomm_pkgdist_data_send_init
 * to shorten time-outs; on a simulation platform the initialisation multiplies
 * req_select_usec, req_scan_period, send_done_timeout and file_idle_timeout by
 * 10 and paces 3 datagrams per 0.5 ms. */
typedef struct pkgdist_data_send_timing {
  uint64_t req_select_usec;    /* longest wait for a request datagram (250 ms) */
  uint64_t req_scan_period;    /* period of the send time-out scan (500 ms) */
  uint64_t single_resend_hold; /* a requested segment waits this long before it goes (200 ms) */
  uint64_t file_info_hold;     /* a requested FILE INFO waits this long (200 ms) */
  uint64_t throttle_wait;      /* the carousel's wait while transmission is behind (100 ms) */
  uint64_t send_done_timeout;  /* silence after a cycle before a MISS DONE (3 s) */
  uint64_t file_idle_timeout;  /* the carousel thread ends after this long idle (10 s) */
  uint64_t min_burst_time;     /* one burst of datagrams takes at least this long (3 ms) */
  uint32_t burst_size;         /* datagrams per burst (30, or the platform's batch size) */
  uint32_t tx_queue_throttle;  /* carousel holds while a transmit queue is this deep (500) */
  uint32_t max_single_burst;   /* repairs in a row before others get a turn (20) */
  uint32_t max_prio_burst;     /* segments of one priority before the next gets one (20) */
  uint32_t max_miss_done;      /* MISS DONEs before silent nodes end with 1009 (5) */
  uint32_t req_rcvbuf_size;    /* SO_RCVBUF of the request socket (844800) */
} pkgdist_data_send_timing;

extern pkgdist_data_send_timing G_data_sto;

/* Prefix of each storage location 1 to 6; a file's path is prefix + name. */
extern char G_data_sw_repository[6][128];

/* Records the data group, its port and the lead's request port (host order),
 * opens the request port and starts its thread. 0 or PKGDIST_ERR_SYS. */
uint64_t instcomm_pkgdist_data_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t req_port);

/* Prefix (under 128 characters) of storage location 1 to 6. 0 or PKGDIST_ERR_INVAL. */
uint64_t instcomm_pkgdist_set_send_repository(const char *prefix, int storage_loc);

/* Opens a send transaction of num_files names of storage location storage_loc
 * (1 to 6), file type 1 to 11, priority 1 to 4, to card_class (1 to 13; 4:
 * exactly the dest_cnt addresses in dest_ids). cb, when given, runs once on
 * loop. 0 when the announcement is under way; otherwise nothing was opened. */
uint64_t instcomm_pkgdist_data_send_file(char **files, uint32_t num_files, uint32_t storage_loc, uint32_t file_type,
                                         uint32_t prio, uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                                         uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                         void *ctx);

/* Cancels an open send transaction. The opener's callback gets
 * PKGDIST_WARN_CANCELLED; cb (when given) gets the outcome of the cancel. */
uint64_t instcomm_pkgdist_data_send_file_cancel(uint32_t xact_id, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                                void *ctx);

/* Opens a delete transaction: the files are removed on the receivers, then on
 * the lead. Its callback gets file type 1. */
uint64_t instcomm_pkgdist_data_send_file_delete(char **files, uint32_t num_files, uint32_t storage_loc,
                                                uint32_t xact_id, uint32_t card_class, uint32_t *dest_ids,
                                                uint32_t dest_cnt, struct wheel *loop, pkgdist_data_send_status_cb cb,
                                                void *ctx);

/* A fresh transaction id (1, 2, ...; never 0). Not locked: callers on several
 * threads serialise their calls. */
uint32_t instcomm_pkgdist_get_send_xact_id(void);

#ifdef __cplusplus
}
#endif
#endif
