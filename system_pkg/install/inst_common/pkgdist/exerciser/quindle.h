// The distribution exerciser quindle: process state, check-case records and the
// fixtures, bodies and callbacks that main puts in the case table.
#ifndef PKGDIST_QUINDLE_H
#define PKGDIST_QUINDLE_H

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>

#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_pkgdist_data_send.h"
#include "pkgdist_db.h"
#include "pkgdist_tc_msg.h"
#include "platform/nodeid.h"
#include "platform/platform_local.h"
#include "platform/tkit.h"
#include "platform/wheel.h"

// Every unmet expectation: a failed framework check, then the run ends.
#define PKGDIST_TC_CHECK(cond, ...)                                                          \
  do {                                                                                       \
    if (!tkit_check_(0, (cond) ? 1 : 0, __FILE__, __func__, __LINE__, __VA_ARGS__)) abort(); \
  } while (0)

// --- Process state (start-up) ---
extern wheel *G_wheelp;
// Read by the loop thread, cleared by the main thread.
extern std::atomic<uint8_t> G_wheel_loop;
extern platform_local_handle *G_plat_lcl_hdlp;
extern uint32_t G_tkit_my_node_ip;
extern nodeid *G_tkit_my_node_id;

// Fixed start-up values.
constexpr uint32_t kCtrlGroup = 0xEFFF0007;  // 239.255.0.7
constexpr uint16_t kCtrlPort = 5005;
constexpr uint16_t kLeadPort = 5006;
constexpr uint16_t kRecvPort = 5007;
constexpr uint32_t kDataGroup = 0xEFFF0008;  // 239.255.0.8
constexpr uint16_t kDataPort = 5008;
constexpr uint16_t kReqPort = 5009;

// --- Check-case records ---
// Counters are written on the loop thread and polled by the case bodies.
struct pkgdist_cs_tc_cookie {
  pkgdist_cs_tc_cookie *next;
  uint32_t tc_id;
  uint32_t msg_class;
  uint32_t card_class;
  uint8_t *msg_buf;
  uint32_t msg_size;
  uint32_t *dest_ids;
  uint32_t dest_cnt;
  uint32_t node_cnt;
  uint32_t msg_cnt;
  std::atomic<uint32_t> cb_ok;
  std::atomic<uint32_t> cb_fail;
  std::atomic<uint32_t> res_ok;
  std::atomic<uint32_t> res_fail;
};

struct pkgdist_ds_tc_cookie {
  pkgdist_ds_tc_cookie *next;
  uint32_t tc_id;
  uint32_t xact_cnt;
  uint32_t xact_files;
  char **files;
  uint32_t file_cnt;
  uint32_t storage_loc;
  uint32_t file_type;
  uint32_t prio;
  uint32_t card_class;
  uint32_t *dest_ids;
  uint32_t dest_cnt;
  uint32_t node_cnt;
  std::atomic<uint32_t> cb_ok;
  std::atomic<uint32_t> cb_fail;
  std::atomic<uint32_t> res_ok;
  std::atomic<uint32_t> res_fail;
  uint32_t data_bytes;
};

// One series of check data that a receiver sends to the lead.
struct pkgdist_cr_tc_rec {
  pkgdist_cr_tc_rec *next;
  uint32_t tc_id;
  uint32_t node_ip;
  uint32_t msg_cnt;
  uint8_t *seen;
  uint32_t rcvd_cnt;
  uint32_t bad_cnt;
  uint64_t last_stamp;
};

static_assert(offsetof(pkgdist_cs_tc_cookie, tc_id) == offsetof(pkgdist_db_elem, key));
static_assert(offsetof(pkgdist_ds_tc_cookie, tc_id) == offsetof(pkgdist_db_elem, key));
static_assert(offsetof(pkgdist_cr_tc_rec, tc_id) == offsetof(pkgdist_db_elem, key));

extern pkgdist_db G_cs_tc_db;
extern pkgdist_db G_ds_tc_db;
extern pkgdist_db G_cr_tc_db;
extern uint32_t G_msg_class_ref_cnt[6];
extern pthread_mutex_t G_msg_class_mutex;

// --- Start-up and end (folder fixture of both folders) ---
void pkgdist_send_init();
void pkgdist_send_done();
void pkgdist_init_platform_local();
void *pkgdist_send_wheel_thread(void *arg);
void pkgdist_node_chng_cb(uint32_t node_ip, uint32_t pid, uint8_t alive, void *ctx);
void pkgdist_platform_local_connect_cb(platform_local_handle *h, int status, void *ctx);
void pkgdist_platform_local_disconnect_cb(platform_local_handle *h, int status);
void pkgdist_platform_local_error_cb(platform_local_handle *h, int error_code);
void pkgdist_platform_local_ip_addr_reg_cb(platform_local_handle *h, int status, void *ctx);
void pkgdist_platform_local_ip_addr_cb(platform_local_handle *h, const platform_local_ip_addr *rec, void *ctx);
void pkgdist_platform_local_nodeid_reg_cb(platform_local_handle *h, int status, void *ctx);
void pkgdist_platform_local_nodeid_cb(platform_local_handle *h, const nodeid *rec, void *ctx);
// The final message to every card.
void pkgdist_send_done_msg();
// True once pkgdist_send_init has completed.
bool pkgdist_send_started();

