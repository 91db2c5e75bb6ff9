// pkgdist_data_recv_host: a receiver process for tests of the data side. Links
// the receive library, starts data receive (and, with --card-class, control
// receive before it) on one card of the test bed and drives it from commands
// on standard input; every client callback prints one line naming the thread
// it ran on.
//
//   pkgdist_data_recv_host --addr A [--card-class C [--group G] [--port P]
//                          [--lead-port L] [--recv-port R] [--cto field=value ...]]
//                          [--lead L] [--data-group G] [--data-port P]
//                          [--req-port R] [--rto field=value ...] [--debug N]
//
// With --card-class the lead is the one control receive hears and file-control
// messages come from it; without, this program plays control receive: --lead
// names the lead whose datagrams are accepted, and "push", "cancel", "delete"
// and "lead" hand over what control receive would. --rto lowers a field of the
// data timing record, --cto one of the control timing record, before
// initialisation (nanoseconds; *_usec and *_us fields in microseconds; the
// names are those of kDataRecvTiming and kCtrlRecvTiming in
// pkgdist_common/timing_args.h).
//
// Commands (answers begin "OK" with the status, in hexadecimal):
//   repo LOC PREFIX [mem]                 storage location
//   push XACT LOC TYPE PRIO NAME,NAME     a file-control message as control receive hands it over
//   cancel XACT                           the lead's cancel of a transaction
//   delete XACT LOC NAME,NAME             the lead's delete
//   get TAG LOC TYPE PRIO NAME [nocb]     pull one file; answers "OK status xact=X"
//   getcancel XACT
//   lead IP                               a new lead (as control receive reports it)
//   stat GROUP TABLE ROW                  a statistics cell
//   usage                                 "USAGE cpu_ms= maxrss_kb=" of this process
//   quit
// Events:
//   EV START xact=X status=0x.. files=a,b thread=T onloop=0|1
//   EV FILE xact=X name=N status=0x.. low=N type=T loc=L thread=T onloop=0|1
//   EV DONE xact=X status=0x.. low=N thread=T onloop=0|1
//   EV GOT tag=T xact=X name=N status=0x.. low=N thread=T onloop=0|1
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "instcomm_ldpath.h"
#include "instcomm_pkgdist_data_recv.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"

#include "instcomm_pkgdist_ctrl_recv.h"
#include "platform/marsh_pkgdist.h"
#include "platform/nodeid.h"
#include "timing_args.h"
#include "tool_loop.h"

extern "C" {
// What control receive keeps about the lead, and its two calls into data receive.
extern uint32_t G_lead_uc_addr;
extern uint32_t G_my_node_ip;
uint64_t pkgdist_data_send_file_msg_hdlr(void *data, size_t len, uint32_t arg);
void pkgdist_data_recv_new_lead(void);
}

const char pkgdist_tool::kToolName[] = "pkgdist_data_recv_host";

namespace {

using namespace pkgdist_tool;

wheel *g_loop = nullptr;
std::thread::id g_loop_thread;

std::string Where() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::string(" thread=") + name + " onloop=" + (std::this_thread::get_id() == g_loop_thread ? "1" : "0");
}

void OnStart(uint64_t status, char **files, uint32_t cnt, uint32_t, uint32_t, uint32_t xact, void *) {
  std::string names;
  for (uint32_t i = 0; i < cnt; ++i) names += (i ? "," : "") + std::string(files[i]);
  Say("EV START xact=" + std::to_string(xact) + " status=" + Hex(status) + " files=" + names + Where());
}

void OnFile(uint64_t status, const char *name, uint32_t type, uint32_t loc, uint32_t xact, void *) {
  Say("EV FILE xact=" + std::to_string(xact) + " name=" + name + " " + Status(status) +
      " type=" + std::to_string(type) + " loc=" + std::to_string(loc) + Where());
}

