#include "install_kit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#ifndef INST_TEST_KIT_CACHE
#error "INST_TEST_KIT_CACHE must name the package cache"
#endif
#ifndef INST_INSTALL_TOOLS_DIR
#error "INST_INSTALL_TOOLS_DIR must name the folder of the stand-ins"
#endif
#if !defined(INST_RPM_QUERY_WRAPPER_BIN) || !defined(INST_ANSWER_TOOL_BIN)
#error "INST_RPM_QUERY_WRAPPER_BIN and INST_ANSWER_TOOL_BIN must name the built stand-ins"
#endif

namespace fs = std::filesystem;

namespace inst_test {
namespace {

// rpmbuild's work tree and the built packages live on the tmpfs over /root,
// which no test mounts over again.
constexpr const char kTopDir[] = "/root/rpmkit";

std::string SpecText(const RpmSpec& s) {
  std::ostringstream o;
  o << "Name: " << s.name << "\nVersion: " << s.version << "\nRelease: " << s.release << "\nSummary: " << s.summary
    << "\nLicense: none\nGroup: " << s.group << "\nAutoReqProv: no\n";
  if (!s.prefix.empty()) o << "Prefix: " << s.prefix << "\n";
  for (const auto& r : s.requirements) o << "Requires: " << r << "\n";
  for (const auto& p : s.provides) o << "Provides: " << p << "\n";
  for (const auto& c : s.conflicts) o << "Conflicts: " << c << "\n";
  for (const auto& x : s.obsoletes) o << "Obsoletes: " << x << "\n";
  o << "%description\n" << s.summary << "\n%install\n";
  bool series = false;
  for (const auto& f : s.files) {
    if (f.kind != RpmEntry::kGhost || f.count == 0) continue;
    o << "for i in $(seq 1 " << f.count << "); do printf '%%%%ghost \"%s%s\"\\n' " << ShQuote(f.path)
      << " \"$i\"; done " << (series ? ">>" : ">") << " %{_builddir}/kit-series.list\n";
    series = true;
  }
  for (const auto& f : s.files) {
    const std::string at = "\"%{buildroot}" + f.path + "\"";
    switch (f.kind) {
      case RpmEntry::kDir:
        o << "mkdir -p " << at << "\n";
        break;
      case RpmEntry::kFile:
        o << "mkdir -p \"$(dirname " << at << ")\"\nprintf '%s' " << ShQuote(f.data) << " > " << at << "\n";
        break;
      case RpmEntry::kLink:
        o << "mkdir -p \"$(dirname " << at << ")\"\nln -s " << ShQuote(f.data) << " " << at << "\n";
        break;
      case RpmEntry::kGhost:
        break;
    }
  }
  o << (series ? "%files -f kit-series.list\n" : "%files\n");
  for (const auto& f : s.files) {
    if (f.kind == RpmEntry::kGhost && f.count > 0) continue;
    if (f.kind == RpmEntry::kDir) o << "%dir ";
    if (f.kind == RpmEntry::kGhost) o << "%ghost ";
    o << "\"" << f.path << "\"\n";
  }
  return o.str();
}

struct Tool;
std::vector<Tool>& Tools();

// The bytes of path; "" when it cannot be read. Plain reads: this runs before
// main(), ahead of the streams' set-up.
std::string ReadWhole(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return n < 0 ? "" : text;
}

// The package cache (the build folder's, or one the builds of a checkout
// share), reached through a descriptor taken when the program starts, before
// any tmpfs mount (the folder may lie under one of the system paths, which a
// test may mount over before it enters the kit).
int g_cache_fd = -1;

void OpenCache() {
  if (g_cache_fd >= 0) return;
  std::error_code ec;
  fs::create_directories(INST_TEST_KIT_CACHE, ec);
  g_cache_fd = open(INST_TEST_KIT_CACHE, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

std::string CacheDir() { return g_cache_fd < 0 ? "" : "/proc/self/fd/" + std::to_string(g_cache_fd); }

std::string Digest(const std::string& text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string Enter() {
  if (!HavePrivateMounts()) return PrivateMountsSkipReason();
  (void)Tools();
  OpenCache();
  const std::pair<const char*, const char*> mounts[] = {
      {"/tmp", "size=512m,mode=1777"},     {"/root", "size=512m,mode=0700"}, {"/opt", "size=256m,mode=0755"},
      {"/install", "size=256m,mode=0755"}, {"/media", "size=64m,mode=0755"}, {"/var/lib/rpm", "size=128m,mode=0755"}};
  for (const auto& [dir, options] : mounts) {
    if (!MountTmpfs(dir, options)) return std::string("cannot mount a tmpfs over ") + dir;
  }
  // rpm finds its macros through HOME.
  setenv("HOME", "/root", 1);
  std::ofstream("/root/.rpmmacros") << "%_dbpath /var/lib/rpm\n";
  if (Shell("rpm --initdb") != 0) return "rpm --initdb failed";
  return StageInstallTools();
}

// The stand-ins (scripts from the source folder, programs from the build
// folder), read when the program starts, before any tmpfs goes over the
// system paths: a checkout or a build folder under /tmp, /root or /opt would
// be hidden by then, and a test may mount one before it enters the kit.
struct Tool {
  std::string source;
  const char* installed;
  std::string text;
};

std::vector<Tool>& Tools() {
  static std::vector<Tool> tools = [] {
    const std::string src = std::string(INST_INSTALL_TOOLS_DIR) + "/";
    std::vector<Tool> t = {{INST_RPM_QUERY_WRAPPER_BIN, "rpm_query_wrapper", ""},
                           {src + "provides_hint.py", "provides_hint.py", ""},
                           {INST_ANSWER_TOOL_BIN, "get_rpms.py", ""},
                           {INST_ANSWER_TOOL_BIN, "pkg_hook.py", ""},
                           {INST_ANSWER_TOOL_BIN, "install-functions.py", ""},
                           {src + "install-functions.sh", "install-functions.sh", ""},
                           {src + "iso_mount_standin", "iso_mount_standin", ""},
                           {src + "instcommon_rpm.sh", "instcommon_rpm.sh", ""},
                           {src + "rpm_set_name.py", "rpm_set_name.py", ""}};
    for (Tool& tool : t) tool.text = ReadWhole(tool.source);
    return t;
  }();
  return tools;
}

// Before main(): no test has mounted anything yet.
[[maybe_unused]] const bool g_taken_at_start = (Tools(), OpenCache(), true);

// Copies path (a file, a link as a link, or a tree) to the same place under root.
std::string CopyInto(const std::string& root, const std::string& path) {
  std::error_code ec;
  const fs::path to = fs::path(root + path);
  fs::create_directories(to.parent_path(), ec);
  fs::copy(path, to,
           fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
  if (ec) return "cannot copy " + path + " into " + root + ": " + ec.message();
  return "";
}

}  // namespace

const std::string& EnterInstallKit() {
  static const std::string result = Enter();
  return result;
}

std::string StageInstallTools() {
  std::error_code ec;
  fs::create_directories(kToolDir, ec);
  if (ec) return std::string("mkdir ") + kToolDir + ": " + ec.message();
  for (const Tool& tool : Tools()) {
    if (tool.text.empty()) return "cannot read the stand-in " + tool.source;
    const std::string to = std::string(kToolDir) + tool.installed;
    // Beside it, then renamed over it: a program still running from the old
    // copy could not be written to.
    const std::string part = to + ".part";
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << tool.text;
    out.close();
    if (!out) return "cannot write " + part;
    fs::permissions(part, fs::perms(0755), ec);
    if (!ec) fs::rename(part, to, ec);
    if (ec) return "cannot write " + to + ": " + ec.message();
  }
  return "";
}

RpmSpec Spec(const std::string& name, const std::string& version, const std::string& release, const std::string& group,
             long buildtime, std::vector<RpmEntry> files) {
  RpmSpec s;
  s.name = name;
  s.version = version;
  s.release = release;
  s.group = group;
  s.buildtime = buildtime;
  s.files = std::move(files);
  return s;
}

std::string NewFormatGroup(const std::string& group, const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string g = group + ",";
  for (const auto& [k, v] : tags) g += k + ":" + v + ";";
  return g;
}

int ShellOut(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// Puts the line "call<TAB>code<TAB>out" into the answer table at path, in
// place of an earlier line of the same call; line breaks of out are written
// as "\n", as the stand-ins read them.
void PutAnswer(const std::string& path, const std::string& call, int code, const std::string& out) {
  std::string kept, line;
  {
    std::ifstream in(path);
    while (std::getline(in, line)) {
      if (line.compare(0, call.size() + 1, call + "\t") != 0) kept += line + "\n";
    }
  }
  std::string text;
  for (char c : out) text += c == '\n' ? std::string("\\n") : std::string(1, c);
  std::ofstream(path, std::ios::trunc) << kept << call << "\t" << code << "\t" << text << "\n";
}

}  // namespace

void AnswerFunction(const std::string& call, int code, const std::string& out) {
  PutAnswer("/tmp/install-functions.answers", call, code, out);
}

void AnswerTool(const std::string& call, int code, const std::string& out) {
  PutAnswer("/tmp/install-tools.answers", call, code, out);
}

std::string ShQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

int Shell(const std::string& cmd) {
  std::string ignored;
  return ShellOut(cmd, ignored);
}

std::string BuildRpm(const RpmSpec& spec, std::string* why) {
  static std::map<std::string, std::string> built;  // spec text + target -> file
  auto fail = [&](const std::string& w) {
    if (why != nullptr) *why = w;
    return std::string();
  };
  if (!EnterInstallKit().empty()) return fail(EnterInstallKit());
  const std::string text = SpecText(spec);
  const std::string key = spec.arch + "\n" + std::to_string(spec.buildtime) + "\n" + text;
  if (auto it = built.find(key); it != built.end()) return it->second;

  const std::string top = std::string(kTopDir) + "/" + std::to_string(built.size());
  const std::string file_name = spec.name + "-" + spec.version + "-" + spec.release + "." + spec.arch + ".rpm";
  const std::string file = top + "/RPMS/" + spec.arch + "/" + file_name;
  fs::create_directories(top + "/RPMS/" + spec.arch);
  // Every test of a program runs in a process of its own: the cache spares
  // each the rpmbuild runs of the others, and of the other builds.
  const std::string cached = CacheDir().empty() ? "" : CacheDir() + "/" + Digest(key) + "-" + file_name;
  std::error_code ec;
  if (!cached.empty() && fs::copy_file(cached, file, fs::copy_options::overwrite_existing, ec)) {
    built[key] = file;
    return file;
  }

  fs::create_directories(top + "/SPECS");
  const std::string spec_path = top + "/SPECS/" + spec.name + ".spec";
  std::ofstream(spec_path) << text;
  std::string out;
  // The distribution's steps after %install (stripping programs, compressing
  // manual pages, looking for files %files leaves out) would find nothing to do
  // in these packages and cost more than the rest of the build.
  const std::string cmd = "SOURCE_DATE_EPOCH=" + std::to_string(spec.buildtime) + " rpmbuild -bb --quiet --define " +
                          ShQuote("_topdir " + top) +
                          " --define 'use_source_date_epoch_as_buildtime 1' --define '__os_install_post %{nil}'"
                          " --define '__check_files %{nil}' --target " +
                          ShQuote(spec.arch) + " " + ShQuote(spec_path) + " 2>&1";
  if (ShellOut(cmd, out) != 0) return fail("rpmbuild failed for " + spec.name + ": " + out);
  if (!fs::exists(file)) return fail("rpmbuild made no " + file);
  if (!cached.empty()) {
    // Whole or not at all, also when another test program builds it too.
    const std::string part = cached + ".part" + std::to_string(getpid());
    if (fs::copy_file(file, part, fs::copy_options::overwrite_existing, ec)) fs::rename(part, cached, ec);
    fs::remove(part, ec);
  }
  built[key] = file;
  return file;
}

std::string BuildRpmNamed(const RpmSpec& spec, const std::string& name, std::string* why) {
  static std::map<std::string, std::string> made;  // name + built file -> file
  auto fail = [&](const std::string& w) {
    if (why != nullptr) *why = w;
    return std::string();
  };
  RpmSpec stand_in = spec;
  stand_in.name = std::string(name.size(), 'n');
  const std::string built = BuildRpm(stand_in, why);
  if (built.empty()) return "";
  const std::string key = name + "\n" + built;
  if (auto it = made.find(key); it != made.end()) return it->second;
  const std::string file = std::string(kTopDir) + "/named/" + std::to_string(made.size()) + ".rpm";
  fs::create_directories(std::string(kTopDir) + "/named");
  std::string out;
  const std::string cmd = ShQuote(std::string(kToolDir) + "rpm_set_name.py") + " " + ShQuote(built) + " " +
                          ShQuote(file) + " " + ShQuote(name) + " 2>&1";
  if (ShellOut(cmd, out) != 0) return fail("renaming " + built + " failed: " + out);
  made[key] = file;
  return file;
}

std::string InstallRpms(const std::vector<std::string>& files, const std::string& root, const std::string& extra) {
  if (!EnterInstallKit().empty()) return EnterInstallKit();
  std::string cmd = "rpm -i --nodeps --ignorearch " + extra;
  if (!root.empty()) {
    fs::create_directories(root + "/var/lib/rpm");
    if (!fs::exists(root + "/var/lib/rpm/rpmdb.sqlite") && Shell("rpm --root " + ShQuote(root) + " --initdb") != 0)
      return "rpm --initdb failed in " + root;
    cmd += " --root " + ShQuote(root);
  }
  for (const auto& f : files) cmd += " " + ShQuote(f);
  std::string out;
  if (ShellOut(cmd + " 2>&1", out) != 0) return out.empty() ? "rpm -i failed" : out;
  return "";
}

void EraseAllRpms(const std::string& root) {
  const std::string r = root.empty() ? "" : " --root " + ShQuote(root);
  Shell("rpm -qa" + r + " | xargs -r -d '\\n' rpm -e --nodeps --noscripts" + r + " -- >/dev/null 2>&1");
}

std::string MakeChrootRpm(const std::string& root) {
  std::string libs;
  // rpm hands its modes to the tools beside it.
  const std::vector<std::string> programs = {"/usr/bin/rpm",       "/usr/bin/rpmdb",   "/usr/bin/rpmquery",
                                             "/usr/bin/rpmverify", "/usr/bin/rpmkeys", "/usr/bin/bash"};
  std::string ldd = "ldd";
  std::set<std::string> paths = {"/usr/bin/sh"};
  for (const auto& p : programs) {
    if (fs::exists(p)) {
      ldd += " " + p;
      paths.insert(p);
    }
  }
  if (ShellOut(ldd, libs) != 0) return "ldd failed";
  std::istringstream in(libs);
  for (std::string word; in >> word;) {
    if (word[0] == '/' && word.find(':') == std::string::npos) paths.insert(word);
  }
  fs::create_directories(root + "/usr");
  for (const char* d : {"bin", "lib", "lib64"}) {
    // Debian's merged /usr: the top-level names are links into /usr.
    const std::string at = root + "/" + d;
    if (!fs::is_symlink(at)) fs::create_symlink(std::string("usr/") + d, at);
  }
  for (std::string p : paths) {
    for (const char* top : {"/bin/", "/lib/", "/lib64/"}) {
      if (p.rfind(top, 0) == 0) p = "/usr" + p;
    }
    // The name as the loader asks for it (often a link), and what it points at.
    for (const std::string& q : {p, fs::canonical(p).string()}) {
      if (std::string e = CopyInto(root, q); !e.empty()) return e;
    }
  }
  for (const char* d : {"/usr/lib/rpm", "/etc/rpm"}) {
    if (!fs::exists(d)) continue;
    if (std::string e = CopyInto(root, d); !e.empty()) return e;
  }
  fs::create_directories(root + "/tmp");
  fs::create_directories(root + "/var/lib/rpm");
  fs::create_directories(root + "/root");
  std::ofstream(root + "/root/.rpmmacros") << "%_dbpath /var/lib/rpm\n";
  if (Shell("chroot " + ShQuote(root) + " rpm --initdb") != 0) return "rpm --initdb inside " + root + " failed";
  return "";
}

std::string MakeRpmDatabase(const std::vector<std::pair<std::string, std::string>>& name_version) {
  if (!EnterInstallKit().empty()) return EnterInstallKit();
  EraseAllRpms();
  for (const auto& [name, version] : name_version) {
    RpmSpec spec;
    spec.name = name;
    spec.version = version;
    std::string why;
    const std::string file = BuildRpm(spec, &why);
    if (file.empty()) return why;
    if (std::string e = InstallRpms({file}, "", "--justdb"); !e.empty()) return "rpm -i failed for " + name + ": " + e;
  }
  return "";
}

namespace {

// A copy of /etc on the tmpfs over /root, bound over /etc.
std::string PrivateEtc() {
  constexpr const char kView[] = "/root/etc-view";
  std::error_code ec;
  fs::create_directories(kView, ec);
  if (ec) return std::string("mkdir ") + kView + ": " + ec.message();
  if (Shell(std::string("cp -a /etc/. ") + kView + "/") != 0) return "cannot copy /etc";
  if (mount(kView, "/etc", nullptr, MS_BIND, nullptr) != 0) return std::string("bind /etc: ") + strerror(errno);
  return "";
}

}  // namespace

std::string PutBuildInfo(const std::string& text) {
  static const std::string view = HavePrivateMounts() ? PrivateEtc() : PrivateMountsSkipReason();
  if (!view.empty()) return view;
  std::ofstream out("/etc/build-info.txt", std::ios::trunc);
  out << text;
  out.close();
  return out ? "" : "cannot write /etc/build-info.txt";
}

void RemoveBuildInfo() {
  // Only the private copy is ever there to remove.
  struct stat sb;
  if (stat("/root/etc-view/build-info.txt", &sb) == 0) (void)unlink("/etc/build-info.txt");
}

void PutMarker(const std::string& path, unsigned uid) {
  std::ofstream(path).close();
  (void)chown(path.c_str(), uid, uid);
}

}  // namespace inst_test
