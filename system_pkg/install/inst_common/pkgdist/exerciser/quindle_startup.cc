// Start-up of the lead: the event loop, the own address and node id from the
// platform-local service, both send sides, and the thread that runs the loop.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/mgd_timer.h"
#include "quindle.h"

// Brings up what the cases share, in a fixed order: create the loop, block on it until the
// platform-local callbacks have delivered the address and node id, give both to the send library,
// then start the thread that goes on blocking on the loop. The callbacks reach the waiting code
// through these globals and by waking the loop. pkgdist_send_done ends the thread and then frees
// the loop; pkgdist_send_done_msg can still follow, as it uses neither.
wheel *G_wheelp = nullptr;
// Atomic because pkgdist_send_done clears it while the loop thread reads it. It is not set back to
// 1, so the loop thread can run only once per process.
std::atomic<uint8_t> G_wheel_loop{1};
platform_local_handle *G_plat_lcl_hdlp = nullptr;
// 0 stands for not known yet, as null does for the node id below; the wait ends early once both
// are set.
uint32_t G_tkit_my_node_ip = 0;
nodeid *G_tkit_my_node_id = nullptr;

namespace {

// Set as the last step of pkgdist_send_init and left set by pkgdist_send_done, so main can still
// ask after the teardown whether there are receivers to tell.
bool g_send_init_done = false;
bool g_platform_local_done = false;
pthread_t g_wheel_thread;
// Says whether g_wheel_thread may be joined, since a pthread_t has no portable empty value.
// Cleared after the join, because joining a thread twice is undefined.
bool g_wheel_thread_started = false;

// Seconds start-up waits for the platform-local answers before it gives up.
constexpr int kPlatformLocalWaitDefault = 30;

void PlatformLocalDeadline(mgd_timer_tree *tree, void *) {
  while (mgd_timer_leaf *leaf = mgd_timer_tree_first_expired(tree)) {
    // Stopping the leaf takes it out of the expired ones; without that the loop would keep finding
    // it.
    mgd_timer_leaf_stop(leaf);
    fprintf(stderr, "%s: no answer from platform local in time\n", "pkgdist_init_platform_local");
    wheel_exit_from_block(G_wheelp, 0);
  }
}

}  // namespace

// Registered in pkgdist_send_init. It only reports, and any non-zero alive counts as ALIVE.
void pkgdist_node_chng_cb(uint32_t node_ip, uint32_t pid, uint8_t alive, void *) {
  fprintf(stderr, "Node %d.%d.%d.%d Pid %d is %s\n", PKGDIST_IP_BYTES(node_ip), static_cast<int>(pid),
          alive != 0 ? "ALIVE" : "DEAD");
}

// Runs from the loop while pkgdist_init_platform_local blocks on it. Each failure wakes that wait,
// so start-up fails at once and does not sit out the deadline.
void pkgdist_platform_local_connect_cb(platform_local_handle *h, int status, void *) {
  if (status != 0) {
    fprintf(stderr, "%s: platform local connect failed, status=%d\n", "pkgdist_platform_local_connect_cb", status);
    wheel_exit_from_block(G_wheelp, 0);
    return;
  }
  platform_local_hello hello{};
  char name[] = "quindle";
  platform_local_hello_set_client_name(&hello, name);
  platform_local_reg_req req{};
  // The hello goes first, then the two registrations; the first failure skips the rest and its
  // code is the one printed.
  int rc = platform_local_client_hi(h, &hello);
  if (rc == 0) rc = platform_local_register_for_my_ip_address(h, &req, 0);
  if (rc == 0) rc = platform_local_register_for_my_nodeid(h, &req, 0);
  if (rc != 0) {
    // Nothing will be delivered on this connection.
    fprintf(stderr, "%s: platform local registration failed, status=%d\n", "pkgdist_platform_local_connect_cb", rc);
    wheel_exit_from_block(G_wheelp, 0);
  }
}

// Does not wake the loop, so a connection lost during start-up leaves the wait to end by the
// deadline if nothing else ends it.
void pkgdist_platform_local_disconnect_cb(platform_local_handle *, int status) {
  fprintf(stderr, "%s: platform local disconnect, status=%d\n", "pkgdist_platform_local_disconnect_cb", status);
}

void pkgdist_platform_local_error_cb(platform_local_handle *, int error_code) {
  fprintf(stderr, "%s: platform local error, error_code=%d\n", "pkgdist_platform_local_error_cb", error_code);
}

