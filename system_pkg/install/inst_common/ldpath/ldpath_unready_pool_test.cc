// The load path's calls and the installed lists where the kernel's random
// pool is not ready yet, as early in a card's boot when installs and
// activations run: every listing still gets its mark at once, and each call
// gives what it gives with the pool ready, on real packages.
#include <errno.h>
#include <stdlib.h>
#include <sys/random.h>

#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "fileutil/random_bytes.h"
#include "ldpath/ldpath_change_util.h"
#include "ldpath/ldpath_test_util.h"

namespace ldpath_test {
namespace {

using inst_test::RpmEntry;

std::atomic<int> g_unready_draws{0};

// A pool with nothing yet for any kind of draw. One that would wait for it
// fails the test here, where the kernel would hold the call with no bound.
ssize_t PoolNotReady(void *, size_t, unsigned flags) {
  ++g_unready_draws;
  unsigned no_wait = GRND_NONBLOCK;
#ifdef GRND_INSECURE
  no_wait |= GRND_INSECURE;
#endif
  if ((flags & no_wait) == 0) ADD_FAILURE() << "a draw waited for the random pool (flags " << flags << ")";
  errno = EAGAIN;
  return -1;
}

// What a call gave: its status, the view, the stored load path and what it
// handed out besides.
struct Outcome {
  uint64_t status = 0;
  std::map<std::string, std::string> view;
  std::string stored, out;
  bool operator==(const Outcome &o) const {
    return status == o.status && view == o.view && stored == o.stored && out == o.out;
  }
};
void PrintTo(const Outcome &o, std::ostream *os) {
  *os << "status " << std::hex << o.status << std::dec << ", stored '" << o.stored << "', out '" << o.out << "', "
      << o.view.size() << " links:";
  for (const auto &[v, t] : o.view) *os << "\n  " << v << " -> " << t;
}

std::string Str(const char *p) { return p != nullptr ? p : "-"; }

// The entries of a list, one a line.
std::string Rows(const installed_rpm_entry *list, int32_t count) {
  std::string rows;
  for (int32_t i = 0; i < count; ++i) {
    const installed_rpm_entry &e = list[i];
    rows += Str(e.pkg_name) + "|" + Str(e.pkg_ver) + "|" + Str(e.install_path) + "|" + Str(e.release) + "|" +
            std::to_string(e.buildtime) + "|" + std::to_string(e.is_smu_pkg) + std::to_string(e.valid) + "\n";
  }
  return rows;
}

class UnreadyPool : public LdpathChangeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    inst::testing::SetRandomBytes(nullptr);
    LdpathChangeTest::TearDown();
  }
};

