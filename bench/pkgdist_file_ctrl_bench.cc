// What one file-control message costs a receiver's control thread: the largest
// send message a lead builds (its 8414-byte buffer full of short names),
// announced into an empty table and into a table that already holds the names
// of an earlier message of that size.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "data_recv_internal.h"
#include "pkgdist_file_ctrl_kit.h"

using namespace pkgdist::data_recv;

extern "C" {
uint32_t G_lead_uc_addr = 0xC612000A;
char G_lead_node_str[32] = "bench";
}

namespace {

// As many names "<prefix>NNNNNN" as one lead-sized message holds.
std::vector<uint8_t> Largest(uint32_t xact_id, const char *prefix) {
  return pkgdist::testing::EncodeFileCtrl(PKGDIST_FILE_SEND, xact_id,
                                          pkgdist::testing::MostNamesOneMessageHolds(prefix, xact_id));
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  g_hooks.now = [] { return uint64_t{1}; };
  g_hooks.send_to_lead = [](const void *, size_t len, uint32_t, uint16_t) { return static_cast<ssize_t>(len); };
  g_hooks.start_reception = [] { return uint64_t{0}; };
  G_my_node_ip = 0xC612000B;
  instcomm_pkgdist_set_recv_repository("/tmp/pkgdist-file-ctrl-bench/", 1, 0);
}

void BM_LargestMessageIntoEmptyTable(benchmark::State &state) {
  Setup();
  auto msg = Largest(1, "a");
  for (auto _ : state) {
    pkgdist_data_send_file_msg_hdlr(msg.data(), msg.size(), 0);
    state.PauseTiming();
    state.counters["names"] = static_cast<double>(G_file_recv_db.count);
    ResetForTest();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LargestMessageIntoEmptyTable)->Unit(benchmark::kMillisecond);

void BM_LargestMessageIntoFullTable(benchmark::State &state) {
  Setup();
  auto first = Largest(1, "a");
  auto second = Largest(2, "b");
  for (auto _ : state) {
    state.PauseTiming();
    ResetForTest();
    pkgdist_data_send_file_msg_hdlr(first.data(), first.size(), 0);
    state.ResumeTiming();
    pkgdist_data_send_file_msg_hdlr(second.data(), second.size(), 0);
  }
  state.counters["table"] = static_cast<double>(G_file_recv_db.count);
  ResetForTest();
}
BENCHMARK(BM_LargestMessageIntoFullTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
