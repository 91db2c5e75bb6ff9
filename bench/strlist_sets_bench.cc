// The set operations on string lists at 1,000, 10,000 and 100,000 entries:
// removing half a list, the entries of one list that another lacks, the count
// of common entries, adding a list half of which is present, and the check for
// SMUs installed in more than one version. The names look like package names
// and come in shuffled orders. Each call writes its install-log lines as it
// does in use (the log rotates as it fills). Run as root; it makes the private mount
// namespace (a tmpfs over /var/log) and prints Google Benchmark's table.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "inst_strlist.h"
#include "instcomm_swprofile.h"
#include "private_mounts.h"
#include "src/foundation/install_log.h"

namespace {

using Texts = std::vector<std::string>;

// "<stem>-<n>-<version>-1.x86_64": distinct for distinct n, of real lengths.
std::string Name(const char *stem, int n, int version = 1) {
  return std::string(stem) + "-" + std::to_string(n) + "-" + std::to_string(version) + ".0.2-1.x86_64";
}

Texts Shuffled(Texts v, unsigned seed) {
  std::mt19937 gen(seed);
  std::shuffle(v.begin(), v.end(), gen);
  return v;
}

// The C view of texts the benchmark keeps.
struct Words {
  explicit Words(Texts v) : words(std::move(v)) {
    for (auto &w : words) ptrs.push_back(w.data());
  }
  char **get() { return ptrs.data(); }
  uint32_t count() const { return static_cast<uint32_t>(words.size()); }
  Texts words;
  std::vector<char *> ptrs;
};

// A heap list as callers hold it; made while the timer is stopped.
char **HeapList(const Texts &v) {
  char **items = static_cast<char **>(calloc(v.size() + 1, sizeof(char *)));
  for (size_t i = 0; i < v.size(); ++i) items[i] = strdup(v[i].c_str());
  return items;
}

// Runs the timed loop: setup and check outside the timer, the log emptied
// before every call.
template <typename Setup, typename Call, typename Check>
void Loop(benchmark::State &state, Setup setup, Call call, Check check) {
  for (auto _ : state) {
    state.PauseTiming();
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    setup();
    state.ResumeTiming();
    call();
    state.PauseTiming();
    if (!check()) state.SkipWithError("unexpected result");
    state.ResumeTiming();
  }
}

// n entries; every other one removed, in another order.
void BM_Remove(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Texts all, gone;
  for (int i = 0; i < n; ++i) {
    all.push_back(Name("pkg", i));
    if (i % 2 == 0) gone.push_back(Name("pkg", i));
  }
  const Texts list = Shuffled(all, 1);
  Words remove(Shuffled(gone, 2));
  char **items = nullptr;
  uint32_t count = 0;
  Loop(
      state,
      [&] {
        items = HeapList(list);
        count = static_cast<uint32_t>(list.size());
      },
      [&] { instcomm_remove_from_list(&items, &count, remove.get(), remove.count()); },
      [&] {
        const bool ok = count == static_cast<uint32_t>(n - (n + 1) / 2);
        inst_free_string_list(count, &items);
        return ok;
      });
}

// Two lists of n entries in different orders; a tenth of the first renamed.
void BM_Match(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Texts one, two;
  for (int i = 0; i < n; ++i) {
    one.push_back(Name(i % 10 == 3 ? "other" : "pkg", i));
    two.push_back(Name("pkg", i));
  }
  Words w1(Shuffled(one, 3)), w2(Shuffled(two, 4));
  char **l1 = w1.get(), **l2 = w2.get();
  char **result = nullptr;
  int32_t found = 0;
  Loop(
      state,
      [&] {
        result = nullptr;
        found = 0;
      },
      [&] { instcomm_match_lists(&l1, n, &l2, n, &result, &found); },
      [&] {
        free(result);
        return found == (n + 6) / 10;
      });
}

// Common entries of two lists of n entries; a tenth of the first renamed.
void BM_Count(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Texts one, two;
  for (int i = 0; i < n; ++i) {
    one.push_back(Name(i % 10 == 3 ? "other" : "pkg", i));
    two.push_back(Name("pkg", i));
  }
  Words w1(Shuffled(one, 5)), w2(Shuffled(two, 6));
  uint32_t found = 0;
  Loop(
      state, [&] { found = 0; }, [&] { find_list1_in_list2_count(w1.get(), w1.count(), w2.get(), w2.count(), &found); },
      [&] { return found == static_cast<uint32_t>(n - (n + 6) / 10); });
}

// n entries, then n more of which half are present.
void BM_Add(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Texts list, more;
  for (int i = 0; i < n; ++i) {
    list.push_back(Name("pkg", i));
    more.push_back(Name("pkg", i % 2 == 0 ? i : n + i));
  }
  list = Shuffled(list, 7);
  Words add(Shuffled(more, 8));
  char **items = nullptr;
  uint32_t count = 0;
  Loop(
      state,
      [&] {
        items = HeapList(list);
        count = static_cast<uint32_t>(list.size());
      },
      [&] { instcomm_add_to_list(&items, &count, add.get(), add.count()); },
      [&] {
        const bool ok = count == static_cast<uint32_t>(n + n / 2);
        inst_free_string_list(count, &items);
        return ok;
      });
}

// n SMUs of which every name comes in two versions, against n installed
// packages of which half carry one of those names.
void BM_MultipleVersionSmu(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Texts names1, full1, names2, full2;
  for (int i = 0; i < n; ++i) {
    const int name = i / 2;
    names2.push_back("smu-" + std::to_string(name));
    full2.push_back(Name("smu", name, 1 + i % 2));
    const bool shared = i % 2 == 0;
    names1.push_back((shared ? "smu-" : "pkg-") + std::to_string(i / 2));
    full1.push_back(Name(shared ? "smu" : "pkg", i / 2, 3));
  }
  // One order for both lists of a pair: the full names belong to the names.
  std::vector<size_t> order1(static_cast<size_t>(n)), order2(static_cast<size_t>(n));
  for (size_t i = 0; i < order1.size(); ++i) order1[i] = order2[i] = i;
  std::shuffle(order1.begin(), order1.end(), std::mt19937(9));
  std::shuffle(order2.begin(), order2.end(), std::mt19937(10));
  Texts n1, f1, n2, f2;
  for (size_t i = 0; i < order1.size(); ++i) {
    n1.push_back(names1[order1[i]]);
    f1.push_back(full1[order1[i]]);
    n2.push_back(names2[order2[i]]);
    f2.push_back(full2[order2[i]]);
  }
  Words wn1(n1), wf1(f1), wn2(n2), wf2(f2);
  inst_one_to_n_mapping *m1 = nullptr, *m2 = nullptr;
  uint32_t c1 = 0, c2 = 0;
  Loop(
      state,
      [&] {
        m1 = m2 = nullptr;
        c1 = c2 = 0;
      },
      [&] {
        instcomm_check_for_multiple_version_smu(wn1.get(), wn1.count(), wf1.get(), wn2.get(), wn2.count(), wf2.get(),
                                                &m1, &c1, &m2, &c2);
      },
      [&] {
        const bool ok = c2 == static_cast<uint32_t>(n / 2) && c1 == static_cast<uint32_t>(n / 2);
        inst_free_one_to_n_mapping_td_list(c1, &m1);
        inst_free_one_to_n_mapping_td_list(c2, &m2);
        return ok;
      });
}

TEST(StrlistSetsBench, Run) {
  REQUIRE_PRIVATE_MOUNTS();  // the operations write the install log
  using Fn = void (*)(benchmark::State &);
  const std::pair<const char *, Fn> runs[] = {{"Remove", BM_Remove},
                                              {"Match", BM_Match},
                                              {"Count", BM_Count},
                                              {"Add", BM_Add},
                                              {"MultipleVersionSmu", BM_MultipleVersionSmu}};
  for (auto [name, fn] : runs) {
    benchmark::RegisterBenchmark(name, fn)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  int argc = 1;
  char name[] = "strlist_sets_bench";
  char *argv[] = {name, nullptr, nullptr};
  if (const char *filter = getenv("BENCH_FILTER"); filter != nullptr) {
    static std::string arg = std::string("--benchmark_filter=") + filter;
    argv[1] = arg.data();
    argc = 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}

}  // namespace
