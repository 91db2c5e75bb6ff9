// A child forked while other threads are inside the library's calls (code
// signing, the metadata cache, the install log, the load path, the runner)
// makes such a call itself and finishes it with the right result: no lock or
// state a parent thread held at the fork follows the child.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "code_sign.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_rpm.h"
#include "instcomm_runner.h"
#include "testing/cs_testing.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kChildrenPerKind = 4;
// Bounds against a hang, far beyond what a call takes; the child's bound stays
// below the cache's own 100 s wait for its lock, which would hide a stuck one.
constexpr auto kChildBound = std::chrono::seconds(60);
constexpr auto kForkingBound = std::chrono::seconds(300);

enum Kind { kCodeSign, kCache, kLog, kLoadPath, kRunner, kKinds };
const char *const kKindNames[kKinds] = {"code signing", "metadata cache", "install log", "load path", "runner"};

struct Fixture {
  std::string cert;      // an end entity whose chain is installed
  std::string rpm;       // a package file
  std::string rpm_name;  // its NAME
  // The copy of the package under a name of its own (a cache key of its own)
  // that the cache's threads look up now.
  std::atomic<long> copy{0};
};

std::string CopyName(long n) { return "/tmp/fork-rpms/fork-probe-" + std::to_string(n) + ".rpm"; }

// One call of the kind, as a thread or a child makes it: "" when its result is
// right, else what was wrong. n tells calls apart; root is the load path's.
std::string Call(Kind kind, const Fixture &f, long n, const std::string &root) {
  switch (kind) {
    case kCodeSign: {
      const int rc = verify_cert(f.cert.c_str(), 0);
      return rc == CS_OK ? "" : "verify_cert gave " + std::to_string(rc);
    }
    case kCache: {
      const std::string file = CopyName(f.copy.load());
      char *value = nullptr;
      const uint64_t rc = get_rpm_field(file.c_str(), "name", 0, &value, nullptr);
      const std::string got = value != nullptr ? value : "(none)";
      free(value);
      if (rc == 0 && got == f.rpm_name) return "";
      return "get_rpm_field gave " + std::to_string(rc) + ", name " + got;
    }
    case kLog:
      return instcomm_log("fork test, call %ld\n", n) == 0 ? "" : "instcomm_log failed";
    case kLoadPath: {
      const std::string written = "fork-a-" + std::to_string(n) + ":fork-b";
      if (const uint64_t rc = instcomm_ldpath_write_local_ldpath(written.c_str(), root.c_str(), 3, nullptr); rc != 0) {
        return "instcomm_ldpath_write_local_ldpath gave " + std::to_string(rc);
      }
      char *read = nullptr;
      const uint64_t rc = instcomm_ldpath_get_local_ldpath_str(&read, root.c_str(), 3, nullptr);
      const std::string got = read != nullptr ? read : "(none)";
      free(read);
      if (rc == 0 && got == written) return "";
      return "instcomm_ldpath_get_local_ldpath_str gave " + std::to_string(rc) + ", " + got;
    }
    case kRunner: {
      char out[64] = {};
      const uint64_t rc = inst_runcmd(out, sizeof out, "echo fork-%ld", n);
      if (rc != 0 || out != "fork-" + std::to_string(n) + "\n") {
        return "inst_runcmd gave " + std::to_string(rc) + ", output " + out;
      }
      // wsystem forks the shell itself.
      const int ws = wsystem("exit 3");
      return ws == 3 << 8 ? "" : "wsystem gave " + std::to_string(ws);
    }
    case kKinds:
      break;
  }
  return "no such kind";
}

// Threads that loop on calls until stopped; each call counted, the first
// wrong results kept.
class Loops {
 public:
  ~Loops() { Stop(); }

  void Start(Kind kind, std::function<std::string(long)> call) {
    size_t slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      slot = calls_.size();
      calls_.push_back(0);
      kinds_.push_back(kind);
    }
    threads_.emplace_back([this, slot, call = std::move(call)] {
      for (long n = 0; !stop_.load(); ++n) {
        const std::string wrong = call(n);
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++calls_[slot];
          if (!wrong.empty() && wrong_.size() < 10) wrong_.push_back(wrong);
        }
        progress_.notify_all();
      }
    });
  }

  // Returns once a thread of the kind has finished a call since the last time
  // this returned for the kind: each child then comes at a later moment of
  // its kind's calls than the one before it.
  void AwaitNewCall(Kind kind) {
    std::unique_lock<std::mutex> lock(mu_);
    std::vector<long> &seen = seen_[kind];
    seen.resize(calls_.size());
    progress_.wait(lock, [&] {
      for (size_t i = 0; i < calls_.size(); ++i) {
        if (kinds_[i] == kind && calls_[i] != seen[i]) return true;
      }
      return false;
    });
    seen = calls_;
  }

  void Stop() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::string> Wrong() {
    std::lock_guard<std::mutex> lock(mu_);
    return wrong_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable progress_;
  std::vector<long> calls_;         // of each thread, guarded by mu_
  std::vector<Kind> kinds_;         // of each thread, guarded by mu_
  std::vector<long> seen_[kKinds];  // calls_ when AwaitNewCall last returned
  std::vector<std::string> wrong_;
  std::vector<std::thread> threads_;
};

