// The load path against real packages built with rpmbuild and installed into
// a private RPM database: the load path and the view links it makes are
// checked against what rpm itself lists.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testkit/file_text.h"
#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"
#include "ldpath/ldpath_test_util.h"
#include "peak_memory.h"

namespace fs = std::filesystem;
using inst_test::PeakGrowth;
using inst_test::RpmEntry;
using inst_test::RpmSpec;
using ::testing::HasSubstr;

// In the test helpers' namespace, so they need no qualifier.
namespace ldpath_test {
namespace {

// Occurrences of needle in hay.
size_t Count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

// The parts of text between seps (none after the last sep).
std::vector<std::string> Split(const std::string &text, char sep) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find(sep, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The separators of the oracle's own queries (records, fields): texts of the
// fixtures may hold blanks, tabs and line feeds, never these.
constexpr char kRs = '\x1e', kFs = '\x1f';

// Whether name can stand in a load path (entries split at ':', blanks and
// control characters are not carried).
bool LoadPathName(const std::string &name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == ':') return false;
  }
  return !name.empty();
}

struct Pkg {
  std::string name, version, release;
  bool smu = false, pi = false, optional = false;
  long buildtime = 1700000000;
};

// What rpm lists of the installed packages, and the load path and view that
// follow from it: packages in load-path order (SMUs first, newer build first;
// then optional ones; PI packages last; else by name), and for every view
// path the first package's file.
struct Oracle {
  std::vector<std::string> entries;
  std::map<std::string, std::string> links;

  static Oracle Of(const std::string &root, bool new_fmt, const std::string &view_root, const std::string &card,
                   const std::set<std::string> &instances) {
    const std::string r = root.empty() ? "" : " --root '" + root + "'";
    std::string out;
    std::string qf = "%{NAME}";
    for (const char *tag : {"%{VERSION}", "%{RELEASE}", "%{BUILDTIME}", "%{GROUP}"}) qf += kFs + std::string(tag);
    EXPECT_EQ(inst_test::ShellOut("rpm -qa" + r + " --qf '" + qf + kRs + "'", out), 0);
    std::vector<Pkg> pkgs;
    for (const std::string &l : Split(out, kRs)) {
      const std::vector<std::string> f = Split(l, kFs);
      EXPECT_EQ(f.size(), 5u) << l;
      if (f.size() != 5) continue;
      Pkg p{f[0], f[1], f[2]};
      const std::string &group = f[4];
      p.buildtime = std::stol(f[3]);
      // The installed list passes over a package of such a name.
      if (!LoadPathName(p.name)) continue;
      if (new_fmt) {
        p.smu = group.find("Packagetype:SMU;") != std::string::npos;
        p.optional = group.find("Packagepresence:OPTIONAL;") != std::string::npos;
      } else {
        p.smu = group.find("/SMU/") != std::string::npos;
        p.optional = group.find("/OPTIONAL/") != std::string::npos;
        p.pi = group.size() >= 3 && group.compare(group.size() - 3, 3, "/PI") == 0;
      }
      p.pi = p.pi || p.name.find("okmykv") != std::string::npos;
      p.optional = p.optional || p.name.find("mpls") != std::string::npos;
      pkgs.push_back(p);
    }
    std::sort(pkgs.begin(), pkgs.end(), [](const Pkg &a, const Pkg &b) {
      return std::make_tuple(a.pi, !a.smu, !a.optional, a.smu ? -a.buildtime : 0, a.name) <
             std::make_tuple(b.pi, !b.smu, !b.optional, b.smu ? -b.buildtime : 0, b.name);
    });
    Oracle o;
    for (const Pkg &p : pkgs) {
      const std::string entry = p.name + "-" + p.version + (new_fmt ? "-" + p.release : "");
      o.entries.push_back(entry);
      std::string files;
      EXPECT_EQ(inst_test::ShellOut("rpm -q" + r + " --qf '[%{FILEMODES}" + kFs + "%{FILENAMES}" + kRs + "]' " + entry,
                                    files),
                0);
      const std::string dir = "/opt/vexil/YKV/packages/" + entry + "/";
      for (const std::string &l : Split(files, kRs)) {
        const size_t tab = l.find(kFs);
        const unsigned mode = static_cast<unsigned>(std::stoul(l.substr(0, tab)));
        const std::string path = l.substr(tab + 1);
        if ((mode & 0xF000) == 0x4000 || path.rfind(dir, 0) != 0) continue;
        std::string rest = path.substr(dir.size() - 1);  // "/..."
        if (new_fmt) {
          const size_t s = rest.find('/', 1);
          std::string card_dir = rest.substr(1, s - 1);
          for (char &ch : card_dir) ch = static_cast<char>(tolower(ch));
          if (card_dir != "all" && card_dir != card) continue;
          rest = rest.substr(s);
          if (rest.rfind("/instances/", 0) == 0) {
            const size_t e = rest.find('/', 11);
            if (!instances.count(rest.substr(11, e - 11))) continue;
            rest = rest.substr(e);
          }
        }
        o.links.emplace(root + view_root + rest, path);  // the first package keeps it
      }
    }
    return o;
  }

  std::string Ldpath() const {
    std::string s;
    for (const auto &e : entries) s += (s.empty() ? "" : ":") + e;
    return s;
  }
};

// The package file `from`, written to `to` with equal-length texts replaced in
// its header (the payload is left alone) and the header's own digests made to
// match: rpm installs it with the whole-file digests skipped and then lists it
// like any other package. rpmbuild refuses such names and groups itself.
std::string PatchedRpm(const std::string &from, const std::vector<std::pair<std::string, std::string>> &edits,
                       const std::string &to) {
  std::string b = inst_test::ReadFile(from);
  auto be32 = [&](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<size_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<size_t>(static_cast<unsigned char>(b[at + 2])) << 8 | static_cast<unsigned char>(b[at + 3]);
  };
  auto header_end = [&](size_t at) { return at + 16 + 16 * be32(at + 8) + be32(at + 12); };
  const size_t sig = 96, sig_end = header_end(sig), h = (sig_end + 7) / 8 * 8, h_end = header_end(h);
  const std::string old_h = b.substr(h, h_end - h);
  std::string new_h = old_h;
  for (const auto &[a, c] : edits) {
    if (a.size() != c.size() || new_h.find(a) == std::string::npos) return "";
    for (size_t at = new_h.find(a); at != std::string::npos; at = new_h.find(a, at + c.size())) {
      new_h.replace(at, a.size(), c);
    }
  }
  std::string sig_text = b.substr(sig, sig_end - sig);
  for (const EVP_MD *md : {EVP_sha1(), EVP_sha256()}) {
    auto hex = [&](const std::string &data) {
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
      std::string out;
      char two[3];
      for (unsigned i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        out += two;
      }
      return out;
    };
    const std::string was = hex(old_h);
    const size_t at = sig_text.find(was);
    if (at == std::string::npos) return "";
    sig_text.replace(at, was.size(), hex(new_h));
  }
  b.replace(sig, sig_text.size(), sig_text);
  b.replace(h, new_h.size(), new_h);
  std::ofstream(to, std::ios::binary | std::ios::trunc) << b;
  return to;
}

std::string Path(bool new_fmt, const std::string &entry, const std::string &rest) {
  return "/opt/vexil/YKV/packages/" + entry + (new_fmt ? "/all" : "") + rest;
}

class LdpathRpmTest : public RealPackagesTest {
 protected:
  LdpathRpmTest() : RealPackagesTest("/opt/vexil/YKV /opt/view /var/log/inst_loadpath_log") {}

