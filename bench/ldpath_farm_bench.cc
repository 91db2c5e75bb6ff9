// The load path of a domain on a package set that looks like a real one, in
// both package formats: the full create and apply (installed-package query,
// order, file, file lists of every package, links of the view) against
// `cp -rsn` of the same package trees; a second apply over the view; the
// re-pointing of one package's links; and the change calls of one package:
// an add, a remove and a replace (old format: the removal and the addition
// calls; new format: the activation's load path, stored, then its packages
// re-pointed), each timed whole, against the create and apply of the same set.
// A pass with counting stand-ins in PATH then counts the programs each change
// call runs (rpm, the query wrapper and any other command). The one listing of
// the installed packages that every change call waits for (old format: rpm's
// GROUP and build time; new format: the listing through the query wrapper) is
// also timed alone: no change call that orders the whole load path anew can
// take less.
//
// The set: 500 packages (the first 55 for the small size) built by one
// rpmbuild run from generated trees: 20 to 1,200 files each (most under 150,
// a tenth over 500), nested directories, shared libraries with their links,
// manual-page links, locale files, configuration, a %ghost file in every fifth
// package, view paths shared with other packages (plug-ins, icons, the info
// directory), Requires and Provides between packages, SMUs and optional
// packages. A package of 445 files is added and removed; the replace takes a
// package to its next version.
//
// Run by hand as root, in the normal build:
//   LDPATH_BENCH_WORK=dir (where the packages are kept between runs; default
//   ./ldpath_bench_work) LDPATH_BENCH_SIZES=55,500 LDPATH_BENCH_RUNS=5
//   LDPATH_BENCH_FORMATS=old,new,variants ldpath_farm_bench
// "variants" is the new format with card variants: a fifth of each package's
// files also under its other card directory (all/ or the card type's) and a
// tenth also as an instance file of this card, the card having instances 0
// and 1.
// It makes the install kit's private mount namespace; the packages, the rpm
// database and the views lie on tmpfs.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "src/rpm/rpm_shared.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kPackages[] = "/opt/vexil/YKV/packages";
constexpr const char kView[] = "/opt/vexil/YKV/view";
constexpr const char kCheckView[] = "/opt/vexil/YKV/checkview";
constexpr const char kCpView[] = "/opt/vexil/YKV/cpview";
constexpr const char kVersion[] = "2.4.1";
constexpr const char kNextVersion[] = "2.4.2";
constexpr const char kRelease[] = "3";
constexpr int kSetMax = 500;
constexpr int kAdded = kSetMax;  // the package that is added and removed
constexpr int kReplaced = 1;     // the package that is replaced by its next version
constexpr int kRepointed = 3;    // the package whose links are re-pointed

std::string Env(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::vector<std::string> SplitList(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, sep);) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A small deterministic generator, so every run builds the same set.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 11);
  }
  int Range(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<uint32_t>(hi - lo + 1)); }
};

const char *const kSuffixes[] = {"-utils", "-libs", "-common", "-data", "-bin", "-tools", "", "-core"};
const char *const kLangs[] = {"de", "fr", "es", "it", "ja", "pt_BR", "ru", "zh_CN", "pl", "nl", "sv", "cs"};

std::string PackageName(int i) {
  if (i == kAdded) return "coreutils-x";
  char b[48];
  snprintf(b, sizeof b, "pkg%03d%s", i, kSuffixes[i % 8]);
  return b;
}

bool IsSmu(int i) { return i % 25 == 7; }
bool IsOptional(int i) { return i % 10 == 4; }

// One entry of a package's tree, relative to its card directory (new format)
// or its package directory (old format).
struct TreeEntry {
  char kind;  // 'f' file, 'l' link, 'g' %ghost file
  std::string path;
  std::string target;
};

