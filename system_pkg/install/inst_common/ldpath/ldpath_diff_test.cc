// File differences between two versions of real packages, the view brought
// in line with them, the processes they impact, and the load path's lookups.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/file_text.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_test_util.h"
#include "platform/marsh_swp.h"

extern "C" uint64_t parse_running_proc_libs(inst_proc_info **out, uint32_t *out_count, char **err);

namespace fs = std::filesystem;
using inst_test::RpmEntry;
using ::testing::HasSubstr;

// In the test helpers' namespace, so they need no qualifier.
namespace ldpath_test {
namespace {

constexpr const char kGroup[] = "YKV/sys/base/x/BASE/MANDATORY/NO";

// Anything at path, a dangling link included.
bool Present(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string P(const std::string &entry, const std::string &rest) { return "/opt/vexil/YKV/packages/" + entry + rest; }

struct Table {
  inst_file_table *p = nullptr;
  ~Table() { instcomm_file_table_delete(&p); }
};

struct Diffs {
  inst_file_diff *list = nullptr;
  uint32_t count = 0;
  ~Diffs() { instcomm_ldpath_free_file_diff_list(&list, count); }
  // view path -> "tag real_path"
  std::map<std::string, std::string> ByView() const {
    std::map<std::string, std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
      out[list[i].view_path] =
          std::to_string(list[i].tag) + " " + (list[i].real_path != nullptr ? list[i].real_path : "NULL");
    }
    return out;
  }
};

class LdpathDiffTest : public RealPackagesTest {
 protected:
  LdpathDiffTest() : RealPackagesTest("/opt/vexil/YKV /opt/vexil/other /install/instdb /install/tmp") {}

  // Two versions of two packages: a file that moves from pa to pb with the same
  // content, a changed, an added and a removed file, and a link in a package.
  static std::string InstallVersions(const std::string &root) {
    std::string why;
    std::vector<std::string> files;
    for (const auto &s : {
             Spec("pa", "1.0", "1", kGroup, 1700000000,
                  {{P("pa-1.0", "/bin/a"), RpmEntry::kFile, "a1"},
                   {P("pa-1.0", "/lib/moving.so"), RpmEntry::kFile, "m"}}),
             Spec("pa", "2.0", "1", kGroup, 1700000100, {{P("pa-2.0", "/bin/a"), RpmEntry::kFile, "a2"}}),
             Spec("pb", "1.0", "1", kGroup, 1700000000,
                  {{P("pb-1.0", "/etc/b.conf"), RpmEntry::kFile, "b"},
                   {P("pb-1.0", "/etc/gone"), RpmEntry::kFile, "g"},
                   {P("pb-1.0", "/bin/l"), RpmEntry::kLink, "a"}}),
             Spec("pb", "2.0", "1", kGroup, 1700000100,
                  {{P("pb-2.0", "/etc/b.conf"), RpmEntry::kFile, "b"},
                   {P("pb-2.0", "/lib/moving.so"), RpmEntry::kFile, "m"},
                   {P("pb-2.0", "/etc/new"), RpmEntry::kFile, "n"},
                   {P("pb-2.0", "/bin/l"), RpmEntry::kLink, "a"}}),
         }) {
      files.push_back(inst_test::BuildRpm(s, &why));
      if (files.back().empty()) return why;
    }
    return inst_test::InstallRpms(files, root);
  }
};

TEST_F(LdpathDiffTest, DifferencesOfTwoVersionsAppliedToAFarm) {
  const std::string root = "/tmp/d";
  ASSERT_EQ(InstallVersions(root), "");
  Table old_t, new_t;
  ASSERT_EQ(instcomm_ldpath_load_files_from_ldpath_str("pa-1.0:pb-1.0", root.c_str(), 3, &old_t.p, 1, nullptr), 0u);
  ASSERT_EQ(instcomm_ldpath_load_files_from_ldpath_str("pa-2.0:pb-2.0", root.c_str(), 3, &new_t.p, 1, nullptr), 0u);
  Diffs d;
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_get_files_diff(old_t.p, new_t.p, old_t.p, new_t.p, &d.list, &d.count, &err), 0u);
  EXPECT_EQ(err, nullptr);
  const std::string v = root + "/pkg";
  const std::map<std::string, std::string> want = {
      {v + "/bin/a", "2 " + P("pa-2.0", "/bin/a")},
      {v + "/lib/moving.so", "1 " + P("pb-2.0", "/lib/moving.so")},
      {v + "/etc/b.conf", "1 " + P("pb-2.0", "/etc/b.conf")},
      {v + "/etc/gone", "4 " + P("pb-1.0", "/etc/gone")},
      {v + "/bin/l", "1 " + P("pb-2.0", "/bin/l")},
      {v + "/etc/new", "3 " + P("pb-2.0", "/etc/new")},
  };
  EXPECT_EQ(d.ByView(), want);
  EXPECT_EQ(d.count, want.size());
  // Records in the order of the candidates, then the extra table's new ones.
  EXPECT_EQ(std::string(d.list[d.count - 1].view_path), v + "/etc/new");