  // Builds and installs the fixture set of a format; "" on success.
  static std::string InstallSet(bool new_fmt, const std::string &root) {
    auto group = [&](const char *type, const char *presence, bool pi) {
      if (new_fmt) return inst_test::NewFormatGroup("OKM-YKV", {{"Packagetype", type}, {"Packagepresence", presence}});
      return std::string("YKV/sys/base/x/") + type + "/" + presence + (pi ? "/PI" : "/NO");
    };
    const std::string rel = new_fmt ? "-1" : "";
    auto P = [&](const std::string &entry, const std::string &rest) { return Path(new_fmt, entry, rest); };
    const std::string base = "base-1.0" + rel, smu = "fix-1.0" + rel, pi = "okmykv-pi-1.0" + rel,
                      opt = "mpls-1.0" + rel, old = "older-2.0" + rel;
    std::vector<RpmSpec> specs = {
        Spec("base", "1.0", "1", group("BASE", "MANDATORY", false), 1700000000,
             {{P(base, "/bin/tool"), RpmEntry::kFile, "base tool"},
              {P(base, "/lib/libx.so"), RpmEntry::kFile, "base lib"},
              {P(base, "/etc/my file.conf"), RpmEntry::kFile, "blank"},
              {P(base, "/bin/ln"), RpmEntry::kLink, "tool"},
              {P(base, "/var/ghost.log"), RpmEntry::kGhost, ""},
              {P(base, "/share"), RpmEntry::kDir, ""},
              {"/opt/other/base-outside.conf", RpmEntry::kFile, "outside"}}),
        Spec("fix", "1.0", "1", group("SMU", "MANDATORY", false), 1700000500,
             {{P(smu, "/lib/libx.so"), RpmEntry::kFile, "smu lib"}, {P(smu, "/bin/fixtool"), RpmEntry::kFile, "x"}}),
        Spec("older", "2.0", "1", group("SMU", "MANDATORY", false), 1700000100,
             {{P(old, "/lib/libx.so"), RpmEntry::kFile, "older lib"},
              {P(old, "/bin/fixtool"), RpmEntry::kFile, "y"},
              {P(old, "/bin/oldtool"), RpmEntry::kFile, "z"}}),
        Spec("okmykv-pi", "1.0", "1", group("BASE", "MANDATORY", true), 1700000000,
             {{P(pi, "/lib/libx.so"), RpmEntry::kFile, "pi lib"}, {P(pi, "/bin/pionly"), RpmEntry::kFile, "p"}}),
        Spec("mpls", "1.0", "1", group("BASE", "OPTIONAL", false), 1700000000,
             {{P(opt, "/bin/tool"), RpmEntry::kFile, "opt tool"}}),
    };
    if (new_fmt) {
      // Card-type and instance directories.
      auto &files = specs[0].files;
      const std::string d = "/opt/vexil/YKV/packages/" + base;
      files.push_back({d + "/rp/bin/rponly", RpmEntry::kFile, "rp"});
      files.push_back({d + "/RP/bin/rpupper", RpmEntry::kFile, "RP"});
      files.push_back({d + "/lc/bin/lconly", RpmEntry::kFile, "lc"});
      files.push_back({d + "/all/instances/1/bin/inst", RpmEntry::kFile, "i1"});
      files.push_back({d + "/all/instances/10/bin/inst10", RpmEntry::kFile, "i10"});
      files.push_back({d + "/all/instances/2/bin/inst2", RpmEntry::kFile, "i2"});
    }
    std::vector<std::string> built;
    for (const auto &s : specs) {
      std::string why;
      built.push_back(inst_test::BuildRpm(s, &why));
      if (built.back().empty()) return why;
    }
    return inst_test::InstallRpms(built, root);
  }
};

// Old format under a test root: the load path and the file, and the view.
TEST_F(LdpathRpmTest, CreateAndApplyUnderARootMatchRpm) {
  const std::string root = "/tmp/r1";
  ASSERT_EQ(InstallSet(false, root), "");
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, &err), 0u)
      << (err ? err : "");
  free(err);
  const Oracle want = Oracle::Of(root, false, "/pkg", "", {});
  ASSERT_EQ(want.entries.size(), 5u);
  EXPECT_EQ(want.Ldpath(), "fix-1.0:older-2.0:mpls-1.0:base-1.0:okmykv-pi-1.0");
  Text got;
  ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&got.p, root.c_str(), 3, nullptr), 0u);
  EXPECT_EQ(std::string(got.p), want.Ldpath());
  const auto links = LinksBelow(root + "/pkg");
  EXPECT_EQ(links, want.links);
  EXPECT_EQ(links.at(root + "/pkg/lib/libx.so"), "/opt/vexil/YKV/packages/fix-1.0/lib/libx.so");
  EXPECT_EQ(links.at(root + "/pkg/bin/tool"), "/opt/vexil/YKV/packages/mpls-1.0/bin/tool");
  EXPECT_EQ(links.at(root + "/pkg/etc/my file.conf"), "/opt/vexil/YKV/packages/base-1.0/etc/my file.conf");
  EXPECT_TRUE(links.count(root + "/pkg/var/ghost.log"));
  EXPECT_FALSE(links.count(root + "/pkg/share"));

  // Applying again changes nothing, not even the links' inodes.
  std::map<std::string, ino_t> inodes;
  for (const auto &[v, t] : links) {
    struct stat st;
    ASSERT_EQ(lstat(v.c_str(), &st), 0);
    inodes[v] = st.st_ino;
  }
  ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(got.p, root.c_str(), 3, 1, nullptr), 0u);
  EXPECT_EQ(LinksBelow(root + "/pkg"), want.links);
  for (const auto &[v, ino] : inodes) {
    struct stat st;
    ASSERT_EQ(lstat(v.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, ino) << v;
  }

  // A package that is not installed fails the list and empties the slot; a
  // kernel package (named thirdparty here) is passed over.
  const std::vector<std::string> names = want.entries;
  for (const auto &[extra, want_status] :
       std::vector<std::pair<std::string, uint64_t>>{{"gone-1.0", kFailed}, {"thirdparty-kmod-1.0", 0}}) {
    std::vector<std::string> list = names;
    list.insert(list.begin() + 2, extra);
    std::vector<char *> ptrs;
    for (auto &s : list) ptrs.push_back(s.data());
    inst_file_table *t = nullptr;
    err = nullptr;
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm_list(&t, ptrs.data(), static_cast<int32_t>(ptrs.size()), root.c_str(),
                                                       3, 1, &err),
              want_status)
        << extra;
    if (want_status != 0) {
      EXPECT_EQ(t, nullptr);
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(std::string(err), testing::HasSubstr("Failed to load files from RPM gone-1.0")) << err;
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->count, want.links.size());
    }
    free(err);
    instcomm_file_table_delete(&t);
  }

  // A wrong link is put right, a stray one stays, a directory is reported.
  fs::remove(root + "/pkg/bin/tool");
  fs::create_symlink("/elsewhere", root + "/pkg/bin/tool");
  fs::create_symlink("/stray", root + "/pkg/bin/stray");
  ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(got.p, root.c_str(), 3, 1, nullptr), 0u);
  EXPECT_EQ(fs::read_symlink(root + "/pkg/bin/tool"), "/opt/vexil/YKV/packages/mpls-1.0/bin/tool");
  EXPECT_EQ(fs::read_symlink(root + "/pkg/bin/stray"), "/stray");
  fs::remove(root + "/pkg/bin/fixtool");
  fs::create_directory(root + "/pkg/bin/fixtool");
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(got.p, root.c_str(), 3, 1, &err),
            instcomm_status_errno(EEXIST));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(std::string(err),
              testing::HasSubstr("E:Failed to create symlink /tmp/r1/pkg/bin/fixtool -> "
                                 "/opt/vexil/YKV/packages/fix-1.0/bin/fixtool;E:Failed to update symlinks from file "
                                 "table;"))
      << err;
  free(err);
}

