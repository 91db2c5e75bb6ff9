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
// timing record, before initialisation (nanoseconds; the *_usec fields in
// microseconds). --private-log gives the process a tmpfs over /var/log.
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
//   quit
// Events: "EV STATUS tag=T xact=X type=N status=0x.. low=N nodes=IP:LOW,..
// thread=NAME onloop=0|1".
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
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

namespace {

std::mutex g_out;
wheel *g_loop = nullptr;

void Say(const std::string &line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

[[noreturn]] void Die(const std::string &why) {
  fprintf(stderr, "pkgdist_data_lead: %s\n", why.c_str());
  exit(2);
}

std::string Ip(uint32_t ip) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return buf;
}

uint32_t ParseIp(const std::string &text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) Die("bad address " + text);
  const uint32_t h = ntohl(a.s_addr);
  // Only the bed's addresses and groups: a wrong test never sends elsewhere.
  if ((h & 0xFFFE0000u) != 0xC6120000u && (h & 0xFFFF0000u) != 0xEFFF0000u) Die("address off the bed: " + text);
  return h;
}

std::string Where() {
  char name[16] = {};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  return std::string(" thread=") + name + " onloop=" + (wheel_on_loop_thread(g_loop) ? "1" : "0");
}

std::string Status(uint64_t st) {
  char buf[64];
  snprintf(buf, sizeof buf, "status=0x%lx low=%lu", static_cast<unsigned long>(st),
           static_cast<unsigned long>(st & 0x7FF));
  return buf;
}

void OnStatus(uint64_t st, int file_type, uint32_t xact, void *ctx, node_status *nodes, uint32_t cnt) {
  std::string *tag = static_cast<std::string *>(ctx);
  std::string line = "EV STATUS tag=" + *tag + " xact=" + std::to_string(xact) + " type=" + std::to_string(file_type) +
                     " " + Status(st) + " nodes=";
  for (uint32_t i = 0; i < cnt; ++i) {
    line += (i ? "," : "") + Ip(nodes[i].node_ip) + ":" + std::to_string(nodes[i].status & 0x7FF);
  }
  Say(line + Where());
  delete tag;
}

std::vector<std::string> Split(const std::string &text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(item);
  return out;
}

std::vector<uint32_t> IpList(const std::string &text) {
  std::vector<uint32_t> out;
  for (const std::string &s : Split(text)) out.push_back(ParseIp(s));
  return out;
}

void SetField(const std::string &arg, bool data) {
  const auto eq = arg.find('=');
  if (eq == std::string::npos) Die("--sto/--dsto want field=value");
  const std::string f = arg.substr(0, eq);
  const uint64_t v = std::stoull(arg.substr(eq + 1));
  if (!data) {
    pkgdist_ctrl_send_timing &t = G_ctrl_sto;
    if (f == "select_timeout_us") t.select_timeout_us = v;
    else if (f == "ping_period") t.ping_period = v;
    else if (f == "ping_period_after_send") t.ping_period_after_send = v;
    else if (f == "timer_period") t.timer_period = v;
    else if (f == "ack_timeout") t.ack_timeout = v;
    else if (f == "nack_timeout") t.nack_timeout = v;
    else if (f == "node_dead_timeout") t.node_dead_timeout = v;
    else Die("no control timing field " + f);
    return;
  }
  pkgdist_data_send_timing &t = G_data_sto;
  if (f == "req_select_usec") t.req_select_usec = v;
  else if (f == "req_scan_period") t.req_scan_period = v;
  else if (f == "single_resend_hold") t.single_resend_hold = v;
  else if (f == "file_info_hold") t.file_info_hold = v;
  else if (f == "throttle_wait") t.throttle_wait = v;
  else if (f == "send_done_timeout") t.send_done_timeout = v;
  else if (f == "file_idle_timeout") t.file_idle_timeout = v;
  else if (f == "min_burst_time") t.min_burst_time = v;
  else if (f == "max_miss_done") t.max_miss_done = static_cast<uint32_t>(v);
  else Die("no data timing field " + f);
}

