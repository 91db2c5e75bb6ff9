// The full load path of a domain (installed-package query, order, file, file
// lists of every package, links of the view) against `cp -rsn` of the same
// package trees and a plain loop of symlink(2) calls, on disk and on tmpfs.
//
// Then a one-package change: package bp000 replaced by its next version with
// the removal and addition calls, its link work against the full apply's, and
// the links it touched counted.
//
// Run by hand as root: ldpath_farm_bench [work dir on disk] [packages] [files]
// (defaults: ./ldpath_bench_work, 500, 200). It works in a private mount
// namespace; packages are built once with rpmbuild (one rpm spec file, one
// sub-package per package) and kept in the work dir.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <map>

#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"

// The library's own link steps, timed apart from the table loads.
extern "C" uint64_t inst_ldpath_update_symlinks_from_file_table(const inst_file_table *table, const char *root,
                                                                uint32_t domain, char **err);
extern "C" uint64_t inst_ldpath_update_changed_pkg_symlinks(const inst_file_table *changed, const inst_file_table *full,
                                                            const char *root, uint32_t domain);

namespace fs = std::filesystem;

namespace {

int Run(const std::string &cmd) {
  const int st = system(cmd.c_str());
  return st == -1 ? -1 : WEXITSTATUS(st);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Name(int i) {
  char b[32];
  snprintf(b, sizeof b, "bp%03d", i);
  return b;
}

// One spec with a sub-package per package: package i has files of its own and
// shares a tenth of its view paths with its pair partner (i ^ 1).
std::string BuildPackages(const std::string &work, int packages, int files) {
  const std::string rpms = work + "/rpms-" + std::to_string(packages) + "x" + std::to_string(files);
  if (fs::exists(rpms + "/done")) return rpms;
  fs::remove_all(rpms);
  fs::create_directories(rpms);
  const int shared = files / 10;
  std::ofstream spec(work + "/bench.spec");
  spec << "Name: benchroot\nVersion: 1.0\nRelease: 1\nSummary: bench\nLicense: none\nGroup: "
          "YKV/a/b/c/BASE/MANDATORY/NO\n"
       << "BuildArch: noarch\n%description\nbench\n";
  for (int i = 0; i < packages; ++i) {
    spec << "%package -n " << Name(i) << "\nSummary: bench\nGroup: YKV/a/b/c/BASE/MANDATORY/NO\n%description -n "
         << Name(i) << "\nbench\n";
  }
  spec << "%install\n"
       << "for i in $(seq 0 " << packages - 1 << "); do n=$(printf 'bp%03d' $i); p=$((i / 2));"
       << " d=%{buildroot}/opt/vexil/YKV/packages/$n-1.0;"
       << " mkdir -p $d/lib/m$i $d/share/p$p;"
       << " for j in $(seq 0 " << files - shared - 1 << "); do echo $n$j > $d/lib/m$i/f$j; done;"
       << " for j in $(seq 0 " << shared - 1 << "); do echo $n$j > $d/share/p$p/s$j; done; done\n";
  for (int i = 0; i < packages; ++i) {
    spec << "%files -n " << Name(i) << "\n/opt/vexil/YKV/packages/" << Name(i) << "-1.0\n";
  }
  spec.close();
  const std::string cmd =
      "SOURCE_DATE_EPOCH=1700000000 rpmbuild -bb --quiet --define '__os_install_post %{nil}' --define '_topdir " +
      work + "/rpmbuild' --define '_rpmdir " + rpms + "' --define 'use_source_date_epoch_as_buildtime 1' " + work +
      "/bench.spec";
  if (Run(cmd) != 0) return "";
  std::ofstream(rpms + "/done") << "";
  return rpms;
}

// The next version (1.1) of package 0, with the same view paths and other
// contents.
std::string BuildNext(const std::string &work, int files) {
  const std::string rpms = work + "/rpms-next-" + std::to_string(files);
  if (fs::exists(rpms + "/done")) return rpms;
  fs::remove_all(rpms);
  fs::create_directories(rpms);
  const int shared = files / 10;
  std::ofstream spec(work + "/next.spec");
  spec << "Name: bp000\nVersion: 1.1\nRelease: 1\nSummary: bench\nLicense: none\nGroup: "
          "YKV/a/b/c/BASE/MANDATORY/NO\nBuildArch: noarch\n%description\nbench\n%install\n"
       << "d=%{buildroot}/opt/vexil/YKV/packages/bp000-1.1; mkdir -p $d/lib/m0 $d/share/p0;"
       << " for j in $(seq 0 " << files - shared - 1 << "); do echo next$j > $d/lib/m0/f$j; done;"
       << " for j in $(seq 0 " << shared - 1 << "); do echo next$j > $d/share/p0/s$j; done\n"
       << "%files\n/opt/vexil/YKV/packages/bp000-1.1\n";
  spec.close();
  const std::string cmd =
      "SOURCE_DATE_EPOCH=1700000000 rpmbuild -bb --quiet --define '__os_install_post %{nil}' --define '_topdir " +
      work + "/rpmbuild' --define '_rpmdir " + rpms + "' --define 'use_source_date_epoch_as_buildtime 1' " + work +
      "/next.spec";
  if (Run(cmd) != 0) return "";
  std::ofstream(rpms + "/done") << "";
  return rpms;
}

// Every link of a view: its name -> (inode, target).
std::map<std::string, std::pair<ino_t, std::string>> Snapshot(const std::string &dir) {
  std::map<std::string, std::pair<ino_t, std::string>> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    struct stat st;
    lstat(it->path().c_str(), &st);
    out[it->path().string()] = {st.st_ino, fs::read_symlink(it->path()).string()};
  }
  return out;
}

struct Change {
  double api = 0;         // the removal and addition calls, end to end
  double table_load = 0;  // the changed and the full table
  double walk = 0;        // the change's link work
  double full_links = 0;  // the full apply's link work
  size_t touched = 0, outside = 0, changed_paths = 0;
};

Change MeasureChange(const std::string &root, const std::string &next_rpm) {
  Change c;
  const std::string view = root + "/pkg";
  char *old_ldpath = nullptr;
  instcomm_ldpath_get_local_ldpath_str(&old_ldpath, root.c_str(), 3, nullptr);
  if (Run("rpm -i --nodeps --noscripts --root '" + root + "' '" + next_rpm + "'") != 0) {
    fprintf(stderr, "install of the next version failed\n");
    return c;
  }
  const auto before = Snapshot(view);
  Run("sync");
  auto t0 = std::chrono::steady_clock::now();
  std::string gone = "bp000-1.0";
  char *names[] = {gone.data()};
  char *files[] = {const_cast<char *>(next_rpm.c_str())};
  uint64_t st = instcomm_ldpath_remove_ldpath_from_rpm_list(names, 1, root.c_str(), 3, 1, 1);
  if (st == 0) st = instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, root.c_str(), 3, 1, 1);
  c.api = Seconds(t0);
  if (st != 0) fprintf(stderr, "change failed: %lx\n", static_cast<unsigned long>(st));
  const auto after = Snapshot(view);