// New format on the running system's (private) database: card-type and
// instance directories, one rpm query for the whole list, same table as one
// query per package.
TEST_F(LdpathRpmTest, NewFormatCardFiltersAndBatchedQuery) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  ASSERT_EQ(InstallSet(true, ""), "");
  std::ofstream("/root/card_instances.txt") << "inst 0,1\n";
  instcomm_set_install_view_root("/opt/view");
  char *err = nullptr;
  ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, &err), 0u) << (err ? err : "");
  free(err);
  const Oracle want = Oracle::Of("", true, "/opt/view", "rp", {"0", "1"});
  EXPECT_EQ(want.Ldpath(), "fix-1.0-1:older-2.0-1:mpls-1.0-1:base-1.0-1:okmykv-pi-1.0-1");
  Text got;
  ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&got.p, nullptr, 3, nullptr), 0u);
  EXPECT_EQ(std::string(got.p), want.Ldpath());
  const auto links = LinksBelow("/opt/view");
  EXPECT_EQ(links, want.links);
  EXPECT_TRUE(links.count("/opt/view/bin/rpupper"));
  EXPECT_TRUE(links.count("/opt/view/bin/inst"));
  EXPECT_FALSE(links.count("/opt/view/bin/lconly"));
  EXPECT_FALSE(links.count("/opt/view/bin/inst10"));
  // The log has one command line per package.
  const std::string log = inst_test::ReadFile(INST_LDPATH_LOG_FILE);
  size_t starts = 0;
  for (size_t at = log.find("RPM CMD START: "); at != std::string::npos; at = log.find("RPM CMD START: ", at + 1))
    ++starts;
  EXPECT_EQ(starts, 5u);

  // The same table, package by package.
  char **entries = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(instcomm_ldpath_get_packages_from_ldpath_str(got.p, &entries, &n, nullptr), 0u);
  inst_file_table *batched = nullptr;
  instcomm_ldpath_set_debug_verbosity_level(2);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(
      instcomm_ldpath_load_files_from_rpm_list(&batched, entries, static_cast<int32_t>(n), nullptr, 3, 1, nullptr), 0u);
  const std::string echo = ::testing::internal::GetCapturedStderr();
  instcomm_ldpath_set_debug_verbosity_level(0);
  // Each package's query is echoed where its output was read.
  EXPECT_EQ(Count(echo, "RPM CMD END: "), n) << echo;
  inst_file_table *single = nullptr;
  ASSERT_EQ(inst_file_table_new(&single, 1, 1024, 10240, nullptr), 0u);
  for (uint32_t i = 0; i < n; ++i) {
    ASSERT_EQ(instcomm_ldpath_load_files_from_rpm(single, entries[i], nullptr, 3, 1, nullptr), 0u) << entries[i];
  }
  ASSERT_EQ(batched->count, single->count);
  for (uint32_t i = 0; i < batched->count; ++i) {
    EXPECT_STREQ(batched->files[i]->path, single->files[i]->path);
    EXPECT_STREQ(batched->files[i]->view_path, single->files[i]->view_path);
    EXPECT_STREQ(batched->files[i]->md5, single->files[i]->md5);
  }
  // Digests as rpm lists them, cut to 32 characters (SHA-256 here).
  std::string sum;
  ASSERT_EQ(inst_test::ShellOut(
                "rpm -q --qf '[%{FILENAMES} %{FILEMD5S}\\n]' fix-1.0-1 | grep 'bin/fixtool ' | cut -d' ' -f2", sum),
            0);
  bool seen = false;
  for (uint32_t i = 0; i < single->count; ++i) {
    if (std::string(single->files[i]->path) == "/opt/vexil/YKV/packages/fix-1.0-1/all/bin/fixtool") {
      EXPECT_EQ(std::string(single->files[i]->md5), sum.substr(0, 32));
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  instcomm_file_table_delete(&batched);
  instcomm_file_table_delete(&single);

  for (uint32_t i = 0; i < n; ++i) free(entries[i]);
  free(entries);
}

// A link already in the view is never followed out of it while a later file
// is linked below its name.
TEST_F(LdpathRpmTest, LinksInTheViewAreNotFollowed) {
  const std::string root = "/tmp/r2";
  std::string why;
  const std::string a =
      inst_test::BuildRpm(Spec("esc-a", "1.0", "1", "YKV/a/b/c/BASE/MANDATORY/NO", 1700000000,
                               {{"/opt/vexil/YKV/packages/esc-a-1.0/d", RpmEntry::kLink, "/tmp/outside"}}),
                          &why);
  ASSERT_FALSE(a.empty()) << why;
  const std::string b = inst_test::BuildRpm(Spec("esc-b", "1.0", "1", "YKV/a/b/c/BASE/MANDATORY/NO", 1700000000,
                                                 {{"/opt/vexil/YKV/packages/esc-b-1.0/d/f", RpmEntry::kFile, "f"}}),
                                            &why);
  ASSERT_FALSE(b.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({a, b}, root), "");
  fs::create_directories("/tmp/outside");
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("esc-a-1.0:esc-b-1.0", root.c_str(), 3, 1, nullptr), 0u);
  EXPECT_FALSE(fs::exists("/tmp/outside/f"));
  EXPECT_TRUE(fs::is_symlink(root + "/pkg/d/f"));
}

