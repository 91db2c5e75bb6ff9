// Metadata of 200 package files asked for as one list: cold cache (one rpm run
// for the whole list, through the query wrapper), warm cache (no process), one
// query per package for comparison, and one batched "rpm -qp --qf" of the same
// 200 files as the reference. Run as root; it makes the install kit's private
// mount namespace, builds the packages with one rpmbuild run, and prints Google
// Benchmark's table.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "install_kit.h"

namespace {

// The spec, the lookups and the freeing loop all take their size from this; the "/200" in the
// benchmark names is plain text and has to be changed along with it.
constexpr int kFiles = 200;
std::vector<std::string> g_files;
// Borrowed pointers into the strings of g_files, in the same order, for the C interfaces that take
// char *. Changing or resizing g_files after they are taken would leave them dangling.
std::vector<char *> g_ptrs;

// Writes one spec with a subpackage per file, so a single rpmbuild run makes them all, and returns
// the paths they should have: i = 7 gives
// /tmp/bench-rpms/RPMS/noarch/bench-pkg-1007-1.0-1.noarch.rpm. A failed build returns an empty
// list, which the size check in the test catches.
std::vector<std::string> BuildFiles() {
  const std::string top = "/tmp/bench-rpms";
  std::ofstream spec(top + ".spec");
  const std::string group = inst_test::NewFormatGroup(
      "rovozaza", {{"Packagetype", "SMU"}, {"Packagepresence", "OPTIONAL"}, {"Vmtype", "YKV"}, {"Suppcards", "rp"}});
  spec << "Name: bench\nVersion: 1.0\nRelease: 1\nSummary: s\nLicense: none\nGroup: " << group
       << "\nBuildArch: noarch\n%description\nd\n";
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string sub = "bench-pkg-" + std::to_string(1000 + i);
    spec << "%package -n " << sub << "\nSummary: s\nGroup: " << group << "\nRequires: rovozaza-base >= 1.0, libx\n"
         << "Provides: cap-" << i << " = 1.0\nConflicts: old-" << i << "\n%description -n " << sub << "\nd\n%files -n "
         << sub << "\n";
    files.push_back(top + "/RPMS/noarch/" + sub + "-1.0-1.noarch.rpm");
  }
  // Flushes the spec to disk; rpmbuild could otherwise read a truncated file.
  spec.close();
  if (inst_test::Shell("rpmbuild -bb --quiet --define '_topdir " + top + "' " + top + ".spec >/dev/null 2>&1") != 0) {
    return {};
  }
  return files;
}

// One list lookup for all the files. The caller owns the returned array and its entries and hands
// both to FreeCopies; a failed lookup gives nullptr.
rpm_mdata **Copies() {
  rpm_mdata **out = nullptr;
  if (instcomm_rpm_get_rpm_mdata_from_files(kFiles, g_ptrs.data(), &out, nullptr) != 0) return nullptr;
  return out;
}

// Releases the entries before the array that holds them, and expects exactly kFiles of them.
void FreeCopies(rpm_mdata **out) {
  for (int i = 0; i < kFiles; ++i) instcomm_rpm_cleanup_package_mdata(&out[i]);
  free(out);
}

void BM_BatchedRpmQuery(benchmark::State &state) {
  // The single quotes keep the shell away from the format, and the doubled backslash leaves a \n
  // for rpm itself to expand into a line break.
  std::string cmd =
      "rpm -qp --qf '%{NAME};%{VERSION};%{RELEASE};%{ARCH};%{BUILDTIME};%{BUILDHOST};%{LICENSE};%{SUMMARY};"
      "%{DESCRIPTION};[%{REQUIRENEVRS}\\n][%{PROVIDENEVRS}\\n][%{CONFLICTNEVRS}\\n][%{OBSOLETENEVRS}\\n]\\n'";
  for (const std::string &f : g_files) cmd += " " + f;
  cmd += " >/dev/null";
  for (auto _ : state) {
    if (wsystem(cmd.c_str()) != 0) state.SkipWithError("rpm failed");
  }
}