void PrivateLog() {
  if (unshare(CLONE_NEWNS) != 0) Die(std::string("unshare: ") + strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  if (mount("tmpfs", "/var/log", "tmpfs", 0, "size=16m") != 0) Die(std::string("tmpfs /var/log: ") + strerror(errno));
}

void Command(const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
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
    std::vector<std::string> list = Split(names);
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
    const uint64_t st = instcomm_pkgdist_data_send_file_cancel(xact, ctx ? g_loop : nullptr, ctx ? OnStatus : nullptr, ctx);
    if (st != 0) delete ctx;
    Say("OK " + cmd + " tag=" + tag + " " + Status(st));
  } else if (cmd == "usage") {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Say("USAGE cpu_ms=" + std::to_string((ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                                         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000) +
        " maxrss_kb=" + std::to_string(ru.ru_maxrss));
  } else if (cmd == "count") {
    uint32_t cls = 3;
    in >> cls;
    Say("COUNT " + std::to_string(instcomm_pkgdist_node_class_count(cls, nullptr)));
  } else if (cmd == "stat") {
    std::string group, table, row;
    in >> group >> table;
    std::getline(in, row);
    row.erase(0, row.find_first_not_of(' '));
    auto v = platform_test::gauge_cell(group, table, row);
    Say("STAT " + row + " " + (v ? std::to_string(*v) : std::string("none")));
  } else if (cmd == "quit") {
    Say("BYE");
    exit(0);
  } else if (!cmd.empty()) {
    Say("ERR unknown " + cmd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  uint32_t addr = 0, group = ParseIp("239.255.0.7"), data_group = ParseIp("239.255.0.8");
  uint16_t port = 5005, lead_port = 5006, recv_port = 5007, data_port = 5008, req_port = 5009;
  bool private_log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " wants a value");
      return argv[++i];
    };
    if (a == "--addr") addr = ParseIp(next());
    else if (a == "--group") group = ParseIp(next());
    else if (a == "--port") port = static_cast<uint16_t>(std::stoul(next()));
    else if (a == "--lead-port") lead_port = static_cast<uint16_t>(std::stoul(next()));
    else if (a == "--recv-port") recv_port = static_cast<uint16_t>(std::stoul(next()));
    else if (a == "--data-group") data_group = ParseIp(next());
    else if (a == "--data-port") data_port = static_cast<uint16_t>(std::stoul(next()));
    else if (a == "--req-port") req_port = static_cast<uint16_t>(std::stoul(next()));
    else if (a == "--sto") SetField(next(), false);
    else if (a == "--dsto") SetField(next(), true);
    else if (a == "--private-log") private_log = true;
    else if (a == "--repo") {
      const std::string v = next();
      const auto eq = v.find('=');
      if (eq == std::string::npos) Die("--repo wants LOC=PREFIX");
      const uint64_t rst = instcomm_pkgdist_set_send_repository(v.substr(eq + 1).c_str(), std::stoi(v.substr(0, eq)));
      if (rst != 0) Die("--repo " + v + ": " + Status(rst));
    }
    else if (a == "--verbose") instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(std::stoul(next())));
    else Die("unknown argument " + a);
  }
  if (addr == 0) Die("--addr is required");
  if (private_log) PrivateLog();

  g_loop = wheel_create("lead-client", 0);
  if (g_loop == nullptr) Die("wheel_create failed");
  std::atomic<bool> started{false};
  std::thread loop_thread([&] {
    prctl(PR_SET_NAME, "LEAD_LOOP", 0, 0, 0);
    started = true;
    wheel_block(g_loop);
  });
  loop_thread.detach();
  while (!started) std::this_thread::yield();

  uint64_t st = instcomm_pkgdist_ctrl_send_init(group, port, lead_port, recv_port, addr, g_loop);
  if (st != 0) Die("control init failed: " + Status(st));
  static nodeid *self = nullptr;
  nodeid_create(1, addr & 0xFF, 0, &self);
  instcomm_pkgdist_ctrl_send_set_nodeid(self);
  st = instcomm_pkgdist_data_send_init(data_group, data_port, req_port);
  if (st != 0) Die("data init failed: " + Status(st));
  Say("READY " + Ip(addr) + " batch=" + std::to_string(G_data_sto.burst_size));
  std::string line;
  while (std::getline(std::cin, line)) Command(line);
  Say("BYE");
  return 0;
}