// Package records read from package files, and a query that prints nothing.
TEST_F(LdpathRpmTest, PackageRecordsFromFiles) {
  std::string why;
  const std::string smu = inst_test::BuildRpm(
      Spec("fix", "1.0", "1", "YKV/sys/base/x/SMU/MANDATORY/NO", 1700000500, {{"/opt/f", RpmEntry::kFile, "x"}}), &why);
  ASSERT_FALSE(smu.empty()) << why;
  std::ofstream("/tmp/not-an.rpm") << "plain text";
  for (int fmt : {0, 1}) {
    g_inst_pkg_fmt_info.new_fmt = static_cast<uint8_t>(fmt);
    installed_rpm_entry *list = nullptr;
    uint32_t n = 0;
    char *files[] = {const_cast<char *>(smu.c_str())};
    instcomm_ldpath_set_debug_verbosity_level(2);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&list, &n, nullptr, files, 1, nullptr), 0u);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("RPM CMD END:  "));
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0].pkg_name, "fix");
    EXPECT_STREQ(list[0].pkg_ver, "1.0");
    EXPECT_STREQ(list[0].install_path, fmt ? "fix-1.0-1" : "fix-1.0");
    EXPECT_EQ(list[0].buildtime, 1700000500);
    EXPECT_EQ(list[0].is_smu_pkg, fmt ? 0 : 1);  // the new format reads the type tag, absent here
    instcomm_ldpath_pkg_list_delete(&list, n);
    char *bad[] = {const_cast<char *>("/tmp/not-an.rpm")};
    char *err = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(instcomm_ldpath_get_pkg_list_from_rpms(&list, &n, nullptr, bad, 1, &err), kFailed);
    const std::string echo = ::testing::internal::GetCapturedStderr();
    instcomm_ldpath_set_debug_verbosity_level(0);
    EXPECT_THAT(echo, HasSubstr("Error! Can't parse package"));
    EXPECT_THAT(echo, ::testing::Not(HasSubstr("RPM CMD END:")));
    EXPECT_EQ(list, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_THAT(std::string(err), testing::HasSubstr("Failed to parse the output of the command"));
    free(err);
  }
}

// Packages of one file whose GROUP alone tells their flags: name, version,
// GROUP. Empty with *why set when a build fails.
std::vector<std::string> GroupPackages(const std::vector<std::tuple<std::string, std::string, std::string>> &packages,
                                       std::string *why) {
  std::vector<std::string> files;
  for (const auto &[name, ver, group] : packages) {
    files.push_back(inst_test::BuildRpm(
        Spec(name, ver, "1", group, 1700000000, {{Path(false, name + "-" + ver, "/f"), RpmEntry::kFile, "x"}}), why));
    if (files.back().empty()) return {};
  }
  return files;
}

// The packages of the sort tests, with the GROUP of "last" given: one
// optional, one SMU, one PI, and two versions of "tool" that differ.
std::vector<std::tuple<std::string, std::string, std::string>> SortPackageSet(const std::string &last_group) {
  return {{"base", "1.0", "YKV/sys/base/x/BASE/MANDATORY/NO"}, {"fix", "1.0", "YKV/sys/base/x/SMU/MANDATORY/NO"},
          {"extra", "1.0", "YKV/sys/base/x/BASE/OPTIONAL/NO"}, {"last", "1.0", last_group},
          {"tool", "1.0", "YKV/sys/base/x/BASE/MANDATORY/NO"}, {"tool", "2.0", "YKV/sys/base/x/BASE/OPTIONAL/NO"}};
}

// Records not yet classified, as the removal of packages makes them; they
// point into given.
std::vector<installed_rpm_entry> Unclassified(std::vector<std::pair<std::string, std::string>> &given) {
  std::vector<installed_rpm_entry> recs;
  for (auto &[name, ver] : given) {
    installed_rpm_entry e{};
    e.pkg_name = name.data();
    e.pkg_ver = ver.data();
    e.install_path = e.pkg_name;
    recs.push_back(e);
  }
  return recs;
}

// "name-version ..." in array order, and "<smu><optional><pi> ..." flags.
std::pair<std::string, std::string> OrderAndFlags(const std::vector<installed_rpm_entry> &recs) {
  std::string order, flags;
  for (const installed_rpm_entry &e : recs) {
    order += std::string(order.empty() ? "" : " ") + e.pkg_name + "-" + e.pkg_ver;
    flags += std::to_string(e.is_smu_pkg) + std::to_string(e.is_optional_pkg) + std::to_string(e.is_pi_pkg) + " ";
  }
  return {order, flags};
}

// Records not yet classified (as the removal of packages makes them) take their
// flags from the GROUP of the version installed under the root, in both root
// forms; one whose GROUP cannot be read is reported and the others still
// classified. Names carry no word of the name rules: only the GROUP tells.
TEST_F(LdpathRpmTest, SortClassifiesByTheGroupInstalledUnderARoot) {
  struct Case {
    const char *root;
    uint16_t su_mode;  // 1: the query runs rpm inside the root
    bool rpm_inside;   // the root has an rpm of its own
    bool classified;   // every installed record can be classified
  };
  const Case cases[] = {
      {"/tmp/db-only", 0, false, true}, {"/tmp/with-rpm", 1, true, true}, {"/tmp/db-only-su", 1, false, false}};
  std::string why;
  const std::vector<std::string> files = GroupPackages(SortPackageSet("YKV/sys/base/x/BASE/MANDATORY/PI"), &why);
  ASSERT_FALSE(files.empty()) << why;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    if (c.rpm_inside) {
      ASSERT_EQ(inst_test::MakeChrootRpm(c.root), "");
    }
    ASSERT_EQ(inst_test::InstallRpms(files, c.root), "");
    g_inst_common_instagt_su_mode = c.su_mode;
    std::vector<std::pair<std::string, std::string>> given = {{"base", "1.0"}, {"tool", "1.0"}, {"gone", "1.0"},
                                                              {"fix", "1.0"},  {"last", "1.0"}, {"extra", "1.0"},
                                                              {"tool", "2.0"}};
    std::vector<installed_rpm_entry> recs = Unclassified(given);
    char *err = nullptr;
    const uint64_t st =
        instcomm_ldpath_sort_package_list(recs.data(), static_cast<uint32_t>(recs.size()), c.root, &err);
    g_inst_common_instagt_su_mode = 0;
    // "gone" is not installed: its GROUP cannot be read.
    EXPECT_EQ(st, kFailed);
    free(err);
    for (const installed_rpm_entry &e : recs) EXPECT_EQ(e.valid, 1);
    const auto [order, flags] = OrderAndFlags(recs);
    if (c.classified) {
      EXPECT_EQ(order, "fix-1.0 extra-1.0 tool-2.0 base-1.0 gone-1.0 tool-1.0 last-1.0");
      EXPECT_EQ(flags, "100 010 010 000 000 000 001 ");
    } else {
      // No record can be classified: none takes a flag from its name alone.
      EXPECT_EQ(flags, "000 000 000 000 000 000 000 ");
    }
  }
}

