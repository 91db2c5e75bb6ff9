// A caller's thread looping on a load-path call and cancelled at random
// moments: the process lives, the thread ends as cancelled, no descriptor,
// child or temporary stays behind (beside the load-path file, in /tmp where
// the runs of rpm capture their output, beside the local tag key), the
// load-path file is the old or the new one whole, and a farm is the old or the
// new one. Real packages, installed under a root of their own.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cancel_rounds.h"
#include "foundation/log_compressor.h"
#include "inst_strlist.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "ldpath/ldpath_change_util.h"
#include "ldpath/ldpath_test_util.h"
#include "src/fileutil/local_tag.h"
#include "testkit/file_text.h"

namespace ldpath_test {
namespace {

namespace fs = std::filesystem;
using inst_test::RpmEntry;

constexpr char kRoot[] = "/tmp/cancel";
const std::string kLdpathFile = std::string(kRoot) + "/install/instdb/local/ykv_ldpath.txt";
constexpr char kKey[] = MORVANE_LOCAL_TAG_KEY;

// Three packages of the old format; each has a file of its own and the shared
// configuration, which the first of them in a load path gives the view.
struct Kit {
  std::map<std::string, std::string> files;  // entry -> package file
  std::string why;                           // why there are none
};

const Kit &Packages() {
  static const Kit kit = [] {
    Kit k;
    for (const char *name : {"a", "b", "c"}) {
      const std::string entry = std::string(name) + "-1.0";
      const std::string dir = "/opt/vexil/YKV/packages/" + entry;
      const std::string file = inst_test::BuildRpm(
          Spec(name, "1.0", "1", kGroupBase, 1700000000,
               {{dir + "/bin/" + name, RpmEntry::kFile, entry}, {dir + "/etc/shared.conf", RpmEntry::kFile, entry}}),
          &k.why);
      if (file.empty()) return Kit{{}, k.why};
      k.files[entry] = file;
    }
    std::vector<std::string> all;
    for (const auto &[entry, file] : k.files) all.push_back(file);
    const std::string failed = inst_test::InstallRpms(all, kRoot);
    if (!failed.empty()) return Kit{{}, failed};
    return k;
  }();
  return kit;
}

const std::string kAB = "a-1.0:b-1.0", kBA = "b-1.0:a-1.0";

// The load path the file holds, or why it is not whole: a header of comment
// lines, a blank line and one load-path line.
std::string StoredWhole(std::string *ldpath) {
  const std::string text = inst_test::ReadFile(kLdpathFile);
  const size_t cut = text.rfind("\n\n", text.size() < 2 ? 0 : text.size() - 2);
  if (text.rfind("# ", 0) != 0 || cut == std::string::npos || text.back() != '\n') {
    return kLdpathFile + " is not whole: \"" + text + "\"";
  }
  *ldpath = text.substr(cut + 2, text.size() - cut - 3);
  return "";
}

// "" when the file holds one of the load paths and the view is one of the
// farms (none given: the view is not looked at).
std::string OneOf(const std::set<std::string> &ldpaths, const std::vector<std::map<std::string, std::string>> &farms) {
  std::string ldpath;
  const std::string broken = StoredWhole(&ldpath);
  if (!broken.empty()) return broken;
  if (ldpaths.count(ldpath) == 0) return "the load path is \"" + ldpath + "\"";
  if (farms.empty()) return "";
  const auto view = View(kRoot, "/pkg");
  for (const auto &farm : farms) {
    if (view == farm) return "";
  }
  std::string links;
  for (const auto &[path, target] : view) links += " " + path + "->" + target;
  return "the view is neither farm:" + links;
}

// The names in the folders where a call could leave a temporary.
std::set<std::string> Names() {
  std::set<std::string> out;
  for (const std::string &dir : {std::string("/tmp"), fs::path(kLdpathFile).parent_path().string(),
                                 fs::path(kKey).parent_path().string(), std::string("/media/install_tmpfs")}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path());
  }
  return out;
}

std::set<std::string> g_names_before;

std::vector<std::string> NewNames() {
  std::vector<std::string> added;
  for (const std::string &n : Names()) {
    if (g_names_before.count(n) == 0) added.push_back(n);
  }
  return added;
}

// The view of the farm a load path applied gives.
std::map<std::string, std::string> FarmOf(const std::string &ldpath) {
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath.c_str(), kRoot, 3, 1, nullptr), 0u) << ldpath;
  return View(kRoot, "/pkg");
}

