// What the load path's tests against real packages share.
#ifndef INST_LDPATH_LDPATH_TEST_UTIL_H
#define INST_LDPATH_LDPATH_TEST_UTIL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

namespace ldpath_test {

inline const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);
inline const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);

// Every link below dir: path -> target.
inline std::map<std::string, std::string> LinksBelow(const std::string &dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) out[it->path().string()] = fs::read_symlink(it->path()).string();
  }
  return out;
}

using inst_test::Spec;

// Tests against real packages: the install kit, /tmp and the scratch folders
// emptied, an empty private database and the old package format; the format
// and the view root put back after each test.
class RealPackagesTest : public ::testing::Test {
 protected:
  explicit RealPackagesTest(std::string scratch) : scratch_(std::move(scratch)) {}
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    inst_test::Shell("rm -rf /tmp/* " + scratch_);
    inst_test::EraseAllRpms();
    g_inst_pkg_fmt_info.new_fmt = 0;
  }
  void TearDown() override {
    g_inst_pkg_fmt_info.new_fmt = 0;
    g_inst_common_instagt_su_mode = 0;
    instcomm_set_install_view_root("/pkg");
  }

 private:
  std::string scratch_;
};

// A heap text of the library, freed with its holder.
struct Text {
  char *p = nullptr;
  Text() = default;
  Text(const Text &) = delete;
  Text &operator=(const Text &) = delete;
  ~Text() { free(p); }
  std::string str() const { return p != nullptr ? p : ""; }
};

// The groups of an old-format base package and of an SMU.
inline constexpr char kGroupBase[] = "YKV/sys/base/x/BASE/MANDATORY/NO";
inline constexpr char kGroupSmu[] = "YKV/sys/base/x/SMU/MANDATORY/NO";

// The stored load path of the YKV domain under root ("" for "/").
inline std::string StoredLdpath(const std::string &root) {
  Text t;
  EXPECT_EQ(instcomm_ldpath_get_local_ldpath_str(&t.p, root.empty() ? nullptr : root.c_str(), 3, nullptr), 0u);
  return t.str();
}

// A call that has not returned by then is taken as waiting.
inline constexpr unsigned kCallDeadlineSeconds = 60;

// How a call run in a child ended: its status, or why there is none.
struct ChildEnd {
  std::optional<uint64_t> status;
  std::string trouble;  // when there is no status
  bool returned() const { return status.has_value(); }
  bool operator==(uint64_t s) const { return status == s; }
};
inline std::ostream &operator<<(std::ostream &os, const ChildEnd &end) {
  if (end.returned()) return os << "0x" << std::hex << *end.status << std::dec;
  return os << end.trouble;
}

// call() run in a child process, after first() when given, so that a call
// that waits or crashes fails its test instead of holding up or ending the
// run; a failing row says which of those it was. The child tells through the
// pipe, not by its exit status (which the call may set), how far it came: a
// byte once first() is done, then the call's status.
inline ChildEnd InChild(const std::function<uint64_t()> &call, const std::function<bool()> &first = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, "no pipe to the child"};
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(kCallDeadlineSeconds);
    const char first_done = !first || first() ? 'F' : 'f';
    if (write(fds[1], &first_done, 1) != 1 || first_done != 'F') _exit(2);
    const uint64_t status = call();
    // A pipe whose reader waits takes these few bytes whole.
    (void)!write(fds[1], &status, sizeof status);
    _exit(0);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return {std::nullopt, "no child"};
  }
  // The pipe closes when the child ends; the alarm ends a waiting one, and a
  // child that outlives its alarm anyway is killed.
  char got[1 + sizeof(uint64_t)];
  size_t have = 0;
  bool ended = true;
  while (have < sizeof got) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kCallDeadlineSeconds + 30) * 1000) <= 0) {
      ended = false;
      break;
    }
    const ssize_t n = read(fds[0], got + have, sizeof got - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fds[0]);
  if (have != sizeof got) kill(pid, SIGKILL);
  int ws = 0;
  waitpid(pid, &ws, 0);
  if (have == sizeof got) {
    uint64_t status;
    memcpy(&status, got + 1, sizeof status);
    return {status, {}};
  }
  const std::string deadline = std::to_string(kCallDeadlineSeconds) + " s";
  if (!ended) return {std::nullopt, "the child outlived its alarm and was killed"};
  if (have >= 1 && got[0] == 'f') return {std::nullopt, "the child's first step failed"};
  const std::string step = have == 0 ? "the child's first step" : "the call";
  if (WIFSIGNALED(ws) && WTERMSIG(ws) == SIGALRM) return {std::nullopt, "no return within " + deadline};
  if (WIFSIGNALED(ws)) return {std::nullopt, step + " crashed: " + strsignal(WTERMSIG(ws))};
  return {std::nullopt, step + " ended its process with exit status " + std::to_string(WEXITSTATUS(ws))};
}

