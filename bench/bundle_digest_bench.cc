// Names and MD5 digests of the RPMs of a directory: in process (what
// instcomm_get_rpm_packages_with_md5 does) against the shell way of one `file`
// and one `md5sum` per entry into a work file. Files of 1 MiB with the RPM
// lead, in a temporary directory; run by hand.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "inst_strlist.h"
#include "instcomm_bundle.h"

namespace {

std::string MakeDir(int files) {
  char tmpl[] = "/tmp/bundle_bench.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::mt19937 gen(files);
  std::string data(1 << 20, '\0');
  for (int i = 0; i < files; ++i) {
    for (auto &c : data) c = static_cast<char>(gen());
    data[0] = '\xED', data[1] = '\xAB', data[2] = '\xEE', data[3] = '\xDB';
    std::ofstream(dir + "/p" + std::to_string(1000 + i) + ".rpm", std::ios::binary) << data;
  }
  return dir;
}

void BM_InProcess(benchmark::State &state) {
  const std::string dir = MakeDir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint32_t n = 0;
    char **names = nullptr, **md5s = nullptr;
    if (instcomm_get_rpm_packages_with_md5(dir.c_str(), &n, &names, &md5s, nullptr) != 0) state.SkipWithError("failed");
    inst_free_string_list(n, &names);
    inst_free_string_list(n, &md5s);
  }
  std::filesystem::remove_all(dir);
}

void BM_FileAndMd5sumPerEntry(benchmark::State &state) {
  const std::string dir = MakeDir(static_cast<int>(state.range(0)));
  const std::string cmd = "cd " + dir +
                          " && rm -f ../bundle_bench.md5 && for f in *; do file -Lb \"$f\" 2>&1 | "
                          "grep -q RPM && md5sum \"$f\" >> ../bundle_bench.md5; done; true";
  for (auto _ : state) {
    if (system(cmd.c_str()) != 0) state.SkipWithError("failed");
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove("/tmp/bundle_bench.md5");
}

BENCHMARK(BM_InProcess)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileAndMd5sumPerEntry)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