std::vector<TreeEntry> Tree(int i) {
  Rng rng(static_cast<uint64_t>(i) + 17);
  const std::string n = PackageName(i);
  int files;
  if (i == kAdded) {
    files = 445;
  } else {
    const int pick = rng.Range(0, 9);
    files = pick < 6 ? rng.Range(20, 150) : pick < 9 ? rng.Range(150, 500) : rng.Range(500, 1200);
  }
  std::vector<TreeEntry> t;
  auto file = [&](const std::string &p) { t.push_back({'f', p, ""}); };
  auto link = [&](const std::string &p, const std::string &target) { t.push_back({'l', p, target}); };
  // Programs, a library with its links, documentation and configuration.
  const int bins = std::max(1, files / 25);
  for (int k = 0; k < bins; ++k) file("/usr/bin/" + n + "-" + std::to_string(k));
  file("/usr/lib/lib" + n + ".so.1.2.0");
  link("/usr/lib/lib" + n + ".so.1", "lib" + n + ".so.1.2.0");
  link("/usr/lib/lib" + n + ".so", "lib" + n + ".so.1");
  for (const char *d : {"README", "changelog.gz", "copyright", "NEWS.gz"}) file("/usr/share/doc/" + n + "/" + d);
  for (int k = 0; k < bins; ++k) {
    file("/usr/share/man/man1/" + n + "-" + std::to_string(k) + ".1.gz");
    if (k % 3 == 1) link("/usr/share/man/man1/" + n + "-alias" + std::to_string(k) + ".1.gz", n + "-0.1.gz");
  }
  const int langs = rng.Range(0, 12);
  for (int k = 0; k < langs; ++k) file("/usr/share/locale/" + std::string(kLangs[k]) + "/LC_MESSAGES/" + n + ".mo");
  for (int k = 0; k < rng.Range(1, 4); ++k) file("/etc/" + n + "/conf.d/" + std::to_string(10 * k) + "-default.conf");
  // View paths other packages have as well.
  file("/usr/share/info/dir");
  for (int k = 0; k < std::max(1, files / 40); ++k) {
    file("/usr/lib/plugins/common/p" + std::to_string(rng.Range(0, 299)) + ".so");
    file("/usr/share/icons/hicolor/48x48/apps/icon" + std::to_string(rng.Range(0, 199)) + ".png");
  }
  if (i % 5 == 2) t.push_back({'g', "/var/run/" + n + ".pid", ""});
  // The rest: modules in nested directories.
  int k = 0;
  while (static_cast<int>(t.size()) < files) {
    const int depth = rng.Range(1, 4);
    std::string dir = "/usr/lib/" + n;
    for (int d = 0; d < depth; ++d) dir += "/m" + std::to_string(rng.Range(0, 5));
    const int burst = rng.Range(3, 12);
    for (int b = 0; b < burst && static_cast<int>(t.size()) < files; ++b) {
      file(dir + "/mod" + std::to_string(k++) + (b % 4 == 0 ? ".py" : ".so"));
      if (b % 9 == 8) link(dir + "/mod" + std::to_string(k) + "-link.so", "mod" + std::to_string(k - 1) + ".so");
    }
  }
  // The same view path twice in one package is no real package's.
  std::sort(t.begin(), t.end(), [](const TreeEntry &a, const TreeEntry &b) { return a.path < b.path; });
  t.erase(std::unique(t.begin(), t.end(), [](const TreeEntry &a, const TreeEntry &b) { return a.path == b.path; }),
          t.end());
  return t;
}

std::string Entry(int i, bool new_fmt, const char *version = kVersion) {
  return PackageName(i) + "-" + version + (new_fmt ? std::string("-") + kRelease : std::string());
}

std::string Group(int i, bool new_fmt) {
  const std::string type = IsSmu(i) ? "SMU" : "BASE";
  const std::string presence = IsOptional(i) ? "OPTIONAL" : "MANDATORY";
  if (!new_fmt) return "YKV/a/b/c/" + type + "/" + presence + "/NO";
  return inst_test::NewFormatGroup(
      "OKM-YKV", {{"Packagetype", type}, {"Packagepresence", presence}, {"Vmtype", "YKV"}, {"Suppcards", "all"}});
}