  // Lookups by view path go through the map, byte for byte.
  ASSERT_NE(instcomm_ldpath_find_file_by_view_path(new_t.p, (v + "/etc/new").c_str()), nullptr);
  EXPECT_EQ(instcomm_ldpath_find_file_by_view_path(new_t.p, (v + "/ETC/new").c_str()), nullptr);
  EXPECT_EQ(instcomm_ldpath_find_file_by_view_path(nullptr, "x"), nullptr);

  // Applied to the farm of the old load path, the view is the new one's.
  ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("pa-1.0:pb-1.0", root.c_str(), 3, 1, nullptr), 0u);
  ASSERT_EQ(instcomm_ldpath_update_changed_symlinks(d.list, d.count, &err), 0u);
  std::map<std::string, std::string> links = LinksBelow(v);
  instcomm_set_install_view_root("/fresh");
  ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("pa-2.0:pb-2.0", root.c_str(), 3, 1, nullptr), 0u);
  std::map<std::string, std::string> fresh;
  for (const auto &[k, t] : LinksBelow(root + "/fresh")) fresh[v + k.substr(root.size() + 6)] = t;
  EXPECT_EQ(links, fresh);
  EXPECT_FALSE(Present(v + "/etc/gone"));

  // Applying again changes nothing; a plain file at a view path stays.
  fs::remove(v + "/etc/new");
  std::ofstream(v + "/etc/new") << "mine";
  ASSERT_EQ(instcomm_ldpath_update_changed_symlinks(d.list, d.count, nullptr), 0u);
  EXPECT_EQ(inst_test::ReadFile(v + "/etc/new"), "mine");

  // The tag-2 marker; the count with no extra table; a candidate table
  // without files.
  inst_test::PutMarker("/tmp/inst_ut_agt_all_files_changed");
  Diffs all;
  ASSERT_EQ(instcomm_ldpath_get_files_diff(old_t.p, new_t.p, new_t.p, nullptr, &all.list, &all.count, nullptr), 0u);
  EXPECT_EQ(all.count, new_t.p->count);
  for (uint32_t i = 0; i < all.count; ++i) {
    const std::string vp = all.list[i].view_path;
    EXPECT_EQ(all.list[i].tag, vp == v + "/etc/new" ? 3u : 2u) << vp;
  }
  EXPECT_TRUE(fs::exists("/tmp/inst_ut_agt_all_files_changed"));
  Table empty;
  ASSERT_EQ(inst_file_table_new(&empty.p, 1, 16, 16, nullptr), 0u);
  Diffs none;
  ASSERT_EQ(instcomm_ldpath_get_files_diff(old_t.p, new_t.p, empty.p, nullptr, &none.list, &none.count, nullptr), 0u);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(instcomm_ldpath_get_files_diff(nullptr, new_t.p, empty.p, nullptr, &none.list, &none.count, nullptr),
            kInvalid);
}

TEST_F(LdpathDiffTest, ChangedSymlinksStopAtTheFirstFailure) {
  const std::string v = "/tmp/s/pkg";
  std::vector<std::string> views = {v + "/a/one", v + "/b/two", v + "/c/three", v + "/d/four"};
  std::vector<inst_file_diff> list = {
      {const_cast<char *>("/t/one"), views[0].data(), 3},
      {nullptr, views[1].data(), 4},
      {const_cast<char *>("/t/zero"), views[2].data(), 0},
      {const_cast<char *>("/t/four"), views[3].data(), 2},
  };
  fs::create_directories(v + "/b");
  fs::create_symlink("/old", v + "/b/two");
  // A directory at the last record's view path.
  fs::create_directories(views[3]);
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(list.data(), 4, &err), instcomm_status_errno(EEXIST));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("E:Failed to create symlink " + views[3] + " -> /t/four;"));
  free(err);
  EXPECT_EQ(fs::read_symlink(views[0]), "/t/one");  // parent made
  EXPECT_FALSE(Present(views[1]));
  EXPECT_FALSE(fs::exists(fs::path(views[2]).parent_path()));  // tag 0 skipped

  // The marker fails the first link made after it, which is made, once.
  inst_test::PutMarker("/tmp/err_msg_UT_stub_symlink_creation");
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(list.data(), 2, &err), kFailed);
  EXPECT_FALSE(fs::exists("/tmp/err_msg_UT_stub_symlink_creation"));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("Failed to create symlink " + views[0] + " -> /t/one"));
  free(err);
  EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(list.data(), 2, nullptr), 0u);
  EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(list.data(), 0, nullptr), 0u);
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_update_changed_symlinks(nullptr, 1, &err), kInvalid);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("Hit an unexpected NULL pointer while updating changed symlinks"));
  free(err);
}

