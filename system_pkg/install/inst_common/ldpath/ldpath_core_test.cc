// What of the load path needs no RPM database: settings and echo, the
// file table, view paths and per-file filters, the load-path string, its file
// and the load-path order.
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/file_text.h"
#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"
#include "private_mounts.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);
const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

struct Table {
  inst_file_table *t = nullptr;
  ~Table() { instcomm_file_table_delete(&t); }
};

struct Text {
  char *p = nullptr;
  ~Text() { free(p); }
  std::string str() const { return p != nullptr ? p : "<null>"; }
};

class LdpathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inst_test::HavePrivateMounts()) GTEST_SKIP() << inst_test::PrivateMountsSkipReason();
    // Once per program, so the install log stays on one file system.
    static const bool mounted =
        mount("none", "/tmp", "tmpfs", 0, "mode=1777") == 0 && mount("none", "/var/log", "tmpfs", 0, "mode=755") == 0;
    ASSERT_TRUE(mounted);
    truncate(INST_LDPATH_LOG_FILE, 0);
    g_inst_pkg_fmt_info.new_fmt = 0;
    instcomm_ldpath_set_debug_verbosity_level(0);
    instcomm_ldpath_set_debug_prefix_type(0);
  }
  void TearDown() override {
    g_inst_pkg_fmt_info.new_fmt = 0;
    instcomm_ldpath_set_debug_verbosity_level(0);
  }
  static std::string LdpathLog() { return inst_test::ReadFile(INST_LDPATH_LOG_FILE); }
};

// The symlink update's steps and refusals as its echo and error text tell them.
TEST_F(LdpathTest, SymlinkUpdateFromATableAndItsRefusals) {
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 4, 64, nullptr), 0u);
  const char *r = "/opt/vexil/YKV/packages";
  for (const char *f : {"/a-1/bin/tool", "/a-1/lib/libx.so"}) {
    ASSERT_EQ(inst_ldpath_file_table_insert_file("a-1", t.t, (std::string(r) + f).c_str(), "d", "/tmp/lr", 3, 0), 0u);
  }
  instcomm_ldpath_set_debug_verbosity_level(4);
  ::testing::internal::CaptureStderr();
  Text err;
  EXPECT_EQ(inst_ldpath_update_symlinks_from_file_table(t.t, "/tmp/lr", 3, &err.p), 0u);
  EXPECT_EQ(inst_ldpath_update_symlinks_from_file_table(nullptr, "/tmp/lr", 3, &err.p), kInvalid);
  char *none[] = {nullptr};
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_rpm_list(none, 0, "/tmp/lr", 3, 0, nullptr), 0u);
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_rpm_list(nullptr, 0, "/tmp/lr", 3, 0, nullptr), kInvalid);
  EXPECT_EQ(inst_file_table_new(nullptr, 1, 4, 64, nullptr), kInvalid);
  const std::string echo = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs::read_symlink("/tmp/lr/pkg/bin/tool"), "/opt/vexil/YKV/packages/a-1/bin/tool");
  EXPECT_EQ(fs::read_symlink("/tmp/lr/pkg/lib/libx.so"), "/opt/vexil/YKV/packages/a-1/lib/libx.so");
  for (const char *line : {"Entering function inst_ldpath_update_symlinks_from_file_table, table has 2 files",
                           "0 creating symlink from /tmp/lr/pkg/bin/tool to /opt/vexil/YKV/packages/a-1/bin/tool",
                           "1 creating symlink from /tmp/lr/pkg/lib/libx.so to /opt/vexil/YKV/packages/a-1/lib/libx.so",
                           "Error! file_table_p is NULL",
                           "Entering function instcomm_ldpath_update_symlinks_from_rpm_list, number of RPM packages 0",
                           "Load file table from RPM packages", "Update symlinks", "Done (symlinks updated)",
                           "Error! rpm_package_list is NULL", "Error! file_table_pp is NULL\n"}) {
    EXPECT_THAT(echo, HasSubstr(line));
  }
  EXPECT_THAT(err.str(), HasSubstr("Hit an unexpected NULL pointer while updating symlinks from file table"));
}

// A view path is used whole or not at all: a NUL inside a component ("..\0")
// would make the system see "..", and the link would land above the view root.
TEST_F(LdpathTest, AViewPathWithANulStaysRefused) {
  ASSERT_TRUE(fs::create_directories("/tmp/nul/view"));
  inst::ldpath::ViewLinker linker("/tmp/nul/view");
  using namespace std::string_literals;
  const std::string climbing = "/tmp/nul/view/..\0/..\0/out/x"s;
  const std::string leaf = "/tmp/nul/view/lib/..\0"s;
  for (const std::string &view : {climbing, leaf}) {
    bool kept = false;
    EXPECT_EQ(linker.Link(view, "/etc/passwd", &kept), EINVAL);
    EXPECT_EQ(linker.Remove(view, &kept), EINVAL);
    std::string target;
    EXPECT_EQ(linker.Read(view, &target), EINVAL);
  }
  EXPECT_EQ(linker.MakeDirs("..\0/..\0/out"s), EINVAL);
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/out")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/nul/view/lib")));
}