// The card directory of package i in the new format: most hold files for
// every card, some for this card type only.
std::string CardDir(int i) { return i % 7 == 3 ? instcomm_ldpath_get_card_type_str(1) : "all"; }

std::string PackageDir(int i, bool new_fmt, const char *version = kVersion) {
  return std::string(kPackages) + "/" + Entry(i, new_fmt, version) + (new_fmt ? "/" + CardDir(i) : "");
}

// Packages [first, last] (and kAdded when asked) of one format in one spec;
// `version` for all of them. Returns the rpm directory, or "" on failure.
std::string Build(const std::string &work, bool new_fmt, bool variants, const std::vector<int> &which,
                  const char *version, const std::string &tag) {
  const std::string kind = !new_fmt ? "-old" : variants ? "-variants" : "-new";
  const std::string rpms = work + "/rpms-" + tag + kind;
  if (fs::exists(rpms + "/done")) return rpms;
  fs::remove_all(rpms);
  fs::create_directories(rpms);
  const std::string manifest = work + "/manifest-" + tag + kind;
  std::ofstream m(manifest);
  std::ofstream spec(work + "/set.spec");
  spec << "Name: benchset\nVersion: " << version << "\nRelease: " << kRelease
       << "\nSummary: bench\nLicense: none\nGroup: " << Group(0, new_fmt) << "\nBuildArch: noarch\n"
       << "%description\nbench\n";
  std::ostringstream files;
  for (int i : which) {
    const std::string n = PackageName(i);
    spec << "%package -n " << n << "\nSummary: " << n << "\nGroup: " << Group(i, new_fmt) << "\nProvides: lib" << n
         << ".so.1()(64bit), " << n << "-api = " << version << "\n";
    Rng rng(static_cast<uint64_t>(i) * 7 + 3);
    const int requires_n = i < 5 ? 0 : rng.Range(1, 4);
    for (int r = 0; r < requires_n; ++r) {
      const int dep = rng.Range(0, std::min(i, kSetMax) - 1);
      spec << "Requires: lib" << PackageName(dep) << ".so.1()(64bit)\n";
    }
    if (i % 11 == 5) spec << "Conflicts: " << n << "-legacy < 2.0\n";
    spec << "%description -n " << n << "\n" << n << "\n";
    const std::string top = std::string(kPackages) + "/" + Entry(i, new_fmt, version);
    const std::string base = PackageDir(i, new_fmt, version);
    files << "%files -n " << n << "\n%dir " << top << "\n";
    if (new_fmt) files << "%dir " << base << "\n";
    std::vector<std::string> tops;
    const std::string other = top + "/" + (CardDir(i) == "all" ? instcomm_ldpath_get_card_type_str(1) : "all");
    int counted = 0;
    for (const TreeEntry &e : Tree(i)) {
      m << e.kind << " " << base << e.path << (e.kind == 'l' ? " " + e.target : std::string()) << "\n";
      if (new_fmt && variants && e.kind == 'f') {
        ++counted;
        for (const std::string &copy : {counted % 5 == 0 ? other + e.path : std::string(),
                                        counted % 10 == 3 ? top + "/all/instances/1" + e.path : std::string()}) {
          if (copy.empty()) continue;
          m << "f " << copy << "\n";
          files << copy << "\n";
        }
      }
      if (e.kind == 'g') {
        files << "%dir " << base << "/var\n%dir " << base << "/var/run\n%ghost " << base << e.path << "\n";
        continue;
      }
      const std::string first = e.path.substr(0, e.path.find('/', 1));
      if (std::find(tops.begin(), tops.end(), first) == tops.end()) tops.push_back(first);
    }
    for (const std::string &t : tops) files << base << t << "\n";
  }
  m.close();
  spec << "%install\npython3 " << work << "/maketree.py %{buildroot} " << manifest << "\n" << files.str();
  spec.close();
  std::ofstream py(work + "/maketree.py");
  py << "import os, sys\nroot = sys.argv[1]\nfor line in open(sys.argv[2]):\n"
        "    kind, rest = line.rstrip('\\n').split(' ', 1)\n"
        "    if kind == 'l':\n        path, target = rest.split(' ', 1)\n    else:\n        path = rest\n"
        "    full = root + path\n    os.makedirs(os.path.dirname(full), exist_ok=True)\n"
        "    if kind == 'l':\n        os.symlink(target, full)\n    else:\n"
        "        with open(full, 'w') as f:\n            f.write(path + '\\n' * (1 + len(path) % 7))\n";
  py.close();
  const std::string cmd =
      "SOURCE_DATE_EPOCH=1700000000 rpmbuild -bb --quiet --define '__os_install_post %{nil}' "
      "--define '_build_id_links none' --define '_binary_payload w1.gzdio' --define '_topdir " +
      work + "/rpmbuild' --define '_rpmdir " + rpms + "' --define 'use_source_date_epoch_as_buildtime 1' " + work +
      "/set.spec > " + work + "/rpmbuild.log 2>&1";
  if (inst_test::Shell(cmd) != 0) return "";
  std::ofstream(rpms + "/done") << "";
  return rpms;
}