// --- Check messages from receivers ---
void pkgdist_ctrl_send_uc_msg_hdlr(void *buf, size_t size, uint32_t node_ip, void *context);
uint8_t pkgdist_cr_tc_match(const void *rec, const void *key);
void pkgdist_reg_uc_msg_class2();
void pkgdist_reg_uc_msg_class3();
void pkgdist_unreg_uc_msg_class2();
void pkgdist_unreg_uc_msg_class3();

// --- Waiting for counters ---
enum class pkgdist_wait_kind { kStatus, kResult };
// Polls every 100 ms until ok reaches target; a failure counted or a spent
// budget is a failed check. The variable "WAIT_POLL_MS" (1 to 100) polls more
// often, so a check of a time-out need not sit out the whole budget.
void pkgdist_tc_wait(const std::atomic<uint32_t> &ok, const std::atomic<uint32_t> &fail, uint32_t target,
                     uint32_t budget, pkgdist_wait_kind kind);
// The message count of a case, bounded so every message holds its 48-byte head.
uint32_t pkgdist_tc_msg_cnt(const char *var, int dflt, uint32_t msg_size);

// --- Control cases ---
void pkgdist_cs_tc1();
void pkgdist_cs_tc2();
void pkgdist_cs_tc3();
void pkgdist_cs_tc4();
void pkgdist_cs_tc5();
void pkgdist_cs_tc6();
void pkgdist_cs_tc7();
void pkgdist_cs_tc8();
void pkgdist_cs_tc9();
void pkgdist_cs_tc10();
void pkgdist_cs_tc11();
void pkgdist_cs_tc12();
void pkgdist_cs_tc13();
void pkgdist_cs_tc14();
void pkgdist_cs_tc15();
void pkgdist_cs_tc20();
void pkgdist_cs_tc_clean();
void pkgdist_ctrl_send_mc_test();
void pkgdist_ctrl_send_uc_test();
void pkgdist_ctrl_start_recv_uc_test();
void pkgdist_ctrl_send_mc_status_cb(uint64_t status, void *context, node_status *nodes, uint32_t n);
void pkgdist_ctrl_send_uc_status_cb(uint64_t status, void *context);

// --- Data cases ---
void pkgdist_data_send_setup_repository();
void pkgdist_ds_file_gen(const char *name, uint32_t tc_id, uint32_t file_num, uint32_t size, uint32_t location);
void pkgdist_ds_symlink_gen(const char *name, const char *target, uint32_t location);
void pkgdist_ds_file_rename(const char *from, const char *to, uint32_t location);
// The lead's path of a file name in a storage location (256 bytes).
void pkgdist_ds_file_path(char *path, size_t room, const char *name, uint32_t location);
void pkgdist_ds_tc1();
void pkgdist_ds_tc2();
void pkgdist_ds_tc3();
void pkgdist_ds_tc4();
void pkgdist_ds_tc5();
void pkgdist_ds_tc6();
void pkgdist_ds_tc7();
void pkgdist_ds_tc8();
void pkgdist_ds_tc_clean();
void pkgdist_data_send_file_test();
void pkgdist_data_send_file_cancel_test();
void pkgdist_data_send_file_multiple_test();
void pkgdist_data_send_file_delete_test();
void pkgdist_data_start_recv_test();
void pkgdist_data_send_file_status_cb(uint64_t status, int file_type, uint32_t xact_id, void *context,
                                      node_status *nodes, uint32_t n);
void pkgdist_data_send_file_cancel_status_cb(uint64_t status, int file_type, uint32_t xact_id, void *context,
                                             node_status *nodes, uint32_t n);
void pkgdist_data_send_file_delete_status_cb(uint64_t status, int file_type, uint32_t xact_id, void *context,
                                             node_status *nodes, uint32_t n);
void pkgdist_data_send_mc_status_cb(uint64_t status, void *context, node_status *nodes, uint32_t n);

// --- Negative cases ---
void pkgdist_ctrl_send_hdlr_attach_neg();
void pkgdist_ctrl_send_mc_msg_neg();
void pkgdist_ctrl_send_uc_msg_neg();
void pkgdist_ctrl_node_class_count_neg();
void pkgdist_data_set_send_repository_neg();
void pkgdist_data_send_file_neg();
void pkgdist_data_send_file_cancel_neg();
void pkgdist_data_send_file_delete_neg();

// The four bytes of an IPv4 address (host order), most significant first.
#define PKGDIST_IP_BYTES(ip) \
  (int)(((ip) >> 24) & 0xFF), (int)(((ip) >> 16) & 0xFF), (int)(((ip) >> 8) & 0xFF), (int)((ip)&0xFF)

#endif
