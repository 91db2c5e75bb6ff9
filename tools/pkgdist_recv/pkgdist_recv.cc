// pkgdist_recv: a receiver process for tests and benchmarks. Links the receive
// library, starts the control channel on one card of the test bed and drives it
// from commands on standard input; every callback and every call into data
// receive prints one line naming the thread it ran on.
//
//   pkgdist_recv --addr A --card-class C [--group G] [--port P] [--lead-port L]
//                [--recv-port R] [--rto field=value ...] [--verbose N]
//
// --rto lowers a field of the timing record before initialisation (times in
// nanoseconds, select_timeout_us in microseconds; the names are those of
// kCtrlRecvTiming in pkgdist_common/timing_args.h). Handlers of classes 2 to 5
// and the lead-change callback are attached before "READY".
//
// Commands (one per line):
//   send TAG CLASS SIZE      a message to the lead with a status callback
//   sendnocb CLASS SIZE      the same without callback
//   attach CLASS | detach CLASS
//   register | unregister    the lead-change callback
//   stat GROUP TABLE ROW     a statistics counter
//   quit
// Lines: "EV MSG class= size= hash=", "EV STATUS tag= status= low=",
// "EV LEAD ip= pid= failover=", each with "thread=NAME onloop=0|1";
// "OK ..." answers. Data receive runs beside the control side (started on a
// data group of its own), so its statistics show what reached it.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instcomm_ldpath.h"
#include "instcomm_pkgdist_ctrl_recv.h"
#include "instcomm_pkgdist_data_recv.h"
#include "platform/nodeid.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"
#include "timing_args.h"
#include "tool_loop.h"

const char pkgdist_tool::kToolName[] = "pkgdist_recv";

namespace {

using namespace pkgdist_tool;

wheel *g_loop = nullptr;

void OnMsg(void *data, size_t size, void *ctx) {
  const auto cls = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx));
  Say("EV MSG class=" + std::to_string(cls) + " size=" + std::to_string(size) +
      " hash=" + std::to_string(Hash(static_cast<uint8_t *>(data), size)) + Where(g_loop));
}

void OnStatus(uint64_t st, void *ctx) {
  auto *tag = static_cast<std::string *>(ctx);
  Say("EV STATUS tag=" + *tag + " " + Status(st) + Where(g_loop));
  delete tag;
}

void OnLead(uint32_t ip, uint32_t pid, uint8_t failover, void *) {
  Say("EV LEAD ip=" + Ip(ip) + " pid=" + std::to_string(pid) + " failover=" + std::to_string(failover) + Where(g_loop));
}

void Attach(uint32_t cls, bool on) {
  const uint64_t st =
      instcomm_pkgdist_ctrl_mc_hdlr_attach(g_loop, cls, on ? OnMsg : nullptr, reinterpret_cast<void *>(uintptr_t{cls}));
  if (st != 0) Die("attach failed: " + Status(st));
}

bool Command(const std::string &cmd, std::istringstream &in) {
  if (cmd == "send" || cmd == "sendnocb") {
    std::string tag = "-";
    uint32_t cls = 0;
    size_t size = 0;
    if (cmd == "send") in >> tag;
    in >> cls >> size;
    const auto data = Payload(size);
    auto *ctx = cmd == "send" ? new std::string(tag) : nullptr;
    const uint64_t st = instcomm_pkgdist_ctrl_send_lead_msg(data.data(), size, cls, ctx ? g_loop : nullptr,
                                                            ctx ? OnStatus : nullptr, ctx);
    if (st != 0) delete ctx;
    Say("OK " + cmd + " tag=" + tag + " " + Status(st) + " hash=" + std::to_string(Hash(data.data(), size)));
  } else if (cmd == "attach" || cmd == "detach") {
    uint32_t cls = 0;
    in >> cls;
    const uint64_t st = instcomm_pkgdist_ctrl_mc_hdlr_attach(g_loop, cls, cmd == "attach" ? OnMsg : nullptr,
                                                             reinterpret_cast<void *>(uintptr_t{cls}));
    Say("OK " + cmd + " " + Status(st));
  } else if (cmd == "register" || cmd == "unregister") {
    const uint64_t st =
        instcomm_pkgdist_ctrl_register_lead_change(g_loop, cmd == "register" ? OnLead : nullptr, nullptr);
    Say("OK " + cmd + " " + Status(st));
  } else if (cmd == "stat") {
    const auto v = ReadCell(in).value;
    Say("STAT " + (v ? std::to_string(*v) : std::string("none")));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ctrl;
  uint32_t card_class = 0;
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (ctrl.Take(args)) continue;
    if (a == "--card-class")
      card_class = args.U32();
    else if (a == "--rto")
      TimingOption(a, G_ctrl_rto, args.Value(), kCtrlRecvTiming);
    else if (a == "--verbose")
      instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(std::stoul(args.Value())));
    else
      args.Unknown();
  }
  const auto [addr, group, port, lead_port, recv_port] = ctrl;
  if (addr == 0 || card_class == 0) Die("--addr and --card-class are required");

  g_loop = StartLoop("recv-client", "RECV_LOOP");

  uint64_t st = instcomm_pkgdist_ctrl_recv_init(group, port, lead_port, recv_port, card_class, addr, g_loop);
  if (st != 0) Die("init failed: " + Status(st));
  // The data side, as every receiver starts it; its group stays unjoined until a file comes.
  st = instcomm_pkgdist_data_recv_init(group + 1, static_cast<uint16_t>(port + 3), static_cast<uint16_t>(port + 4));
  if (st != 0) Die("data init failed: " + Status(st));
  instcomm_pkgdist_ctrl_recv_set_nodeid(CardNodeId(addr));
  for (uint32_t c = 2; c <= 5; ++c) Attach(c, true);
  st = instcomm_pkgdist_ctrl_register_lead_change(g_loop, OnLead, nullptr);
  if (st != 0) Die("register failed: " + Status(st));
  Say("READY " + Ip(addr));
  Serve(Command);
  return 0;
}