// The query wrapper's part of a cold list: the same batched query, without
// the runner, the parse and the cache.
void BM_WrapperBatch(benchmark::State &state) {
  {
    // The inner scope closes the stream, so the names are on disk before xargs opens the file.
    std::ofstream list("/tmp/bench-names");
    for (const std::string &f : g_files) list << f << "\n";
  }
  // With about 60 bytes a path, 200 paths come to some 12 kB, well below the usual xargs limit, so
  // the wrapper is started once per iteration.
  const std::string cmd = std::string("xargs -r -d '\\n' -a /tmp/bench-names ") + inst_test::kToolDir +
                          "rpm_query_wrapper -qp --queryformat '%{NAME};%{VERSION};%{VMTYPE};%{PACKAGETYPE};"
                          "[%{REQUIRENEVRS}\\n][%{PROVIDENEVRS}\\n][%{CONFLICTNEVRS}\\n][%{OBSOLETENEVRS}\\n]\\n'"
                          " >/dev/null";
  for (auto _ : state) {
    if (wsystem(cmd.c_str()) != 0) state.SkipWithError("wrapper failed");
  }
}

// Emptying the cache before each pass makes every iteration pay for the query; that and the
// freeing stay outside the timer.
void BM_ColdList(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    instcomm_rpm_cleanup_rpm_mdata_list();
    state.ResumeTiming();
    rpm_mdata **out = Copies();
    if (out == nullptr) {
      state.SkipWithError("lookup failed");
      break;
    }
    state.PauseTiming();
    FreeCopies(out);
    state.ResumeTiming();
  }
}

void BM_WarmList(benchmark::State &state) {
  // An untimed pass fills the cache, so the loop measures only lookups that find their entries.
  rpm_mdata **first = Copies();
  if (first == nullptr) {
    state.SkipWithError("lookup failed");
    return;
  }
  FreeCopies(first);
  for (auto _ : state) {
    rpm_mdata **out = Copies();
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    FreeCopies(out);
    state.ResumeTiming();
  }
}

// One iteration is 200 single lookups, so the time shown is for the whole set. The results are not
// freed here, unlike those of Copies.
void BM_WarmLookups(benchmark::State &state) {
  rpm_mdata *md = nullptr;
  for (char *f : g_ptrs) (void)search_in_list(f, 0, &md, nullptr);
  for (auto _ : state) {
    for (char *f : g_ptrs) {
      if (search_in_list(f, 0, &md, nullptr) != 0) state.SkipWithError("lookup failed");
    }
  }
}

void BM_ColdOneByOne(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Emptied once per pass, not per file: the paths are all different, so each lookup still
    // misses.
    instcomm_rpm_cleanup_rpm_mdata_list();
    state.ResumeTiming();
    rpm_mdata *md = nullptr;
    for (char *f : g_ptrs) {
      if (search_in_list(f, 0, &md, nullptr) != 0) state.SkipWithError("lookup failed");
    }
  }
}

TEST(RpmMdataBench, Run) {
  REQUIRE_INSTALL_KIT();
  g_files = BuildFiles();
  ASSERT_EQ(g_files.size(), static_cast<size_t>(kFiles));
  // Taken only once g_files has its final contents.
  for (std::string &f : g_files) g_ptrs.push_back(f.data());
  g_inst_pkg_fmt_info.new_fmt = 1;
  // The system's rpm under the query wrapper, not a version manager's shim.
  setenv("PATH", (std::string("/usr/bin:/bin:") + getenv("PATH")).c_str(), 1);
  benchmark::RegisterBenchmark("BatchedRpmQuery/200", BM_BatchedRpmQuery)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("WrapperBatchOnly/200", BM_WrapperBatch)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ColdList/200", BM_ColdList)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
  benchmark::RegisterBenchmark("WarmList/200", BM_WarmList)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("WarmLookups/200", BM_WarmLookups)->Unit(benchmark::kMicrosecond)->UseRealTime();
  // A single pass already means 200 separate queries, so the count is fixed at one.
  benchmark::RegisterBenchmark("ColdOneByOne/200", BM_ColdOneByOne)->Unit(benchmark::kMillisecond)->Iterations(1);
  // A made-up argument list, ended by a null pointer as in main, since a test body has no argv of
  // its own.
  int argc = 1;
  char name[] = "rpm_mdata_bench";
  char *argv[] = {name, nullptr};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  instcomm_rpm_cleanup_rpm_mdata_list();
}

}  // namespace
