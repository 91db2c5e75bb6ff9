/*
 * Gives the shared variables their starting values; the sockets start at -1 because 0 is a valid
 * descriptor.
 */
#include "pkgdist_globals.h"

extern "C" {

uint32_t G_ctrl_tx_mc_addr = 0;
uint16_t G_ctrl_tx_mc_port = 0;
uint16_t G_ctrl_rx_uc_port = 0;
uint16_t G_ctrl_tx_uc_port = 0;
int G_ctrl_uc_rx_socket = -1;
int G_ctrl_uc_tx_socket = -1;
uint32_t G_my_node_ip = 0;
struct nodeid *G_my_nodeid = nullptr;
uint32_t G_my_msg_nodeid = 0;
krono_hdl_t G_pkgdist_krono_err_hdl = nullptr;
krono_hdl_t G_pkgdist_krono_lib_hdl = nullptr;
uint32_t G_pkgdist_debug_lvl = 0;

}  // extern "C"