// A process started from a copied program, with a library of the package area
// preloaded; stopped when it goes.
class Running {
 public:
  Running(const std::string &exe, const std::string &preload) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env = {"LD_PRELOAD=" + preload};
    char *envp[] = {env[0].data(), nullptr};
    char *argv[] = {const_cast<char *>(exe.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, preload.empty() ? environ : envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // cat answers once it runs its own code: its libraries are mapped by then.
    char c = 0;
    if (pid_ > 0 && write(to_, "x", 1) == 1 && read(from_, &c, 1) == 1) ready_ = c == 'x';
  }
  ~Running() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false;
};

std::string FindLib(const std::string &name) {
  for (const char *d : {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/", "/lib64/", "/usr/lib/"}) {
    if (fs::exists(std::string(d) + name)) return std::string(d) + name;
  }
  return "";
}

TEST_F(LdpathDiffTest, ImpactedProcesses) {
  const std::string pkg = P("proc-1.0", "");
  const std::string other = "/opt/vexil/other";
  fs::create_directories(pkg + "/bin");
  fs::create_directories(pkg + "/lib");
  fs::create_directories(other + "/bin");
  const std::string libz = FindLib("libz.so.1");
  ASSERT_FALSE(libz.empty());
  fs::copy_file("/bin/cat", pkg + "/bin/pcat");
  fs::copy_file("/bin/cat", pkg + "/bin/libuser");
  fs::copy_file("/bin/cat", other + "/bin/ocat");
  fs::copy_file(libz, pkg + "/lib/libzz.so");
  Running exe(pkg + "/bin/pcat", "");
  Running lib(pkg + "/bin/libuser", pkg + "/lib/libzz.so");
  Running outside(other + "/bin/ocat", pkg + "/lib/libzz.so");
  ASSERT_TRUE(exe.ready() && lib.ready() && outside.ready());

  // The scan sees the three, with the preloaded library once.
  inst_proc_info *procs = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(parse_running_proc_libs(&procs, &n, nullptr), 0u);
  std::map<uint32_t, const inst_proc_info *> by_pid;
  for (uint32_t i = 0; i < n; ++i) by_pid[procs[i].pid] = &procs[i];
  ASSERT_TRUE(by_pid.count(exe.pid()) && by_pid.count(lib.pid()) && by_pid.count(outside.pid()));
  EXPECT_STREQ(by_pid[exe.pid()]->name, "pcat");
  EXPECT_EQ(by_pid[exe.pid()]->lib_count, 0u);
  ASSERT_EQ(by_pid[lib.pid()]->lib_count, 1u);
  EXPECT_EQ(std::string(by_pid[lib.pid()]->libs[0]), pkg + "/lib/libzz.so");
  install_free_inst_proc_info_list(&procs, n);
  EXPECT_EQ(procs, nullptr);

  std::vector<std::string> views = {"/pkg/bin/pcat", "/pkg/lib/libzz.so", "/pkg/bin/notrunning", "/pkg/bin/added",
                                    "/pkg/bin/ocat"};
  std::vector<inst_file_diff> diffs = {{nullptr, views[0].data(), 2},
                                       {nullptr, views[1].data(), 4},
                                       {nullptr, views[2].data(), 2},
                                       {nullptr, views[3].data(), 3},
                                       {nullptr, views[4].data(), 2}};
  inst_impacted_proc *list = nullptr;
  uint32_t count = 0;
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_get_impacted_procs2(diffs.data(), 5, 3, &list, &count, &err), 0u) << (err ? err : "");
  std::map<std::string, const inst_impacted_proc *> by_name;
  for (uint32_t i = 0; i < count; ++i) by_name[list[i].name] = &list[i];
  // Only processes of this domain's package root: the one outside is not
  // impacted by its library, nor by its executable's name.
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(by_name.count("pcat"));
  EXPECT_EQ(by_name["pcat"]->pid, exe.pid());
  EXPECT_EQ(by_name["pcat"]->tag, 2u);
  EXPECT_STREQ(by_name["pcat"]->view_path, "/pkg/bin/pcat");
  ASSERT_TRUE(by_name.count("libuser"));
  EXPECT_EQ(by_name["libuser"]->tag, 5u);
  ASSERT_EQ(by_name["libuser"]->lib_count, 1u);
  EXPECT_STREQ(by_name["libuser"]->libs[0], "libzz.so");
  EXPECT_EQ(by_name["libuser"]->lib_tags[0], 4);
  ASSERT_TRUE(by_name.count("notrunning"));
  EXPECT_EQ(by_name["notrunning"]->pid, 0u);
  EXPECT_STREQ(by_name["notrunning"]->view_path, "/pkg/bin/notrunning");
  EXPECT_FALSE(by_name.count("added"));
  EXPECT_FALSE(by_name.count("ocat"));
  instcomm_ldpath_free_impacted_proc_list(&list, count);
  EXPECT_EQ(list, nullptr);
  free(err);

  // The marker fails the view-path step once; the domain-3 form agrees.
  inst_test::PutMarker("/tmp/err_msg_UT_stub_impacted_proc_calc");
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_get_impacted_procs2(diffs.data(), 5, 3, &list, &count, &err), kFailed);
  EXPECT_EQ(list, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("Failed to get view path for impacted process list calculation"));
  free(err);
  ASSERT_EQ(instcomm_ldpath_get_impacted_procs(diffs.data(), 5, &list, &count), 0u);
  EXPECT_EQ(count, 3u);
  instcomm_ldpath_free_impacted_proc_list(&list, count);
  // Nothing changed: an empty, allocated list.
  ASSERT_EQ(instcomm_ldpath_get_impacted_procs(diffs.data(), 0, &list, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(list, nullptr);
  instcomm_ldpath_free_impacted_proc_list(&list, count);
  instcomm_ldpath_free_impacted_proc_list(nullptr, 1);
}

// Paths as the kernel writes them in a process's maps and exe link: a blank
// kept, a newline as "\012", a replaced or removed file with " (deleted)"
// after it (what every upgrade does to a running program). Each is read as
// the path it stands for, and a change to that path impacts the process. A
// file whose own name ends in " (deleted)" is listed less the suffix, as a
// removed file would be, and a change to it impacts the process too.
TEST_F(LdpathDiffTest, ImpactedProcessesByPathsAsTheKernelWritesThem) {
  const std::string pkg = P("paths-1.0", "");
  fs::create_directories(pkg + "/bin");
  fs::create_directories(pkg + "/lib");
  fs::create_directories("/tmp/preload");
  const std::string libz = FindLib("libz.so.1");
  ASSERT_FALSE(libz.empty());
  enum After { kKept, kReplaced, kRemoved };
  struct Case {
    std::string file;
    After after;
    uint32_t tag;             // of the change to its view path
    std::string listed = "";  // by the scan, when not file
  } cases[] = {
      {"with space.so", kKept, 2},       {"new\nline.so", kKept, 2},
      {"replaced.so", kReplaced, 2},     {"replaced with space.so", kReplaced, 2},
      {"removed\nname.so", kRemoved, 4}, {"named.so (deleted)", kKept, 2, "named.so"},
  };
  // Preloaded through links of plain names: the maps show the files'
  // own paths.
  std::string preload;
  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::copy_file(libz, pkg + "/lib/" + cases[i].file);
    const std::string link = "/tmp/preload/" + std::to_string(i) + ".so";
    fs::create_symlink(pkg + "/lib/" + cases[i].file, link);
    preload += (preload.empty() ? "" : ":") + link;
  }
  // A name of its own: the scan sees every process of the machine, and the
  // test beside it counts the programs named as its own.
  fs::copy_file("/bin/cat", pkg + "/bin/kcat");
  Running proc(pkg + "/bin/kcat", preload);
  ASSERT_TRUE(proc.ready());
  // Replaced the way a package update does it: a new file renamed over.
  auto replace = [](const std::string &path, const std::string &from) {
    fs::copy_file(from, path + ".new");
    fs::rename(path + ".new", path);
  };
  replace(pkg + "/bin/kcat", "/bin/cat");
  for (const Case &c : cases) {
    if (c.after == kReplaced) replace(pkg + "/lib/" + c.file, libz);
    if (c.after == kRemoved) fs::remove(pkg + "/lib/" + c.file);
  }

  inst_proc_info *procs = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(parse_running_proc_libs(&procs, &n, nullptr), 0u);
  const inst_proc_info *mine = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    if (procs[i].pid == proc.pid()) mine = &procs[i];
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(std::string(mine->exe_path), pkg + "/bin/kcat");
  EXPECT_STREQ(mine->name, "kcat");
  std::vector<std::string> libs(mine->libs, mine->libs + mine->lib_count);
  for (const Case &c : cases) {
    EXPECT_THAT(libs, ::testing::Contains(pkg + "/lib/" + (c.listed.empty() ? c.file : c.listed))) << c.file;
  }
  EXPECT_EQ(libs.size(), std::size(cases));
  install_free_inst_proc_info_list(&procs, n);

  std::vector<std::string> views = {"/pkg/bin/kcat"};
  for (const Case &c : cases) views.push_back("/pkg/lib/" + c.file);
  std::vector<inst_file_diff> diffs = {{nullptr, views[0].data(), 2}};
  for (size_t i = 0; i < std::size(cases); ++i) diffs.push_back({nullptr, views[i + 1].data(), cases[i].tag});
  inst_impacted_proc *list = nullptr;
  uint32_t count = 0;
  char *err = nullptr;
  ASSERT_EQ(
      instcomm_ldpath_get_impacted_procs2(diffs.data(), static_cast<uint32_t>(diffs.size()), 3, &list, &count, &err),
      0u)
      << (err ? err : "");
  free(err);
  const inst_impacted_proc *hit = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i].pid == proc.pid()) hit = &list[i];
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->tag, 2u);  // its executable was replaced
  EXPECT_STREQ(hit->view_path, "/pkg/bin/kcat");
  std::map<std::string, int32_t> tags;
  for (uint32_t j = 0; j < hit->lib_count; ++j) tags[hit->libs[j]] = hit->lib_tags[j];
  for (const Case &c : cases) EXPECT_EQ(tags[c.file], static_cast<int32_t>(c.tag)) << c.file;
  EXPECT_EQ(tags.size(), std::size(cases));
  // A running program is never also reported as one that nothing runs.
  for (uint32_t i = 0; i < count; ++i) EXPECT_FALSE(list[i].pid == 0 && std::string(list[i].name) == "kcat");
  instcomm_ldpath_free_impacted_proc_list(&list, count);
}

