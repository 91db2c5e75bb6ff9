// pkgdist_data_lead: a lead process for tests of the data side. Links the send
// library, starts the control and data channels on one card of the test bed
// and drives file transactions from commands on standard input; every status
// callback prints one line naming the thread it ran on.
//
//   pkgdist_data_lead --addr A [--group G] [--port P] [--lead-port L] [--recv-port R]
//                     [--data-group DG] [--data-port DP] [--req-port RP]
//                     [--sto field=value ...] [--dsto field=value ...] [--private-log]
//                     [--repo LOC=PREFIX ...]
//
// --sto lowers a field of the control timing record, --dsto one of the data
// timing record, before initialisation (nanoseconds; the *_us and *_usec
// fields in microseconds; the names are those of kCtrlTiming and kDataTiming
// in pkgdist_common/timing_args.h). --private-log gives the process a tmpfs
// over /var/log.
// --repo sets a storage location prefix before the channels start, so that no
// receiver's request can come before it.
//
// Commands (answers begin "OK" with the status):
//   repo LOC PREFIX                                   storage location prefix
//   send TAG XACT CLASS LOC TYPE PRIO NAME,NAME [IP,IP]
//   cancel TAG XACT | cancelnocb XACT
//   delete TAG XACT CLASS LOC NAME,NAME [IP,IP]
//   stat GROUP TABLE ROW                              a statistics cell
//   count CLASS                                       alive receivers of a card class
//   usage                                             "USAGE cpu_ms= maxrss_kb=" of the lead
//   gate N                                            let N more data datagrams out, hold the rest
//   open                                              let every held and later data datagram out
//   quit
// Events: "EV STATUS tag=T xact=X type=N status=0x.. low=N nodes=IP:LOW,..
// thread=NAME onloop=0|1". "GATE held" once a gate's N datagrams are out.
//
// A gate holds the lead's data transfers open for as long as a test needs:
// the data transmit socket is put behind a relay in this process, and while
// the relay holds, the transmit thread waits in its send as on a full socket.
// The datagrams keep their order and nothing is lost; control, requests and
// the file thread go on. "gate" wants the transmit socket made, by a data
// datagram sent before it.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instcomm_ldpath.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_pkgdist_data_send.h"
#include "platform/nodeid.h"
#include "platform/testing.hpp"
#include "platform/wheel.h"
#include "timing_args.h"
#include "tool_loop.h"

extern "C" {
// The lead's data transmit socket and the group it sends to, set on its first
// datagram under the transmit queue's lock.
extern int G_data_tx_socket;
extern struct sockaddr_in G_data_tx_addr;
extern pthread_mutex_t G_pkgdist_dataq_mutex;
}

const char pkgdist_tool::kToolName[] = "pkgdist_data_lead";

