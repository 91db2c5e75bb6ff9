// The engine under every runner, with real children: every byte of both
// streams, budgets, process groups, signals arriving during the run.
#include "runner/child_run.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace inst::runner {
namespace {

using namespace std::chrono_literals;

struct Captured {
  std::string out, err;
  ChildOutcome outcome;
};

Captured Bash(const std::string &script, std::optional<std::chrono::milliseconds> budget = std::nullopt,
              size_t chunk = 2047) {
  Captured c;
  ChildSpec spec;
  spec.path = "/bin/bash";
  spec.argv = {"bash", "-c", script};
  spec.chunk_size = chunk;
  c.outcome =
      RunChild(spec, budget, [&](Stream s, std::string_view d) { (s == Stream::kOut ? c.out : c.err).append(d); });
  return c;
}

// Members of a killed group are reparented to us (a subreaper) and reaped here,
// so a member that still answers is really alive.
bool GroupAlive(pid_t pgid) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  return kill(-pgid, 0) == 0;
}

TEST(ChildRun, ExitStatusAndSignal) {
  const struct {
    const char *script;
    bool exited;
    int code_or_signal;
  } cases[] = {{"exit 0", true, 0},
               {"exit 3", true, 3},
               {"exit 255", true, 255},
               {"kill -9 $$", false, 9},
               {"kill -TERM $$", false, SIGTERM}};
  for (const auto &c : cases) {
    const Captured r = Bash(c.script);
    ASSERT_TRUE(r.outcome.waited) << c.script;
    if (c.exited) {
      ASSERT_TRUE(WIFEXITED(r.outcome.wait_status)) << c.script;
      EXPECT_EQ(WEXITSTATUS(r.outcome.wait_status), c.code_or_signal) << c.script;
    } else {
      ASSERT_TRUE(WIFSIGNALED(r.outcome.wait_status)) << c.script;
      EXPECT_EQ(WTERMSIG(r.outcome.wait_status), c.code_or_signal) << c.script;
    }
    EXPECT_EQ(r.outcome.exit_code(), c.exited ? std::optional<int>(c.code_or_signal) : std::nullopt) << c.script;
    EXPECT_EQ(waitpid(r.outcome.pid, nullptr, WNOHANG), -1) << "child left unreaped: " << c.script;
  }
}

// Spawned or forked, the child of a failed exec leaves the code it was given,
// and never passes for a program that exited, not even with code 0.
TEST(ChildRun, ExecFailureIsReported) {
  for (const bool forked : {false, true}) {
    for (const int code : {6, 0}) {
      SCOPED_TRACE(std::string(forked ? "forked" : "spawned") + ", code " + std::to_string(code));
      ChildSpec spec;
      spec.path = "/nonexistent/program";
      spec.argv = {"program"};
      spec.exec_fail_code = code;
      spec.hangup_on_parent_death = forked;
      const ChildOutcome o = RunChild(spec, std::nullopt, {});
      EXPECT_EQ(o.exec_errno, ENOENT);
      ASSERT_TRUE(o.waited);
      EXPECT_EQ(WEXITSTATUS(o.wait_status), code);
      EXPECT_EQ(o.exit_code(), std::nullopt);
      EXPECT_FALSE(o.exited_zero());
    }
  }
}

