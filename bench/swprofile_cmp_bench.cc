// Software-profile comparison of 1,000 of the maker's own packages: two profiles
// that are the same but in reverse order, and a pair that differs in 10 % of
// its packages, in the old and the new package format. Each run reports the
// install-log lines it wrote; the one outside tool the comparison starts for
// the maker's own packages (the architecture query of the new format) is timed
// on its own. Run as root; it makes the install kit's private mount namespace
// and prints Google Benchmark's table.
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "install_kit.h"
#include "src/foundation/install_log.h"
#include "inst_pkg_fmt.h"
#include "instcomm_rpm.h"
#include "instcomm_swprofile.h"

namespace {

constexpr int kPackages = 1000;

// A profile of kPackages packages named selmo-pkg-<n>, in order or reversed,
// every tenth one renamed when asked.
class Profile {
 public:
  Profile(bool reversed, bool differ) {
    names_.reserve(kPackages);
    for (int i = 0; i < kPackages; ++i) {
      const int n = reversed ? kPackages - 1 - i : i;
      names_.push_back("selmo-pkg-" + std::to_string(n) + (differ && n % 10 == 5 ? "-other" : ""));
    }
    pkgs_.assign(kPackages, inst_swp_package{});
    for (int i = 0; i < kPackages; ++i) inst_swp_package_set_name(&pkgs_[i], names_[i].data());
    inst_swp_package_set_name(&ext.sdr.profile.image, image_.data());
    inst_sw_profile_set_packages(&ext.sdr.profile, pkgs_.data(), kPackages);
    inst_sw_profile_sdr_mark_profile(&ext.sdr);
    inst_sw_profile_sdr_ext_mark_sdr(&ext);
  }
  inst_sw_profile_sdr_ext ext{};

 private:
  std::string image_ = "xr-img";
  std::vector<std::string> names_;
  std::vector<inst_swp_package> pkgs_;
};

off_t LogSize() {
  struct stat st;
  return stat(instcomm::install_log::CurrentName().c_str(), &st) == 0 ? st.st_size : 0;
}

size_t LogLines(off_t from) {
  FILE *f = fopen(instcomm::install_log::CurrentName().c_str(), "r");
  if (f == nullptr) return 0;
  fseeko(f, from, SEEK_SET);
  size_t lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
  fclose(f);
  return lines;
}

void BM_Compare(benchmark::State &state, bool new_fmt, bool differ) {
  g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
  const Profile src(false, false), dst(true, differ);
  size_t lines = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    const off_t from = LogSize();
    state.ResumeTiming();
    uint8_t match = 9, image = 9, sp = 9;
    instcomm_cmp_swprofile_ext(&src.ext, &dst.ext, nullptr, &match, &image, 0, &sp);
    state.PauseTiming();
    if (match != (differ ? 0 : 1)) state.SkipWithError("unexpected verdict");
    lines += LogLines(from);
    ++runs;
    state.ResumeTiming();
  }
  state.counters["log_lines"] = static_cast<double>(lines) / static_cast<double>(runs);
  g_inst_pkg_fmt_info.new_fmt = 0;
}

// The architecture query the new format makes once per comparison.
void BM_ArchQuery(benchmark::State &state) {
  for (auto _ : state) {
    char *arch = nullptr;
    instcomm_get_local_card_arch(&arch);
    free(arch);
  }
}

TEST(SwprofileCmpBench, Run) {
  REQUIRE_INSTALL_KIT();
  setenv("PLATFORM_NAME", "selmo", 1);
  for (bool new_fmt : {false, true}) {
    const std::string fmt = new_fmt ? "new" : "old";
    benchmark::RegisterBenchmark(("Compare/" + fmt + "/reversed/1000").c_str(), BM_Compare, new_fmt, false)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Compare/" + fmt + "/differ10pc/1000").c_str(), BM_Compare, new_fmt, true)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("OutsideTool/arch", BM_ArchQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
  int argc = 1;
  char name[] = "swprofile_cmp_bench";
  char *argv[] = {name, nullptr};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}

}  // namespace