struct Child {
  Kind kind = kCodeSign;
  pid_t pid = -1;
  inst::UniqueFd said_fd;  // what the child says is wrong; its end at the child's exit
  Clock::time_point bound;
  std::string said;
  bool done = false;
  bool killed = false;
  int status = 0;
};

// Forks a child that makes one call of the kind and exits 0 when its result is
// right (else 1, having said what was wrong).
Child ForkCaller(Kind kind, const Fixture &f, long n) {
  Child c;
  c.kind = kind;
  inst::UniqueFd write_end;
  if (!inst::MakePipe(c.said_fd, write_end)) return c;
  c.pid = fork();
  if (c.pid == 0) {
    const std::string wrong = Call(kind, f, n, "/tmp/fork-child-" + std::to_string(n));
    if (!wrong.empty()) (void)!write(write_end.get(), wrong.data(), wrong.size());
    _exit(wrong.empty() ? 0 : 1);
  }
  c.bound = Clock::now() + kChildBound;
  return c;
}

void Finish(Child &c) {
  c.done = true;
  c.said_fd.Close();
  while (waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
  }
}

// Reads what the children say until each has exited; one past its bound is
// killed.
void Collect(std::vector<Child> &children) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Child *> who;
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (Child &c : children) {
      if (c.done) continue;
      if (now >= c.bound) {
        kill(c.pid, SIGKILL);
        c.killed = true;
        Finish(c);
        continue;
      }
      fds.push_back({c.said_fd.get(), POLLIN, 0});
      who.push_back(&c);
      next = std::min(next, c.bound);
    }
    if (fds.empty()) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now);
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[256];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        who[i]->said.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        Finish(*who[i]);
      }
    }
  }
}

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_INSTALL_KIT();
    // Code signing's chain: sub-CAs in /install, the root store and the CRL in /boot.
    ASSERT_TRUE(inst_test::MountTmpfs("/boot"));
    cs::testing::InstallSubCas({"subca"});
    cs::testing::InstallRootStore({"root"});
    cs::testing::InstallCrl("crl");
    f_.cert = cs::testing::PkiPath("ee.der");
    inst_test::RpmSpec spec;
    spec.name = f_.rpm_name = "fork-probe";
    std::string why;
    f_.rpm = inst_test::BuildRpm(spec, &why);
    ASSERT_FALSE(f_.rpm.empty()) << why;
    // The copies are asked anew (a repeated run finds the last one's).
    instcomm_rpm_cleanup_rpm_mdata_list();
    std::error_code ec;
    fs::create_directories("/tmp/fork-rpms", ec);
    fs::copy_file(f_.rpm, CopyName(0), fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Each call works on its own before the threads start.
    for (int k = 0; k < kKinds; ++k) {
      ASSERT_EQ(Call(static_cast<Kind>(k), f_, 0, "/tmp/fork-first"), "") << kKindNames[k];
    }
  }

  Fixture f_;
};

TEST_F(ForkTest, AChildForkedBesideCallsOfEveryKindFinishesItsOwn) {
  Loops loops;
  // Two threads in code signing and two in the cache, whose locks a child
  // found held for good. One of the cache's threads looks up a new copy each
  // time, so rpm runs with the copy's key marked as being asked; the other, and
  // the children, look up the same copy: a hit, or a wait for that answer.
  for (int i = 0; i < 2; ++i) loops.Start(kCodeSign, [this](long) { return Call(kCodeSign, f_, 0, ""); });
  loops.Start(kCache, [this](long n) {
    std::error_code ec;
    fs::copy_file(f_.rpm, CopyName(n + 1), fs::copy_options::overwrite_existing, ec);
    if (ec) return "copy: " + ec.message();
    f_.copy = n + 1;
    return Call(kCache, f_, n, "");
  });
  loops.Start(kCache, [this](long n) { return Call(kCache, f_, n, ""); });
  loops.Start(kLog, [this](long n) { return Call(kLog, f_, n, ""); });
  loops.Start(kLoadPath, [this](long n) { return Call(kLoadPath, f_, n, "/tmp/fork-parent"); });
  loops.Start(kRunner, [this](long n) { return Call(kRunner, f_, n, ""); });

  // A fork that never returns is reported, not waited for.
  std::mutex mu;
  std::condition_variable forked;
  bool forking_done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!forked.wait_for(lock, kForkingBound, [&] { return forking_done; })) {
      fprintf(stderr, "the forks did not return within %lld s\n", static_cast<long long>(kForkingBound.count()));
      abort();
    }
  });

  std::vector<Child> children;
  for (long n = 0; n < kChildrenPerKind * kKinds; ++n) {
    const Kind kind = static_cast<Kind>(n % kKinds);
    loops.AwaitNewCall(kind);
    Child c = ForkCaller(kind, f_, n);
    if (c.pid < 0) {
      ADD_FAILURE() << "fork: " << strerror(errno);
      break;
    }
    children.push_back(std::move(c));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    forking_done = true;
  }
  forked.notify_all();
  watchdog.join();
  loops.Stop();

  Collect(children);
  for (size_t i = 0; i < children.size(); ++i) {
    const Child &c = children[i];
    SCOPED_TRACE("child " + std::to_string(i) + ", " + kKindNames[c.kind]);
    EXPECT_FALSE(c.killed) << "did not finish within " << kChildBound.count() << " s";
    if (c.killed) continue;
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << "status " << c.status << ": " << c.said;
  }
  EXPECT_EQ(loops.Wrong(), std::vector<std::string>{});
}

}  // namespace