// A refused registration means that fact will never come: stop waiting.
void pkgdist_platform_local_ip_addr_reg_cb(platform_local_handle *, int status, void *) {
  if (status == 0) return;
  fprintf(stderr, "%s: platform local address registration refused, status=%d\n",
          "pkgdist_platform_local_ip_addr_reg_cb", status);
  wheel_exit_from_block(G_wheelp, 0);
}

void pkgdist_platform_local_nodeid_reg_cb(platform_local_handle *, int status, void *) {
  if (status == 0) return;
  fprintf(stderr, "%s: platform local node id registration refused, status=%d\n",
          "pkgdist_platform_local_nodeid_reg_cb", status);
  wheel_exit_from_block(G_wheelp, 0);
}

// Address and node id may come in either order: the callback that finds both set ends the wait. A
// later record overwrites the address and wakes the loop again, which the loop thread survives by
// blocking anew.
void pkgdist_platform_local_ip_addr_cb(platform_local_handle *, const platform_local_ip_addr *rec, void *) {
  G_tkit_my_node_ip = rec->addr;
  if (G_tkit_my_node_id != nullptr && G_tkit_my_node_ip != 0) wheel_exit_from_block(G_wheelp, 0);
}

void pkgdist_platform_local_nodeid_cb(platform_local_handle *, const nodeid *rec, void *) {
  // Only the first node id is kept, so the pointer given to the send library is not replaced by a
  // later record.
  if (G_tkit_my_node_id == nullptr) nodeid_create0(rec, &G_tkit_my_node_id);
  if (G_tkit_my_node_ip != 0 && G_tkit_my_node_id != nullptr) wheel_exit_from_block(G_wheelp, 0);
}

void pkgdist_init_platform_local() {
  if (g_platform_local_done) return;
  uint64_t status = static_cast<uint64_t>(platform_local_handle_create(&G_plat_lcl_hdlp, G_wheelp, nullptr));
  if (status != 0) {
    fprintf(stderr, "%s: platform local handle create failed, status=%lx\n", "pkgdist_init_platform_local", status);
    return;
  }
  // The callbacks are set before the connect, so no answer can arrive without a handler.
  platform_local_set_connect_cb(G_plat_lcl_hdlp, pkgdist_platform_local_connect_cb);
  platform_local_set_disconnect_cb(G_plat_lcl_hdlp, pkgdist_platform_local_disconnect_cb);
  platform_local_set_error_cb(G_plat_lcl_hdlp, pkgdist_platform_local_error_cb);
  platform_local_set_ip_addr_reg_cb(G_plat_lcl_hdlp, pkgdist_platform_local_ip_addr_reg_cb);
  platform_local_set_ip_addr_cb(G_plat_lcl_hdlp, pkgdist_platform_local_ip_addr_cb);
  platform_local_set_nodeid_reg_cb(G_plat_lcl_hdlp, pkgdist_platform_local_nodeid_reg_cb);
  platform_local_set_nodeid_cb(G_plat_lcl_hdlp, pkgdist_platform_local_nodeid_cb);
  status = static_cast<uint64_t>(platform_local_connect(G_plat_lcl_hdlp, 0));
  // Returns without waiting; pkgdist_send_init then finds the address still 0 and fails its check.
  if (status != 0) {
    fprintf(stderr, "%s: platform local connect failed, status=%lx\n", "pkgdist_init_platform_local", status);
    return;
  }

  // A service that never answers must not hold the run forever.
  int wait_sec = tkit_get_int_var("PLATFORM_LOCAL_WAIT", 0, kPlatformLocalWaitDefault);
  // A setting of 0 or less becomes 1 second, so the timer always has a real interval.
  if (wait_sec < 1) wait_sec = 1;
  mgd_timer_tree *tree = mgd_timer_tree_new(0, 0);
  mgd_timer_leaf *leaf = tree != nullptr ? mgd_timer_leaf_new(tree, nullptr, 0, nullptr) : nullptr;
  // Each step runs only if the one before it worked, and a missing tree or leaf ends the chain.
  // The check below must come before the block, which could otherwise last forever.
  const bool deadline =
      leaf != nullptr &&
      wheel_attach_tree_timer(G_wheelp, tree, PlatformLocalDeadline, WHEEL_PRIO_LOW, nullptr, 0, 0) == 0 &&
      mgd_timer_leaf_start(leaf, {static_cast<uint32_t>(wait_sec), 0}) == 0;
  PKGDIST_TC_CHECK(deadline, "platform local wait timer failed, errno=%d\n", errno);
  wheel_block(G_wheelp);
  // Takes the handler off the loop before the leaf and tree are freed, as the loop goes on being
  // used afterwards.
  wheel_attach_tree_timer(G_wheelp, tree, nullptr, 0, nullptr, 0, 0);
  mgd_timer_leaf_free(leaf);
  mgd_timer_tree_free(tree);

  // Neither an unknown address nor an absent node id may reach the send side.
  PKGDIST_TC_CHECK(G_tkit_my_node_ip != 0, "platform local gave no address of this node (waited at most %d s)\n",
                   wait_sec);
  PKGDIST_TC_CHECK(G_tkit_my_node_id != nullptr, "platform local gave no node id (waited at most %d s)\n", wait_sec);
  g_platform_local_done = true;
}