  // The tables: the changed packages', the new load path's and the old one's.
  char *new_ldpath = nullptr;
  instcomm_ldpath_get_local_ldpath_str(&new_ldpath, root.c_str(), 3, nullptr);
  inst_file_table *changed = nullptr, *full = nullptr, *old_full = nullptr;
  t0 = std::chrono::steady_clock::now();
  instcomm_ldpath_load_files_from_ldpath_str("bp000-1.0:bp000-1.1", root.c_str(), 3, &changed, 1, nullptr);
  instcomm_ldpath_load_files_from_ldpath_str(new_ldpath, root.c_str(), 3, &full, 1, nullptr);
  c.table_load = Seconds(t0);
  instcomm_ldpath_load_files_from_ldpath_str(old_ldpath, root.c_str(), 3, &old_full, 1, nullptr);

  // Links touched: made, removed or re-pointed; each must be a view path of
  // the changed packages.
  std::set<std::string> allowed;
  for (uint32_t i = 0; changed != nullptr && i < changed->count; ++i) allowed.insert(changed->files[i]->view_path);
  c.changed_paths = allowed.size();
  std::set<std::string> names_all;
  for (const auto &[k, v] : before) names_all.insert(k);
  for (const auto &[k, v] : after) names_all.insert(k);
  for (const std::string &k : names_all) {
    const auto b = before.find(k), a = after.find(k);
    if (b != before.end() && a != after.end() && b->second == a->second) continue;
    ++c.touched;
    if (!allowed.count(k)) ++c.outside;
  }