// However the child starts (spawned, or forked where the shell runner's
// handlers or the hang-up on our death need code in the child), the program
// leads its own group with no signal blocked and SIGPIPE at its default, even
// where the caller ignores SIGPIPE and blocks signals.
TEST(ChildRun, TheProgramStartsClean) {
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  for (const bool forked : {false, true}) {
    ChildSpec spec;
    spec.path = "cat";
    spec.search_path = true;
    spec.argv = {"cat", "/proc/self/stat", "/proc/self/status"};
    spec.hangup_on_parent_death = forked;
    std::string out;
    const ChildOutcome o = RunChild(spec, std::nullopt, [&](Stream s, std::string_view d) {
      if (s == Stream::kOut) out.append(d);
    });
    ASSERT_TRUE(o.exited_zero()) << forked;
    // "pid (cat) S ppid pgrp ..."
    int pid = 0, ppid = 0, pgrp = 0;
    char state = 0;
    ASSERT_EQ(sscanf(out.c_str(), "%d (cat) %c %d %d", &pid, &state, &ppid, &pgrp), 4) << out;
    EXPECT_EQ(pid, o.pid);
    EXPECT_EQ(pgrp, pid) << "forked " << forked;
    const auto field = [&](const char *name) {
      const size_t at = out.find(std::string("\n") + name + ":");
      return at == std::string::npos
                 ? std::string("?")
                 : out.substr(at + strlen(name) + 2, out.find('\n', at + 1) - at - strlen(name) - 2);
    };
    const unsigned long long blocked = strtoull(field("SigBlk").c_str(), nullptr, 16);
    const unsigned long long ignored = strtoull(field("SigIgn").c_str(), nullptr, 16);
    EXPECT_EQ(blocked, 0u) << "forked " << forked;
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "forked " << forked;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
}

// A file without "#!" runs through the shell when the program is looked up in
// PATH, as execvp runs it; without the lookup its exec fails.
TEST(ChildRun, AFileWithoutInterpreterLine) {
  char dir[] = "/tmp/child_run_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/plain";
  FILE *f = fopen(script.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("echo plain ran\n", f);
  fclose(f);
  chmod(script.c_str(), 0755);
  for (const bool search : {true, false}) {
    ChildSpec spec;
    spec.path = script;
    spec.search_path = search;
    spec.argv = {"plain"};
    std::string out;
    const ChildOutcome o = RunChild(spec, std::nullopt, [&](Stream s, std::string_view d) {
      if (s == Stream::kOut) out.append(d);
    });
    if (search) {
      EXPECT_TRUE(o.exited_zero());
      EXPECT_EQ(out, "plain ran\n");
    } else {
      EXPECT_EQ(o.exec_errno, ENOEXEC);
      ASSERT_TRUE(o.waited);
      EXPECT_EQ(WEXITSTATUS(o.wait_status), 127);
    }
  }
  unlink(script.c_str());
  rmdir(dir);
}

// Both streams written alternately in blocks larger than a pipe: nothing is lost
// or reordered within a stream, whatever the read size.
TEST(ChildRun, EveryByteOfBothStreams) {
  const std::string script =
      "for i in $(seq 1 40); do head -c 70000 /dev/zero | tr '\\0' o; printf 'e%03d' $i >&2; done";
  std::string want_err;
  for (int i = 1; i <= 40; ++i) {
    char b[8];
    snprintf(b, sizeof b, "e%03d", i);
    want_err += b;
  }
  for (size_t chunk : {size_t{13}, size_t{2047}, size_t{65536}}) {
    const Captured r = Bash(script, std::nullopt, chunk);
    EXPECT_TRUE(r.outcome.exited_zero());
    EXPECT_EQ(r.out, std::string(40 * 70000, 'o')) << "chunk " << chunk;
    EXPECT_EQ(r.err, want_err) << "chunk " << chunk;
  }
}

TEST(ChildRun, OutputAfterStderrClosedAndLinesApart) {
  const Captured r = Bash("echo e >&2; exec 2>&-; echo one; sleep 1; echo two");
  EXPECT_TRUE(r.outcome.exited_zero());
  EXPECT_EQ(r.out, "one\ntwo\n");
  EXPECT_EQ(r.err, "e\n");
}

// A background process that keeps the pipes open does not hold the run once the
// shell has gone; what the shell wrote is all there.
TEST(ChildRun, LeftoverHolderOfThePipesDoesNotHoldTheRun) {
  const auto start = std::chrono::steady_clock::now();
  const Captured r = Bash("sleep 20 & echo $!; echo done");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.outcome.exited_zero());
  EXPECT_LT(took, 15s);
  const pid_t bg = static_cast<pid_t>(std::stol(r.out));
  EXPECT_NE(r.out.find("done\n"), std::string::npos);
  kill(bg, SIGKILL);
}

TEST(ChildRun, BudgetKillsTheWholeGroup) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Captured r = Bash("echo before; (sleep 60; echo late) & sleep 60 & sleep 60", 700ms);
  EXPECT_TRUE(r.outcome.timed_out);
  ASSERT_TRUE(r.outcome.waited);
  EXPECT_TRUE(WIFSIGNALED(r.outcome.wait_status));
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(waitpid(r.outcome.pid, nullptr, WNOHANG), -1);
  // The killed members are gone once their new parent has reaped them.
  for (int i = 0; i < 100 && GroupAlive(r.outcome.pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(GroupAlive(r.outcome.pid));
}

// Signals landing on the caller all through the run: waits and reads retry.
TEST(ChildRun, InterruptedWaitsAreRetried) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const pthread_t target = pthread_self();
  std::atomic<bool> stop{false};
  std::thread pest([&] {
    while (!stop) {
      pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
  });
  const Captured r = Bash("for i in 1 2 3 4 5; do echo $i; sleep 0.2; done; exit 7");
  stop = true;
  pest.join();
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(r.outcome.waited);
  EXPECT_EQ(WEXITSTATUS(r.outcome.wait_status), 7);
  EXPECT_EQ(r.out, "1\n2\n3\n4\n5\n");
}

}  // namespace
}  // namespace inst::runner