// The steady clock is the same in every card, so a benchmark can time each
// receiver's end against its own start.
std::string At() {
  return " at_ns=" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void OnDone(uint64_t status, uint32_t xact, void *) {
  Say("EV DONE xact=" + std::to_string(xact) + " " + Status(status) + Where() + At());
}

void OnGot(uint64_t status, const char *name, uint32_t, uint32_t, uint32_t xact, void *ctx) {
  Say("EV GOT tag=" + std::string(static_cast<const char *>(ctx)) + " xact=" + std::to_string(xact) + " name=" + name +
      " " + Status(status) + Where());
}

// A file-control message of the lead, as control receive hands its payload over.
uint64_t FileControl(uint32_t op, uint32_t xact, uint32_t loc, uint32_t type, uint32_t prio,
                     const std::vector<std::string> &names) {
  pkgdist_file_send_ctrl m{};
  pkgdist_file_send_ctrl_set_op(&m, op);
  pkgdist_file_send_ctrl_set_xact_id(&m, xact);
  if (op == 1) {
    pkgdist_file_send_ctrl_set_file_type(&m, type);
    pkgdist_file_send_ctrl_set_prio(&m, prio);
  }
  if (op != 2) {
    pkgdist_file_send_ctrl_set_storage_loc(&m, loc);
    auto **list = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
    pkgdist_file_send_ctrl_set_files(&m, list, static_cast<uint32_t>(names.size()));
  }
  std::vector<uint8_t> buf(8414);
  const int64_t n = marsh_pkgdist_file_send_ctrl_encode_ext(&m, buf.data(), buf.size(), nullptr, nullptr, nullptr);
  marsh_pkgdist_file_send_ctrl_free_ext(&m, free, nullptr, 0);
  if (n < 0) return 1;
  return pkgdist_data_send_file_msg_hdlr(buf.data(), static_cast<size_t>(n), 0);
}

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ctrl;
  DataEndpoints data;
  uint32_t card_class = 0;
  int debug = 0;
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (ctrl.Take(args) || data.Take(args)) continue;
    if (a == "--lead")
      G_lead_uc_addr = args.Addr();
    else if (a == "--rto")
      TimingOption(a, G_data_rto, args.Value(), kDataRecvTiming);
    else if (a == "--cto")
      TimingOption(a, G_ctrl_rto, args.Value(), kCtrlRecvTiming);
    else if (a == "--card-class")
      card_class = args.U32();
    else if (a == "--debug")
      debug = std::stoi(args.Value());
    else
      args.Unknown();
  }
  const auto [addr, ctrl_group, port, lead_port, recv_port] = ctrl;
  if (addr == 0) Die("--addr is required");
  instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(debug));

  g_loop = wheel_create("recv-host", 0);
  if (g_loop == nullptr) Die("wheel_create failed");
  std::thread loop_thread([] {
    prctl(PR_SET_NAME, "CLIENT_LOOP", 0, 0, 0);
    wheel_block(g_loop);
  });
  g_loop_thread = loop_thread.get_id();

  if (card_class != 0) {
    const uint64_t st =
        instcomm_pkgdist_ctrl_recv_init(ctrl_group, port, lead_port, recv_port, card_class, addr, g_loop);
    if (st != 0) Die("control recv init failed: " + Hex(st));
    instcomm_pkgdist_ctrl_recv_set_nodeid(CardNodeId(addr));
  } else {
    G_my_node_ip = addr;
  }
  if (const uint64_t st = instcomm_pkgdist_data_recv_init(data.group, data.port, data.req_port); st != 0) {
    Die("data recv init failed: " + Hex(st));
  }
  if (instcomm_pkgdist_data_file_xact_start_hdlr_attach(g_loop, OnStart, nullptr) != 0 ||
      instcomm_pkgdist_data_file_hdlr_attach(g_loop, OnFile, nullptr) != 0 ||
      instcomm_pkgdist_data_file_xact_done_hdlr_attach(g_loop, OnDone, nullptr) != 0) {
    Die("handler attach failed");
  }
  Say("READY pid=" + std::to_string(getpid()));

  std::vector<std::string> tags;  // kept for the callbacks' ctx
  tags.reserve(4096);
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty()) continue;
    uint64_t st = 0;
    std::string extra;
    if (cmd == "repo") {
      uint32_t loc = 0;
      std::string prefix, mem;
      in >> loc >> prefix >> mem;
      st = instcomm_pkgdist_set_recv_repository(prefix.c_str(), loc, mem == "mem" ? 1 : 0);
    } else if (cmd == "push") {
      uint32_t xact = 0, loc = 0, type = 0, prio = 0;
      std::string names;
      in >> xact >> loc >> type >> prio >> names;
      st = FileControl(1, xact, loc, type, prio, Split(names, ','));
    } else if (cmd == "cancel") {
      uint32_t xact = 0;
      in >> xact;
      st = FileControl(2, xact, 0, 0, 0, {});
    } else if (cmd == "delete") {
      uint32_t xact = 0, loc = 0;
      std::string names;
      in >> xact >> loc >> names;
      st = FileControl(3, xact, loc, 0, 0, Split(names, ','));
    } else if (cmd == "get") {
      std::string tag, name, nocb;
      uint32_t loc = 0, type = 0, prio = 0;
      in >> tag >> loc >> type >> prio >> name >> nocb;
      if (tags.size() == tags.capacity()) Die("too many requests");
      tags.push_back(tag);
      const uint32_t xact = instcomm_pkgdist_get_receive_xact_id();
      const bool cb = nocb != "nocb";
      st = instcomm_pkgdist_get_file(name.c_str(), type, loc, prio, xact, g_loop, cb ? OnGot : nullptr,
                                     const_cast<char *>(tags.back().c_str()));
      extra = " xact=" + std::to_string(xact);
    } else if (cmd == "getcancel") {
      uint32_t xact = 0;
      in >> xact;
      st = instcomm_pkgdist_get_file_cancel(xact);
    } else if (cmd == "lead") {
      std::string ip;
      in >> ip;
      G_lead_uc_addr = ParseIp(ip);
      pkgdist_data_recv_new_lead();
    } else if (cmd == "stat") {
      std::string group_name, table, row;
      in >> group_name >> table >> std::ws;
      std::getline(in, row);
      extra = " value=" + std::to_string(platform_test::gauge_cell(group_name, table, row).value_or(~0u));
    } else if (cmd == "usage") {
      Say(UsageLine());
      continue;
    } else if (cmd == "quit") {
      Say("OK 0x0");
      break;
    } else {
      Say("ERR unknown command " + cmd);
      continue;
    }
    Say("OK " + Hex(st) + extra);
  }
  wheel_exit_from_block(g_loop, 0);
  loop_thread.join();
  _exit(0);
}