// Every record of a sort is looked up in one rpm query when all are
// installed, with the same flags as the lookup of one package gives: a GROUP
// text naming Suppcards ends at its first ',' (here that leaves the PI item).
// Before, a change of a load path ran rpm once per package in it.
TEST_F(LdpathRpmTest, SortAsksForEveryGroupInOneQuery) {
  const std::string root = "/tmp/one-query";
  std::string why;
  const std::vector<std::string> files =
      GroupPackages(SortPackageSet("YKV/sys/base/x/BASE/MANDATORY/PI,Suppcards=a,b"), &why);
  ASSERT_FALSE(files.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms(files, root), "");
  // Every rpm run goes through a recording rpm first on the path.
  fs::create_directories("/tmp/rpm-shim");
  std::ofstream("/tmp/rpm-shim/rpm")
      << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> /tmp/rpm-shim/runs\nexec /usr/bin/rpm \"$@\"\n";
  fs::permissions("/tmp/rpm-shim/rpm", fs::perms::owner_all);
  const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", ("/tmp/rpm-shim:" + path).c_str(), 1);
  std::vector<std::pair<std::string, std::string>> given = {{"base", "1.0"}, {"tool", "1.0"},  {"fix", "1.0"},
                                                            {"last", "1.0"}, {"extra", "1.0"}, {"tool", "2.0"}};
  std::vector<installed_rpm_entry> recs = Unclassified(given);
  char *err = nullptr;
  const uint64_t st =
      instcomm_ldpath_sort_package_list(recs.data(), static_cast<uint32_t>(recs.size()), root.c_str(), &err);
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(st, 0u) << (err != nullptr ? err : "");
  free(err);
  const auto [order, flags] = OrderAndFlags(recs);
  EXPECT_EQ(order, "fix-1.0 extra-1.0 tool-2.0 base-1.0 tool-1.0 last-1.0");
  EXPECT_EQ(flags, "100 010 010 000 000 001 ");
  std::ifstream in("/tmp/rpm-shim/runs");
  std::vector<std::string> runs;
  std::string all;
  for (std::string l; std::getline(in, l);) {
    runs.push_back(l);
    all += l + "\n";
  }
  ASSERT_EQ(runs.size(), 1u) << all;
  EXPECT_THAT(runs[0], HasSubstr("%{GROUP}"));
}

// The statistics of the file-list queries count one per package.
TEST_F(LdpathRpmTest, StatisticsCountEachPackage) {
  ASSERT_EQ(instcomm_ldpath_init(), 0);
  ASSERT_NE(icldph_rpm_op_counter_hdl, nullptr);
  ASSERT_NE(icldph_rpm_op_time_hdl, nullptr);
  const std::string root = "/tmp/r3";
  ASSERT_EQ(InstallSet(false, root), "");
  const uint32_t before = icldph_rpm_op_counter_hdl[0];
  uint32_t buckets = 0;
  for (int b = 0; b < 8; ++b) buckets += icldph_rpm_op_time_hdl[b];
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str("fix-1.0:older-2.0:base-1.0", root.c_str(), 3, 1, nullptr),
            0u);
  EXPECT_EQ(icldph_rpm_op_counter_hdl[0], before + 3);
  uint32_t after = 0;
  for (int b = 0; b < 8; ++b) after += icldph_rpm_op_time_hdl[b];
  EXPECT_GT(after, buckets);
  const std::string log = inst_test::ReadFile(INST_LDPATH_LOG_FILE);
  EXPECT_THAT(log, testing::HasSubstr(
                       "Entering function instcomm_ldpath_load_files_from_rpm_list, number of RPM packages 3\n"));
  EXPECT_THAT(log, testing::HasSubstr("Number of packages: 3\n     Package 0: fix-1.0\n    Package 1: older-2.0\n"));
}

}  // namespace

namespace {

struct Table {
  inst_file_table *t = nullptr;
  ~Table() { instcomm_file_table_delete(&t); }
};

// In the domain whose package root lies inside its view root, a package that
// lists files under another package's folder neither replaces that package's
// file nor plants one beside it; its other files are linked.
TEST_F(LdpathRpmTest, APackageCannotTouchAnotherPackagesFiles) {
  const std::string root = "/tmp/r5";
  const std::string pkgs = "/opt/vexil/tessarin/packages/";
  std::string why;
  const std::string good = inst_test::BuildRpm(Spec("tgood", "1.0", "1", "Tessarin/a/b/c/BASE/MANDATORY/NO", 1700000000,
                                                    {{pkgs + "tgood-1.0/bin/tool", RpmEntry::kFile, "good tool"}}),
                                               &why);
  ASSERT_FALSE(good.empty()) << why;
  const std::string evil =
      inst_test::BuildRpm(Spec("tevil", "1.0", "1", "Tessarin/a/b/c/BASE/MANDATORY/NO", 1700000000,
                               {{pkgs + "tevil-1.0/packages/tgood-1.0/bin/tool", RpmEntry::kFile, "evil tool"},
                                {pkgs + "tevil-1.0/packages/tgood-1.0/bin/planted", RpmEntry::kFile, "planted"},
                                {pkgs + "tevil-1.0/bin/evilonly", RpmEntry::kFile, "own file"}}),
                          &why);
  ASSERT_FALSE(evil.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({good, evil}, root), "");
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 2, 1, 1, &err), 0u)
      << (err ? err : "");
  free(err);
  Text got;
  ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&got.p, root.c_str(), 2, nullptr), 0u);
  EXPECT_STREQ(got.p, "tevil-1.0:tgood-1.0");

  std::string verify;
  EXPECT_EQ(inst_test::ShellOut("rpm -V --root " + root + " tgood 2>&1", verify), 0) << verify;
  EXPECT_EQ(verify, "");
  const std::string in_good = root + pkgs + "tgood-1.0/bin/";
  EXPECT_FALSE(fs::is_symlink(in_good + "tool"));
  EXPECT_EQ(inst_test::ReadFile(in_good + "tool"), "good tool");
  EXPECT_FALSE(fs::exists(fs::symlink_status(in_good + "planted")));
  // The rest of both packages is linked.
  const auto links = LinksBelow(root + "/opt/vexil/tessarin/bin");
  EXPECT_EQ(links.at(root + "/opt/vexil/tessarin/bin/evilonly"), pkgs + "tevil-1.0/bin/evilonly");
  EXPECT_EQ(links.at(root + "/opt/vexil/tessarin/bin/tool"), pkgs + "tgood-1.0/bin/tool");
  const std::string log = inst_test::InstallLogText();
  for (const char *file : {"tool", "planted"}) {
    EXPECT_NE(log.find("File '" + pkgs + "tevil-1.0/packages/tgood-1.0/bin/" + file +
                       "' of package tevil-1.0 has its view path '" + in_good + file + "' in a package root"),
              std::string::npos)
        << file << "\n"
        << log;
  }
}