// A table large enough to be linked on several threads: every link made, a
// stale link re-pointed, a regular file kept with its log line, the same as
// one thread would leave it.
TEST_F(LdpathTest, LargeTableLinksLikeOneThread) {
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 0, 10240, nullptr), 0u);
  const std::string r = "/opt/vexil/YKV/packages";
  for (int p = 0; p < 40; ++p) {
    const std::string pkg = "p" + std::to_string(p) + "-1";
    for (int f = 0; f < 150; ++f) {
      const std::string path =
          r + "/" + pkg + "/lib/d" + std::to_string(p % 7) + "/f" + std::to_string(p) + "_" + std::to_string(f);
      ASSERT_EQ(inst_ldpath_file_table_insert_file(pkg.c_str(), t.t, path.c_str(), "d", "/tmp/lt", 3, 0), 0u);
    }
  }
  ASSERT_GT(t.t->count, 4096u);
  fs::create_directories("/tmp/lt/pkg/lib/d3");
  fs::create_symlink("/elsewhere", "/tmp/lt/pkg/lib/d3/f3_5");
  fs::create_directories("/tmp/lt/pkg/lib/d4");
  std::ofstream("/tmp/lt/pkg/lib/d4/f4_6") << "mine";
  Text err;
  ASSERT_EQ(inst_ldpath_update_symlinks_from_file_table(t.t, "/tmp/lt", 3, &err.p), 0u) << err.str();
  size_t links = 0;
  for (uint32_t i = 0; i < t.t->count; ++i) {
    const inst_file *f = t.t->files[i];
    if (std::string(f->view_path) == "/tmp/lt/pkg/lib/d4/f4_6") continue;
    EXPECT_EQ(fs::read_symlink(f->view_path), f->path);
    ++links;
  }
  EXPECT_EQ(links, t.t->count - 1);
  EXPECT_EQ(fs::read_symlink("/tmp/lt/pkg/lib/d3/f3_5"), r + "/p3-1/lib/d3/f3_5");
  EXPECT_EQ(inst_test::ReadFile("/tmp/lt/pkg/lib/d4/f4_6"), "mine");
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("File '/tmp/lt/pkg/lib/d4/f4_6' is not a link, kept as it is"));
  fs::remove_all("/tmp/lt");
}

TEST_F(LdpathTest, HashOfTheExamples) {
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 0, 10240, nullptr), 0u);
  const struct {
    const char *text;
    uint32_t bucket;
  } cases[] = {{"", 0}, {"abc", 294}, {"abcd", 609}, {"/pkg/bin/ls", 2924}, {"\xff", 4095}};
  for (const auto &c : cases) EXPECT_EQ(inst_ldpath_file_map_hash(t.t, c.text), c.bucket) << c.text;
  EXPECT_EQ(inst_ldpath_file_map_hash(nullptr, "abc"), 0u);
}

TEST_F(LdpathTest, FirstRecordOfAViewPathWinsAndTheArrayGrows) {
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 0, 10240, nullptr), 0u);
  EXPECT_EQ(t.t->capacity, 0u);
  const char *r = "/opt/vexil/YKV/packages";
  for (int i = 0; i < 1025; ++i) {
    const std::string p = std::string(r) + "/a-1/lib/f" + std::to_string(i);
    ASSERT_EQ(inst_ldpath_file_table_insert_file("a-1", t.t, p.c_str(), "d1", nullptr, 3, 0), 0u);
  }
  EXPECT_EQ(t.t->count, 1025u);
  EXPECT_EQ(t.t->capacity, 2048u);
  // Another package with the same view path adds nothing.
  ASSERT_EQ(
      inst_ldpath_file_table_insert_file("b-1", t.t, (std::string(r) + "/b-1/lib/f7").c_str(), "d2", nullptr, 3, 0),
      0u);
  EXPECT_EQ(t.t->count, 1025u);
  EXPECT_STREQ(t.t->files[7]->path, "/opt/vexil/YKV/packages/a-1/lib/f7");
  EXPECT_STREQ(t.t->files[7]->view_path, "/pkg/lib/f7");
  // A digest longer than 32 characters is cut; the root goes before the view path only.
  const std::string sha(64, 'e');
  ASSERT_EQ(inst_ldpath_file_table_insert_file("b-1", t.t, (std::string(r) + "/b-1/etc/x").c_str(), sha.c_str(),
                                               "/mnt/r", 3, 0),
            0u);
  const inst_file *f = t.t->files[t.t->count - 1];
  EXPECT_EQ(std::string(f->md5), std::string(32, 'e'));
  EXPECT_STREQ(f->view_path, "/mnt/r/pkg/etc/x");
  EXPECT_STREQ(f->path, "/opt/vexil/YKV/packages/b-1/etc/x");
  uint8_t dup = 9;
  inst_file probe{const_cast<char *>("x"), const_cast<char *>("/pkg/lib/f7"), ""};
  EXPECT_EQ(inst_ldpath_file_map_insert_file(t.t, &probe, &dup), 0u);
  EXPECT_EQ(dup, 1);
  instcomm_file_table_delete(&t.t);
  EXPECT_EQ(t.t, nullptr);
  instcomm_file_table_delete(&t.t);
}

