/* The calls between the two halves of the lead library: what data send uses of
 * control send (contexts and the message store), and what control send calls of
 * data send. Declared here only, so that every caller, stand-in and tool is
 * checked against the one signature. */
#ifndef PKGDIST_LEAD_CALLS_H
#define PKGDIST_LEAD_CALLS_H
#include <stddef.h>
#include <stdint.h>

#include "instcomm_pkgdist_ctrl_send.h"

#ifdef __cplusplus
extern "C" {
#endif

struct wheel;

/* ---- Control send ---- */
uint64_t pkgdist_ctrl_send_alloc_ctx(struct wheel *loop, pkgdist_ctrl_uc_msg_cb uc_msg_cb,
                                     pkgdist_ctrl_mc_status_cb mc_status_cb, pkgdist_ctrl_status_cb status_cb,
                                     pkgdist_ctrl_recv_chg_cb recv_chg_cb, void *ctx, uint32_t *id);
uint8_t pkgdist_ctrl_send_free_ctx(uint32_t id);
void pkgdist_ctrl_send_msg_db_lock(void);
void pkgdist_ctrl_send_msg_db_unlock(void);
uint64_t pkgdist_ctrl_send_msg_add(uint32_t id, const void *buf, size_t len, uint32_t msg_class, uint32_t card_class,
                                   const uint32_t *dest_ids, uint32_t dest_cnt, uint8_t is_mc, uint8_t has_cb);
uint64_t pkgdist_ctrl_send_msg_id_send(uint32_t id, uint8_t retransmit);
void pkgdist_ctrl_send_msg_remove(uint32_t id);
/* Adds a message, sends it once, and takes it out again when that send fails,
 * all under one hold of the store's lock: nothing can complete a message whose
 * send is reported as failed. The status of the add or of the send. */
uint64_t pkgdist_ctrl_send_msg_add_send(uint32_t id, const void *buf, size_t len, uint32_t msg_class,
                                        uint32_t card_class, const uint32_t *dest_ids, uint32_t dest_cnt, uint8_t is_mc,
                                        uint8_t has_cb);
const char *pkgdist_get_node_str_for_ip(uint32_t node_ip);

/* ---- Data send ---- */
uint64_t pkgdist_data_send_recv_change(uint32_t node_ip);
void pkgdist_data_send_file_msg_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt);
void pkgdist_data_send_file_cancel_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt);
void pkgdist_data_send_file_delete_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt);

#ifdef __cplusplus
}
#endif
#endif