std::string RpmFile(const std::string &rpms, int i, const char *version = kVersion) {
  return rpms + "/noarch/" + PackageName(i) + "-" + version + "-" + kRelease + ".noarch.rpm";
}

struct Stats {
  std::vector<double> v;
  void Add(double x) { v.push_back(x); }
  double Min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double Max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  double Median() const {
    if (v.empty()) return 0;
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.size() % 2 == 1 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
};

// Counts of the programs one call ran.
struct Counts {
  int rpm = 0, wrapper = 0, other = 0;
  std::map<std::string, int> others;  // the other programs by name
  std::string OtherNames() const {
    std::string out;
    for (const auto &[k, v] : others) out += (out.empty() ? " (" : ", ") + k + " " + std::to_string(v);
    return out.empty() ? out : out + ")";
  }
};

// Stand-ins in PATH that note their name and run the real program; the query
// wrapper notes its calls itself.
class CommandCounter {
 public:
  CommandCounter() {
    fs::create_directories(dir_);
    for (const char *p : {"rpm", "ls", "head", "arch", "xargs", "chroot", "sync", "find", "fuser", "file", "md5sum",
                          "cat", "awk", "sed", "grep", "rpm2cpio", "cpio", "stat", "test"}) {
      std::string real;
      if (inst_test::ShellOut(std::string("command -v ") + p, real) != 0) continue;
      while (!real.empty() && real.back() == '\n') real.pop_back();
      if (real.empty() || real[0] != '/') continue;
      const std::string shim = dir_ + "/" + p;
      std::ofstream(shim) << "#!/bin/sh\necho " << p << " >> " << log_ << "\nexec " << real << " \"$@\"\n";
      chmod(shim.c_str(), 0755);
    }
  }
  void Start() {
    fs::remove(log_);
    fs::remove(wrapper_log_);
    path_ = getenv("PATH");
    setenv("PATH", (dir_ + ":" + path_).c_str(), 1);
    setenv("RPM_QUERY_WRAPPER_RECORD", wrapper_log_.c_str(), 1);
  }
  Counts Stop() {
    setenv("PATH", path_.c_str(), 1);
    unsetenv("RPM_QUERY_WRAPPER_RECORD");
    Counts c;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) {
      if (l == "rpm") {
        ++c.rpm;
      } else {
        ++c.other;
        ++c.others[l];
      }
    }
    std::ifstream w(wrapper_log_);
    for (std::string l; std::getline(w, l);) ++c.wrapper;
    return c;
  }