TEST_F(LdpathTest, ViewPaths) {
  const struct {
    uint8_t new_fmt;
    uint32_t domain;
    const char *path;
    const char *prefix;
    const char *view;  // nullptr: refused with 0x801
  } cases[] = {
      {0, 3, "/opt/vexil/YKV/packages/pkgA-1.0/lib/libx.so", nullptr, "/pkg/lib/libx.so"},
      {0, 3, "/opt/vexil/YKV/packages/pkgA-1.0/lib/libx.so", "/mnt/root", "/mnt/root/pkg/lib/libx.so"},
      {1, 3, "/opt/vexil/YKV/packages/pkgA-1.0/rp/bin/tool", nullptr, "/pkg/bin/tool"},
      {1, 3, "/opt/vexil/YKV/packages/pkgA-1.0/all/instances/1/bin/tool", nullptr, "/pkg/bin/tool"},
      {0, 2, "/opt/vexil/tessarin/packages/pkgB/etc/cfg", nullptr, "/opt/vexil/tessarin/etc/cfg"},
      // A view path never lies in a package root: this one is another package's file.
      {0, 2, "/opt/vexil/tessarin/packages/pkgB/packages/pkgC/etc/cfg", "/mnt/root", nullptr},
      {1, 2, "/opt/vexil/tessarin/packages/pkgB/rp/packages/pkgC/etc/cfg", nullptr, nullptr},
      {1, 3, "/opt/vexil/YKV/packages/pkgA-1.0/rp/usr/share/instances/x", nullptr, "/pkg/usr/share/instances/x"},
      {0, 3, "/opt/vexil/YKV/packages/pkgA-1.0", nullptr, nullptr},
      {1, 3, "/opt/vexil/YKV/packages/pkgA-1.0/rp", nullptr, nullptr},
      {0, 4, "/opt/vexil/YKV/packages/pkgA-1.0/lib/libx.so", nullptr, nullptr},
      {0, 1, "/opt/vexil/YKV/packages/pkgA-1.0/lib/libx.so", nullptr, nullptr},
      {0, 3, "/opt/vexil/tessarin/packages/pkgB/etc/cfg", nullptr, nullptr},
      {0, 3, "/x/opt/vexil/YKV/packages/pkgA-1.0/lib/libx.so", nullptr, nullptr},
      {0, 3, "/opt/vexil/YKV/packages/pkgA-1.0/../../../../etc/passwd", nullptr, nullptr},
      {0, 3, "/opt/vexil/YKV/packagesX/pkgA-1.0/lib/libx.so", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    g_inst_pkg_fmt_info.new_fmt = c.new_fmt;
    Text v;
    const uint64_t st = inst_ldpath_get_view_path(c.path, c.prefix, c.domain, &v.p);
    if (c.view == nullptr) {
      EXPECT_EQ(st, kFailed) << c.path;
      EXPECT_EQ(v.p, nullptr);
    } else {
      EXPECT_EQ(st, 0u) << c.path;
      EXPECT_EQ(v.str(), c.view);
    }
  }
  EXPECT_EQ(inst_ldpath_get_view_path(nullptr, nullptr, 3, nullptr), kInvalid);
}

// Card-type and instance filters of new-format packages, with a real
// instance file under the root.
TEST_F(LdpathTest, CardTypeAndInstanceFilters) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  const std::string root = "/tmp/r";
  fs::create_directories(root + "/root");
  const std::string r = "/opt/vexil/YKV/packages/pkgA-1.0";
  auto insert_all = [&](const std::vector<std::string> &rels) {
    Table t;
    EXPECT_EQ(inst_file_table_new(&t.t, 1, 16, 10240, nullptr), 0u);
    for (const auto &rel : rels) {
      EXPECT_EQ(inst_ldpath_file_table_insert_file("pkgA-1.0", t.t, (r + rel).c_str(), "m", root.c_str(), 3, 1), 0u)
          << rel;
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (uint32_t i = 0; i < t.t->count; ++i)
      got.emplace_back(t.t->files[i]->path + r.size(), t.t->files[i]->view_path);
    return got;
  };
  using Got = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::string> files = {"/rp/bin/a",
                                          "/RP/bin/b",
                                          "/all/bin/c",
                                          "/lc/bin/d",
                                          "/r/bin/e",
                                          "/all/instances/1/bin/x",
                                          "/all/instances/10/bin/y",
                                          "/all/instances/2/bin/z",
                                          "/all/bin/x"};
  // No instance file: instance directories count for no card.
  EXPECT_EQ(insert_all(files), (Got{{"/rp/bin/a", "/tmp/r/pkg/bin/a"},
                                    {"/RP/bin/b", "/tmp/r/pkg/bin/b"},
                                    {"/all/bin/c", "/tmp/r/pkg/bin/c"},
                                    {"/r/bin/e", "/tmp/r/pkg/bin/e"},
                                    {"/all/bin/x", "/tmp/r/pkg/bin/x"}}));
  // Instances 0 and 1: instance 1's file is taken, 10 and 2 are not, and the
  // plain file of the same view path comes second.
  std::ofstream(root + "/root/card_instances.txt") << "inst 0,1\n";
  EXPECT_EQ(insert_all(files), (Got{{"/rp/bin/a", "/tmp/r/pkg/bin/a"},
                                    {"/RP/bin/b", "/tmp/r/pkg/bin/b"},
                                    {"/all/bin/c", "/tmp/r/pkg/bin/c"},
                                    {"/r/bin/e", "/tmp/r/pkg/bin/e"},
                                    {"/all/instances/1/bin/x", "/tmp/r/pkg/bin/x"}}));
  char list[16] = "untouched";
  EXPECT_EQ(read_card_instance_from_file(root.c_str(), list, sizeof list), 0u);
  EXPECT_STREQ(list, "0,1");
  // Without a closing newline the last instance stays whole.
  std::ofstream(root + "/root/card_instances.txt", std::ios::trunc) << "inst 0,1";
  EXPECT_EQ(read_card_instance_from_file(root.c_str(), list, sizeof list), 0u);
  EXPECT_STREQ(list, "0,1");
  std::ofstream(root + "/root/card_instances.txt", std::ios::trunc) << "nospace\n";
  EXPECT_EQ(read_card_instance_from_file(root.c_str(), list, sizeof list), kFailed);
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 16, 10240, nullptr), 0u);
  EXPECT_EQ(inst_ldpath_file_table_insert_file("pkgA-1.0", t.t, (r + "/rp/bin/a").c_str(), "m", root.c_str(), 3, 1),
            kFailed);
  EXPECT_EQ(t.t->count, 0u);
  fs::remove(root + "/root/card_instances.txt");
  strcpy(list, "untouched");
  EXPECT_EQ(read_card_instance_from_file(root.c_str(), list, sizeof list), 0u);
  EXPECT_STREQ(list, "untouched");
  // A card type without a name takes the files for all cards only.
  EXPECT_EQ(inst_ldpath_file_table_insert_file("pkgA-1.0", t.t, (r + "/rp/bin/a").c_str(), "m", nullptr, 3, 100), 0u);
  EXPECT_EQ(inst_ldpath_file_table_insert_file("pkgA-1.0", t.t, (r + "/all/bin/a").c_str(), "m", nullptr, 3, 100), 0u);
  ASSERT_EQ(t.t->count, 1u);
  EXPECT_STREQ(t.t->files[0]->view_path, "/pkg/bin/a");
}

