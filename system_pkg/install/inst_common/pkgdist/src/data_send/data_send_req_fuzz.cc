// Random and mutated datagrams at the lead's request reader: no crash, no
// leak, memory bounded. Control send is a stand-in that knows every address;
// the source is taken from the header so the bodies reach their handlers.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data_send_internal.h"
#include "pkgdist_globals.h"

extern "C" {
uint64_t pkgdist_ctrl_send_alloc_ctx(struct wheel *, pkgdist_ctrl_uc_msg_cb, pkgdist_ctrl_mc_status_cb,
                                     pkgdist_ctrl_status_cb, pkgdist_ctrl_recv_chg_cb, void *, uint32_t *id) {
  *id = 10;
  return 0;
}
uint8_t pkgdist_ctrl_send_free_ctx(uint32_t) { return 0; }
void pkgdist_ctrl_send_msg_db_lock(void) {}
void pkgdist_ctrl_send_msg_db_unlock(void) {}
uint64_t pkgdist_ctrl_send_msg_add(uint32_t, const void *, size_t, uint32_t, uint32_t, const uint32_t *, uint32_t,
                                   uint8_t, uint8_t) {
  return 0;
}
uint64_t pkgdist_ctrl_send_msg_id_send(uint32_t, uint8_t) { return 0; }
void pkgdist_ctrl_send_msg_remove(uint32_t) {}
uint64_t pkgdist_ctrl_send_msg_add_send(uint32_t, const void *, size_t, uint32_t, uint32_t, const uint32_t *, uint32_t,
                                        uint8_t, uint8_t) {
  return 0;
}
const char *pkgdist_get_node_str_for_ip(uint32_t ip) { return ip != 0 ? "card" : "unknown"; }
}

namespace {

std::string g_dir;

// The storage root goes with the process, whichever way the run ends.
void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
}

int NoThread(void *(*)(void *), void *) { return 0; }
ssize_t NoSend(int, const void *, size_t len, const struct sockaddr_in *) { return static_cast<ssize_t>(len); }

bool Setup() {
  using namespace pkgdist::data_send;
  g_io.start_thread = NoThread;
  g_io.send_to = NoSend;
  G_my_node_ip = 0x7F000001;
  G_data_sto.send_done_timeout = 0;
  char tmpl[] = "/tmp/data_send_req_fuzz.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  g_dir = tmpl;
  atexit(RemoveDir);
  const std::string root = g_dir + "/";
  std::ofstream(root + "a") << std::string(5000, 'a');
  instcomm_pkgdist_set_send_repository(root.c_str(), 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  uint32_t source = 0xC612000B;
  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  if (pkgdist::data::DecodeDataFrame(data, size, &hdr, &off, &rc) == pkgdist::data::DataFrameFault::kNone) {
    source = hdr.node_ip;
    marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
  }
  pkgdist_data_req_process_msg(data, size, source);
  // Give the records FILE INFO and a cycle so repair requests find them.
  pkgdist::data_send::FileThreadState st;
  bool pending = false;
  uint64_t wait = 0;
  {
    pkgdist::MutexHold queues(G_pkgdist_filesq_mutex, __func__);
    for (int i = 0; i < 8 && G_send_file_queue_inited == 1; ++i) {
      if (!pkgdist::data_send::FilePassLocked(queues, &st, &pending, &wait)) break;
    }
  }
  pkgdist_data_send_req_timeout();
  static unsigned calls = 0;
  if (++calls % 64 == 0) pkgdist::data_send::ResetForTest();
  return 0;
}
