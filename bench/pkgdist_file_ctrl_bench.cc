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

using namespace pkgdist::data_recv;

extern "C" {
uint32_t G_lead_uc_addr = 0xC612000A;
char G_lead_node_str[32] = "bench";
}

namespace {

std::vector<uint8_t> Encode(uint32_t xact_id, const std::vector<std::string> &names, size_t room) {
  pkgdist_file_send_ctrl m{};
  pkgdist_file_send_ctrl_set_op(&m, PKGDIST_FILE_SEND);
  pkgdist_file_send_ctrl_set_xact_id(&m, xact_id);
  pkgdist_file_send_ctrl_set_file_type(&m, 2);
  pkgdist_file_send_ctrl_set_prio(&m, 2);
  pkgdist_file_send_ctrl_set_storage_loc(&m, 1);
  auto **list = static_cast<char **>(calloc(names.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
  pkgdist_file_send_ctrl_set_files(&m, list, static_cast<uint32_t>(names.size()));
  std::vector<uint8_t> out(room);
  const int64_t n = marsh_pkgdist_file_send_ctrl_encode_ext(&m, out.data(), out.size(), nullptr, nullptr, nullptr);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  marsh_pkgdist_file_send_ctrl_free_ext(&m, free, nullptr, 0);
  return out;
}

// As many names "<prefix>NNNNNN" as one lead-sized message holds.
std::vector<uint8_t> Largest(uint32_t xact_id, const char *prefix) {
  std::vector<std::string> names;
  for (size_t i = 0;; ++i) {
    char name[32];
    snprintf(name, sizeof name, "%s%06zu", prefix, i);
    names.emplace_back(name);
    if (Encode(xact_id, names, 1 << 20).size() > pkgdist::data::kFileCtrlBuf) break;
  }
  names.pop_back();
  return Encode(xact_id, names, pkgdist::data::kFileCtrlBuf);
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