TEST_F(LdpathTest, FilesOutsideThePackageDirectoryAreSkippedWithANote) {
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 16, 10240, nullptr), 0u);
  for (const char *p : {"/etc/pkgA.conf", "/opt/vexil/YKV/packages/pkgA-1.0/a/../../../x",
                        "/opt/vexil/YKV/packages/pkgA-1.0//x", "/opt/vexil/YKV/packages/pkgA-1.0/"}) {
    EXPECT_EQ(inst_ldpath_file_table_insert_file("pkgA-1.0", t.t, p, "m", nullptr, 4, 0), 0u) << p;
  }
  EXPECT_EQ(t.t->count, 0u);
  EXPECT_NE(
      inst_test::InstallLogText().find("DEBUG INFO: Error! File '/etc/pkgA.conf' is not in package root,  skipping\n"),
      std::string::npos);
  EXPECT_EQ(inst_ldpath_file_table_insert_file("pkgA-1.0", t.t, "/x", "m", nullptr, 1, 0), kFailed);
  EXPECT_EQ(inst_ldpath_file_table_insert_file(nullptr, t.t, "/x", "m", nullptr, 3, 0), kInvalid);
}

TEST_F(LdpathTest, LoadPathStringJoinAndSplit) {
  char *entries[] = {const_cast<char *>("a-1-r1"), nullptr, const_cast<char *>(""), const_cast<char *>("b-2-r1")};
  Text s;
  ASSERT_EQ(instcomm_ldpath_create_ldpath_str2(entries, 4, &s.p), 0u);
  EXPECT_EQ(s.str(), "a-1-r1::b-2-r1");
  Text empty;
  ASSERT_EQ(instcomm_ldpath_create_ldpath_str2(nullptr, 0, &empty.p), 0u);
  EXPECT_EQ(empty.str(), "");
  installed_rpm_entry recs[3] = {};
  recs[0].install_path = const_cast<char *>("a-1-r1");
  recs[2].install_path = const_cast<char *>("c-3-r2");
  Text r;
  ASSERT_EQ(instcomm_ldpath_create_ldpath_str(recs, 3, &r.p, nullptr), 0u);
  EXPECT_EQ(r.str(), "a-1-r1:c-3-r2");
  EXPECT_EQ(LdpathLog(),
            "Entering function instcomm_ldpath_create_ldpath_str2, num pkg 4\n Loadpath str: a-1-r1::b-2-r1\n"
            "Leaving  function instcomm_ldpath_create_ldpath_str2, rc = 0\n"
            "Entering function instcomm_ldpath_create_ldpath_str2, num pkg 0\n Loadpath str: \n"
            "Leaving  function instcomm_ldpath_create_ldpath_str2, rc = 0\n"
            "Entering function instcomm_ldpath_create_ldpath_str, num pkg 3\nLoadpath str: a-1-r1:c-3-r2\n"
            "Leaving  function instcomm_ldpath_create_ldpath_str, rc = 0\n");

  const struct {
    const char *in;
    std::vector<std::string> out;
  } cases[] = {{"a:b::c:", {"a", "b", "c"}}, {"", {}}, {":::", {}}, {" a:b b:a", {" a", "b b", "a"}}};
  for (const auto &c : cases) {
    char **list = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(c.in, &list, &n, nullptr), 0u);
    std::vector<std::string> got;
    for (uint32_t i = 0; i < n; ++i) {
      got.emplace_back(list[i]);
      free(list[i]);
    }
    free(list);
    EXPECT_EQ(got, c.out) << c.in;
    if (c.out.empty()) {
      EXPECT_EQ(list, nullptr);
    }
  }
  char **list = reinterpret_cast<char **>(0x1);
  uint32_t n = 7;
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(nullptr, &list, &n, &err), 0u);
  EXPECT_EQ(n, 7u);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err, "E:Hit an unexpected NULL pointer while getting packages from loadpath string;");
  free(err);
  EXPECT_NE(LdpathLog().find("Number of packages: 3\n     Package 0: a\n    Package 1: b\n    Package 2: c\n"),
            std::string::npos);
}

