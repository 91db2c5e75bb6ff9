// Control-channel benchmark on the multi-card bed: the real lead on card 0 and
// eight receivers on cards 1 to 8, with the protocol's default timing. For each
// loss rate (nft in every receiver namespace, both directions) it measures the
// time from a multicast send to its final status for 1 KiB and 64 KiB messages
// (one at a time: median and 99th percentile) and messages per second (16
// under way at once). Run as root; prints one line per measurement.
//
//   pkgdist_ctrl_bench [--quick]
#include <stdio.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"

using namespace std::chrono_literals;

namespace {

constexpr int kReceivers = 8;

std::string Last(testbed::CardProcess &p, const std::string &prefix, std::chrono::seconds timeout) {
  auto line = p.WaitFor(prefix, timeout);
  if (!line) {
    fprintf(stderr, "no '%s' from card %d\n", prefix.c_str(), p.card());
    exit(1);
  }
  return *line;
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  if (std::string why = testbed::Unsupported(); !why.empty()) {
    fprintf(stderr, "pkgdist_ctrl_bench: %s\n", why.c_str());
    return 77;
  }
  testbed::Bed bed(kReceivers + 1);
  const std::vector<std::string> ports = {"--group",     "239.255.9.1", "--port",      "24000",
                                          "--lead-port", "24001",       "--recv-port", "24002"};
  std::vector<std::unique_ptr<testbed::CardProcess>> receivers;
  for (int c = 1; c <= kReceivers; ++c) {
    std::vector<std::string> recv_argv = {PKGDIST_RECV_PATH, "--addr", bed.Address(c), "--card-class", "2"};
    recv_argv.insert(recv_argv.end(), ports.begin(), ports.end());
    receivers.push_back(bed.Start(c, recv_argv, testbed::StartOptions().StdinPipe()));
    Last(*receivers.back(), "READY", 10s);
  }
  std::vector<std::string> lead_argv = {PKGDIST_BENCH_LEAD_PATH, "--addr", bed.Address(0)};
  lead_argv.insert(lead_argv.end(), ports.begin(), ports.end());
  auto lead = bed.Start(0, lead_argv, testbed::StartOptions().StdinPipe().Cpu(bed.SpreadReceive(0)));
  Last(*lead, "READY", 10s);
  for (int i = 0;; ++i) {
    lead->WriteStdin("count\n");
    if (Last(*lead, "COUNT", 10s) == "COUNT " + std::to_string(kReceivers)) break;
    if (i == 100) {
      fprintf(stderr, "the lead does not see every receiver\n");
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }

  const int n = quick ? 20 : 200;
  for (int loss : {0, 5}) {
    for (int c = 1; c <= kReceivers; ++c) bed.SetLoss(c, loss, testbed::Direction::kBoth);
    const std::string runs[] = {"run 1024 " + std::to_string(n) + " 1", "run 65536 " + std::to_string(n / 2) + " 1",
                                "run 1024 " + std::to_string(n * 10) + " 16", "run 65536 " + std::to_string(n) + " 16"};
    for (const std::string &run : runs) {
      lead->WriteStdin(run + "\n");
      printf("loss=%d%% %s\n", loss, Last(*lead, "RESULT", 600s).c_str());
      fflush(stdout);
    }
  }
  lead->WriteStdin("quit\n");
  lead->Wait(10s);
  for (auto &r : receivers) r->WriteStdin("quit\n");
  return 0;
}