  // The walk alone: back to the old view, then timed to the new one.
  inst_ldpath_update_changed_pkg_symlinks(changed, old_full, root.c_str(), 3);
  Run("sync");
  t0 = std::chrono::steady_clock::now();
  inst_ldpath_update_changed_pkg_symlinks(changed, full, root.c_str(), 3);
  c.walk = Seconds(t0);

  // The full apply's link work on an empty view.
  fs::remove_all(view);
  Run("sync");
  t0 = std::chrono::steady_clock::now();
  inst_ldpath_update_symlinks_from_file_table(full, root.c_str(), 3, nullptr);
  c.full_links = Seconds(t0);
  instcomm_file_table_delete(&changed);
  instcomm_file_table_delete(&full);
  instcomm_file_table_delete(&old_full);
  free(old_ldpath);
  free(new_ldpath);
  return c;
}

void PrintChange(const char *where, const Change &c) {
  printf(
      "%-6s one-package change: calls %.2f s; table load %.3f s; link work %.4f s against the full apply's %.3f s "
      "(%.2f %%); links touched %zu, outside the %zu changed view paths %zu\n",
      where, c.api, c.table_load, c.walk, c.full_links, c.full_links > 0 ? 100.0 * c.walk / c.full_links : 0.0,
      c.touched, c.changed_paths, c.outside);
}

struct Figures {
  double create = 0, load = 0, query = 0, cp = 0, loop = 0;
  size_t links = 0;
  Change change;
};