 private:
  std::string dir_ = "/tmp/ldbench-count";
  std::string log_ = "/tmp/ldbench-count.log";
  std::string wrapper_log_ = "/tmp/ldbench-wrapper.log";
  std::string path_;
};

std::string Stored() {
  char *p = nullptr;
  instcomm_ldpath_get_local_ldpath_str(&p, nullptr, 3, nullptr);
  std::string s = p != nullptr ? p : "";
  free(p);
  return s;
}

std::map<std::string, std::string> Links(const std::string &dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) out[it->path().string().substr(dir.size())] = fs::read_symlink(it->path()).string();
  }
  return out;
}

// After a change: the stored load path is a fresh create's and the view a
// fresh apply's. "" when both hold.
std::string Check(const char *what) {
  const std::string stored = Stored();
  if (instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 0, 1, nullptr) != 0) {
    return std::string(what) + ": create failed";
  }
  std::string out;
  if (Stored() != stored) out += std::string(what) + ": stored load path differs from a fresh create's; ";
  fs::remove_all(kCheckView);
  instcomm_set_install_view_root(kCheckView);
  const uint64_t st = instcomm_ldpath_update_symlinks_from_ldpath_str(stored.c_str(), nullptr, 3, 1, nullptr);
  instcomm_set_install_view_root(kView);
  if (st != 0 || Links(kCheckView) != Links(kView)) out += std::string(what) + ": view differs from a fresh apply's";
  fs::remove_all(kCheckView);
  return out;
}

void Install(const std::vector<std::string> &files) {
  std::string cmd = "rpm -i --nodeps --noscripts --ignorearch";
  for (const std::string &f : files) cmd += " " + inst_test::ShQuote(f);
  ASSERT_EQ(inst_test::Shell(cmd + " >/dev/null 2>&1"), 0) << cmd;
}

void Erase(const std::string &entry) {
  ASSERT_EQ(inst_test::Shell("rpm -e --nodeps --noscripts " + inst_test::ShQuote(entry) + " >/dev/null 2>&1"), 0)
      << entry;
}

// One listing of every installed package as the change calls ask for it.
bool ListInstalled(bool new_fmt) {
  if (new_fmt) {
    morvane_private_rpm_facts *facts = morvane_private_rpm_list_facts(nullptr);
    const bool ok = facts != nullptr;
    morvane_private_rpm_free_facts(facts);
    return ok;
  }
  const int fd = memfd_create("listing", MFD_CLOEXEC);
  if (fd < 0) return false;
  const char *argv[] = {"rpm", "-qa", "--qf", "%{NAME}-%{VERSION}\\t%{BUILDTIME}\\t%{GROUP}\\n"};
  const bool ok = morvane_private_rpm_query_to_fd(argv, 4, fd) == 0;
  close(fd);
  return ok;
}

struct Row {
  Stats create, cp, reapply, repoint, add, remove, replace, replace_call, listing;
  Counts add_n, remove_n, replace_n, repoint_n, listing_n;
  size_t links = 0;
  std::string checks;
};

