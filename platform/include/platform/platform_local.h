/* Platform-local service: a client tells a process its own IPv4 address and
 * node id. Every callback runs on the event loop given at creation, and the
 * calls may be made from any thread, the loop's own included.
 *
 * The stand-in takes its answers from settings (environment variables, read
 * when asked):
 *   PLATFORM_LOCAL_IFACE   interface whose first IPv4 address is the process's
 *                          address (default "eth0")
 *   PLATFORM_NODE_ID       the node id as "RACK/SLOT/CPU", each 0 to 255; when
 *                          unset or malformed there is no node id to give
 *   PLATFORM_LOCAL_ADDR_DELAY_MS, PLATFORM_LOCAL_NODEID_DELAY_MS
 *                          wait before the address or the node id is delivered
 *                          (default 0), to try start-ups in either order
 *   PLATFORM_LOCAL_REFUSE  "1": the service refuses connections (the connect
 *                          callback reports it); "now": no service is there,
 *                          so platform_local_connect itself fails
 * A fact that cannot be given is answered by its registration response with a
 * non-zero status (an errno value) and reported to the error callback; it is
 * then never delivered. The stand-in never drops a connection. */
#ifndef PLATFORM_PLATFORM_LOCAL_H
#define PLATFORM_PLATFORM_LOCAL_H
#include <stdint.h>

#include "platform/marsh.h"
#include "platform/nodeid.h"
#ifdef __cplusplus
extern "C" {
#endif

struct wheel;
typedef struct platform_local_handle platform_local_handle;

/* The client's greeting: its name. */
typedef struct platform_local_hello {
  char *client_name;
  uint8_t presence[1];
} platform_local_hello;
MARSH_ACCESS_TEXT(platform_local_hello, client_name, 0)

/* A registration for one fact. flags: none are defined; leave it absent. */
typedef struct platform_local_reg_req {
  uint32_t flags;
  uint8_t presence[1];
} platform_local_reg_req;
MARSH_ACCESS_SCALAR(platform_local_reg_req, flags, uint32_t, 0)

/* The process's own IPv4 address, host order. */
typedef struct platform_local_ip_addr {
  uint32_t addr;
  uint8_t presence[1];
} platform_local_ip_addr;
MARSH_ACCESS_SCALAR(platform_local_ip_addr, addr, uint32_t, 0)

/* status 0: connected; otherwise an errno value and no connection. */
typedef void (*platform_local_connect_cb)(platform_local_handle *h, int status, void *ctx);
typedef void (*platform_local_disconnect_cb)(platform_local_handle *h, int status);
typedef void (*platform_local_error_cb)(platform_local_handle *h, int error_code);
/* Response to a registration: 0, or an errno value when the fact cannot be given. */
typedef void (*platform_local_reg_cb)(platform_local_handle *h, int status, void *ctx);
/* The records are valid only during the call. */
typedef void (*platform_local_ip_addr_cb)(platform_local_handle *h, const platform_local_ip_addr *rec, void *ctx);
typedef void (*platform_local_nodeid_cb)(platform_local_handle *h, const nodeid *rec, void *ctx);

/* A new client on loop in *out; ctx is handed to the connect, registration,
 * address and node-id callbacks. 0, or EINVAL, ENOMEM, or the loop's error. */
int platform_local_handle_create(platform_local_handle **out, struct wheel *loop, void *ctx);
/* Detaches from the loop and frees; no callback runs afterwards. Call it on
 * the loop's thread or while no thread runs the loop. NULL is ignored. */
void platform_local_handle_destroy(platform_local_handle *h);

/* Callback setters; a NULL callback drops that report. 0 or EINVAL. */
int platform_local_set_connect_cb(platform_local_handle *h, platform_local_connect_cb cb);
int platform_local_set_disconnect_cb(platform_local_handle *h, platform_local_disconnect_cb cb);
int platform_local_set_error_cb(platform_local_handle *h, platform_local_error_cb cb);
int platform_local_set_ip_addr_reg_cb(platform_local_handle *h, platform_local_reg_cb cb);
int platform_local_set_ip_addr_cb(platform_local_handle *h, platform_local_ip_addr_cb cb);
int platform_local_set_nodeid_reg_cb(platform_local_handle *h, platform_local_reg_cb cb);
int platform_local_set_nodeid_cb(platform_local_handle *h, platform_local_nodeid_cb cb);

/* Starts connecting; the connect callback reports the outcome. flags must be
 * 0. 0, or EINVAL, EALREADY (connecting or connected). */
int platform_local_connect(platform_local_handle *h, uint32_t flags);
/* Greets the service; the client name must be present. 0, or EINVAL,
 * ENOTCONN. */
int platform_local_client_hi(platform_local_handle *h, const platform_local_hello *hello);
/* Registers for the address / the node id: the registration callback answers,
 * then (status 0) the fact is delivered once. Needs a greeted connection.
 * flags must be 0. 0, or EINVAL, ENOTCONN, EPROTO (no greeting yet). */
int platform_local_register_for_my_ip_address(platform_local_handle *h, const platform_local_reg_req *req,
                                              uint32_t flags);
int platform_local_register_for_my_nodeid(platform_local_handle *h, const platform_local_reg_req *req, uint32_t flags);

#ifdef __cplusplus
}
#endif
#endif