Figures Measure(const std::string &base, const std::string &rpms, int packages, const std::string &next_rpm) {
  Figures f;
  const std::string root = base + "/root";
  fs::remove_all(root);
  fs::create_directories(root + "/var/lib/rpm");
  Run("rpm --root '" + root + "' --initdb");
  if (Run("find '" + rpms + "' -name '*.rpm' | xargs rpm -i --nodeps --noscripts --root '" + root + "'") != 0) {
    fprintf(stderr, "install failed\n");
    return f;
  }
  Run("sync");

  // The load path and its view, from the installed packages.
  auto t0 = std::chrono::steady_clock::now();
  char *err = nullptr;
  const uint64_t st = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, root.c_str(), 3, 1, 1, &err);
  f.create = Seconds(t0);
  if (st != 0) fprintf(stderr, "create failed: %lx %s\n", static_cast<unsigned long>(st), err ? err : "");
  free(err);

  // The file lists alone (queries and table).
  char *ldpath = nullptr;
  instcomm_ldpath_get_local_ldpath_str(&ldpath, root.c_str(), 3, nullptr);
  inst_file_table *table = nullptr;
  t0 = std::chrono::steady_clock::now();
  instcomm_ldpath_load_files_from_ldpath_str(ldpath, root.c_str(), 3, &table, 1, nullptr);
  f.load = Seconds(t0);
  f.links = table != nullptr ? table->count : 0;

  // The rpm query of every file list alone.
  std::string query = "rpm -q --root '" + root + "' --queryformat '[%{FILEMODES} %{FILEMD5S} %{FILENAMES}\\n]'";
  std::istringstream names(ldpath != nullptr ? ldpath : "");
  for (std::string e; std::getline(names, e, ':');) query += " " + e;
  t0 = std::chrono::steady_clock::now();
  Run(query + " > /dev/null");
  f.query = Seconds(t0);

  // cp -rsn of the package trees in load-path order (the first wins).
  std::string cp = "cp -rsn";
  std::istringstream in(ldpath != nullptr ? ldpath : "");
  for (std::string e; std::getline(in, e, ':');) cp += " '" + root + "/opt/vexil/YKV/packages/" + e + "/.'";
  cp += " '" + root + "/cpview/'";
  fs::create_directories(root + "/cpview");
  Run("sync");
  t0 = std::chrono::steady_clock::now();
  Run(cp);
  f.cp = Seconds(t0);

  // symlink(2) for every link of the table, directories made as met.
  fs::create_directories(root + "/loopview");
  Run("sync");
  t0 = std::chrono::steady_clock::now();
  std::set<std::string> dirs;
  const size_t cut = root.size() + strlen("/pkg");
  for (uint32_t i = 0; table != nullptr && i < table->count; ++i) {
    const std::string link = root + "/loopview" + std::string(table->files[i]->view_path + cut);
    const std::string dir = link.substr(0, link.rfind('/'));
    if (dirs.insert(dir).second) fs::create_directories(dir);
    if (symlink(table->files[i]->path, link.c_str()) != 0 && errno != EEXIST) perror("symlink");
  }
  f.loop = Seconds(t0);
  instcomm_file_table_delete(&table);
  free(ldpath);
  (void)packages;
  if (!next_rpm.empty()) f.change = MeasureChange(root, next_rpm);
  return f;
}

void Print(const char *where, const Figures &f) {
  printf(
      "%-6s links %zu: create+apply %.2f s (file lists and table %.2f s, of which rpm alone %.2f s), cp -rsn %.2f s, "
      "symlink loop %.2f s; create+apply / cp -rsn = %.2fx\n",
      where, f.links, f.create, f.load, f.query, f.cp, f.loop, f.cp > 0 ? f.create / f.cp : 0.0);
  PrintChange(where, f.change);
}

}  // namespace

int main(int argc, char **argv) {
  const std::string work = fs::absolute(argc > 1 ? argv[1] : "ldpath_bench_work").string();
  const int packages = argc > 2 ? atoi(argv[2]) : 500;
  const int files = argc > 3 ? atoi(argv[3]) : 200;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    perror("private mount namespace (run as root)");
    return 1;
  }
  // The load-path log and the install log stay in the namespace.
  mount("none", "/var/log", "tmpfs", 0, "mode=0755");
  fs::create_directories(work + "/home");
  std::ofstream(work + "/home/.rpmmacros") << "%_dbpath /var/lib/rpm\n";
  setenv("HOME", (work + "/home").c_str(), 1);
  g_inst_pkg_fmt_info.new_fmt = 0;

  const std::string rpms = BuildPackages(work, packages, files);
  if (rpms.empty()) {
    fprintf(stderr, "rpmbuild failed\n");
    return 1;
  }
  const std::string next = BuildNext(work, files);
  const std::string next_rpm = next.empty() ? "" : next + "/noarch/bp000-1.1-1.noarch.rpm";
  printf("%d packages x %d files\n", packages, files);
  Print("disk", Measure(work + "/disk", rpms, packages, next_rpm));
  fs::create_directories(work + "/tmpfs");
  if (mount("none", (work + "/tmpfs").c_str(), "tmpfs", 0, "size=4g") != 0) {
    perror("tmpfs");
    return 1;
  }
  Print("tmpfs", Measure(work + "/tmpfs", rpms, packages, next_rpm));
  umount((work + "/tmpfs").c_str());
  fs::remove_all(work + "/disk/root");
  return 0;
}