TEST_F(LdpathTest, LoadPathFileLayoutAndReading) {
  const std::string root = "/tmp/w";
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("a-1:b-2", root.c_str(), 4, nullptr), 0u);
  const std::string text = inst_test::ReadFile(root + "/install/instdb/local/ykv_ldpath.txt");
  const std::regex layout(
      "# LC YKV Loadpath \n# Updated on [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \n"
      "# Updated by [^ ]+ \\(pid \\d+\\) \n\na-1:b-2\n");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  struct stat st;
  ASSERT_EQ(stat((root + "/install/instdb/local").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((root + "/install/instdb/local/ykv_ldpath.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const struct {
    const char *content;
    const char *want;  // nullptr: out pointer untouched
  } cases[] = {{"# h\n\n  \t\na-1:b-2\n", "a-1:b-2"},
               {"# h\nfirst\nsecond\n", "second"},
               {"  lead\n", "  lead"},
               {"crlf\r\n", "crlf\r"},
               {"last", "last"},
               {"# only\n\n   \n", nullptr},
               {"  # hidden\n", nullptr}};
  const std::string file = root + "/install/instdb/local/zeb_ldpath.txt";
  for (const auto &c : cases) {
    std::ofstream(file, std::ios::trunc) << c.content;
    char *got = const_cast<char *>("untouched");
    ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&got, root.c_str(), 6, nullptr), 0u) << c.content;
    if (c.want == nullptr) {
      EXPECT_STREQ(got, "untouched");
    } else {
      EXPECT_STREQ(got, c.want);
      free(got);
    }
  }
  // An empty load path reads back as none.
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", root.c_str(), 2, nullptr), 0u);
  char *got = nullptr;
  EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&got, root.c_str(), 2, nullptr), 0u);
  EXPECT_EQ(got, nullptr);
  for (uint32_t d : {1u, 5u, 0u, 7u}) {
    char *err = nullptr;
    EXPECT_EQ(instcomm_ldpath_write_local_ldpath("x", root.c_str(), d, &err), kFailed);
    EXPECT_STREQ(err, "E:Failed to get local loadpath filename;");
    free(err);
    EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&got, root.c_str(), d, nullptr), kFailed);
  }
  EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&got, "/tmp/none", 3, nullptr), instcomm_status_errno(ENOENT));
  // A root that would not fit the name is refused, not cut to another file.
  const std::string long_root(4090, 'r');
  EXPECT_EQ(instcomm_ldpath_write_local_ldpath("x", ("/tmp/" + long_root).c_str(), 3, nullptr), kInvalid);
}

// The load-path file is the library's own, replaced whole by a rename: a link
// at its name is refused by the reader, whether it leads to a well-formed
// load-path file, to nothing, or to a file of the kernel's that would wait
// (/proc/kmsg); nothing is read through it, the link stays, and the error text
// and the install log name the file and say why. The writer writes nothing
// through it either: the rename replaces the link with the file.
TEST_F(LdpathTest, LinkAtTheLoadPathFileIsNotFollowed) {
  const std::string root = "/tmp/linked";
  const std::string dir = root + "/install/instdb/local";
  const std::string file = dir + "/ykv_ldpath.txt";
  const std::string elsewhere = root + "/elsewhere";
  fs::create_directories(dir);
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("other-1:other-2", root.c_str(), 3, nullptr), 0u);
  fs::rename(file, elsewhere);
  const std::string well_formed = inst_test::ReadFile(elsewhere);
  const std::string nowhere = root + "/nowhere";
  enum Entry { kRead, kWrite };
  const struct {
    Entry entry;
    std::string target;
  } cases[] = {{kRead, elsewhere},  {kRead, nowhere},  {kRead, "/proc/kmsg"},
               {kWrite, elsewhere}, {kWrite, nowhere}, {kWrite, "/proc/kmsg"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.entry == kRead ? "read" : "written") + " through a link to " + c.target);
    fs::remove(file);
    fs::create_symlink(c.target, file);
    const size_t logged = inst_test::InstallLogText().size();
    char *got = nullptr;
    char *err = nullptr;
    alarm(60);  // a read that blocks ends the test program
    const uint64_t st = c.entry == kRead ? instcomm_ldpath_get_local_ldpath_str(&got, root.c_str(), 3, &err)
                                         : instcomm_ldpath_write_local_ldpath("mine-1", root.c_str(), 3, &err);
    alarm(0);
    EXPECT_EQ(got, nullptr);
    free(got);
    EXPECT_EQ(inst_test::ReadFile(elsewhere), well_formed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    if (c.entry == kWrite) {
      EXPECT_EQ(st, 0u);
      EXPECT_EQ(err, nullptr);
      free(err);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      Text back;
      EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&back.p, root.c_str(), 3, nullptr), 0u);
      EXPECT_EQ(back.str(), "mine-1");
      continue;
    }
    EXPECT_EQ(st, instcomm_status_errno(ELOOP));
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(file, ec), c.target);
    const std::string why = " is a symbolic link, not read: the loadpath file must be a regular file";
    EXPECT_EQ(std::string(err != nullptr ? err : "<none>"), "E:Loadpath file " + file + why +
                                                                ";E:Failed to fopen() file " + file +
                                                                " (Too many levels of symbolic links);");
    free(err);
    EXPECT_THAT(inst_test::InstallLogText().substr(logged),
                HasSubstr("Error! Loadpath file '" + file + "'" + why + "\n"));
  }
}