// The replace: old format the removal and the addition calls, new format the
// activation's load path stored and its packages re-pointed. *longest is the
// longest single call of it: old format the longer of the two, new format the
// activation call, which makes the replacement.
uint64_t Replace(bool new_fmt, const std::string &next_file, const std::string &old_entry, double *longest) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!new_fmt) {
    std::string e = old_entry;
    char *names[] = {e.data()};
    uint64_t st = instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1);
    if (st != 0) fprintf(stderr, "replace: the removal of %s failed\n", old_entry.c_str());
    *longest = Seconds(t0);
    const auto t1 = std::chrono::steady_clock::now();
    char *files[] = {const_cast<char *>(next_file.c_str())};
    if (st == 0) st = instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, nullptr, 3, 1, 1);
    *longest = std::max(*longest, Seconds(t1));
    return st;
  }
  const std::string current = Stored();
  char *files[] = {const_cast<char *>(next_file.c_str())};
  char *next = nullptr, *added = nullptr, *replaced = nullptr;
  const auto t1 = std::chrono::steady_clock::now();
  uint64_t st = instcomm_ldpath_acti_create_ldpath(files, 1, nullptr, current.c_str(), &next, &added, &replaced,
                                                   nullptr, nullptr, 0, nullptr);
  *longest = Seconds(t1);
  if (st == 0) st = instcomm_ldpath_write_local_ldpath(next, nullptr, 3, nullptr);
  if (st == 0) {
    const std::string changed = std::string(added != nullptr ? added : "") +
                                (replaced != nullptr && *replaced != '\0' ? ":" + std::string(replaced) : "");
    st = instcomm_ldpath_update_pkg_symlinks(changed.c_str(), next, nullptr, 3, 1);
  }
  free(next);
  free(added);
  free(replaced);
  return st;
}

void Measure(bool new_fmt, int size, int runs, const std::string &set_rpms, const std::string &next_rpms,
             CommandCounter &counter, Row &row) {
  g_inst_pkg_fmt_info.new_fmt = new_fmt ? 1 : 0;
  // New format: the load path takes the platform's packages only, those whose
  // names hold the platform name; every name of the set holds a '-'.
  if (new_fmt) setenv("PLATFORM_NAME", "-", 1);
  inst_test::EraseAllRpms();
  inst_test::Shell(std::string("rm -rf ") + kPackages + " " + kView + " " + kCpView);
  instcomm_set_install_view_root(kView);
  std::vector<std::string> files;
  for (int i = 0; i < size; ++i) files.push_back(RpmFile(set_rpms, i));
  Install(files);
  const std::string added_file = RpmFile(set_rpms, kAdded);
  const std::string added_entry = Entry(kAdded, new_fmt);
  const std::string next_file = RpmFile(next_rpms, kReplaced, kNextVersion);
  const std::string old_entry = Entry(kReplaced, new_fmt);
  const std::string next_entry = Entry(kReplaced, new_fmt, kNextVersion);
  std::string repointed = Entry(kRepointed, new_fmt);
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);

  for (int run = 0; run <= runs; ++run) {
    // Run 0 counts the programs (stand-ins in PATH) and checks the results;
    // runs 1 to `runs` are timed.
    const bool counting = run == 0;
    auto start = [&]() {
      instcomm_rpm_cleanup_rpm_mdata_list();
      inst_test::Shell("sync");
      if (counting) counter.Start();
      return std::chrono::steady_clock::now();
    };
    fs::remove_all(kView);
    auto t0 = start();
    char *err = nullptr;
    ASSERT_EQ(instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, &err), 0u) << (err ? err : "");
    free(err);
    if (!counting) row.create.Add(Seconds(t0));
    if (counting) (void)counter.Stop();
    const std::string ldpath = Stored();

    // cp -rsn of the package trees in load-path order (the first wins).
    fs::remove_all(kCpView);
    fs::create_directories(kCpView);
    std::string cp = "cp -rsn";
    for (const std::string &e : SplitList(ldpath, ':')) {
      const std::string top = std::string(kPackages) + "/" + e;
      if (!new_fmt) {
        cp += " " + inst_test::ShQuote(top + "/.");
        continue;
      }
      for (const std::string &card : {std::string("all"), std::string(instcomm_ldpath_get_card_type_str(1))}) {
        if (fs::exists(top + "/" + card)) cp += " " + inst_test::ShQuote(top + "/" + card + "/.");
      }
    }
    cp += std::string(" ") + kCpView + "/";
    inst_test::Shell("sync");
    t0 = std::chrono::steady_clock::now();
    inst_test::Shell(cp);
    if (!counting) row.cp.Add(Seconds(t0));
    if (counting) row.links = Links(kView).size();

    // A second apply over the view, and the re-pointing of one package.
    t0 = start();
    ASSERT_EQ(instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath.c_str(), nullptr, 3, 1, nullptr), 0u);
    if (!counting) row.reapply.Add(Seconds(t0));
    if (counting) (void)counter.Stop();
    t0 = start();
    ASSERT_EQ(instcomm_ldpath_update_pkg_symlinks(repointed.c_str(), ldpath.c_str(), nullptr, 3, 1), 0u);
    if (!counting) row.repoint.Add(Seconds(t0));
    if (counting) row.repoint_n = counter.Stop();

    // The listing of the installed packages alone, as a change call runs it.
    t0 = start();
    ASSERT_TRUE(ListInstalled(new_fmt));
    if (!counting) row.listing.Add(Seconds(t0));
    if (counting) row.listing_n = counter.Stop();

    // Add one package, then remove it.
    Install({added_file});
    char *add_files[] = {const_cast<char *>(added_file.c_str())};
    t0 = start();
    ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(add_files, 1, nullptr, 3, 1, 1), 0u);
    if (!counting) row.add.Add(Seconds(t0));
    if (counting) {
      row.add_n = counter.Stop();
      row.checks += Check("add");
    }
    std::string gone = added_entry;
    char *names[] = {gone.data()};
    t0 = start();
    ASSERT_EQ(instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, nullptr, 3, 1, 1), 0u);
    if (!counting) row.remove.Add(Seconds(t0));
    if (counting) row.remove_n = counter.Stop();
    Erase(added_entry);
    if (counting) row.checks += Check("remove");

    // Replace one package by its next version.
    Install({next_file});
    t0 = start();
    double longest = 0;
    ASSERT_EQ(Replace(new_fmt, next_file, old_entry, &longest), 0u);
    if (!counting) row.replace.Add(Seconds(t0));
    if (!counting) row.replace_call.Add(longest);
    // Both versions stay installed, so a fresh create would keep both: the
    // replace is not checked against one.
    if (counting) row.replace_n = counter.Stop();
    Erase(next_entry);
  }
}

