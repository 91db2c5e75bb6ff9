// Package names, load-path entries and package paths that begin with '-'
// through every call that hands one to rpm. A package's header can carry any
// NAME (the kit writes one into a built package and makes its digests again),
// a stored load path or a profile any entry, a folder or an image any file
// name: each reaches rpm behind "--", so none is read as an option; a name
// that rpm would still expand is refused before anything runs. A name that
// runs a command makes the canary file in the working directory. Each call
// answers for the package the name belongs to, or fails. The calls that list
// installed packages are here as well, with the hostile packages in the
// database they list: the names come back in rpm's output, and some calls
// hand them to rpm again.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_kit.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_compat.h"
#include "instcomm_hostver.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "rpm/rpm_shared.h"
#include "instcomm_swprofile.h"
#include "instcomm_verify.h"
#include "hostver/hostver_settings.h"
#include "rpm/rpm_test_support.h"
#include "rules/rules_internal.h"

namespace fs = std::filesystem;
using inst_test::Args;
using inst_test::RpmEntry;

namespace {

constexpr const char kDir[] = "/tmp/hostile-names";  // the working directory
constexpr const char kRoot[] = "/tmp/hostile-names-root";
constexpr const char kView[] = "/opt/hostile-names-view";
constexpr const char kPlain[] = "hostile-names-plain";

// Each of these, read as an option, runs a command, reads another root or
// changes what rpm does. A plain name comes last: every call that can answer
// answers for it, which shows the fixture is sound.
const std::vector<std::string> &HostileNames() {
  static const std::vector<std::string> kNames = {"--eval=%(touch${IFS}canary)",
                                                  "--eval=%{lua:io.open('canary','w')}",
                                                  "--pipe=touch${IFS}canary",
                                                  "-i",
                                                  "--root=/x",
                                                  kPlain};
  return kNames;
}

// The package file whose header NAME is name (version 1.0, release 1): a new
// format group, one file.
std::string PackageNamed(const std::string &name) {
  inst_test::RpmSpec s;
  s.arch = "x86_64";
  s.group =
      inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "PACKAGE"}, {"Restarttype", "reboot"}, {"Vmtype", "YKV"}});
  s.files = {{"/opt/hostile/f" + std::to_string(name.size()), RpmEntry::kFile, "f\n"}};
  std::string why;
  const std::string f = inst_test::BuildRpmNamed(s, name, &why);
  EXPECT_NE(f, "") << why;
  return f;
}

// A copy of file at the relative path rel under the working directory
// ("--root=/x.rpm" lies in the folder "--root=").
void CopyAs(const std::string &file, const std::string &rel) {
  const fs::path to = fs::path(kDir) / rel;
  fs::create_directories(to.parent_path());
  fs::copy_file(file, to, fs::copy_options::overwrite_existing);
}

std::string Stored(const char *root) {
  char *p = nullptr;
  (void)instcomm_ldpath_get_local_ldpath_str(&p, root, 3, nullptr);
  const std::string s = p != nullptr ? p : "";
  free(p);
  return s;
}

// One case: the hostile name, its package file (installed in the private
// database and in kRoot's) and the entry of the old format's load path.
struct Case {
  std::string name, file, entry;
};

// What a call answered: the name of the package it answered for, "" when it
// failed.
struct EntryPoint {
  const char *what;  // also the test's name
  std::function<std::string(const Case &)> call;
  bool answers = true;  // for a plain name
  // The names of a call that reads only some packages: each as hostile as
  // HostileNames', the last plain. Empty: HostileNames().
  std::vector<std::string> names = {};
};

// rpm cannot erase every such package by name (it takes a name with '{' for
// a pattern): the databases are made afresh.
void FreshDatabases() {
  EXPECT_EQ(inst_test::Shell("rm -rf /var/lib/rpm/* && rpm --initdb"), 0);
  fs::remove_all(kRoot);
  fs::create_directories(std::string(kRoot) + "/install/instdb");
}

std::string Ok(uint64_t st, const std::string &name) { return st == 0 ? name : ""; }

// The package record that the load path makes of the case's package file,
// copied under the hostile name: the name it holds, "" when the call failed.
std::string RecordNameOfFile(const Case &c, uint8_t new_fmt, const char *root) {
  g_inst_pkg_fmt_info.new_fmt = new_fmt;
  const std::string rel = c.name + ".rpm";
  CopyAs(c.file, rel);
  installed_rpm_entry *list = nullptr;
  uint32_t n = 0;
  char *files[] = {const_cast<char *>(rel.c_str())};
  const uint64_t st = instcomm_ldpath_get_pkg_list_from_rpms(&list, &n, root, files, 1, nullptr);
  g_inst_pkg_fmt_info.new_fmt = 0;
  const std::string answer = st == 0 && n == 1 && list[0].pkg_name != nullptr ? list[0].pkg_name : "";
  if (st == 0) instcomm_ldpath_pkg_list_delete(&list, n);
  return answer;
}

