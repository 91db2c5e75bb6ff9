/* A receiver's side of the distribution control channel (library tarsomin):
 * control messages from the lead (multicast ones filtered by the receiver's card
 * class), the receiver's own reliable messages to the lead, and news of lead
 * changes. Every client callback runs on the event loop given with it; complete
 * messages of class 1 go to data receive on the library's receive thread. */
#ifndef INSTCOMM_PKGDIST_CTRL_RECV_H
#define INSTCOMM_PKGDIST_CTRL_RECV_H
#include <stddef.h>
#include <stdint.h>

#include "instcomm_pkgdist.h"

#ifdef __cplusplus
extern "C" {
#endif

struct wheel;
struct nodeid;

/* A complete control message of the handler's class (2 to 5) from the lead; data
 * belongs to the library and is valid only during the call. */
typedef void (*pkgdist_ctrl_msg_cb)(void *data, size_t size, void *ctx);
/* The receiver took a new lead, or its lead restarted: failover is 1 only when
 * another address took over from a lead that fell silent. Also called once at
 * registration when a lead is already known (failover 0). */
typedef void (*pkgdist_ctrl_lead_chg_cb)(uint32_t lead_ip, uint32_t lead_pid, uint8_t failover, void *ctx);

/* Protocol times (nanoseconds of tick_get_stamp_fast unless said) and limits of
 * a receiver. Lower them before instcomm_pkgdist_ctrl_recv_init to shorten the
 * protocol; on a simulation platform the initialisation multiplies the five
 * times by 10 (once per process). */
typedef struct pkgdist_ctrl_recv_timing {
  uint64_t select_timeout_us; /* longest wait for a datagram, microseconds (125 ms) */
  uint64_t timer_period;      /* period of the time-out check (250 ms) */
  uint64_t ack_timeout;       /* base wait for the lead's ACK of an own message (500 ms) */
  uint64_t nack_timeout;      /* base wait before an incomplete message is NACKed (250 ms) */
  uint64_t lead_timeout;      /* silence after which another sender may take over (7.5 s) */
  uint32_t max_retries;       /* resends per segment, NACK rounds per message (5) */
  uint32_t sock_buf_size;     /* SO_RCVBUF of the two receive sockets (524288) */
} pkgdist_ctrl_recv_timing;

extern pkgdist_ctrl_recv_timing G_ctrl_rto;

/* Starts the receiver's control side: group and port, the lead's port, the
 * receivers' port, the own card class (1 to 13) and address (IPv4 in host order),
 * the loop on which the trace buffers are configured. Call once, before data
 * receive's initialisation. */
uint64_t instcomm_pkgdist_ctrl_recv_init(uint32_t mc_addr, uint16_t mc_port, uint16_t lead_port, uint16_t recv_port,
                                         uint32_t card_class, uint32_t my_ip, struct wheel *loop);
/* The receiver's node identity, kept by reference. Always 0. */
uint64_t instcomm_pkgdist_ctrl_recv_set_nodeid(struct nodeid *id);
/* Attaches (cb set) or detaches (cb NULL) the handler of messages of msg_class 2 to 5. */
uint64_t instcomm_pkgdist_ctrl_mc_hdlr_attach(struct wheel *loop, uint32_t msg_class, pkgdist_ctrl_msg_cb cb,
                                              void *ctx);
/* Sends buf reliably to the current lead (a message made while no lead is known
 * waits for one). Returns once stored; cb (on loop, which it then requires)
 * reports the end: 0 on the lead's ACK, otherwise the failure. */
uint64_t instcomm_pkgdist_ctrl_send_lead_msg(const void *buf, size_t len, uint32_t msg_class, struct wheel *loop,
                                             pkgdist_ctrl_status_cb cb, void *ctx);
/* Registers (cb set) or drops (cb NULL) the lead-change callback. */
uint64_t instcomm_pkgdist_ctrl_register_lead_change(struct wheel *loop, pkgdist_ctrl_lead_chg_cb cb, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
