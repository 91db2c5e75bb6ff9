// The cost of one command through the install side's runners: the captured
// runner every query of the RPM layer goes through, the rpm runner around it,
// and a plain shell run for reference. Run as root: it moves into a mount
// namespace of its own with a tmpfs over /var/log, so the install log it writes
// never reaches the machine's.
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "instcomm_rpm.h"
#include "instcomm_runner.h"

namespace {

void BM_CapturedRunner(benchmark::State &state) {
  char out[64];
  for (auto _ : state) {
    if (inst_runcmd_outbuff(out, sizeof out, "echo hi") != 0) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_CapturedRunner)->Unit(benchmark::kMillisecond);

void BM_RpmRunner(benchmark::State &state) {
  for (auto _ : state) {
    if (instcomm_rpm_retry_on_failure("true", 1) != 0) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_RpmRunner)->Unit(benchmark::kMillisecond);

void BM_PlainShell(benchmark::State &state) {
  for (auto _ : state) {
    if (wsystem("true") != 0) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_PlainShell)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/var/log", "tmpfs", 0, "size=64m") != 0) {
    fprintf(stderr, "rpm_runner_bench: run as root (it needs a private /var/log)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
