// pkgdist_lead: a lead process for tests. Links the send library, starts the
// control channel on one card of the test bed and drives it from commands on
// standard input; every callback prints one line naming the thread it ran on.
//
//   pkgdist_lead --addr A [--group G] [--port P] [--lead-port L] [--recv-port R]
//                [--sto field=value ...] [--private-log] [--verbose N]
//                [--fail-trace-open | --fail-stats] [--sim]
//
// --sto lowers a field of the timing record before initialisation (times in
// nanoseconds, select_timeout_us in microseconds; the names are those of
// kCtrlTiming in pkgdist_common/timing_args.h). --private-log gives the
// process its own mount namespace with a tmpfs over /var/log, so the install
// log it writes never touches the machine's. --fail-trace-open and
// --fail-stats make the trace facility refuse, or the statistics registry refuse
// the first table, during initialisation; --sim makes this a simulation platform.
//
// Commands (one per line; answers begin "OK", "ERR" or the command's word):
//   mc TAG MSG_CLASS CARD_CLASS SIZE [IP,IP,...]   multicast with a status callback
//   mcnocb MSG_CLASS CARD_CLASS SIZE               multicast without callback
//   uc TAG IP MSG_CLASS SIZE                       unicast with a status callback
//   file TAG CARD_CLASS SIZE                       a class-1 message as data send sends one
//   count CARD_CLASS                               alive receivers of a class
//   stat GROUP TABLE ROW                           a statistics counter
//   rss                                            resident memory in kB
//   log                                            the install log's lines
//   sto                                            the timing record
//   state                                          node id, receive socket and thread
//   reinit PORT                                    initialise again with a lead port that
//                                                  another socket holds (the bind fails)
//   cpu                                            CPU time used so far, ms
//   detach CLASS | attach CLASS                    unicast message handler of a class
//   quit
// Events: "EV CHG ip pid alive", "EV MC tag status nodes", "EV UC tag status",
// "EV MSG class ip size hash", each with "thread=NAME onloop=0|1".
#include <arpa/inet.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instcomm_ldpath.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "pkgdist_lead_calls.h"
#include "platform/nodeid.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"
#include "timing_args.h"
#include "tool_loop.h"

extern "C" {
// Process-wide state of the send library, for the checks of start-up.
extern int G_ctrl_uc_rx_socket;
extern uint8_t G_ctrl_uc_rx_thread_running;
extern uint32_t G_my_msg_nodeid;
}

const char pkgdist_tool::kToolName[] = "pkgdist_lead";