std::string Triple(const Stats &s, double unit = 1.0, const char *fmt = "%.3f") {
  char a[32], b[32], c[32];
  snprintf(a, sizeof a, fmt, s.Min() * unit);
  snprintf(b, sizeof b, fmt, s.Median() * unit);
  snprintf(c, sizeof c, fmt, s.Max() * unit);
  return std::string(a) + " / " + b + " / " + c;
}

// Ratios run by run (each run's change against the same run's create).
Stats Ratio(const Stats &a, const Stats &b) {
  Stats r;
  for (size_t i = 0; i < a.v.size() && i < b.v.size(); ++i) r.Add(b.v[i] > 0 ? a.v[i] / b.v[i] : 0);
  return r;
}

void Print(const char *format, int size, const Row &r) {
  printf("\n== %s format, %d packages, %zu links (times in s, min / median / max of %zu runs)\n", format, size, r.links,
         r.create.v.size());
  printf("create+apply        %s\n", Triple(r.create).c_str());
  printf("cp -rsn             %s\n", Triple(r.cp).c_str());
  printf("  create / cp       %s\n", Triple(Ratio(r.create, r.cp), 1.0, "%.2f").c_str());
  printf("second apply        %s\n", Triple(r.reapply).c_str());
  printf("re-point one pkg    %s   / second apply %s   programs: rpm %d, wrapper %d, other %d%s\n",
         Triple(r.repoint).c_str(), Triple(Ratio(r.repoint, r.reapply), 1.0, "%.2f").c_str(), r.repoint_n.rpm,
         r.repoint_n.wrapper, r.repoint_n.other, r.repoint_n.OtherNames().c_str());
  const struct {
    const char *name;
    const Stats &s;
    const Counts &n;
  } calls[] = {{"add", r.add, r.add_n}, {"remove", r.remove, r.remove_n}, {"replace", r.replace, r.replace_n}};
  for (const auto &c : calls) {
    printf("%-19s %s   / create %s   programs: rpm %d, wrapper %d, other %d%s\n", c.name, Triple(c.s).c_str(),
           Triple(Ratio(c.s, r.create), 1.0, "%.2f").c_str(), c.n.rpm, c.n.wrapper, c.n.other,
           c.n.OtherNames().c_str());
  }
  printf("  longest one call  %s   / create %s\n", Triple(r.replace_call).c_str(),
         Triple(Ratio(r.replace_call, r.create), 1.0, "%.2f").c_str());
  printf("listing alone       %s   / create %s   programs: rpm %d, wrapper %d, other %d%s\n", Triple(r.listing).c_str(),
         Triple(Ratio(r.listing, r.create), 1.0, "%.2f").c_str(), r.listing_n.rpm, r.listing_n.wrapper,
         r.listing_n.other, r.listing_n.OtherNames().c_str());
  printf("checks: %s\n",
         r.checks.empty() ? "stored load path and view equal a fresh create and apply's" : r.checks.c_str());
  fflush(stdout);
}