namespace {

using namespace pkgdist_tool;

wheel *g_loop = nullptr;

// The relay behind a gate: takes the transmit thread's datagrams from one end
// of a socket pair (whole, in order) and sends them to the group on the real
// transmit socket, as many as the gate lets out.
class Gate {
 public:
  // Lets `allow` more datagrams out from now on; false while there is no
  // transmit socket to put behind the relay.
  bool Arm(uint64_t allow) {
    {
      std::lock_guard lock(mu_);
      allow_ = allow;
      open_ = false;
      told_ = false;
    }
    cv_.notify_all();
    if (wire_ >= 0) return true;
    pthread_mutex_lock(&G_pkgdist_dataq_mutex);
    const int tx = G_data_tx_socket;
    int pair[2];
    const bool ok = tx >= 0 && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0;
    if (ok) {
      // A send names its destination; a connected packet socket takes the
      // datagram whole and leaves the name aside.
      wire_ = fcntl(tx, F_DUPFD_CLOEXEC, 0);
      to_ = G_data_tx_addr;
      if (wire_ < 0 || dup3(pair[0], tx, O_CLOEXEC) < 0) Die(std::string("gate: ") + strerror(errno));
      close(pair[0]);
      from_ = pair[1];
      std::thread([this] { Relay(); }).detach();
    }
    pthread_mutex_unlock(&G_pkgdist_dataq_mutex);
    return ok;
  }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Relay() {
    uint8_t buf[1 << 16];
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (!open_ && allow_ == 0 && !told_) {
          told_ = true;
          Say("GATE held");
        }
        cv_.wait(lock, [this] { return open_ || allow_ != 0; });
        if (!open_) --allow_;
      }
      const ssize_t n = recv(from_, buf, sizeof buf, 0);
      if (n < 0) Die(std::string("gate recv: ") + strerror(errno));
      if (sendto(wire_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr *>(&to_), sizeof to_) != n) {
        Say(std::string("GATE sendto failed: ") + strerror(errno));
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t allow_ = 0;  // guarded by mu_
  bool open_ = false;   // guarded by mu_
  bool told_ = false;   // guarded by mu_: "held" said for this gate
  int wire_ = -1;       // the real transmit socket
  sockaddr_in to_{};    // where the lead sends its data
  int from_ = -1;       // the relay's end of the pair
};

Gate g_gate;

void OnStatus(uint64_t st, int file_type, uint32_t xact, void *ctx, node_status *nodes, uint32_t cnt) {
  std::string *tag = static_cast<std::string *>(ctx);
  std::string line = "EV STATUS tag=" + *tag + " xact=" + std::to_string(xact) + " type=" + std::to_string(file_type) +
                     " " + Status(st) + " nodes=";
  for (uint32_t i = 0; i < cnt; ++i) {
    line += (i ? "," : "") + Ip(nodes[i].node_ip) + ":" + std::to_string(nodes[i].status & 0x7FF);
  }
  Say(line + Where(g_loop));
  delete tag;
}

bool Command(const std::string &cmd, std::istringstream &in) {
  if (cmd == "repo") {
    int loc = 0;
    std::string prefix;
    in >> loc >> prefix;
    Say("OK repo " + Status(instcomm_pkgdist_set_send_repository(prefix.c_str(), loc)));
  } else if (cmd == "send" || cmd == "delete") {
    std::string tag, names, ips;
    uint32_t xact = 0, cls = 0, loc = 0, type = 1, prio = 4;
    in >> tag >> xact >> cls >> loc;
    if (cmd == "send") in >> type >> prio;
    in >> names >> ips;
    std::vector<std::string> list = Split(names, ',');
    std::vector<char *> ptrs;
    for (auto &n : list) ptrs.push_back(n.data());
    std::vector<uint32_t> dests = ips.empty() ? std::vector<uint32_t>{} : IpList(ips);
    auto *ctx = new std::string(tag);
    const uint64_t st =
        cmd == "send"
            ? instcomm_pkgdist_data_send_file(ptrs.data(), static_cast<uint32_t>(ptrs.size()), loc, type, prio, xact,
                                              cls, dests.empty() ? nullptr : dests.data(),
                                              static_cast<uint32_t>(dests.size()), g_loop, OnStatus, ctx)
            : instcomm_pkgdist_data_send_file_delete(ptrs.data(), static_cast<uint32_t>(ptrs.size()), loc, xact, cls,
                                                     dests.empty() ? nullptr : dests.data(),
                                                     static_cast<uint32_t>(dests.size()), g_loop, OnStatus, ctx);
    if (st != 0) delete ctx;
    Say("OK " + cmd + " tag=" + tag + " " + Status(st));
  } else if (cmd == "cancel" || cmd == "cancelnocb") {
    std::string tag = "-";
    uint32_t xact = 0;
    if (cmd == "cancel") in >> tag;
    in >> xact;
    auto *ctx = cmd == "cancel" ? new std::string(tag) : nullptr;
    const uint64_t st =
        instcomm_pkgdist_data_send_file_cancel(xact, ctx ? g_loop : nullptr, ctx ? OnStatus : nullptr, ctx);
    if (st != 0) delete ctx;
    Say("OK " + cmd + " tag=" + tag + " " + Status(st));
  } else if (cmd == "usage") {
    Say(UsageLine());
  } else if (cmd == "gate") {
    uint64_t n = 0;
    in >> n;
    Say(g_gate.Arm(n) ? "OK gate" : "ERR gate: no data transmit socket yet");
  } else if (cmd == "open") {
    g_gate.Open();
    Say("OK open");
  } else if (cmd == "count") {
    uint32_t cls = 3;
    in >> cls;
    Say("COUNT " + std::to_string(instcomm_pkgdist_node_class_count(cls, nullptr)));
  } else if (cmd == "stat") {
    const Cell c = ReadCell(in);
    Say("STAT " + c.row + " " + (c.value ? std::to_string(*c.value) : std::string("none")));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ctrl;
  DataEndpoints data;
  bool private_log = false;
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (ctrl.Take(args) || data.Take(args)) continue;
    if (a == "--sto")
      TimingOption(a, G_ctrl_sto, args.Value(), kCtrlTiming);
    else if (a == "--dsto")
      TimingOption(a, G_data_sto, args.Value(), kDataTiming);
    else if (a == "--private-log")
      private_log = true;
    else if (a == "--repo") {
      const std::string v = args.Value();
      const auto [loc, prefix] = FieldValue(v, "--repo wants LOC=PREFIX");
      const uint64_t rst = instcomm_pkgdist_set_send_repository(prefix.c_str(), std::stoi(loc));
      if (rst != 0) Die("--repo " + v + ": " + Status(rst));
    } else if (a == "--verbose")
      instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(std::stoul(args.Value())));
    else
      args.Unknown();
  }
  const auto [addr, group, port, lead_port, recv_port] = ctrl;
  if (addr == 0) Die("--addr is required");
  if (private_log) PrivateLog();

  g_loop = StartLoop("lead-client", "LEAD_LOOP");

  uint64_t st = instcomm_pkgdist_ctrl_send_init(group, port, lead_port, recv_port, addr, g_loop);
  if (st != 0) Die("control init failed: " + Status(st));
  instcomm_pkgdist_ctrl_send_set_nodeid(CardNodeId(addr));
  st = instcomm_pkgdist_data_send_init(data.group, data.port, data.req_port);
  if (st != 0) Die("data init failed: " + Status(st));
  Say("READY " + Ip(addr) + " batch=" + std::to_string(G_data_sto.burst_size));
  Serve(Command);
  return 0;
}