// The apply makes and replaces links only: a file that is not a link at a view
// path stays, with a log line, and the other links are made. A view root that
// is a link is not followed.
TEST_F(LdpathRpmTest, TheViewKeepsFilesThatAreNotLinksAndRefusesALinkedRoot) {
  const std::string root = "/tmp/r11";
  ASSERT_EQ(InstallSet(false, root), "");
  const std::string ldpath = "fix-1.0:older-2.0:mpls-1.0:base-1.0:okmykv-pi-1.0";
  fs::create_directories(root + "/pkg/bin");
  std::ofstream(root + "/pkg/bin/tool") << "an admin's own file";
  ASSERT_EQ(mkfifo((root + "/pkg/bin/fixtool").c_str(), 0600), 0);
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath.c_str(), root.c_str(), 3, 1, &err), 0u)
      << (err ? err : "");
  free(err);
  EXPECT_FALSE(fs::is_symlink(root + "/pkg/bin/tool"));
  EXPECT_EQ(inst_test::ReadFile(root + "/pkg/bin/tool"), "an admin's own file");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(root + "/pkg/bin/fixtool")));
  auto want = Oracle::Of(root, false, "/pkg", "", {}).links;
  want.erase(root + "/pkg/bin/tool");
  want.erase(root + "/pkg/bin/fixtool");
  EXPECT_EQ(LinksBelow(root + "/pkg"), want);
  const std::string log = inst_test::InstallLogText();
  for (const char *kept : {"tool", "fixtool"}) {
    EXPECT_NE(log.find("File '" + root + "/pkg/bin/" + kept + "' is not a link, kept as it is"), std::string::npos)
        << kept << "\n"
        << log;
  }

  // The same load path on a root whose view root is a link elsewhere.
  const std::string linked = "/tmp/r11l";
  fs::create_directories(linked);
  fs::create_directories("/tmp/elsewhere");
  fs::create_symlink("/tmp/elsewhere", linked + "/pkg");
  fs::create_symlink(root + "/var", linked + "/var");  // its packages are those of root
  err = nullptr;
  EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath.c_str(), linked.c_str(), 3, 1, &err),
            instcomm_status_errno(ELOOP));
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("E:Failed to update symlinks from file table;"), std::string::npos) << err;
  free(err);
  EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
  EXPECT_NE(inst_test::InstallLogText().find("View root '" + linked + "/pkg' is a link, no links made below it"),
            std::string::npos);
}

// Installed packages whose records are odd: values with blanks, newlines and
// ':' are read whole; a package whose name cannot stand in a load path is
// reported by name, and every other package is still listed and linked.
TEST_F(LdpathRpmTest, OddPackagesAreReportedAndTheOthersLinked) {
  const std::string root = "/tmp/r10";
  const std::string pkgs = "/opt/vexil/YKV/packages/";
  // One file each, named apart from the package, whose name may be edited.
  auto build = [](const std::string &name, const std::string &group, const std::string &file) {
    std::string why;
    const std::string f = inst_test::BuildRpm(
        Spec(name, "1.0", "1", group, 1700000000, {{"/opt/vexil/YKV/packages/" + file, RpmEntry::kFile, file}}), &why);
    EXPECT_FALSE(f.empty()) << why;
    return f;
  };
  std::vector<std::string> files = {
      build("plain", "YKV/a/b/c/BASE/MANDATORY/NO", "plain-1.0/bin/plain"),
      build("grpblank", "YKV/a b/c/SMU/MANDATORY/NO", "grpblank-1.0/bin/grpblank"),
      build("grpcolon", "YKV/a:b/c/BASE/MANDATORY/NO", "grpcolon-1.0/bin/grpcolon"),
      PatchedRpm(build("grpnewline", "YKV/a_NL_b/c/BASE/MANDATORY/NO", "grpnewline-1.0/bin/grpnewline"),
                 {{"a_NL_b", "a\n\nNLb"}}, "/tmp/grpnewline.rpm"),
  };
  // rpmbuild takes none of these names: the headers are edited.
  int n = 0;
  for (const auto &[name, odd] : std::vector<std::pair<std::string, std::string>>{
           {"oddXblank", "odd blank"}, {"oddXnewln", "odd\nnewln"}, {"oddXcolon", "odd:colon"}}) {
    const std::string file = "odd/bin/o" + std::to_string(++n);
    files.push_back(
        PatchedRpm(build(name, "YKV/a/b/c/SMU/MANDATORY/NO", file), {{name, odd}}, "/tmp/" + name + ".rpm"));
  }
  for (const auto &f : files) ASSERT_FALSE(f.empty());
  ASSERT_EQ(inst_test::InstallRpms(files, root, "--nodigest --nosignature"), "");
  std::string names;
  ASSERT_EQ(inst_test::ShellOut("rpm -qa --root " + root + " --qf '[%{NAME}|]'", names), 0);
  ASSERT_NE(names.find("odd\nnewln|"), std::string::npos) << names;

  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, &err), 0u)
      << (err ? err : "");
  free(err);
  Text got;
  ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&got.p, root.c_str(), 3, nullptr), 0u);
  // The SMU whose group holds a blank is known as one and goes first.
  EXPECT_STREQ(got.p, "grpblank-1.0:grpcolon-1.0:grpnewline-1.0:plain-1.0");
  const auto links = LinksBelow(root + "/pkg");
  for (const char *name : {"plain", "grpblank", "grpcolon", "grpnewline"}) {
    EXPECT_EQ(links.count(root + "/pkg/bin/" + name), 1u) << name;
  }
  const std::string log = inst_test::InstallLogText();
  for (const char *odd : {"odd blank", "odd\nnewln", "odd:colon"}) {
    EXPECT_NE(log.find(std::string("Package '") + odd + "' skipped, its record cannot be read"), std::string::npos)
        << odd << "\n"
        << log;
  }
}

// New format: a custom tag value with a blank keeps its package in the list
// and in the load path.
TEST_F(LdpathRpmTest, ABlankInACustomTagValueKeepsThePackage) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  instcomm_set_install_view_root("/opt/view");
  std::vector<std::string> files;
  const std::vector<std::pair<std::string, std::string>> types = {{"tagplain", "BASE"}, {"tagblank", "BASE PKG"}};
  for (const auto &[name, type] : types) {
    const std::string group =
        inst_test::NewFormatGroup("OKM-YKV", {{"Packagetype", type}, {"Packagepresence", "MANDATORY"}});
    std::string why;
    files.push_back(inst_test::BuildRpm(Spec(name, "1.0", "1", group, 1700000000,
                                             {{Path(true, name + "-1.0-1", "/bin/" + name), RpmEntry::kFile, name}}),
                                        &why));
    ASSERT_FALSE(files.back().empty()) << why;
  }
  ASSERT_EQ(inst_test::InstallRpms(files), "");
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, &err), 0u) << (err ? err : "");
  free(err);
  Text got;
  ASSERT_EQ(instcomm_ldpath_get_local_ldpath_str(&got.p, nullptr, 3, nullptr), 0u);
  EXPECT_STREQ(got.p, "tagblank-1.0-1:tagplain-1.0-1");
  const auto links = LinksBelow("/opt/view");
  EXPECT_EQ(links.count("/opt/view/bin/tagblank"), 1u);
  EXPECT_EQ(links.count("/opt/view/bin/tagplain"), 1u);
}