TEST_P(UnreadyPool, EveryCallGivesWhatItGivesWithThePoolReady) {
  const bool new_fmt = GetParam();
  g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
  instcomm_set_install_view_root("/opt/view1");
  auto entry = [&](const std::string &n) { return n + "-1.0" + (new_fmt ? "-1" : ""); };
  const std::string a = entry("a"), b = entry("b"), c = entry("c");
  // A file of each package's own, and one they share (the first in the load
  // path wins it).
  std::map<std::string, std::string> files;  // entry -> package file
  for (const std::string name : {"a", "b", "c"}) {
    const std::string e = entry(name);
    const std::string dir = "/opt/vexil/YKV/packages/" + e + (new_fmt ? "/all" : "");
    std::string why;
    files[e] = inst_test::BuildRpm(
        Spec(name, "1.0", "1", new_fmt ? NewGroup("BASE") : kGroupBase, 1700000000,
             {{dir + "/bin/" + name, RpmEntry::kFile, e}, {dir + "/etc/common.conf", RpmEntry::kFile, e}}),
        &why);
    ASSERT_FALSE(files[e].empty()) << why;
  }
  ASSERT_EQ(inst_test::InstallRpms({files[a], files[b], files[c]}), "");
  const std::string ab = a + ":" + b, abc = ab + ":" + c;

  // Each row starts from a stored load path with its view applied ("" for
  // neither), made with the pool ready.
  const struct {
    const char *what;
    std::string before;
    std::function<uint64_t(std::string *out)> call;
    bool old_fmt_only = false;
  } rows[] = {
      {"create", "",
       [&](std::string *) {
         return instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, nullptr);
       }},
      {"full apply on a bare view", "",
       [&](std::string *) {
         return instcomm_ldpath_update_symlinks_from_ldpath_str(abc.c_str(), nullptr, 3, 1, nullptr);
       }},
      {"add c", ab,
       [&](std::string *) {
         char *names[] = {const_cast<char *>(files[c].c_str())};
         return instcomm_ldpath_add_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1);
       }},
      {"remove c", abc,
       [&](std::string *) {
         std::string name = c;
         char *names[] = {name.data()};
         return instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1);
       }},
      {"re-point c", ab,
       [&](std::string *) { return instcomm_ldpath_update_pkg_symlinks(c.c_str(), abc.c_str(), nullptr, 3, 1); }},
      {"activate c's package file", ab,
       [&](std::string *out) {
         char *acti[] = {const_cast<char *>(files[c].c_str())};
         Text next, added, replaced;
         const uint64_t st = instcomm_ldpath_acti_create_ldpath(acti, 1, nullptr, ab.c_str(), &next.p, &added.p,
                                                                &replaced.p, nullptr, nullptr, 0, nullptr);
         *out = next.str() + "|" + added.str() + "|" + replaced.str();
         return st;
       }},
      {"files of c", "",
       [&](std::string *out) {
         inst_file_table *t = nullptr;
         uint64_t st = inst_file_table_new(&t, 1, 1024, 10240, nullptr);
         if (st == 0) st = instcomm_ldpath_load_files_from_rpm(t, c.c_str(), nullptr, 3, 1, nullptr);
         for (uint32_t i = 0; t != nullptr && i < t->count; ++i) {
           *out += std::string(t->files[i]->view_path) + " " + t->files[i]->path + "\n";
         }
         instcomm_file_table_delete(&t);
         return st;
       }},
      {"installed list with provides and conflicts", "",
       [&](std::string *out) {
         installed_rpm_entry *list = nullptr;
         int32_t count = 0, provides_count = 0;
         provide_info *provides = nullptr;
         conflicts_info *conflicts = nullptr;
         uint32_t conflicts_count = 0;
         const uint64_t st = instcomm_get_all_installed_rpms(&list, nullptr, &count, &provides, &provides_count,
                                                             &conflicts, &conflicts_count, nullptr);
         *out = Rows(list, count) + std::to_string(provides_count) + " provides, " + std::to_string(conflicts_count) +
                " conflicts";
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(count));
         for (int32_t i = 0; i < provides_count; ++i) {
           free(provides[i].name);
           free(provides[i].relop);
           free(provides[i].version);
         }
         free(provides);
         for (uint32_t i = 0; i < conflicts_count; ++i) {
           free(conflicts[i].name);
           free(conflicts[i].package);
         }
         free(conflicts);
         return st;
       }},
      {"installed list of provides", "",
       [&](std::string *out) {
         installed_rpm_entry *list = nullptr;
         int32_t count = 0;
         const uint64_t st = instcomm_get_provides_from_installed_rpms(&list, nullptr, &count);
         *out = Rows(list, count);
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(count));
         return st;
       },
       // The new format's list asks rpm itself for tags that only the query
       // wrapper knows: rpm refuses the format and lists nothing here.
       true},
  };
  for (const auto &row : rows) {
    if (new_fmt && row.old_fmt_only) continue;
    SCOPED_TRACE(row.what);
    Outcome got[2];  // pool ready, pool not ready
    for (const bool ready : {true, false}) {
      inst::testing::SetRandomBytes(nullptr);
      instcomm_rpm_cleanup_rpm_mdata_list();
      ASSERT_EQ(inst_test::Shell("rm -rf /opt/view1 /install/instdb"), 0);
      ASSERT_EQ(instcomm_ldpath_write_local_ldpath(row.before.c_str(), nullptr, 3, nullptr), 0u);
      if (!row.before.empty()) {
        ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(row.before.c_str(), nullptr, 3, 1, nullptr), 0u);
      }
      g_unready_draws = 0;
      if (!ready) inst::testing::SetRandomBytes(PoolNotReady);
      Outcome &o = got[ready ? 0 : 1];
      o.status = row.call(&o.out);
      inst::testing::SetRandomBytes(nullptr);
      o.view = View("", "/opt/view1");
      o.stored = StoredLdpath("");
      // The pool was asked, and said no.
      if (!ready) {
        EXPECT_GT(g_unready_draws.load(), 0);
      }
    }
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_FALSE(got[0].view.empty() && got[0].out.empty()) << ::testing::PrintToString(got[0]);
    EXPECT_EQ(got[1], got[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(LdpathChangeTest, UnreadyPool, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return std::string(i.param ? "NewFormat" : "OldFormat");
                         });

}  // namespace
}  // namespace ldpath_test
