/* Distribution protocol: what the send (lead) and receive libraries share in
 * their interfaces: status codes, value sets, the per-node status record and
 * the single-status callback. */
#ifndef INSTCOMM_PKGDIST_H
#define INSTCOMM_PKGDIST_H
#include <stdint.h>

#include "instcomm_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes (0 is success). A caller tests one by its low 11 bits:
 * PKGDIST_STATUS_IS(st, PKGDIST_N_MAX_RETRY). */
enum {
  PKGDIST_N_SYS = 1000,         /* trace buffer, socket, thread or channel failure */
  PKGDIST_N_NOMEM = 1001,       /* an allocation failed */
  PKGDIST_N_INVAL = 1002,       /* invalid argument; segment size below 100 */
  PKGDIST_N_SENDTO = 1003,      /* a datagram could not be sent whole */
  PKGDIST_N_NOT_FOUND = 1006,   /* stored message, context or event-loop client not found */
  PKGDIST_N_ENCODE_SIZE = 1007, /* an encoder failed or the frame exceeds its buffer */
  PKGDIST_N_PENDING = 1008,     /* per node: not acknowledged (yet) */
  PKGDIST_N_MAX_RETRY = 1009,   /* retransmission exhausted */
  PKGDIST_N_PID_CHANGE = 1014   /* per node: the receiver's process restarted (warning) */
};

#define PKGDIST_ERR(n) INSTCOMM_ERROR(0x800u + (uint32_t)(n))
#define PKGDIST_WARN(n) INSTCOMM_WARNING(0x800u + (uint32_t)(n))
#define PKGDIST_ERR_SYS PKGDIST_ERR(PKGDIST_N_SYS)
#define PKGDIST_ERR_NOMEM PKGDIST_ERR(PKGDIST_N_NOMEM)
#define PKGDIST_ERR_INVAL PKGDIST_ERR(PKGDIST_N_INVAL)
#define PKGDIST_ERR_SENDTO PKGDIST_ERR(PKGDIST_N_SENDTO)
#define PKGDIST_ERR_NOT_FOUND PKGDIST_ERR(PKGDIST_N_NOT_FOUND)
#define PKGDIST_ERR_ENCODE_SIZE PKGDIST_ERR(PKGDIST_N_ENCODE_SIZE)
#define PKGDIST_ERR_PENDING PKGDIST_ERR(PKGDIST_N_PENDING)
#define PKGDIST_ERR_MAX_RETRY PKGDIST_ERR(PKGDIST_N_MAX_RETRY)
#define PKGDIST_WARN_PID_CHANGE PKGDIST_WARN(PKGDIST_N_PID_CHANGE)

/* True when status st carries number n (its low 11 bits equal n). */
#define PKGDIST_STATUS_IS(st, n) ((((uint64_t)(st)) & 0x7FFu) == ((uint32_t)(n)&0x7FFu))

/* Message classes 1 to 5; class 1 carries the data layer's file control. */
enum { PKGDIST_MSG_CLASS_FILE = 1, PKGDIST_MSG_CLASS_MAX = 5 };

/* Card classes 1 to 13: 1 route processors, 2 line cards, 3 all cards, 4 an
 * explicit node list, 6 classes 1 and 5, 12 classes 1 and 11, 7 to 10 every
 * receiver; 5, 11 and 13 only their own class. */
enum {
  PKGDIST_CARD_CLASS_RP = 1,
  PKGDIST_CARD_CLASS_LC = 2,
  PKGDIST_CARD_CLASS_ALL = 3,
  PKGDIST_CARD_CLASS_NODE_LIST = 4,
  PKGDIST_CARD_CLASS_MAX = 13
};

/* One receiver's outcome in a multicast message's final report. */
typedef struct node_status {
  uint64_t status;  /* 0, PKGDIST_ERR_PENDING or PKGDIST_WARN_PID_CHANGE */
  uint32_t node_ip; /* IPv4, host order */
} node_status;

/* Final status of one message sent with a callback (unicast from the lead, or a
 * receiver's message to the lead). */
typedef void (*pkgdist_ctrl_status_cb)(uint64_t status, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
