/* The lead's side of the distribution control channel (library tarsovel):
 * reliable multicast and unicast control messages to the receivers, receivers'
 * messages to the lead, and news of receivers coming and going. Every callback
 * runs on the event loop given with it, except the multicast status of a
 * message of class 1, which runs on the library's receive thread. */
#ifndef INSTCOMM_PKGDIST_CTRL_SEND_H
#define INSTCOMM_PKGDIST_CTRL_SEND_H
#include <stddef.h>
#include <stdint.h>

#include "instcomm_pkgdist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct wheel;
struct nodeid;

/* A complete message of a client class (2 to 5) from a receiver; buf belongs to
 * the library and is valid only during the call. */
typedef void (*pkgdist_ctrl_uc_msg_cb)(void *buf, size_t size, uint32_t node_ip, void *ctx);
/* Final status of a multicast message: 0, the last per-node status that is
 * neither 0 nor pending, or the status that ended its retransmission. The node
 * array belongs to the library and is valid only during the call. */
typedef void (*pkgdist_ctrl_mc_status_cb)(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt);
/* alive 1: a receiver is new or heard again; alive 0: silent too long, or the
 * old process of a receiver that restarted. */
typedef void (*pkgdist_ctrl_recv_chg_cb)(uint32_t node_ip, uint32_t pid, uint8_t alive, void *ctx);

/* Protocol times (nanoseconds of tick_get_stamp_fast unless said) and limits of
 * the lead. Lower them before instcomm_pkgdist_ctrl_send_init to shorten the
 * protocol; on a simulation platform the initialisation multiplies the eight
 * times by 10. */
typedef struct pkgdist_ctrl_send_timing {
  uint64_t select_timeout_us;      /* longest wait for a datagram, microseconds (125 ms) */
  uint64_t dup_rxmt_window;        /* a segment resent this recently is not resent (200 ms) */
  uint64_t ping_period;            /* ping period of an idle lead (3 s) */
  uint64_t ping_period_after_send; /* ping period once a multicast segment went out (1 s) */
  uint64_t timer_period;           /* period of the time-out check (250 ms) */
  uint64_t ack_timeout;            /* base wait for acknowledgements (500 ms) */
  uint64_t nack_timeout;           /* base wait of a stalled reassembly (250 ms) */
  uint64_t node_dead_timeout;      /* silence that makes a receiver dead (15 s) */
  uint32_t max_retries;            /* resends per segment, NACK rounds per reassembly (5) */
  uint32_t max_rxmt_msgs;          /* messages retransmitted per time-out scan (3) */
  uint32_t sock_buf_size;          /* SO_RCVBUF of the receive socket (524288) */
} pkgdist_ctrl_send_timing;

extern pkgdist_ctrl_send_timing G_ctrl_sto;

/* Starts the control channel: group and port, the lead's port, the receivers'
 * port, the lead's own address (IPv4 in host order), the loop on which the
 * trace buffers are configured. */
uint64_t instcomm_pkgdist_ctrl_send_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port, uint16_t recv_port,
                                         uint32_t my_ip, struct wheel *loop);
/* The lead's node identity, kept by reference. Always 0. */
uint64_t instcomm_pkgdist_ctrl_send_set_nodeid(struct nodeid *id);

/* Attaches (cb set) or detaches (cb NULL) the handler of receivers' messages of
 * msg_class 2 to 5. */
uint64_t instcomm_pkgdist_ctrl_uc_hdlr_attach(struct wheel *loop, uint32_t msg_class, pkgdist_ctrl_uc_msg_cb cb,
                                              void *ctx);
/* Multicasts buf to card_class (4: exactly dest_ids). Returns once stored and
 * sent once; cb (on loop) reports the end. */
uint64_t instcomm_pkgdist_ctrl_send_mc_msg(const void *buf, size_t len, uint32_t msg_class, uint32_t card_class,
                                           uint32_t *dest_ids, uint32_t dest_cnt, struct wheel *loop,
                                           pkgdist_ctrl_mc_status_cb cb, void *ctx);
/* Unicasts buf to one receiver; cb (on loop) reports the end. */
uint64_t instcomm_pkgdist_ctrl_send_uc_msg(uint32_t node_ip, const void *buf, size_t len, uint32_t msg_class,
                                           struct wheel *loop, pkgdist_ctrl_status_cb cb, void *ctx);
/* Alive receivers of a card class (1, 2, 3, 5, 6, 10, 11, 12, 13); with ips, an
 * array of their addresses that the caller frees (NULL when none). */
uint32_t instcomm_pkgdist_node_class_count(uint32_t card_class, uint32_t **ips);
/* A receiver's node id (or NULL) and printable name (or "unknown"); both stay
 * the library's. */
struct nodeid *instcomm_pkgdist_get_nodeid_for_ip(uint32_t node_ip);
const char *instcomm_pkgdist_get_node_str_for_ip(uint32_t node_ip);
/* Registers (cb set) or drops (cb NULL) the receiver-change callback. */
uint64_t instcomm_pkgdist_ctrl_register_recv_change(struct wheel *loop, pkgdist_ctrl_recv_chg_cb cb, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