// A package listing over 55 MiB of files (16000 paths of 3.8 KB under another
// card type's directory, so almost none goes into the table), loaded alone and
// four times in one list (a batch output of over 220 MiB): the listing is read
// in pieces, and the process's peak memory grows by less than 16 MiB either
// way (held whole, it grows by more than twice the listing).
TEST_F(LdpathRpmTest, AVeryLargeFileListIsStreamed) {
  constexpr long kBound = 16L << 20;
  g_inst_pkg_fmt_info.new_fmt = 1;
  std::string deep;
  for (int i = 0; i < 15; ++i) deep += "/" + std::string(250, 'd');
  const std::string dir = "/opt/vexil/YKV/packages/big-1.0-1";
  std::string why;
  RpmEntry many{dir + "/lc" + deep + "/f", RpmEntry::kGhost, ""};
  many.count = 16000;
  const std::string big =
      inst_test::BuildRpm(Spec("big", "1.0", "1", inst_test::NewFormatGroup("OKM-YKV", {}), 1700000000,
                               {{dir + "/all/bin/bigtool", RpmEntry::kFile, "t"}, many}),
                          &why);
  ASSERT_FALSE(big.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({big}, "", "--justdb"), "");
  std::string size;
  ASSERT_EQ(inst_test::ShellOut("rpm -q --qf '[%{FILEMODES} %{FILEMD5S} %{FILENAMES}\\n]' big-1.0-1 | wc -c", size), 0);
  ASSERT_GT(std::stol(size), 55L << 20);

  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 1024, 10240, nullptr), 0u);
  uint64_t status = 1;
  const long alone =
      PeakGrowth([&] { status = instcomm_ldpath_load_files_from_rpm(t.t, "big-1.0-1", nullptr, 3, 1, nullptr); });
  EXPECT_EQ(status, 0u);
  RecordProperty("peak_growth_alone", std::to_string(alone));
  EXPECT_LT(alone, kBound);
  ASSERT_EQ(t.t->count, 1u);
  EXPECT_STREQ(t.t->files[0]->view_path, "/pkg/bin/bigtool");

  std::string name = "big-1.0-1";
  std::vector<char *> four(4, name.data());
  Table all;
  const long batched = PeakGrowth(
      [&] { status = instcomm_ldpath_load_files_from_rpm_list(&all.t, four.data(), 4, nullptr, 3, 1, nullptr); });
  EXPECT_EQ(status, 0u);
  RecordProperty("peak_growth_batched", std::to_string(batched));
  EXPECT_LT(batched, kBound);
  ASSERT_NE(all.t, nullptr);
  EXPECT_EQ(all.t->count, 1u);
}

// Files read whole that are FIFOs fail at once instead of blocking: the
// load-path file and the card-instance file.
TEST_F(LdpathRpmTest, FifosFailAtOnce) {
  fs::create_directories("/install/instdb/local");
  ASSERT_EQ(mkfifo("/install/instdb/local/ykv_ldpath.txt", 0600), 0);
  Text got;
  char *err = nullptr;
  alarm(60);  // a read that blocks ends the test program
  EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&got.p, nullptr, 3, &err), instcomm_status_errno(EINVAL));
  alarm(0);
  EXPECT_EQ(got.p, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err).find("Failed to fopen() file /install/instdb/local/ykv_ldpath.txt"), std::string::npos)
      << err;
  free(err);

  g_inst_pkg_fmt_info.new_fmt = 1;
  std::string why;
  const std::string f =
      inst_test::BuildRpm(Spec("cardy", "1.0", "1", inst_test::NewFormatGroup("OKM-YKV", {}), 1700000000,
                               {{Path(true, "cardy-1.0-1", "/bin/cardy"), RpmEntry::kFile, "c"}}),
                          &why);
  ASSERT_FALSE(f.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms({f}), "");
  ASSERT_EQ(mkfifo("/root/card_instances.txt", 0600), 0);
  Table t;
  ASSERT_EQ(inst_file_table_new(&t.t, 1, 1024, 10240, nullptr), 0u);
  alarm(60);
  EXPECT_NE(instcomm_ldpath_load_files_from_rpm(t.t, "cardy-1.0-1", nullptr, 3, 1, nullptr), 0u);
  EXPECT_EQ(t.t->count, 0u);
  EXPECT_EQ(inst_ldpath_file_table_insert_file("cardy-1.0-1", t.t, Path(true, "cardy-1.0-1", "/bin/cardy").c_str(), "",
                                               nullptr, 3, 1),
            instcomm_status_errno(EINVAL));
  alarm(0);
}

// The victim, with two files of its own, a bystander (a load path of one
// package is asked package by package), and a package whose NAME or whose
// path spells out records of the victim for an old listing, where rpm prints
// each text as it is. rpmbuild takes neither a NAME nor a path holding a line
// feed: the package is built under a name or path of the same length, then
// the text is written into its header. "" on success.
std::string InstallForgerAndVictim(const std::string &root, bool by_name) {
  const std::string group = "YKV/sys/base/x/BASE/MANDATORY/NO";
  std::string why;
  const std::string victim =
      inst_test::BuildRpm(Spec("victim", "1.0", "1", group, 1700000000,
                               {{Path(false, "victim-1.0", "/bin/tool"), RpmEntry::kFile, "victim tool"},
                                {Path(false, "victim-1.0", "/lib/libv.so"), RpmEntry::kFile, "victim lib"}}),
                          &why);
  const std::string bystander =
      inst_test::BuildRpm(Spec("bystander", "1.0", "1", group, 1700000000,
                               {{Path(false, "bystander-1.0", "/bin/by"), RpmEntry::kFile, "by"}}),
                          &why);
  if (victim.empty() || bystander.empty()) return why;
  std::string forger;
  if (by_name) {
    // Its header reads "@@PKG x 1 1 1 1", then "@@PKG victim-1.0 1.0 1 <its
    // install time> <its record>", then its file in the victim's directory.
    forger = inst_test::BuildRpmNamed(Spec("", "1.0", "1", group, 1700000000,
                                           {{Path(false, "victim-1.0", "/bin/forged"), RpmEntry::kFile, "forged"}}),
                                      "x 1 1 1 1\n@@PKG victim-1.0", &why);
    if (forger.empty()) return why;
    return inst_test::InstallRpms({victim, bystander, forger}, root);
  }
  const std::string forged = "\n@@PKG victim-1.0 9 9 9 9\n33188 d /opt/vexil/YKV/packages/victim-1.0/bin/forged";
  const std::string stand_in(forged.size(), 'F');
  const std::string built =
      inst_test::BuildRpm(Spec("forger", "1.0", "1", group, 1700000000,
                               {{Path(false, "forger-1.0", "/bin/own"), RpmEntry::kFile, "own"},
                                {Path(false, "forger-1.0", "/f" + stand_in), RpmEntry::kFile, "odd"}}),
                          &why);
  if (built.empty()) return why;
  forger = PatchedRpm(built, {{stand_in, forged}}, "/tmp/forger-by-path.rpm");
  if (forger.empty()) return "cannot write the path into the header of " + built;
  // The payload keeps the built path: only the database takes the package.
  const std::string st = inst_test::InstallRpms({victim, bystander}, root);
  return st.empty() ? inst_test::InstallRpms({forger}, root, "--justdb --nodigest --nosignature") : st;
}