// Names that spell out records of the old format's installed lists (BEL
// opens a record, VT splits its fields): of a package that is not installed
// ahead of the case's own record, and in place of it.
std::vector<std::string> ForgedListRecords() {
  const std::string fake = "\afake\v6.6\vfake-6.6\v1700000000\vYKV/x";
  return {"e\n" + fake + "\n\a", fake.substr(1) + "\n\a", kPlain};
}

// Each name of the case's list once more, with text the call selects by.
std::vector<std::string> NamesWith(const std::string &text) {
  std::vector<std::string> names;
  for (const std::string &n :
       {std::string("--eval=%(touch${IFS}canary)"), std::string("--eval=%{lua:io.open('canary','w')}"),
        std::string("--pipe=touch${IFS}canary${IFS}"), std::string("-i"), std::string("--root=/x"),
        std::string(kPlain)}) {
    names.push_back(n + text);
  }
  return names;
}

// A root with its own rpm (and a query wrapper that serves every custom tag
// as absent), made once; its database is emptied for each case.
const char *ChrootRoot() {
  static const char kChroot[] = "/tmp/hostile-names-chroot";
  static bool made = false;
  if (!made) {
    EXPECT_EQ(inst_test::MakeChrootRpm(kChroot), "");
    inst_test::PutRootQueryWrapper(kChroot);
    made = true;
  }
  fs::remove_all(std::string(kChroot) + "/var/lib/rpm");
  return kChroot;
}

// ssh as it runs a command on a card: its words joined by blanks and read by
// the card's shell; here the card is this machine. In PATH while held.
class StandInSsh {
 public:
  StandInSsh() : path_(getenv("PATH") != nullptr ? getenv("PATH") : "") {
    const std::string dir = std::string(kDir) + "-ssh";
    fs::create_directories(dir);
    std::ofstream(dir + "/ssh") << "#!/bin/sh\n"
                                   "while [ \"$1\" = -o ]; do shift 2; done\n"
                                   "shift\n"
                                   "exec /bin/sh -c \"$*\"\n";
    fs::permissions(dir + "/ssh", fs::perms::owner_all);
    setenv("PATH", (dir + ":" + path_).c_str(), 1);
  }
  ~StandInSsh() { setenv("PATH", path_.c_str(), 1); }
  StandInSsh(const StandInSsh &) = delete;
  StandInSsh &operator=(const StandInSsh &) = delete;

 private:
  std::string path_;
};

// The version queries ask again after a pause; a failed one need not wait here.
struct NoRetryPause {
  NoRetryPause() { inst::hostver::testing::SetRetryPause(std::chrono::milliseconds(0)); }
  ~NoRetryPause() { inst::hostver::testing::SetRetryPause(std::chrono::milliseconds(1000)); }
};

// Whether the host list (of host, locally when NULL) names the case's package.
std::string HostSmuAnswer(const Case &c, const char *host) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  char *text = instcomm_host_smu_get_list(host);
  g_inst_pkg_fmt_info.new_fmt = 0;
  const std::string list = text != nullptr ? text : "";
  free(text);
  return text == nullptr ? "" : list.find(c.name + "-1.0-1") != std::string::npos ? c.name : "not listed";
}

// The names of the packages installed under root, one a line.
std::vector<std::string> InstalledNames(const std::string &root) {
  std::string out;
  EXPECT_EQ(inst_test::ShellOut("rpm --root " + inst_test::ShQuote(root) + " -qa --qf '%{NAME}\\n'", out), 0);
  std::vector<std::string> names;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    names.push_back(out.substr(at, nl - at));
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return names;
}

bool Has(const std::vector<std::string> &names, const std::string &name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The names of an old-format list under kRoot: the case's name when it lists
// the case's package, "" when not, and what else it lists but the packages
// installed (of those only the case's package is in a listed GROUP).
std::string ListedOldFormat(const Case &c, uint64_t st, installed_rpm_entry *list, int32_t n) {
  std::string answer, other;
  for (int32_t i = 0; st == 0 && i < n; ++i) {
    const std::string name = list[i].pkg_name != nullptr ? list[i].pkg_name : "";
    (name == c.name ? answer : other) = name;
  }
  if (!other.empty()) answer = "lists " + other;
  instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
  free(list);
  return answer;
}

// The first link below dir whose target lies in the package directory of
// entry; "" for none.
std::string LinkInto(const std::string &dir, const std::string &entry) {
  const std::string into = "/opt/vexil/YKV/packages/" + entry + "/";
  if (!fs::exists(dir)) return "";
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() && fs::read_symlink(it->path()).string().rfind(into, 0) == 0) return it->path();
  }
  return "";
}

