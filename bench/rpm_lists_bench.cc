// The installed-package list with provides and conflicts, as a new user asks
// for it (no count given, new package format), on 55 real packages with 134
// conflict lines, against one plain "rpm -qa --qf" that prints the same fields
// (name, version, name-version-release, release, group, provides, conflicts),
// the same query through the query wrapper (which alone prints the custom tags
// the list reads), the two outside tools the list must run (the names script,
// then the wrapper's query), and the conflicts' packages found one query at
// a time (one "rpm -q --whatconflicts" per conflict line). Every rpm and
// wrapper run goes through the rpm runner, without a shell. Run as root; it
// makes the install kit's private mount namespace, builds the packages with
// one rpmbuild run, installs them into the kit's database and prints Google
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
#include "base/words.h"
#include "runner/rpm_policy.h"

namespace {

constexpr int kPackages = 55;
constexpr int kExtraConflicts = 24;  // packages with a third conflict: 2 * 55 + 24 = 134 lines

std::vector<std::string> BuildFiles() {
  const std::string top = "/tmp/bench-lists";
  std::ofstream spec(top + ".spec");
  const std::string group =
      inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "SMU"}, {"Packagepresence", "OPTIONAL"}});
  spec << "Name: lists\nVersion: 1.0\nRelease: 1\nSummary: s\nLicense: none\nGroup: " << group
       << "\nBuildArch: noarch\n%description\nd\n";
  std::vector<std::string> files;
  for (int i = 0; i < kPackages; ++i) {
    const std::string sub = "lists-pkg-" + std::to_string(1000 + i);
    spec << "%package -n " << sub << "\nSummary: s\nGroup: " << group << "\nProvides: cap-" << i << " = 1.0\n"
         << "Conflicts: old-" << i << " < 1.0\nConflicts: shared-old\n";
    if (i < kExtraConflicts) spec << "Conflicts: gone-" << i << "\n";
    spec << "%description -n " << sub << "\nd\n%files -n " << sub << "\n";
    files.push_back(top + "/RPMS/noarch/" + sub + "-1.0-1.noarch.rpm");
  }
  spec.close();
  if (inst_test::Shell("rpmbuild -bb --quiet --define '_topdir " + top + "' " + top + ".spec >/dev/null 2>&1") != 0) {
    return {};
  }
  return files;
}

void BM_InstalledListWithProvidesAndConflicts(benchmark::State &state) {
  for (auto _ : state) {
    installed_rpm_entry *list = nullptr;
    int32_t count = 0;
    provide_info *provides = nullptr;
    int32_t provides_count = 0;
    conflicts_info *conflicts = nullptr;
    uint32_t conflicts_count = 0;
    if (instcomm_get_all_installed_rpms(&list, nullptr, &count, &provides, &provides_count, &conflicts,
                                        &conflicts_count, nullptr) != 0 ||
        count != kPackages || conflicts_count != 2 * kPackages + kExtraConflicts) {
      state.SkipWithError("list failed");
      break;
    }
    state.PauseTiming();
    instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(count));
    for (int32_t i = 0; i < provides_count; ++i) {
      free(provides[i].name);
      free(provides[i].version);
      free(provides[i].relop);
    }
    free(provides);
    for (uint32_t i = 0; i < conflicts_count; ++i) {
      free(conflicts[i].name);
      free(conflicts[i].package);
    }
    free(conflicts);
    state.ResumeTiming();
  }
}

// One query through the rpm runner; its standard output, empty when it failed.
std::string Query(std::vector<std::string> argv) {
  inst::runner::RpmJob job;
  job.argv = std::move(argv);
  job.sync_after = false;
  inst::runner::RpmOutput out;
  job.out = &out;
  if (inst::runner::RpmRun(job) != 0) return "";
  return out.text;
}