TEST(LdpathFarmBench, Run) {
  REQUIRE_INSTALL_KIT();
  const std::string work = fs::absolute(Env("LDPATH_BENCH_WORK", "ldpath_bench_work")).string();
  const int runs = atoi(Env("LDPATH_BENCH_RUNS", "5").c_str());
  std::vector<int> sizes;
  for (const std::string &s : SplitList(Env("LDPATH_BENCH_SIZES", "55,500"), ',')) sizes.push_back(atoi(s.c_str()));
  const std::vector<std::string> formats = SplitList(Env("LDPATH_BENCH_FORMATS", "old,new"), ',');
  fs::create_directories(work);
  // The system's rpm and python3 (the packages' build runs it), not a version
  // manager's shims.
  setenv("PATH", (std::string("/usr/bin:/bin:") + getenv("PATH")).c_str(), 1);
  // Room for the set: its trees, their views and its database.
  ASSERT_TRUE(inst_test::MountTmpfs("/opt/vexil/YKV", "size=8g,mode=0755"));
  ASSERT_TRUE(inst_test::MountTmpfs("/var/lib/rpm", "size=2g,mode=0755"));
  ASSERT_EQ(inst_test::Shell("rpm --initdb"), 0);
  CommandCounter counter;
  instcomm_ldpath_set_debug_verbosity_level(static_cast<uint16_t>(atoi(Env("LDPATH_BENCH_DEBUG", "0").c_str())));
  for (const std::string &f : formats) {
    const bool variants = f == "variants";
    const bool new_fmt = f == "new" || variants;
    std::vector<int> all;
    for (int i = 0; i <= kSetMax; ++i) all.push_back(i);
    const std::string set_rpms = Build(work, new_fmt, variants, all, kVersion, "set");
    ASSERT_FALSE(set_rpms.empty()) << "rpmbuild failed, see " << work << "/rpmbuild.log";
    const std::string next_rpms = Build(work, new_fmt, variants, {kReplaced}, kNextVersion, "next");
    ASSERT_FALSE(next_rpms.empty()) << "rpmbuild failed, see " << work << "/rpmbuild.log";
    // The card's instances, which the instance files count for.
    if (variants) {
      std::ofstream("/root/card_instances.txt") << "inst 0,1\n";
    } else {
      unlink("/root/card_instances.txt");
    }
    for (int size : sizes) {
      Row r;
      Measure(new_fmt, size, runs, set_rpms, next_rpms, counter, r);
      if (HasFatalFailure()) return;
      Print(f.c_str(), size, r);
    }
  }
  g_inst_pkg_fmt_info.new_fmt = 0;
}

}  // namespace