const std::vector<EntryPoint> &EntryPoints() {
  static const std::vector<EntryPoint> kAll = {
      // ---- Names read from a package's header ----
      {"LoadPathAdd",
       [](const Case &c) {
         EXPECT_EQ(instcomm_ldpath_write_local_ldpath("", kRoot, 3, nullptr), 0u);
         char *files[] = {const_cast<char *>(c.file.c_str())};
         const uint64_t st = instcomm_ldpath_add_ldpath_from_rpm_list(files, 1, kRoot, 3, 1, 1);
         return st == 0 && Stored(kRoot) == c.entry ? c.name : st == 0 ? "stored " + Stored(kRoot) : "";
       }},
      {"LoadPathCreate",
       [](const Case &c) {
         // From every package installed under the root, then applied.
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, kRoot, 3, 1, 1, &err);
         free(err);
         const std::string stored = Stored(kRoot);
         return st != 0                                                               ? ""
                : (":" + stored + ":").find(":" + c.entry + ":") != std::string::npos ? c.name
                                                                                      : "stored " + stored;
       }},
      {"InstallIntoPartition",
       [](const Case &c) {
         // A relocatable package of that name, its file named so too.
         inst_test::RpmSpec s;
         s.arch = "x86_64";
         s.prefix = "/opt/hostile";
         s.group = inst_test::NewFormatGroup("rovozaza", {{"Suppcards", "rp,lc"}, {"Vmtype", "YKV"}});
         s.files = {{"/opt/hostile/rp/f" + std::to_string(c.name.size()), RpmEntry::kFile, "rp\n"},
                    {"/opt/hostile/lc/f" + std::to_string(c.name.size()), RpmEntry::kFile, "lc\n"}};
         std::string why;
         const std::string file = inst_test::BuildRpmNamed(s, c.name, &why);
         EXPECT_NE(file, "") << why;
         const std::string rel = c.name + ".rpm";
         CopyAs(file, rel);
         const char *root = ChrootRoot();
         EXPECT_EQ(inst_test::Shell("rpm --root " + std::string(root) + " --initdb"), 0);
         g_inst_pkg_fmt_info.new_fmt = 1;
         rpm_card_type_str_init();
         Args pkgs({rel});
         char *err = nullptr;
         const uint32_t st = instcomm_rpm_install_ykv_vm_prep(root, 1, pkgs.get(), 1, &err);
         free(err);
         g_inst_pkg_fmt_info.new_fmt = 0;
         instcomm_rpm_cleanup_rpm_mdata_list();
         return st == 0 && Has(InstalledNames(root), c.name) ? c.name : "";
       }},
      {"LoadPathActivationThenApply",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         setenv("PLATFORM_NAME", "rpmkit", 1);  // the kit's package files are the maker's
         char *files[] = {const_cast<char *>(c.file.c_str())};
         char *next = nullptr, *added = nullptr, *replaced = nullptr, *err = nullptr;
         uint64_t st = instcomm_ldpath_acti_create_ldpath(files, 1, nullptr, "", &next, &added, &replaced, nullptr,
                                                          nullptr, 0, &err);
         std::string answer;
         if (st == 0) {
           answer = added != nullptr && added == c.name + "-1.0-1" ? c.name : std::string("added ") + added;
           st = instcomm_ldpath_update_symlinks_from_ldpath_str(next, nullptr, 3, 1, nullptr);
         }
         free(next);
         free(added);
         free(replaced);
         free(err);
         setenv("PLATFORM_NAME", "selmo", 1);
         g_inst_pkg_fmt_info.new_fmt = 0;
         return st == 0 ? answer : "";
       }},
      {"InstalledList",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st =
             instcomm_get_all_installed_rpms(&list, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr);
         g_inst_pkg_fmt_info.new_fmt = 0;
         // rpm takes a name that holds '{' for a pattern and finds no package
         // by it: such a package is left out of the list.
         std::string answer = st == 0 && c.name.find('{') == std::string::npos ? "not listed" : "";
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i].pkg_name != nullptr && list[i].pkg_name == c.name) answer = c.name;
         }
         // A list of no packages is the caller's to free.
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         return answer;
       }},
      {"ActivePackageList",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         char **list = nullptr;
         uint32_t n = 0;
         const uint32_t st = instcomm_rpm_get_active_pkg_list(&list, &n);
         g_inst_pkg_fmt_info.new_fmt = 0;
         std::string answer = st == 0 ? "not listed" : "";
         for (uint32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i] != nullptr && list[i] == c.name + "-1.0-1") answer = c.name;
         }
         if (st == 0) inst_free_string_list(n, &list);
         return answer;
       },
       true,
       // The list reads the packages whose names hold ".ykv." (among others).
       NamesWith(".ykv.z")},
      {"InstalledListWithDependencies",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         installed_rpm_entry *list = nullptr;
         int32_t n = 0, np = 0;
         provide_info *provides = nullptr;
         conflicts_info *conflicts = nullptr;
         uint32_t nc = 0;
         const uint64_t st =
             instcomm_get_all_installed_rpms(&list, nullptr, &n, &provides, &np, &conflicts, &nc, nullptr);
         g_inst_pkg_fmt_info.new_fmt = 0;
         std::string answer = st == 0 && c.name.find('{') == std::string::npos ? "not listed" : "";
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i].pkg_name != nullptr && list[i].pkg_name == c.name) answer = c.name;
         }
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         inst::rules::FreeProvides(provides, static_cast<uint32_t>(np));
         for (uint32_t i = 0; conflicts != nullptr && i < nc; ++i) {
           free(conflicts[i].name);
           free(conflicts[i].package);
         }
         free(conflicts);
         return answer;
       }},
      {"InstalledListUnderRoot",
       [](const Case &c) {
         // Under a root the list asks the root's rpm for the platform's
         // packages by name, and the system's for the provides and conflicts.
         const char *root = ChrootRoot();
         EXPECT_EQ(inst_test::InstallRpms({c.file}, root), "");
         g_inst_pkg_fmt_info.new_fmt = 1;
         installed_rpm_entry *list = nullptr;
         int32_t n = 0, np = 0;
         provide_info *provides = nullptr;
         conflicts_info *conflicts = nullptr;
         uint32_t nc = 0;
         const uint64_t st = instcomm_get_all_installed_rpms(&list, root, &n, &provides, &np, &conflicts, &nc, nullptr);
         g_inst_pkg_fmt_info.new_fmt = 0;
         std::string answer = st == 0 && c.name.find('{') == std::string::npos ? "not listed" : "";
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i].pkg_name != nullptr && list[i].pkg_name == c.name) answer = c.name;
         }
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         inst::rules::FreeProvides(provides, static_cast<uint32_t>(np));
         for (uint32_t i = 0; conflicts != nullptr && i < nc; ++i) {
           free(conflicts[i].name);
           free(conflicts[i].package);
         }
         free(conflicts);
         return answer;
       },
       true,
       // The platform's packages are those whose names hold its name.
       NamesWith("-selmo")},
      {"InstalledListOldFormat",
       [](const Case &c) {
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st =
             instcomm_get_all_installed_rpms(&list, kRoot, &n, nullptr, nullptr, nullptr, nullptr, nullptr);
         // A name that holds ':' is no load-path entry: such a package is left
         // out of the list.
         std::string answer = st == 0 && c.name.find(':') == std::string::npos ? "not listed" : "";
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i].pkg_name != nullptr && list[i].pkg_name == c.name) answer = c.name;
         }
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         return answer;
       }},
      {"ProvidesListOldFormat",
       [](const Case &c) {
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st = instcomm_get_provides_from_installed_rpms(&list, kRoot, &n);
         std::string answer = st == 0 && c.name.find(':') == std::string::npos ? "not listed" : "";
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i].pkg_name != nullptr && list[i].pkg_name == c.name) answer = c.name;
         }
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         return answer;
       }},
      {"InstalledFacts",
       [](const Case &c) {
         morvane_private_rpm_facts *facts = morvane_private_rpm_list_facts(nullptr);
         morvane_private_rpm_fact f{};
         // The texts belong to the listing.
         const std::string version =
             facts != nullptr && morvane_private_rpm_find_fact(facts, c.name.c_str(), &f) != 0 ? f.version : "";
         const bool listed = facts != nullptr;
         morvane_private_rpm_free_facts(facts);
         return version == "1.0" ? c.name : listed ? "not found" : "";
       }},
      {"PackageFormat",
       [](const Case &c) {
         // The first new-format GROUP of an installed package: this one's.
         truncate(instcomm::install_log::CurrentName().c_str(), 0);
         inst_pkg_fmt_info fmt{};
         (void)instcomm_get_pkg_fmt_info(&fmt);
         g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
         return inst_test::InstallLog().find("output of file rovozaza,Packagetype:PACKAGE;") != std::string::npos
                    ? c.name
                    : "";
       }},
      {"HostSmuList", [](const Case &c) { return HostSmuAnswer(c, nullptr); }, true,
       // Another vendor's admin-plane packages.
       NamesWith(".admin.z")},
      {"HostOsVersion",
       [](const Case &) {
         char version[INSTCOMM_ROVOZAZA_VERSION_SIZE] = "";
         const NoRetryPause quick;
         (void)instcomm_get_rovozaza_hostos_version(version);
         // No host OS package is installed: nothing to answer.
         return std::string();
       },
       false},
      {"HostSmuListOverSsh",
       [](const Case &c) {
         const StandInSsh ssh;
         return HostSmuAnswer(c, "card1");
       },
       true,
       // Another vendor's host packages.
       NamesWith(".host.z")},
      {"HostOsVersionOverSsh",
       [](const Case &) {
         const StandInSsh ssh;
         const NoRetryPause quick;
         char version[INSTCOMM_HOST_VERSION_SIZE] = "";
         (void)instcomm_get_host_version("card1", version);
         return std::string();
       },
       false},
      {"InstalledListOldFormatSuMode",
       [](const Case &c) {
         // The agent's su mode asks the root's own rpm, inside it.
         const char *root = ChrootRoot();
         EXPECT_EQ(inst_test::InstallRpms({c.file}, root), "");
         g_inst_common_instagt_su_mode = 1;
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st =
             instcomm_get_all_installed_rpms(&list, root, &n, nullptr, nullptr, nullptr, nullptr, nullptr);
         g_inst_common_instagt_su_mode = 0;
         EXPECT_FALSE(fs::exists(std::string(root) + "/canary"));
         EXPECT_FALSE(fs::exists(std::string(root) + kDir + "/canary"));
         std::string answer = st == 0 && c.name.find(':') == std::string::npos ? "not listed" : "";
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (list[i].pkg_name != nullptr && list[i].pkg_name == c.name) answer = c.name;
         }
         instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
         free(list);
         return answer;
       }},
      {"RebuildDatabase",
       [](const Case &c) {
         // The kit's database is a mount of its own, which rpm cannot swap
         // for the rebuilt one: only that nothing runs is asked here.
         (void)instcomm_rebuild_rpmdb();
         return Has(InstalledNames("/"), c.name) ? c.name : "";
       },
       false},
      {"RequiresAgainstTheHostRelease",
       [](const Case &c) {
         // An optional package with no active release and no image: its
         // release is held against the installed host OS package's, found in
         // the list of every installed package (none here).
         g_inst_pkg_fmt_info.new_fmt = 1;
         inst_test::RpmSpec s;
         s.name = "hostile-names-optional";
         s.arch = "x86_64";
         s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", "PACKAGE"}, {"Packagepresence", "OPTIONAL"}});
         Args pkgs({inst_test::BuildRpm(s)});
         std::string name = s.name, release = "1";
         pkg_require_info record{};
         record.name = name.data();
         record.release = release.data();
         std::string other = "hostile-names-good";
         installed_rpm_entry e{};
         e.pkg_name = other.data();
         installed_rpm_entry *installed = &e;
         uint8_t compatible = 7;
         char *message = nullptr;
         truncate(instcomm::install_log::CurrentName().c_str(), 0);
         (void)instcomm_pkg_compat_check_requires2(1, pkgs.get(), &record, 1, &installed, 0, nullptr, &compatible,
                                                   &message, nullptr, nullptr, 1);
         free(message);
         g_inst_pkg_fmt_info.new_fmt = 0;
         instcomm_rpm_cleanup_rpm_mdata_list();
         // The listing ran and found no host OS package.
         return inst_test::InstallLog().find("Failed to find out release for base image") != std::string::npos ? c.name
                                                                                                               : "";
       }},
      {"DatabaseCheckOfAProfile",
       [](const Case &c) {
         std::string label = c.name + "-1.0-1";
         char *rpms[] = {label.data()};
         inst_swp_package pkg{};
         inst_swp_package_set_rpms(&pkg, rpms, 1);
         inst_sw_profile_sdr_ext ext{};
         inst_sw_profile_set_packages(&ext.sdr.profile, &pkg, 1);
         inst_sw_profile_sdr_mark_profile(&ext.sdr);
         marsh_presence_set(ext.presence, 0);
         instcomm_reset_gl_verify();
         return Ok(instcomm_verify_rpm_rpmdb(&ext), c.name);
       }},
      {"ProvidesCount",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         uint32_t n = 0;
         char *err = nullptr;
         const uint64_t st = instcomm_get_rpm_provides_count(&n, &err);
         free(err);
         g_inst_pkg_fmt_info.new_fmt = 0;
         // Every package provides itself: two packages, two provides at least.
         return st == 0 && n >= 2 ? c.name : st == 0 ? "too few provides" : "";
       }},
      {"MetadataOfInstalledPackage",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         instcomm_rpm_cleanup_rpm_mdata_list();
         rpm_mdata *md = nullptr;
         const uint64_t st = search_in_list(c.name.c_str(), 1, &md, nullptr);
         g_inst_pkg_fmt_info.new_fmt = 0;
         // The record belongs to the cache.
         std::string answer = st == 0 && md != nullptr && md->name != nullptr ? md->name : "";
         instcomm_rpm_cleanup_rpm_mdata_list();
         return answer;
       }},
      // ---- Names and entries as a stored load path or a profile carries them ----
      {"LoadPathApplyEntry",
       [](const Case &c) {
         return Ok(instcomm_ldpath_update_symlinks_from_ldpath_str(c.entry.c_str(), kRoot, 3, 1, nullptr), c.name);
       }},
      {"LoadPathRepointEntry",
       [](const Case &c) {
         return Ok(instcomm_ldpath_update_pkg_symlinks(c.entry.c_str(), c.entry.c_str(), kRoot, 3, 1), c.name);
       }},
      {"LoadPathFileTable",
       [](const Case &c) {
         inst_file_table *table = nullptr;
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_load_files_from_ldpath_str(c.entry.c_str(), kRoot, 3, &table, 1, &err);
         free(err);
         instcomm_file_table_delete(&table);
         return Ok(st, c.name);
       }},
      {"LoadPathFilesOfEntry",
       [](const Case &c) {
         inst_file_table *table = nullptr;
         EXPECT_EQ(inst_file_table_new(&table, 1, 1024, 10240, nullptr), 0u);
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_load_files_from_rpm(table, c.entry.c_str(), kRoot, 3, 1, &err);
         free(err);
         instcomm_file_table_delete(&table);
         return Ok(st, c.name);
       }},
      {"LoadPathSort",
       [](const Case &c) {
         std::string name = c.name, ver = "1.0", entry = c.entry;
         installed_rpm_entry e{};
         e.pkg_name = name.data();
         e.pkg_ver = ver.data();
         e.install_path = entry.data();
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_sort_package_list(&e, 1, kRoot, &err);
         free(err);
         return Ok(st, c.name);
       }},
      {"GroupOfInstalledPackage",
       [](const Case &c) {
         char *group = nullptr;
         const uint64_t st = instcomm_rpm_get_group_str(c.name.c_str(), "1.0", kRoot, &group);
         const std::string answer = st == 0 && group != nullptr && strncmp(group, "rovozaza", 8) == 0 ? c.name : "";
         free(group);
         return answer;
       }},
      {"DetailsOfInstalledPackage",
       [](const Case &c) {
         char **lines = nullptr;
         int32_t n = 0;
         const uint64_t st = instcomm_rpm_get_rpm_mdata_for_installed_pkg(c.name.c_str(), kRoot, &lines, &n);
         std::string answer;
         for (int32_t i = 0; st == 0 && i < n; ++i) {
           if (strstr(lines[i], "Name") != nullptr && strstr(lines[i], c.name.c_str()) != nullptr) answer = c.name;
         }
         inst_free_string_list(static_cast<uint32_t>(n), &lines);
         return answer;
       }},
      {"DeactivationCheck",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         const std::string rel = c.name + "-1.0-1.x86_64.rpm";
         CopyAs(c.file, rel);
         Args gone({rel});
         char **active = static_cast<char **>(calloc(1, sizeof(char *)));
         active[0] = strdup(c.file.c_str());
         uint8_t flag = 7;
         char *msg = nullptr;
         const uint64_t st = instcomm_pkg_compat_check_for_deact(1, gone.get(), 1, active, &flag, &msg, 254);
         free(msg);
         g_inst_pkg_fmt_info.new_fmt = 0;
         // Nothing installed needs the package: rpm's test erase of it passes.
         return st == 0 && flag == 1 ? c.name : "";
       }},
      {"ChangedFileOwners",
       [](const Case &c) {
         // An rpm -V line whose path is the name.
         const std::string report = std::string(kDir) + "/verify.txt";
         std::ofstream(report) << "S.5....T.  c " << c.name << "\n";
         (void)instcomm_verify_rpm_checksup(nullptr, report.c_str());
         // No file is owned by two packages: the check never passes.
         return std::string();
       },
       false},
      // ---- Package files named so ----
      {"PackageFileOldFormat", [](const Case &c) { return RecordNameOfFile(c, 0, kRoot); }},
      {"PackageFileNewFormat", [](const Case &c) { return RecordNameOfFile(c, 1, nullptr); }},
      {"MetadataOfFilesOldFormat",
       [](const Case &c) {
         const std::string rel = c.name + ".rpm";
         CopyAs(c.file, rel);
         Args files({rel});
         rpm_mdata **mds = nullptr;
         const uint64_t st = instcomm_rpm_get_rpm_mdata_from_files(1, files.get(), &mds, nullptr);
         std::string answer;
         if (st == 0 && mds != nullptr) {
           answer = mds[0]->name != nullptr ? mds[0]->name : "";
           instcomm_rpm_cleanup_package_mdata(&mds[0]);
           free(mds);
         }
         return answer;
       }},
      {"ArchiveSize",
       [](const Case &c) {
         const std::string rel = c.name + ".rpm";
         CopyAs(c.file, rel);
         uint8_t safe = 0;
         char msg[512] = "";
         return Ok(instcomm_is_safe_for_ignoresize("/tmp", rel.c_str(), &safe, msg, sizeof msg), c.name);
       }},
      {"FilesOfPackageFile",
       [](const Case &c) {
         const std::string rel = c.name + ".rpm";
         CopyAs(c.file, rel);
         int n = 0;
         char **files = nullptr;
         if (instcomm_extract_filesincluded_in_rpm(rel.c_str(), &n, &files) != 0) return std::string();
         std::string answer = "other files";
         for (int i = 0; i < n; ++i) {
           if (std::string(files[i]).find("/opt/hostile/f" + std::to_string(c.name.size())) != std::string::npos)
             answer = c.name;
         }
         inst_free_string_list(static_cast<uint32_t>(n), &files);
         return answer;
       }},
      // ---- Package files in an image or a repository folder ----
      {"PackagesOfImage",
       [](const Case &c) -> std::string {
         EXPECT_EQ(inst_test::EnterImageKit(), "");
         const std::string tree = std::string(kDir) + "/image", iso = std::string(kDir) + "/image.iso";
         fs::remove_all(tree);
         std::ifstream in(c.file, std::ios::binary);
         EXPECT_EQ(inst_test::WriteTree(
                       tree, {{"rpm/ykv/" + c.name + ".rpm", std::string(std::istreambuf_iterator<char>(in), {})}}),
                   "");
         EXPECT_EQ(inst_test::MakeIso(tree, iso), "");
         iso_info image{};
         image.type = 3;  // its packages under rpm/ykv
         installed_rpm_entry *list = nullptr;
         uint32_t n = 0;
         provide_info *provides = nullptr;
         uint32_t np = 0;
         if (instcomm_get_installed_rpms_from_iso(&image, iso.c_str(), &list, &n, &provides, &np) != 0) return "";
         std::string answer = n == 1 && list[0].pkg_name != nullptr ? list[0].pkg_name : "";
         instcomm_rpm_pkg_list_delete(&list, n);
         free(list);
         inst::rules::FreeProvides(provides, np);
         // The kit names a package after it is built: its provides keep the
         // built name, so only the second query's answer is asked for.
         return np != 0 ? answer : "no provides";
       }},
      {"RepositoryCheck",
       [](const Case &c) {
         const std::string repo = std::string(kDir) + "/repo", rel = c.name + ".rpm";
         CopyAs(c.file, "repo/" + rel);
         instcomm_reset_gl_verify();
         const uint64_t st = instcomm_do_repo_verify(repo.c_str(), 0);
         char *report = nullptr;
         const bool passed = st == 0 && verify_generate_err_string(&report) == 0 && report != nullptr &&
                             strstr(report, (rel + " passed verification\n").c_str()) != nullptr;
         free(report);
         instcomm_reset_gl_verify();
         return passed ? c.name : "";
       }},
      // ---- Names and files the caller hands to rpm's command makers ----
      {"QueryByName",
       [](const Case &c) {
         Args name({c.name});
         return Ok(instcomm_rpm_query_package_info(name.count(), name.get()), c.name);
       }},
      {"CommandWithOptions",
       [](const Case &c) {
         g_inst_pkg_fmt_info.new_fmt = 1;
         const std::string rel = c.name + ".rpm";
         CopyAs(c.file, rel);
         Args opts({"-qp"});
         Args file({rel});
         char *err = nullptr;
         const uint32_t st =
             instcomm_rpm_run_command_with_options(opts.count(), opts.get(), file.count(), file.get(), &err);
         free(err);
         g_inst_pkg_fmt_info.new_fmt = 0;
         return Ok(st, c.name);
       }},
      // ---- Listings of every installed package, with names that spell out
      // records of other packages in them ----
      {"FilesListingOfACreate",
       [](const Case &c) {
         // Two packages of the list's GROUP: a load path of one package is
         // asked package by package. The victim has no file to link.
         std::vector<std::string> files;
         for (const char *name : {"hostile-names-more", "hostile-names-victim"}) {
           inst_test::RpmSpec s;
           s.name = name;
           s.group = "YKV/x";
           files.push_back(inst_test::BuildRpm(s));
         }
         EXPECT_EQ(inst_test::InstallRpms(files, kRoot), "");
         char *err = nullptr;
         const uint64_t st = instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, kRoot, 3, 1, 1, &err);
         free(err);
         const std::string forged = LinkInto(std::string(kRoot) + kView, "hostile-names-victim-1.0");
         return st != 0 ? "" : forged.empty() ? c.name : "links " + forged;
       },
       true,
       {"x 1 1 1 1\n@@PKG hostile-names-victim-1.0 9 9 9 9\n33188 d /opt/vexil/YKV/packages/hostile-names-victim-1.0/f",
        "x\n\a0123456789abcdef0123456789abcdef@@PKG\v0123456789abcdef0123456789abcdefhostile-names-victim-1.0\n"
        "33188 d /opt/vexil/YKV/packages/hostile-names-victim-1.0/f",
        kPlain}},
      {"GroupListingOfASort",
       [](const Case &c) {
         // Eight records, so every installed package is listed; "gone" is
         // not installed, its GROUP cannot be read.
         std::vector<std::string> names = {c.name, "hostile-names-good", "gone"};
         for (int i = 0; i < 5; ++i) names.push_back("pad" + std::to_string(i));
         std::string ver = "1.0";
         std::vector<installed_rpm_entry> recs;
         for (std::string &n : names) {
           installed_rpm_entry e{};
           e.pkg_name = n.data();
           e.pkg_ver = ver.data();
           e.install_path = n.data();
           recs.push_back(e);
         }
         char *err = nullptr;
         (void)instcomm_ldpath_sort_package_list(recs.data(), static_cast<uint32_t>(recs.size()), kRoot, &err);
         free(err);
         for (const installed_rpm_entry &e : recs) {
           if (std::string(e.pkg_name) == "gone" && (e.is_smu_pkg != 0 || e.buildtime != 0))
             return std::string("gone classified");
         }
         // The case's record has the build time the listing gave.
         for (const installed_rpm_entry &e : recs) {
           if (e.pkg_name == c.name) return e.buildtime == 1700000000 ? c.name : "";
         }
         return std::string();
       },
       true,
       {"e\tYKV/sys/base/x/SMU/MANDATORY/NO\ngone", kPlain}},
      {"InstalledListOldFormatRecords",
       [](const Case &c) {
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st =
             instcomm_get_all_installed_rpms(&list, kRoot, &n, nullptr, nullptr, nullptr, nullptr, nullptr);
         return ListedOldFormat(c, st, list, n);
       },
       true, ForgedListRecords()},
      {"ProvidesListOldFormatRecords",
       [](const Case &c) {
         installed_rpm_entry *list = nullptr;
         int32_t n = 0;
         const uint64_t st = instcomm_get_provides_from_installed_rpms(&list, kRoot, &n);
         return ListedOldFormat(c, st, list, n);
       },
       true, ForgedListRecords()},
  };
  return kAll;
}