const std::string kFields =
    "%{NAME} %{VERSION} %{NAME}-%{VERSION}-%{RELEASE} %{RELEASE} %{GROUP}\\n[%{PROVIDENEVRS}\\n][%{CONFLICTNEVRS}\\n]";

// The reference: one rpm run that prints every field of the list, with the
// options that make a query fastest (no digest or signature checks of the
// headers read, no plugins).
void BM_PlainRpmQa(benchmark::State &state) {
  for (auto _ : state) {
    if (Query({"rpm", "-qa", "--nodigest", "--nosignature", "--noplugins", "--qf", kFields}).empty()) {
      state.SkipWithError("rpm failed");
    }
  }
}

// The same through the query wrapper, the one way rpm prints the custom tags
// here (the list's package type and presence as well).
void BM_WrapperRpmQa(benchmark::State &state) {
  const std::string wrapper = std::string(inst_test::kToolDir) + "rpm_query_wrapper";
  const std::string fields = "%{PACKAGETYPE} %{PACKAGEPRESENCE} " + kFields;
  for (auto _ : state) {
    if (Query({wrapper, "-qa", "--qf", fields}).empty()) state.SkipWithError("wrapper failed");
  }
}

// The two outside tools the list is defined by, back to back and nothing
// else: the names script, then the wrapper's query of those names with every
// field (the least the list can cost).
void BM_ScriptThenWrapper(benchmark::State &state) {
  const std::string script = std::string(inst_test::kToolDir) + "install-functions.py get_installed_rpm_list";
  const std::string wrapper = std::string(inst_test::kToolDir) + "rpm_query_wrapper";
  const std::string fields = "%{PACKAGETYPE} %{PACKAGEPRESENCE} " + kFields;
  for (auto _ : state) {
    char *names = nullptr;
    if (inst_runcmd_buffer(script.c_str(), &names) != 0 || names == nullptr) {
      free(names);
      state.SkipWithError("script failed");
      break;
    }
    std::vector<std::string> argv = {wrapper, "-q", "--qf", fields};
    for (const std::string &w : inst::SplitWords(names)) argv.push_back(w);
    free(names);
    if (Query(argv).empty()) state.SkipWithError("wrapper failed");
  }
}

// What finding the conflicts' packages cost before: one rpm run per line.
void BM_OneWhatconflictsPerLine(benchmark::State &state) {
  for (auto _ : state) {
    const std::string names = Query({"rpm", "-qa", "--qf", "[%{CONFLICTNAME}\\n]"});
    for (size_t at = 0; at < names.size();) {
      const size_t nl = names.find('\n', at);
      (void)Query({"rpm", "-q", "--whatconflicts", names.substr(at, nl - at)});
      at = nl == std::string::npos ? names.size() : nl + 1;
    }
  }
}

TEST(RpmListsBench, Run) {
  REQUIRE_INSTALL_KIT();
  inst_test::EraseAllRpms();
  const std::vector<std::string> files = BuildFiles();
  ASSERT_EQ(files.size(), static_cast<size_t>(kPackages));
  ASSERT_EQ(inst_test::InstallRpms(files, "", "--justdb"), "");
  g_inst_pkg_fmt_info.new_fmt = 1;
  // The system's rpm under the stand-ins, not a version manager's shim.
  setenv("PATH", (std::string("/usr/bin:/bin:") + getenv("PATH")).c_str(), 1);
  benchmark::RegisterBenchmark("PlainRpmQa/55", BM_PlainRpmQa)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("WrapperRpmQa/55", BM_WrapperRpmQa)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("ScriptThenWrapper/55", BM_ScriptThenWrapper)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("InstalledListWithProvidesAndConflicts/55", BM_InstalledListWithProvidesAndConflicts)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark("OneWhatconflictsPerLine/134", BM_OneWhatconflictsPerLine)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  int argc = 1;
  char name[] = "rpm_lists_bench";
  char *argv[] = {name, nullptr};
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  inst_test::EraseAllRpms();
}

}  // namespace