TEST_F(LdpathDiffTest, LookupsOfTheLoadPath) {
  ASSERT_EQ(InstallVersions(""), "");
  Text root;
  ASSERT_EQ(instcomm_get_package_root_path(3, &root.p), 0u);
  EXPECT_EQ(root.str(), "/opt/vexil/YKV/packages");
  Text root2;
  ASSERT_EQ(instcomm_get_package_root_path(2, &root2.p), 0u);
  EXPECT_EQ(root2.str(), "/opt/vexil/tessarin/packages");
  char *untouched = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(instcomm_get_package_root_path(4, &untouched), kFailed);
  EXPECT_EQ(untouched, reinterpret_cast<char *>(0x1));

  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("nosuch-9:pa-2.0:pa-1.0:pb-2.0", nullptr, 3, nullptr), 0u);
  uint8_t found = 9;
  Text path;
  ASSERT_EQ(instcomm_get_full_filepath_from_ldpath("moving.so", 3, &found, &path.p), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(path.str(), P("pa-1.0", "/lib/moving.so"));
  EXPECT_FALSE(fs::exists("/install/tmp/show_which.txt"));
  // A name no package holds, and one a shell would have run.
  for (const char *name : {"absent", "x;touch /tmp/P", "$(touch /tmp/P)"}) {
    Text none;
    ASSERT_EQ(instcomm_get_full_filepath_from_ldpath(name, 3, &found, &none.p), 0u) << name;
    EXPECT_EQ(found, 0) << name;
    EXPECT_EQ(none.p, nullptr);
  }
  EXPECT_FALSE(fs::exists("/tmp/P"));
  std::ofstream("/install/instdb/local/ykv_ldpath.txt") << "# only a comment\n";
  EXPECT_EQ(instcomm_get_full_filepath_from_ldpath("moving.so", 3, &found, &path.p), kFailed);

  // Load-path names of package files, in their order, twice when given twice.
  std::string why;
  const std::string pa = inst_test::BuildRpm(
      Spec("pa", "1.0", "1", kGroup, 1700000000,
           {{P("pa-1.0", "/bin/a"), RpmEntry::kFile, "a1"}, {P("pa-1.0", "/lib/moving.so"), RpmEntry::kFile, "m"}}),
      &why);
  ASSERT_FALSE(pa.empty()) << why;
  const std::string pb = inst_test::BuildRpm(Spec("pb", "2.0", "1", kGroup, 1700000100,
                                                  {{P("pb-2.0", "/etc/b.conf"), RpmEntry::kFile, "b"},
                                                   {P("pb-2.0", "/lib/moving.so"), RpmEntry::kFile, "m"},
                                                   {P("pb-2.0", "/etc/new"), RpmEntry::kFile, "n"},
                                                   {P("pb-2.0", "/bin/l"), RpmEntry::kLink, "a"}}),
                                             &why);
  ASSERT_FALSE(pb.empty()) << why;
  char *files[] = {const_cast<char *>(pb.c_str()), const_cast<char *>(pa.c_str()), const_cast<char *>(pb.c_str())};
  for (int fmt : {0, 1}) {
    g_inst_pkg_fmt_info.new_fmt = static_cast<uint8_t>(fmt);
    char **names = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&names, &n, files, 3, nullptr), 0u);
    std::vector<std::string> got(names, names + n);
    if (fmt == 0) {
      EXPECT_THAT(got, ::testing::ElementsAre("pb-2.0", "pa-1.0", "pb-2.0"));
    } else {
      EXPECT_THAT(got, ::testing::ElementsAre("pb-2.0-1", "pa-1.0-1", "pb-2.0-1"));
    }
    inst_free_string_list(n, &names);
  }
  g_inst_pkg_fmt_info.new_fmt = 0;
  char *with_null[] = {files[0], nullptr};
  char **names = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&names, &n, with_null, 2, nullptr), kFailed);
  EXPECT_EQ(names, nullptr);
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_get_rpm_names_from_rpms(&names, &n, files, 0, &err), kFailed);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err), HasSubstr("An internal error was encountered while getting the RPM file list"));
  free(err);
}