void *pkgdist_send_wheel_thread(void *) {
  // A wake-up alone does not end the thread: with the flag still 1 it sleeps a second and blocks
  // again.
  while (G_wheel_loop.load() != 0) {
    wheel_block(G_wheelp);
    if (G_wheel_loop.load() == 0) break;
    sleep(1);
  }
  // The loop is freed by pkgdist_send_done once this thread has ended, so a
  // wake-up sent to it can never reach freed memory.
  return nullptr;
}

// Both folders use this as their setup, so a call after a completed start-up must return at once.
void pkgdist_send_init() {
  if (g_send_init_done) return;
  tkit_printf("Initializing pkgdist ctrl and data send.\n");
  G_wheelp = wheel_create("pkgdist-send-evm", 0);
  PKGDIST_TC_CHECK(G_wheelp != nullptr, "wheel create failed, errno=%d\n", errno);
  pkgdist_init_platform_local();
  // Start-up can also end before the wait (no handle, no connection).
  PKGDIST_TC_CHECK(G_tkit_my_node_ip != 0, "platform local gave no address of this node\n");
  PKGDIST_TC_CHECK(G_tkit_my_node_id != nullptr, "platform local gave no node id\n");

  uint64_t rc =
      instcomm_pkgdist_ctrl_send_init(kCtrlGroup, kCtrlPort, kLeadPort, kRecvPort, G_tkit_my_node_ip, G_wheelp);
  PKGDIST_TC_CHECK(rc == 0, "ctrl send init failed, rc=%lx\n", rc);
  rc = instcomm_pkgdist_ctrl_send_set_nodeid(G_tkit_my_node_id);
  PKGDIST_TC_CHECK(rc == 0, "ctrl send set nodeid failed, rc=%lx\n", rc);
  rc = instcomm_pkgdist_ctrl_register_recv_change(G_wheelp, pkgdist_node_chng_cb, nullptr);
  PKGDIST_TC_CHECK(rc == 0, "ctrl register recv change failed, rc=%lx\n", rc);
  rc = instcomm_pkgdist_data_send_init(kDataGroup, kDataPort, kReqPort);
  PKGDIST_TC_CHECK(rc == 0, "data send init failed, rc=%lx\n", rc);

  // Joinable, so the end of the run can wait for it before the process exits.
  const int err = pthread_create(&g_wheel_thread, nullptr, pkgdist_send_wheel_thread, nullptr);
  PKGDIST_TC_CHECK(err == 0, "pthread create wheel thread failed, rc=%d\n", err);
  g_wheel_thread_started = true;
  sleep(1);
  g_send_init_done = true;
}

void pkgdist_send_done() {
  // The flag is cleared before the wake-up; the other way round, the thread could wake, still see
  // 1 and block again.
  G_wheel_loop.store(0);
  if (g_wheel_thread_started) {
    // Wake the loop and let its thread finish before anything is torn down.
    wheel_exit_from_block(G_wheelp, 0);
    pthread_join(g_wheel_thread, nullptr);
    g_wheel_thread_started = false;
    wheel_destroy(G_wheelp);
    G_wheelp = nullptr;
  }
  sleep(1);
}

bool pkgdist_send_started() { return g_send_init_done; }

void pkgdist_send_done_msg() {
  // Room for the head alone: a done message carries no payload.
  uint8_t msg[PKGDIST_TC_MSG_HEAD];
  pkgdist_tc_msg head{};
  head.type = PKGDIST_TC_MSG_DONE;
  head.msg_class = 2;
  pkgdist_tc_msg_build(msg, sizeof msg, &head);
  const uint64_t status =
      instcomm_pkgdist_ctrl_send_mc_msg(msg, sizeof msg, 2, 3, nullptr, 0, nullptr, nullptr, nullptr);
  if (status != 0) fprintf(stderr, "%s: TC ctrl send mc done failed, status=%lx\n", "main", status);
}
