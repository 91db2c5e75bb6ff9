/* The process-wide variables that both distribution libraries export under the
 * same names (a process that loads both has one copy of each). Defined once, in
 * pkgdist_globals.cc, compiled into both libraries. The data side's four
 * (G_data_tx_mc_addr, G_data_tx_mc_port, G_data_req_uc_port, G_data_req_socket)
 * are defined by the data libraries. */
#ifndef PKGDIST_GLOBALS_H
#define PKGDIST_GLOBALS_H
#include <stdint.h>

#include "platform/krono.h"

#ifdef __cplusplus
extern "C" {
#endif

struct nodeid;

extern uint32_t G_ctrl_tx_mc_addr; /* control multicast group, host order */
extern uint16_t G_ctrl_tx_mc_port; /* control multicast port */
extern uint16_t G_ctrl_rx_uc_port; /* the lead's control unicast port */
extern uint16_t G_ctrl_tx_uc_port; /* the receivers' control unicast port */
extern int G_ctrl_uc_rx_socket;    /* control unicast receive socket, -1 when closed */
extern int G_ctrl_uc_tx_socket;    /* control unicast transmit socket, -1 when closed */
extern uint32_t G_my_node_ip;      /* own address, host order */
extern struct nodeid *G_my_nodeid; /* own node id, by reference */
extern uint32_t G_my_msg_nodeid;   /* rack << 16 | slot << 8 | CPU */
extern krono_hdl_t G_pkgdist_krono_err_hdl;
extern krono_hdl_t G_pkgdist_krono_lib_hdl;
extern uint32_t G_pkgdist_debug_lvl; /* exported, kept at 0 */

#ifdef __cplusplus
}

namespace pkgdist {

// A process-wide flag or address that one thread writes while others read it
// without a lock: every access goes through these.
template <typename T>
inline T LoadShared(const T &v) {
  return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}
template <typename T, typename U>
inline void StoreShared(T &v, U x) {
  __atomic_store_n(&v, static_cast<T>(x), __ATOMIC_RELEASE);
}

}  // namespace pkgdist
#endif
#endif