// A write that fails (here: the disk is full) leaves the old file whole.
TEST_F(LdpathTest, LoadPathFileSurvivesAFailedWrite) {
  const std::string dir = "/tmp/full/install/instdb/local";
  fs::create_directories(dir);
  ASSERT_EQ(mount("none", dir.c_str(), "tmpfs", 0, "size=8k"), 0);
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("old-1:old-2", "/tmp/full", 3, nullptr), 0u);
  const std::string before = inst_test::ReadFile(dir + "/ykv_ldpath.txt");
  const std::string huge(64 * 1024, 'x');
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_write_local_ldpath(huge.c_str(), "/tmp/full", 3, &err), instcomm_status_errno(ENOSPC));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("Failed to fopen() loadpath file /tmp/full/install/instdb/local/ykv_ldpath.txt"),
            std::string::npos);
  free(err);
  EXPECT_EQ(inst_test::ReadFile(dir + "/ykv_ldpath.txt"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The test marker stands for an open that fails: the old file stays too.
  std::ofstream("/tmp/err_msg_UT_stub_in_ldpath_file_open") << "";
  EXPECT_NE(instcomm_ldpath_write_local_ldpath("new", "/tmp/full", 3, nullptr), 0u);
  EXPECT_EQ(inst_test::ReadFile(dir + "/ykv_ldpath.txt"), before);
  EXPECT_FALSE(fs::exists("/tmp/err_msg_UT_stub_in_ldpath_file_open"));
  EXPECT_EQ(instcomm_ldpath_write_local_ldpath("new", "/tmp/full", 3, nullptr), 0u);
  umount(dir.c_str());
}

TEST_F(LdpathTest, SettingsAndEcho) {
  EXPECT_STREQ(instcomm_ldpath_get_card_type_str(254), "max");
  EXPECT_STREQ(instcomm_ldpath_get_card_type_str(1), "rp");
  EXPECT_EQ(instcomm_ldpath_get_card_type_str(16), nullptr);
  EXPECT_EQ(instcomm_ldpath_get_card_type_str(253), nullptr);
  for (uint32_t k : {0u, 7u}) EXPECT_STREQ(inst_ldpath_domain_name(k), "unknown");

  const std::string prefix0 = "DEBUG [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} : ";
  const std::string prefix1 = "DEBUG [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} pid \\d+, tid \\d+ : ";
  const std::string prefix2 =
      "DEBUG [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} pid \\d+, tid \\d+, "
      "instcomm_ldpath_set_debug_prefix_type, \\d+ : ";
  ::testing::internal::CaptureStderr();
  instcomm_ldpath_set_debug_verbosity_level(1);
  instcomm_ldpath_get_card_type_str(255);
  instcomm_ldpath_set_debug_verbosity_level(2);
  instcomm_ldpath_set_debug_prefix_type(1);
  instcomm_ldpath_set_debug_prefix_type(5);
  instcomm_ldpath_set_debug_verbosity_level(0);
  instcomm_ldpath_set_debug_prefix_type(0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::regex want(prefix0 + "instcomm_ldpath_get_card_type_str: Invalid card type=255 is passed\n" + prefix0 +
                        "Set verbose level 2\n" + prefix1 + "Set debug prefix type 1\n" + prefix2 +
                        "Set debug prefix type 5\n");
  EXPECT_TRUE(std::regex_match(err, want)) << err;
  instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(65537));
  EXPECT_EQ(instcomm_ldpath_get_debug_verbosity_level(), 1);
  instcomm_ldpath_set_debug_verbosity_level(0);

  // The root setters keep a copy: the caller's buffer may go.
  char buf[32] = "/mnt/view";
  const char *before_pkg = g_install_ykv_package_root;
  instcomm_set_install_view_root(buf);
  strcpy(buf, "/changed");
  EXPECT_STREQ(g_install_view_ykv_root, "/mnt/view");
  EXPECT_STREQ(g_install_view_zeb_root, "/pkg");
  EXPECT_STREQ(g_install_view_tessarin_root, "/opt/vexil/tessarin");
  EXPECT_EQ(g_install_ykv_package_root, before_pkg);
  instcomm_set_install_view_root("/pkg");
  EXPECT_STREQ(g_install_view_ykv_root, "/pkg");
}

installed_rpm_entry Rec(const char *name, const char *ver, uint8_t smu, uint8_t pi, uint8_t opt, int64_t bt) {
  installed_rpm_entry e{};
  e.pkg_name = const_cast<char *>(name);
  e.pkg_ver = const_cast<char *>(ver);
  e.install_path = const_cast<char *>(name);
  e.valid = 1;
  e.is_smu_pkg = smu;
  e.is_pi_pkg = pi;
  e.is_optional_pkg = opt;
  e.buildtime = bt;
  return e;
}

TEST_F(LdpathTest, LoadPathOrder) {
  auto cmp = [](installed_rpm_entry a, installed_rpm_entry b) { return inst_ldpath_pkg_package_compare(&a, &b); };
  EXPECT_LT(cmp(Rec("z", "1", 1, 0, 0, 0), Rec("a", "1", 0, 0, 0, 0)), 0);  // SMU first
  EXPECT_GT(cmp(Rec("a", "1", 1, 1, 0, 0), Rec("z", "1", 0, 0, 0, 0)), 0);  // PI last, SMU or not
  EXPECT_LT(cmp(Rec("p", "1.10", 0, 0, 0, 0), Rec("p", "1.9", 0, 0, 0, 0)), 0);
  // Versions the rules rank alike (the version comparison stops at the
  // shorter one) go higher first all the same, whichever comes first.
  EXPECT_GT(cmp(Rec("p", "1.0", 0, 0, 0, 0), Rec("p", "1.0.1", 0, 0, 0, 0)), 0);
  EXPECT_LT(cmp(Rec("p", "1.0.1", 0, 0, 0, 0), Rec("p", "1.0", 0, 0, 0, 0)), 0);
  EXPECT_LT(cmp(Rec("z", "1", 1, 0, 0, 200), Rec("a", "1", 1, 0, 0, 100)), 0);  // newer SMU first
  EXPECT_GT(cmp(Rec("z", "1", 1, 0, 0, 200), Rec("a", "1", 1, 0, 0, 0)), 0);    // else by name
  EXPECT_LT(cmp(Rec("p", "1", 1, 0, 0, 0), Rec("p", "2", 0, 0, 0, 0)), 0);      // same name, SMU first
  EXPECT_LT(cmp(Rec("z", "1", 0, 0, 1, 0), Rec("a", "1", 0, 0, 0, 0)), 0);      // optional first
  // Two versions of one SMU with one build time: the higher first.
  EXPECT_GT(cmp(Rec("p", "1.0", 1, 0, 0, 5), Rec("p", "1.1", 1, 0, 0, 5)), 0);
  EXPECT_LT(cmp(Rec("p", "1.1", 1, 0, 0, 5), Rec("p", "1.0", 1, 0, 0, 5)), 0);
  EXPECT_EQ(inst_ldpath_pkg_package_compare(nullptr, nullptr), 0);

  // A mix the rules do not order strictly sorts within the array.
  std::vector<installed_rpm_entry> mix;
  for (int i = 0; i < 200; ++i) {
    static const char *names[] = {"p", "q", "p", "r"};
    static const char *vers[] = {"1.2", "1", "1.10", "2"};
    mix.push_back(Rec(names[i % 4], vers[(i / 4) % 4], static_cast<uint8_t>(i % 3 == 0),
                      static_cast<uint8_t>(i % 7 == 0), static_cast<uint8_t>(i % 5 == 0), i % 11));
  }
  auto *arr = static_cast<installed_rpm_entry *>(malloc(mix.size() * sizeof(installed_rpm_entry)));
  memcpy(arr, mix.data(), mix.size() * sizeof(installed_rpm_entry));
  EXPECT_EQ(instcomm_ldpath_sort_package_list(arr, static_cast<uint32_t>(mix.size()), nullptr, nullptr), 0u);
  size_t pi_seen = 0;
  for (size_t i = 0; i < mix.size(); ++i) {
    if (arr[i].is_pi_pkg != 0) {
      ++pi_seen;
    } else {
      EXPECT_EQ(pi_seen, 0u) << "a PI package before a non-PI one at " << i;
    }
  }
  free(arr);
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_sort_package_list(nullptr, 0, nullptr, &err), kInvalid);
  EXPECT_STREQ(err, "E:Hit an unexpected error while getting the list of packages to sort from loadpath;");
  free(err);
}