TEST_F(LdpathDiffTest, PackagesOfASoftwareProfile) {
  char a1[] = "a1", a2[] = "a2", ignored[] = "ignored";
  char *rpms_a[] = {a1, a2};
  char *rpms_b[] = {ignored};
  inst_swp_package pkgs[3] = {};
  char na[] = "A", nb[] = "B", nc[] = "C";
  inst_swp_package_set_name(&pkgs[0], na);
  inst_swp_package_set_rpms(&pkgs[0], rpms_a, 2);
  inst_swp_package_set_build_time(&pkgs[0], 1234);
  inst_swp_package_set_name(&pkgs[1], nb);
  pkgs[1].rpms = rpms_b;  // present in memory, but its bit is clear
  pkgs[1].rpms_count = 1;
  inst_swp_package_set_name(&pkgs[2], nc);
  pkgs[2].build_time = 99;  // without its bit: 0
  inst_sw_profile_sdr_ext ext{};
  ext.sdr.profile.packages = pkgs;
  ext.sdr.profile.packages_count = 3;
  inst_pkg_info **list = nullptr;
  uint32_t n = 0;
  g_inst_common_debug_verbosity_level = 2;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(instcomm_ldpath_get_pkgs_info_from_swprofile(&ext, &list, &n, nullptr), 0u);
  const std::string echo = ::testing::internal::GetCapturedStderr();
  g_inst_common_debug_verbosity_level = 0;
  EXPECT_THAT(echo, HasSubstr("Found 3/5 pkgs in swprofile"));
  ASSERT_EQ(n, 5u);
  const std::vector<std::pair<std::string, uint64_t>> want = {
      {"A", 1234}, {"a1", 1234}, {"a2", 1234}, {"B", 0}, {"C", 0}};
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(std::string(list[i]->name), want[i].first);
    EXPECT_EQ(list[i]->buildtime, want[i].second);
    free(list[i]);
  }
  free(list);
  inst_sw_profile_sdr_ext empty{};
  ASSERT_EQ(instcomm_ldpath_get_pkgs_info_from_swprofile(&empty, &list, &n, nullptr), 0u);
  EXPECT_EQ(n, 0u);
  free(list);
  EXPECT_EQ(instcomm_ldpath_get_pkgs_info_from_swprofile(nullptr, &list, &n, nullptr), kInvalid);
}

}  // namespace
}  // namespace ldpath_test