// The view each entry of the load path gives alone, through the one-package
// query: every file of a package at its view path, the first package's kept.
std::map<std::string, std::string> ViewOfEachAlone(const std::string &root, const std::string &ldpath) {
  std::map<std::string, std::string> links;
  for (size_t at = 0; at <= ldpath.size();) {
    const size_t end = std::min(ldpath.find(':', at), ldpath.size());
    const std::string entry = ldpath.substr(at, end - at);
    at = end + 1;
    inst_file_table *t = nullptr;
    EXPECT_EQ(inst_file_table_new(&t, 1, 1024, 10240, nullptr), 0u);
    EXPECT_EQ(instcomm_ldpath_load_files_from_rpm(t, entry.c_str(), root.c_str(), 3, 1, nullptr), 0u) << entry;
    for (uint32_t i = 0; i < t->count; ++i) links.emplace(t->files[i]->view_path, t->files[i]->path);
    instcomm_file_table_delete(&t);
  }
  return links;
}

// A package whose NAME or path holds line feeds spells out the header and a
// file of another package. The files listing of a create and the batch of an
// apply read each package's records whole: the farm is the one rpm's listing
// of each package alone gives, and the victim's links are its own files.
TEST_F(LdpathRpmTest, ForgedRecordsGiveNoPackageAnothersFiles) {
  const std::string victim_dir = "/opt/vexil/YKV/packages/victim-1.0/";
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "forged by a NAME" : "forged by a path");
    const std::string root = by_name ? "/tmp/forged-by-name" : "/tmp/forged-by-path";
    ASSERT_EQ(InstallForgerAndVictim(root, by_name), "");
    const Oracle want = Oracle::Of(root, false, "/pkg", "", {});
    // A NAME that cannot stand in a load path leaves its package out.
    EXPECT_EQ(want.Ldpath(), by_name ? "bystander-1.0:victim-1.0" : "bystander-1.0:forger-1.0:victim-1.0");
    EXPECT_EQ(want.links.at(root + "/pkg/bin/tool"), victim_dir + "bin/tool");
    EXPECT_FALSE(want.links.count(root + "/pkg/bin/forged"));

    char *err = nullptr;
    EXPECT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, &err), 0u)
        << (err ? err : "");
    free(err);
    EXPECT_EQ(StoredLdpath(root), want.Ldpath());
    EXPECT_EQ(LinksBelow(root + "/pkg"), want.links);

    // The same load path applied again from a bare view: one batch query.
    fs::remove_all(root + "/pkg");
    err = nullptr;
    EXPECT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(want.Ldpath().c_str(), root.c_str(), 3, 1, &err), 0u)
        << (err ? err : "");
    free(err);
    EXPECT_EQ(LinksBelow(root + "/pkg"), want.links);
    EXPECT_EQ(ViewOfEachAlone(root, want.Ldpath()), want.links);
  }
}

// The stamps of installed packages, as one query lists them (every package
// from eight labels on, else the labels asked), are each package's own, as
// rpm gives it asked for that package alone: a NAME that spells out another
// header stamps nothing.
TEST_F(LdpathRpmTest, ForgedHeadersStampNoPackage) {
  const std::string root = "/tmp/forged-stamps";
  ASSERT_EQ(InstallForgerAndVictim(root, true), "");
  std::vector<std::tuple<std::string, std::string, std::string>> more;
  for (int i = 0; i < 8; ++i) more.emplace_back("more" + std::to_string(i), "1.0", kGroupBase);
  std::string why;
  const std::vector<std::string> files = GroupPackages(more, &why);
  ASSERT_FALSE(files.empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms(files, root), "");
  std::vector<std::string> labels = {"victim-1.0"};
  for (const auto &m : more) labels.push_back(std::get<0>(m) + "-1.0");
  for (const size_t n : {labels.size(), size_t{2}}) {
    const std::vector<std::string> asked(labels.begin(), labels.begin() + static_cast<long>(n));
    std::vector<std::string> stamps, want;
    for (const std::string &l : asked) {
      std::string alone;
      EXPECT_EQ(inst_test::ShellOut(
                    "rpm -q --root " + root + " --qf '%{NAME} %{VERSION} %{RELEASE} %{INSTALLTIME} %{DBINSTANCE}' " + l,
                    alone),
                0);
      want.push_back(alone);
    }
    ASSERT_TRUE(inst::ldpath::QueryStamps(asked, root.c_str(), &stamps)) << n;
    EXPECT_EQ(stamps, want) << n;
  }
}

// The old format's sort lists every installed package's GROUP from eight
// records on: a NAME that spells out the line of a package that is not
// installed classifies nothing. That record's GROUP cannot be read, as when
// it is asked alone; the others are classified by their own GROUP.
TEST_F(LdpathRpmTest, ForgedGroupLinesClassifyNoPackage) {
  const std::string root = "/tmp/forged-groups";
  std::string why;
  std::vector<std::tuple<std::string, std::string, std::string>> set = SortPackageSet(kGroupBase);
  set.emplace_back("plain", "1.0", kGroupBase);
  set.emplace_back("other", "1.0", kGroupBase);
  std::vector<std::string> files = GroupPackages(set, &why);
  ASSERT_FALSE(files.empty()) << why;
  // Its first line names no package asked for; its second reads "gone-1.0,
  // build time, stamp, an SMU's GROUP".
  files.push_back(inst_test::BuildRpmNamed(Spec("", "1.0", "1", kGroupBase, 1700000000, {}),
                                           "e\t" + std::string(kGroupSmu) + "\ngone", &why));
  ASSERT_FALSE(files.back().empty()) << why;
  ASSERT_EQ(inst_test::InstallRpms(files, root), "");
  std::vector<std::pair<std::string, std::string>> given = {{"base", "1.0"},  {"fix", "1.0"},   {"extra", "1.0"},
                                                            {"last", "1.0"},  {"tool", "1.0"},  {"tool", "2.0"},
                                                            {"plain", "1.0"}, {"other", "1.0"}, {"gone", "1.0"}};
  std::vector<installed_rpm_entry> recs = Unclassified(given);
  char *err = nullptr;
  EXPECT_EQ(instcomm_ldpath_sort_package_list(recs.data(), static_cast<uint32_t>(recs.size()), root.c_str(), &err),
            kFailed);
  free(err);
  const auto [order, flags] = OrderAndFlags(recs);
  EXPECT_EQ(order, "fix-1.0 extra-1.0 tool-2.0 base-1.0 gone-1.0 last-1.0 other-1.0 plain-1.0 tool-1.0");
  EXPECT_EQ(flags, "100 010 010 000 000 000 000 000 000 ");
  for (const installed_rpm_entry &e : recs) {
    EXPECT_EQ(e.buildtime, std::string(e.pkg_name) == "gone" ? 0 : 1700000000) << e.pkg_name;
  }
}

}  // namespace
}  // namespace ldpath_test