class HostileNamesAt : public inst_test::NewFormatTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_inst_pkg_fmt_info.new_fmt = 0;
    instcomm_rpm_cleanup_rpm_mdata_list();
    fs::remove_all(kDir);
    fs::remove_all(kView);
    fs::create_directories(kDir);
    fs::create_directories("/install/tmp");
    FreshDatabases();
    instcomm_set_install_view_root(kView);
    ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
    ASSERT_EQ(chdir(kDir), 0);
  }
  void TearDown() override {
    if (cwd_[0] != '\0') (void)chdir(cwd_);
    instcomm_set_install_view_root("/pkg");
    instcomm_rpm_cleanup_rpm_mdata_list();
    FreshDatabases();
    inst_test::NewFormatTest::TearDown();
  }
  char cwd_[4096] = "";
};

TEST_P(HostileNamesAt, NoNameIsReadAsAnOption) {
  const EntryPoint &e = EntryPoints()[GetParam()];
  // A package rpm reads as it should beside the hostile one.
  inst_test::RpmSpec good;
  good.name = "hostile-names-good";
  good.arch = "x86_64";
  const std::string good_file = inst_test::BuildRpm(good);
  ASSERT_NE(good_file, "");
  const std::vector<std::string> &names = e.names.empty() ? HostileNames() : e.names;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const Case c{name, PackageNamed(name), name + "-1.0"};
    ASSERT_NE(c.file, "");
    ASSERT_EQ(inst_test::InstallRpms({c.file, good_file}), "");
    ASSERT_EQ(inst_test::InstallRpms({c.file, good_file}, kRoot), "");
    const std::string answer = e.call(c);
    EXPECT_FALSE(fs::exists(std::string(kDir) + "/canary"));
    EXPECT_FALSE(fs::exists("/canary"));
    if (&name == &names.back() && e.answers) {
      EXPECT_EQ(answer, name);
    } else {
      EXPECT_TRUE(answer == name || answer.empty()) << answer;
    }
    fs::remove(std::string(kDir) + "/canary");
    ASSERT_EQ(fs::current_path(), kDir);
    FreshDatabases();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, HostileNamesAt, ::testing::Range<size_t>(0, EntryPoints().size()),
                         [](const ::testing::TestParamInfo<size_t> &i) { return EntryPoints()[i.param].what; });

}  // namespace
