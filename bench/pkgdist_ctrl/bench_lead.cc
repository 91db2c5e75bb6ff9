// bench_lead: the lead side of the control-channel benchmark. Links the send
// library and measures, in process, the time from each multicast send call to
// its final status on the client's loop.
//
//   bench_lead --addr A [--group G] [--port P] [--lead-port L] [--recv-port R]
//
// Commands on standard input:
//   count                      "COUNT n": receivers alive
//   run SIZE COUNT WINDOW      COUNT multicasts of SIZE bytes to every card,
//                              at most WINDOW under way at once; prints
//                              "RESULT size= count= window= median_us= p99_us=
//                              msgs_per_s= failed="
//   quit
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instcomm_pkgdist_ctrl_send.h"
#include "platform/nodeid.h"
#include "platform/wheel.h"
#include "tool_loop.h"

const char pkgdist_tool::kToolName[] = "bench_lead";

namespace {

using namespace pkgdist_tool;
using Clock = std::chrono::steady_clock;

wheel *g_loop = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
size_t g_done = 0, g_failed = 0;
std::vector<double> g_latency_us;

struct Pending {
  Clock::time_point sent;
};

void OnStatus(uint64_t status, void *ctx, node_status *, uint32_t) {
  auto *p = static_cast<Pending *>(ctx);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - p->sent).count();
  delete p;
  {
    std::lock_guard lock(g_mu);
    g_latency_us.push_back(us);
    ++g_done;
    if (status != 0) ++g_failed;
  }
  g_cv.notify_all();
}

void Run(size_t size, size_t count, size_t window) {
  const std::vector<uint8_t> data = Payload(size);
  {
    std::lock_guard lock(g_mu);
    g_done = g_failed = 0;
    g_latency_us.clear();
  }
  const auto start = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    {
      std::unique_lock lock(g_mu);
      g_cv.wait(lock, [&] { return i - g_done < window; });
    }
    auto *p = new Pending{Clock::now()};
    const uint64_t st = instcomm_pkgdist_ctrl_send_mc_msg(data.data(), size, 2, 3, nullptr, 0, g_loop, OnStatus, p);
    if (st != 0) {
      delete p;
      std::lock_guard lock(g_mu);
      ++g_done;
      ++g_failed;
    }
  }
  std::unique_lock lock(g_mu);
  g_cv.wait(lock, [&] { return g_done == count; });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> l = g_latency_us;
  std::sort(l.begin(), l.end());
  const double median = l.empty() ? 0 : l[l.size() / 2];
  const double p99 = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)];
  printf("RESULT size=%zu count=%zu window=%zu median_us=%.0f p99_us=%.0f msgs_per_s=%.1f failed=%zu\n", size, count,
         window, median, p99, count / secs, g_failed);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ctrl;
  for (Args args(argc, argv); args.Next();) {
    if (!ctrl.Take(args)) args.Unknown();
  }
  const auto [addr, group, port, lead_port, recv_port] = ctrl;
  if (addr == 0) Die("--addr is required");
  g_loop = StartLoop("bench-lead", "LEAD_LOOP");
  if (instcomm_pkgdist_ctrl_send_init(group, port, lead_port, recv_port, addr, g_loop) != 0) Die("init failed");
  instcomm_pkgdist_ctrl_send_set_nodeid(CardNodeId(addr));
  printf("READY\n");
  fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "count") {
      printf("COUNT %u\n", instcomm_pkgdist_node_class_count(3, nullptr));
      fflush(stdout);
    } else if (cmd == "run") {
      size_t size = 0, count = 0, window = 1;
      in >> size >> count >> window;
      Run(size, count, window);
    } else if (cmd == "quit") {
      break;
    }
  }
  return 0;
}
