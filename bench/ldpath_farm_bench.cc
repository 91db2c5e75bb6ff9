// The full load path of a domain (installed-package query, order, file, file
// lists of every package, links of the view) against `cp -rsn` of the same
// package trees and a plain loop of symlink(2) calls, on disk and on tmpfs.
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

#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"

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
  const std::string cmd = "SOURCE_DATE_EPOCH=1700000000 rpmbuild -bb --quiet --define '_topdir " + work +
                          "/rpmbuild' --define '_rpmdir " + rpms +
                          "' --define 'use_source_date_epoch_as_buildtime 1' " + work + "/bench.spec";
  if (Run(cmd) != 0) return "";
  std::ofstream(rpms + "/done") << "";
  return rpms;
}

struct Figures {
  double create = 0, load = 0, query = 0, cp = 0, loop = 0;
  size_t links = 0;
};

Figures Measure(const std::string &base, const std::string &rpms, int packages) {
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
  return f;
}

void Print(const char *where, const Figures &f) {
  printf(
      "%-6s links %zu: create+apply %.2f s (file lists and table %.2f s, of which rpm alone %.2f s), cp -rsn %.2f s, "
      "symlink loop %.2f s; create+apply / cp -rsn = %.2fx\n",
      where, f.links, f.create, f.load, f.query, f.cp, f.loop, f.cp > 0 ? f.create / f.cp : 0.0);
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
  printf("%d packages x %d files\n", packages, files);
  Print("disk", Measure(work + "/disk", rpms, packages));
  fs::create_directories(work + "/tmpfs");
  if (mount("none", (work + "/tmpfs").c_str(), "tmpfs", 0, "size=4g") != 0) {
    perror("tmpfs");
    return 1;
  }
  Print("tmpfs", Measure(work + "/tmpfs", rpms, packages));
  umount((work + "/tmpfs").c_str());
  fs::remove_all(work + "/disk/root");
  return 0;
}