// The key is absent or sound: a regular file made 0600 of its size.
std::string KeyAbsentOrSound() {
  struct stat st {};
  if (lstat(kKey, &st) != 0) return "";
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 || st.st_size != MORVANE_LOCAL_TAG_SIZE) {
    return std::string(kKey) + " is not a sound key";
  }
  return "";
}

int Tag() {
  static const char body[] = "owners of view paths";
  const void *parts[] = {kRoot, body};
  const size_t sizes[] = {sizeof kRoot - 1, sizeof body - 1};
  unsigned char tag[MORVANE_LOCAL_TAG_SIZE];
  return morvane_private_local_tag(parts, sizes, 2, 1, tag);
}

// A row of the table: what stands before its rounds, and the rounds.
struct Row {
  inst_test::CancelCase rounds;
  std::function<void()> before;
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.rounds.name; }

// Every other call of a row's loop, across its threads.
bool Odd() {
  static std::atomic<unsigned> calls{0};
  return (calls.fetch_add(1) & 1u) != 0;
}

// Shared by a row's before and its checks.
struct States {
  std::string ldpath_with;
  std::map<std::string, std::string> ab, ba, with;
};
States g;

std::vector<Row> Rows() {
  std::vector<Row> rows;
  const auto row = [&](std::string name, int rounds, std::chrono::microseconds most_delay, std::function<void()> call,
                       std::function<std::string()> whole, std::function<void()> before = {}) {
    Row r;
    r.rounds.name = std::move(name);
    r.rounds.call = std::move(call);
    r.rounds.whole = std::move(whole);
    r.rounds.leftovers = NewNames;
    r.rounds.settle = instcomm::install_log::WaitForCompressions;
    r.rounds.rounds = rounds;
    r.rounds.most_delay = most_delay;
    r.before = std::move(before);
    rows.push_back(std::move(r));
  };
  using std::chrono::microseconds;
  // Fast calls: the cancel comes within their first few calls.
  row(
      "Write", 300, microseconds(2000),
      [] { (void)instcomm_ldpath_write_local_ldpath(Odd() ? kBA.c_str() : kAB.c_str(), kRoot, 3, nullptr); },
      [] {
        return OneOf({kAB, kBA}, {});
      });
  row(
      "Read", 300, microseconds(2000),
      [] {
        Text ldpath, err;
        (void)instcomm_ldpath_get_local_ldpath_str(&ldpath.p, kRoot, 3, &err.p);
      },
      [] { return OneOf({kAB}, {g.ab}); });
  row(
      "LocalTag", 300, microseconds(2000), [] { (void)Tag(); }, KeyAbsentOrSound);
  // The key made afresh by every call.
  row(
      "LocalTagMade", 300, microseconds(2000),
      [] {
        (void)unlink(kKey);
        (void)Tag();
      },
      KeyAbsentOrSound,
      [] {
        // The lock a maker takes is there before the count.
        (void)unlink(kKey);
        ASSERT_EQ(Tag(), 1);
      });
  // Calls that run rpm take tens of milliseconds: the cancel may come anywhere
  // in one. A cancelled round also waits for the queries run ahead on the
  // call's behalf, so the change calls have fewer.
  row(
      "RpmNamesFromFiles", 100, microseconds(60000),
      [] {
        std::vector<char *> files;
        for (const auto &[entry, file] : Packages().files) files.push_back(const_cast<char *>(file.c_str()));
        char **names = nullptr;
        uint32_t count = 0;
        Text err;
        (void)instcomm_ldpath_get_rpm_names_from_rpms(&names, &count, files.data(), static_cast<uint32_t>(files.size()),
                                                      &err.p);
        inst_free_string_list(count, &names);
      },
      [] { return OneOf({kAB}, {g.ab}); });
  row(
      "Apply", 100, microseconds(60000),
      [] {
        Text err;
        (void)instcomm_ldpath_update_symlinks_from_ldpath_str(Odd() ? kBA.c_str() : kAB.c_str(), kRoot, 3, 1, &err.p);
      },
      [] {
        return OneOf({kAB}, {g.ab, g.ba});
      },
      [] { g.ba = FarmOf(kBA); });
  // From a+b to all three installed packages.
  row(
      "CreateFromInstalled", 60, microseconds(60000),
      [] {
        Text err;
        (void)instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, kRoot, 3, 1, 1, &err.p);
      },
      [] {
        return OneOf({kAB, g.ldpath_with}, {g.ab, g.with});
      },
      [] {
        ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, kRoot, 3, 1, 1, nullptr), 0u);
        g.with = View(kRoot, "/pkg");
        g.ldpath_with = StoredLdpath(kRoot);
        ASSERT_EQ(instcomm_ldpath_write_local_ldpath(kAB.c_str(), kRoot, 3, nullptr), 0u);
        fs::remove_all(std::string(kRoot) + "/pkg");
        ForgetViewOwners(kRoot);
        ASSERT_EQ(FarmOf(kAB), g.ab);
      });
  // c added and removed by turns.
  row(
      "AddAndRemove", 60, microseconds(60000),
      [] {
        if (Odd()) {
          std::string name = "c-1.0";
          char *names[] = {name.data()};
          (void)instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, kRoot, 3, 1, 1);
        } else {
          char *files[] = {const_cast<char *>(Packages().files.at("c-1.0").c_str())};
          (void)instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, kRoot, 3, 1, 1);
        }
      },
      [] {
        return OneOf({kAB, g.ldpath_with}, {g.ab, g.with});
      },
      [] {
        char *files[] = {const_cast<char *>(Packages().files.at("c-1.0").c_str())};
        ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, kRoot, 3, 1, 1), 0u);
        g.with = View(kRoot, "/pkg");
        g.ldpath_with = StoredLdpath(kRoot);
        std::string name = "c-1.0";
        char *names[] = {name.data()};
        ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, kRoot, 3, 1, 1), 0u);
        ASSERT_EQ(StoredLdpath(kRoot), kAB);
        ASSERT_EQ(View(kRoot, "/pkg"), g.ab);
      });
  return rows;
}

class LdpathCancel : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    ASSERT_FALSE(Packages().files.empty()) << Packages().why;
    // Each row starts from a+b stored and applied to a bare view (an apply
    // leaves the links of packages no longer in the load path), and a sound
    // key.
    ASSERT_EQ(instcomm_ldpath_write_local_ldpath(kAB.c_str(), kRoot, 3, nullptr), 0u);
    fs::remove_all(std::string(kRoot) + "/pkg");
    ForgetViewOwners(kRoot);
    g.ab = FarmOf(kAB);
    ASSERT_EQ(g.ab.size(), 3u);
    ASSERT_EQ(Tag(), 1);
  }
};

TEST_P(LdpathCancel, LeavesTheProcessWholeAndHoldingNothing) {
  const Row &r = GetParam();
  if (r.before) r.before();
  if (HasFatalFailure()) return;
  g_names_before = Names();
  inst_test::RunCancelRounds(r.rounds);
}

INSTANTIATE_TEST_SUITE_P(Calls, LdpathCancel, ::testing::ValuesIn(Rows()),
                         [](const auto &info) { return info.param.rounds.name; });

}  // namespace
}  // namespace ldpath_test