namespace {

using namespace pkgdist_tool;

wheel *g_loop = nullptr;
uint32_t g_addr = 0, g_group = 0;
uint16_t g_port = 0, g_recv_port = 0;

void OnChange(uint32_t ip, uint32_t pid, uint8_t alive, void *) {
  Say("EV CHG ip=" + Ip(ip) + " pid=" + std::to_string(pid) + " alive=" + std::to_string(alive) + Where(g_loop));
}

void OnMcStatus(uint64_t st, void *ctx, node_status *nodes, uint32_t cnt) {
  std::string *tag = static_cast<std::string *>(ctx);
  std::string line = "EV MC tag=" + *tag + " " + Status(st) + " nodes=";
  for (uint32_t i = 0; i < cnt; ++i) {
    line += (i ? "," : "") + Ip(nodes[i].node_ip) + ":" + std::to_string(nodes[i].status & 0x7FF);
  }
  Say(line + Where(g_loop));
  delete tag;
}

void OnUcStatus(uint64_t st, void *ctx) {
  std::string *tag = static_cast<std::string *>(ctx);
  Say("EV UC tag=" + *tag + " " + Status(st) + Where(g_loop));
  delete tag;
}

void OnMsg(void *buf, size_t size, uint32_t ip, void *ctx) {
  const auto cls = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  Say("EV MSG class=" + std::to_string(cls) + " ip=" + Ip(ip) + " size=" + std::to_string(size) +
      " hash=" + std::to_string(Hash(static_cast<uint8_t *>(buf), size)) + Where(g_loop));
}

bool Command(const std::string &cmd, std::istringstream &in) {
  if (cmd == "mc" || cmd == "mcnocb") {
    std::string tag = "-", list;
    uint32_t msg_class = 0, card_class = 0;
    size_t size = 0;
    if (cmd == "mc") in >> tag;
    in >> msg_class >> card_class >> size >> list;
    std::vector<uint32_t> ids = list.empty() ? std::vector<uint32_t>{} : IpList(list);
    const auto data = Payload(size);
    auto *ctx = cmd == "mc" ? new std::string(tag) : nullptr;
    const uint64_t st = instcomm_pkgdist_ctrl_send_mc_msg(
        data.data(), size, msg_class, card_class, ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size()),
        cmd == "mc" ? g_loop : nullptr, cmd == "mc" ? OnMcStatus : nullptr, ctx);
    if (st != 0) delete ctx;
    Say("OK " + cmd + " tag=" + tag + " " + Status(st) + " hash=" + std::to_string(Hash(data.data(), size)));
  } else if (cmd == "uc") {
    std::string tag, ip;
    uint32_t msg_class = 0;
    size_t size = 0;
    in >> tag >> ip >> msg_class >> size;
    const auto data = Payload(size);
    auto *ctx = new std::string(tag);
    const uint64_t st =
        instcomm_pkgdist_ctrl_send_uc_msg(ParseIp(ip), data.data(), size, msg_class, g_loop, OnUcStatus, ctx);
    if (st != 0) delete ctx;
    Say("OK uc tag=" + tag + " " + Status(st) + " hash=" + std::to_string(Hash(data.data(), size)));
  } else if (cmd == "file") {
    // As data send announces a transaction: a context without loop whose
    // completion runs on CTRL_RX, a heap box with the transaction id.
    std::string tag;
    uint32_t card_class = 0;
    size_t size = 0;
    in >> tag >> card_class >> size;
    auto *box = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    *box = static_cast<uint32_t>(std::stoul(tag));
    uint32_t id = 0;
    uint64_t st =
        pkgdist_ctrl_send_alloc_ctx(nullptr, nullptr, pkgdist_data_send_file_msg_cb, nullptr, nullptr, box, &id);
    if (st == 0) {
      const auto data = Payload(size);
      pkgdist_ctrl_send_msg_db_lock();
      st = pkgdist_ctrl_send_msg_add(id, data.data(), size, 1, card_class, nullptr, 0, 1, 1);
      if (st == 0) st = pkgdist_ctrl_send_msg_id_send(id, 0);
      pkgdist_ctrl_send_msg_db_unlock();
      if (st != 0) {
        pkgdist_ctrl_send_msg_remove(id);
        pkgdist_ctrl_send_free_ctx(id);
        free(box);
      }
    } else {
      free(box);
    }
    Say("OK file tag=" + tag + " " + Status(st));
  } else if (cmd == "count") {
    uint32_t cls = 0;
    in >> cls;
    uint32_t *ips = nullptr;
    const uint32_t n = instcomm_pkgdist_node_class_count(cls, &ips);
    std::string line = "COUNT " + std::to_string(n);
    for (uint32_t i = 0; i < n; ++i) line += " " + Ip(ips[i]);
    free(ips);
    Say(line);
  } else if (cmd == "stat") {
    const auto v = ReadCell(in).value;
    Say("STAT " + (v ? std::to_string(*v) : std::string("none")));
  } else if (cmd == "rss") {
    std::ifstream f("/proc/self/status");
    std::string l;
    while (std::getline(f, l)) {
      if (l.rfind("VmRSS:", 0) == 0) Say("RSS " + std::to_string(std::stoul(l.substr(6))));
    }
  } else if (cmd == "log") {
    std::ifstream f(std::string("/var/log/install/") + program_invocation_short_name + ".log");
    std::string l;
    while (std::getline(f, l)) Say("LOG " + l);
    Say("OK log");
  } else if (cmd == "sto") {
    const pkgdist_ctrl_send_timing &t = G_ctrl_sto;
    Say("STO select_timeout_us=" + std::to_string(t.select_timeout_us) +
        " dup_rxmt_window=" + std::to_string(t.dup_rxmt_window) + " ping_period=" + std::to_string(t.ping_period) +
        " ping_period_after_send=" + std::to_string(t.ping_period_after_send) +
        " timer_period=" + std::to_string(t.timer_period) + " ack_timeout=" + std::to_string(t.ack_timeout) +
        " nack_timeout=" + std::to_string(t.nack_timeout) +
        " node_dead_timeout=" + std::to_string(t.node_dead_timeout) + " max_retries=" + std::to_string(t.max_retries) +
        " max_rxmt_msgs=" + std::to_string(t.max_rxmt_msgs) + " sock_buf_size=" + std::to_string(t.sock_buf_size));
  } else if (cmd == "state") {
    char nodeid_hex[16];
    snprintf(nodeid_hex, sizeof nodeid_hex, "0x%x", G_my_msg_nodeid);
    Say(std::string("STATE nodeid=") + nodeid_hex + " rxsock=" + (G_ctrl_uc_rx_socket >= 0 ? "open" : "closed") +
        " rxthread=" + std::to_string(G_ctrl_uc_rx_thread_running));
  } else if (cmd == "reinit") {
    unsigned port = 0;
    in >> port;
    const int blocker = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // kept open on purpose
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (blocker < 0 || bind(blocker, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) Die("blocker bind");
    const uint64_t st =
        instcomm_pkgdist_ctrl_send_init(g_group, g_port, static_cast<uint16_t>(port), g_recv_port, g_addr, g_loop);
    Say("OK reinit " + Status(st));
  } else if (cmd == "cpu") {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Say("CPU " + std::to_string(CpuMs(ru)));
  } else if (cmd == "attach" || cmd == "detach") {
    uintptr_t cls = 0;
    in >> cls;
    const uint64_t st = instcomm_pkgdist_ctrl_uc_hdlr_attach(
        g_loop, static_cast<uint32_t>(cls), cmd == "attach" ? OnMsg : nullptr, reinterpret_cast<void *>(cls));
    Say("OK " + cmd + " " + Status(st));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ctrl;
  bool private_log = false, fail_trace = false, fail_stats = false;
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (ctrl.Take(args)) continue;
    if (a == "--sto")
      TimingOption(a, G_ctrl_sto, args.Value(), kCtrlTiming);
    else if (a == "--private-log")
      private_log = true;
    else if (a == "--fail-trace-open")
      fail_trace = true;
    else if (a == "--fail-stats")
      fail_stats = true;
    else if (a == "--sim")
      platform_test::set_sim_platform(true);
    else if (a == "--verbose")
      instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(std::stoul(args.Value())));
    else
      args.Unknown();
  }
  const auto [addr, group, port, lead_port, recv_port] = ctrl;
  if (addr == 0) Die("--addr is required");
  if (private_log) PrivateLog();

  g_loop = StartLoop("lead-client", "LEAD_LOOP");

  if (fail_trace) platform_test::krono_fail_next_open();
  if (fail_stats) platform_test::gauge_fail_next_register();  // the first table, CST_Counters
  g_addr = addr;
  g_group = group;
  g_port = port;
  g_recv_port = recv_port;
  uint64_t st = instcomm_pkgdist_ctrl_send_init(group, port, lead_port, recv_port, addr, g_loop);
  if (st != 0) {
    Say("INIT " + Status(st));
    std::istringstream none;
    Command("state", none);
    return 3;
  }
  instcomm_pkgdist_ctrl_send_set_nodeid(CardNodeId(addr));
  st = instcomm_pkgdist_ctrl_register_recv_change(g_loop, OnChange, nullptr);
  if (st != 0) Die("register failed: " + Status(st));
  for (uintptr_t c = 2; c <= 5; ++c) {
    st = instcomm_pkgdist_ctrl_uc_hdlr_attach(g_loop, static_cast<uint32_t>(c), OnMsg, reinterpret_cast<void *>(c));
    if (st != 0) Die("attach failed: " + Status(st));
  }
  Say("READY " + Ip(addr));
  Serve(Command);
  return 0;
}