// The files listing as rpm prints it with mark m: a header record (the word
// "@@PKG" and its fields) and file records "<mode> <digest> <path>".
constexpr char kMark[] = "0123456789abcdef0123456789abcdef";
std::string Header(const std::vector<std::string> &fields, const std::string &m = kMark) {
  std::string r = "\a" + m + "@@PKG";
  for (const std::string &f : fields) r += "\v" + m + f;
  return r + "\n";
}
std::string FileRecord(const std::string &body, const std::string &m = kMark) { return "\a" + m + body + "\n"; }

// The listing of every package's files is read as rpm -q would find each
// package asked for: by name, else name-version, else name-version-release,
// exactly once; anything else leaves the packages to their own query.
TEST(LdpathFilesListing, FindsEachPackageAsRpmDoes) {
  using inst::ldpath::BatchFiles;
  using inst::ldpath::ParseAllOutput;
  const std::string text = Header({"a", "1.0", "1", "1700000000", "4"}) + FileRecord("33188 d41d /opt/a/x") +
                           Header({"tz", "2025b", "1", "1700000001", "7"}) + FileRecord("33188 d41d /opt/tz/old") +
                           Header({"tz", "2026f", "1", "1700000002", "9"}) + FileRecord("33188 d41d /opt/tz/new") +
                           FileRecord("16877  /opt/tz") + Header({"empty", "1", "1", "1700000003", "12"});
  auto lines_of = [&](const BatchFiles &b, size_t i) {
    return text.substr(b.ranges[i].first, b.ranges[i].second - b.ranges[i].first);
  };
  BatchFiles b;
  ASSERT_TRUE(ParseAllOutput(text, kMark, {"tz-2026f-1", "a", "tz-2025b", "empty-1-1"}, &b));
  EXPECT_EQ(lines_of(b, 0), FileRecord("33188 d41d /opt/tz/new") + FileRecord("16877  /opt/tz"));
  EXPECT_EQ(lines_of(b, 1), FileRecord("33188 d41d /opt/a/x"));
  EXPECT_EQ(lines_of(b, 2), FileRecord("33188 d41d /opt/tz/old"));
  EXPECT_EQ(lines_of(b, 3), "");
  EXPECT_EQ(b.file_records, 4u);
  EXPECT_EQ(b.known, (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(b.stamps, (std::vector<std::string>{"tz 2026f 1 1700000002 9", "a 1.0 1 1700000000 4",
                                                "tz 2025b 1 1700000001 7", "empty 1 1 1700000003 12"}));
  const struct {
    std::string text;
    std::vector<std::string> packages;
  } refused[] = {
      {text, {"tz"}},                                      // two packages of that name
      {text, {"b-1.0-1"}},                                 // not installed
      {FileRecord("33188 d41d /x") + text, {"a"}},         // a file before any package
      {text + FileRecord("garbage"), {"a"}},               // a record that is neither
      {text + "garbage\n", {"a"}},                         // a line before any record
      {"garbage\n" + text, {"a"}},                         // (or after the first)
      {Header({"a", "1.0"}), {"a"}},                       // a header without its release
      {Header({"a", "1.0", "1"}), {"a"}},                  // nor its install time
      {Header({"a", "1.0", "1", "17"}), {"a"}},            // nor its record number
      {Header({"a", "1.0", "1", "17x", "4"}), {"a"}},      // an install time that is no number
      {Header({"a", "1.0", "1", "17", "4x"}), {"a"}},      // a record number that is no number
      {Header({"a", "1.0", "1", "17", "4", "x"}), {"a"}},  // a field too many
      {Header({"", "1.0", "1", "17", "4"}), {"a"}},        // an empty name
      {text.substr(0, text.size() - 1), {"a"}},            // cut: the last record has no line end
      {Header({"a", "1.0", "1", "17", "4"}, "fedcba9876543210fedcba9876543210"), {"a"}},  // another mark
  };
  for (const auto &r : refused) EXPECT_FALSE(ParseAllOutput(r.text, kMark, r.packages, &b)) << r.packages[0];
  EXPECT_FALSE(ParseAllOutput(text, "", {"a"}, &b));
}

// A header holds any text: a NAME or a path with line feeds, blanks, tabs,
// BEL and VT, that spell out whole records of another package. Only records
// that carry the listing's mark count, and each value is read whole: what a
// package's texts spell out stays its own name or path, in the listing of
// every package and in a batch alike.
TEST(LdpathFilesListing, TextsSpellingOutRecordsAreReadWhole) {
  using inst::ldpath::BatchFiles;
  using inst::ldpath::ParseAllOutput;
  using inst::ldpath::ParseBatchOutput;
  // What old listings of blanks and line feeds took for another package's
  // header and file, and the same with BEL and VT and a guessed mark.
  const std::string forged_plain = "x 1 1 1 1\n@@PKG v-1.0 9 9 9 9\n33188 d /opt/v-1.0/forged";
  const std::string forged_marked =
      "x\n" + Header({"v-1.0", "9", "9", "9", "9"}, "guess") + FileRecord("33188 d /opt/v-1.0/forged", "guess");
  const std::string victim = Header({"v", "1.0", "1", "1700000001", "8"}) + FileRecord("33188 d /opt/v-1.0/own");
  for (const std::string &forged : {forged_plain, forged_marked}) {
    SCOPED_TRACE(forged);
    const struct {
      const char *what;
      std::string evil;  // the forging package's records
      std::string path;  // the path of its one file, as read
    } cases[] = {
        {"by its name", Header({forged, "1.0", "1", "1700000000", "5"}) + FileRecord("33188 d /opt/e/f"), "/opt/e/f"},
        {"by a path", Header({"e", "1.0", "1", "1700000000", "5"}) + FileRecord("33188 d /opt/e/f" + forged),
         "/opt/e/f" + forged},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string text = c.evil + victim;
      auto records_of = [&](const BatchFiles &b, size_t i) {
        return text.substr(b.ranges[i].first, b.ranges[i].second - b.ranges[i].first);
      };
      BatchFiles all;
      ASSERT_TRUE(ParseAllOutput(text, kMark, {"v-1.0"}, &all));
      EXPECT_EQ(records_of(all, 0), FileRecord("33188 d /opt/v-1.0/own"));
      EXPECT_EQ(all.stamps, std::vector<std::string>{"v 1.0 1 1700000001 8"});
      const std::string evil_name = c.path == "/opt/e/f" ? forged : "e";
      BatchFiles batch;
      ASSERT_TRUE(ParseBatchOutput(text, kMark, {evil_name, "v-1.0"}, &batch));
      EXPECT_EQ(records_of(batch, 1), FileRecord("33188 d /opt/v-1.0/own"));
      EXPECT_EQ(batch.file_records, 2u);
      EXPECT_EQ(records_of(batch, 0), FileRecord("33188 d " + c.path));
    }
  }
}

}  // namespace