// The programs a change call runs, counted by stand-ins in PATH that note
// their name and run the real one.
class ProgramCounter {
 public:
  ProgramCounter() {
    namespace fs = std::filesystem;
    fs::create_directories(kDir);
    for (const char *p : {"rpm", "ls", "head", "arch", "xargs", "chroot"}) {
      std::string real;
      if (inst_test::ShellOut(std::string("command -v ") + p, real) != 0) continue;
      while (!real.empty() && real.back() == '\n') real.pop_back();
      const std::string shim = std::string(kDir) + "/" + p;
      // Each line in one write: the runs of a call may overlap.
      std::ofstream(shim) << "#!/bin/sh\necho " << p << " >> " << kLog << "\nline=$(echo \"$*\" | tr '\\n' ' ')\n"
                          << "printf '%s %s\\n' " << p << " \"$line\" >> " << kArgs << "\nexec " << real << " \"$@\"\n";
      chmod(shim.c_str(), 0755);
    }
    path_ = getenv("PATH");
    setenv("PATH", (std::string(kDir) + ":" + path_).c_str(), 1);
    fs::remove(kLog);
    fs::remove(kArgs);
  }
  ~ProgramCounter() { setenv("PATH", path_.c_str(), 1); }
  std::string Args() const {
    std::ifstream in(kArgs);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The runs that listed files of installed packages and named `entry`.
  int FileListsNaming(const std::string &entry) const {
    int n = 0;
    std::ifstream in(kArgs);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("rpm ", 0) != 0 || l.find("FILEMODES") == std::string::npos) continue;
      n += (" " + l + " ").find(" " + entry + " ") != std::string::npos;
    }
    return n;
  }
  // The runs that listed files of installed packages, of any.
  int FileListsOfAny() const {
    int n = 0;
    std::ifstream in(kArgs);
    for (std::string l; std::getline(in, l);) n += l.rfind("rpm ", 0) == 0 && l.find("FILEMODES") != std::string::npos;
    return n;
  }
  // The runs that listed the files of every installed package.
  int FileListsOfAll() const {
    int n = 0;
    std::ifstream in(kArgs);
    for (std::string l; std::getline(in, l);) {
      n += l.rfind("rpm ", 0) == 0 && l.find("FILEMODES") != std::string::npos && l.find(" -qa ") != std::string::npos;
    }
    return n;
  }
  // The runs that asked only for the stamps of installed packages.
  int StampQueries() const {
    int n = 0;
    std::ifstream in(kArgs);
    for (std::string l; std::getline(in, l);) {
      n += l.rfind("rpm ", 0) == 0 && l.find("@@PKG") != std::string::npos && l.find("FILEMODES") == std::string::npos;
    }
    return n;
  }
  // Each program's runs so far, as "name count" lines.
  std::string Runs() const {
    std::map<std::string, int> n;
    std::ifstream in(kLog);
    for (std::string l; std::getline(in, l);) ++n[l];
    std::string out;
    for (const auto &[k, v] : n) out += k + " " + std::to_string(v) + "\n";
    return out;
  }

 private:
  static constexpr const char *kDir = "/tmp/counting-bin";
  static constexpr const char *kLog = "/tmp/counting-bin.log";
  static constexpr const char *kArgs = "/tmp/counting-bin.args";
  std::string path_;
};

}  // namespace ldpath_test

#endif
