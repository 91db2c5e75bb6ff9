// The fork locks on their own: what a fork waits for, what it leaves alone, and
// what the child finds.
#include "base/fork_locks.h"

#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using inst::ForkLock;

// Locks of the test program's own registry (it links the base alone).
std::atomic<int> g_waited_resets{0};
void CountWaitedReset() { ++g_waited_resets; }

ForkLock g_waited(ForkLock::Kind::kPlain, CountWaitedReset);
ForkLock g_recursive(ForkLock::Kind::kRecursive);
ForkLock g_fresh(ForkLock::Kind::kPlain, nullptr, ForkLock::AtFork::kFreshInChild);

// A thread that holds a lock until told to let it go; what it runs just before
// it lets go stays guarded by the lock.
class Holder {
 public:
  explicit Holder(ForkLock &lock, std::function<void()> before_release = {})
      : thread_([this, &lock, before_release] {
          std::lock_guard<ForkLock> held(lock);
          {
            std::unique_lock<std::mutex> l(mu_);
            holding_ = true;
            cv_.notify_all();
            cv_.wait(l, [this] { return release_; });
          }
          if (before_release) before_release();
        }) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return holding_; });
  }
  ~Holder() {
    Release();
    thread_.join();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    release_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool release_ = false;
  std::thread thread_;
};

// The exit code of a child, 255 when it did not exit.
int ChildCode(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 255;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Runs fork_call on a thread of its own: a fork that waits for good is
// reported and ends the program instead of hanging it.
pid_t ForkWithin(pid_t (*fork_call)()) {
  auto forked = std::async(std::launch::async, fork_call);
  if (forked.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    fprintf(stderr, "the fork did not return\n");
    abort();
  }
  return forked.get();
}

// A change of two steps under g_waited; the holder makes the second once the
// fork has begun, told by a prepare handler of the test's that runs before
// the library's (handlers registered later run first).
int g_steps = 0;
int g_resets_before = 0;
Holder *g_holder = nullptr;
void ReleaseHolder() {
  if (g_holder != nullptr) g_holder->Release();
}

TEST(ForkLocksTest, AForkWaitsForAChangeUnderWayAndTheChildFindsItWholeAndTheLockFresh) {
  pthread_atfork(ReleaseHolder, nullptr, nullptr);
  g_resets_before = g_waited_resets;
  {
    Holder holder(g_waited, [] { g_steps = 2; });
    g_steps = 1;
    g_holder = &holder;
    const pid_t pid = ForkWithin([] {
      const pid_t p = fork();
      if (p == 0) _exit(g_steps == 2 && g_waited.try_lock() && g_waited_resets == g_resets_before + 1 ? 0 : 1);
      return p;
    });
    g_holder = nullptr;
    EXPECT_EQ(ChildCode(pid), 0) << "the child found the change half made, the lock held or no reset";
  }
  EXPECT_EQ(g_waited_resets, g_resets_before) << "the reset ran in the parent";
}

// The forking thread's own locks are not waited for: the child's thread holds
// them as often as the parent's did.
TEST(ForkLocksTest, TheForkingThreadsOwnLocksStayItsOwnInTheChild) {
  const pid_t pid = ForkWithin([] {
    const std::lock_guard<ForkLock> plain(g_waited);
    const std::lock_guard<ForkLock> once(g_recursive);
    const std::lock_guard<ForkLock> twice(g_recursive);
    const pid_t p = fork();
    if (p == 0) {
      const bool plain_held = !g_waited.try_lock() && g_waited.Unlock() == 0 && g_waited.try_lock();
      const bool recursive_twice = g_recursive.Unlock() == 0 && g_recursive.Unlock() == 0 &&
                                   pthread_mutex_unlock(g_recursive.native_handle()) == EPERM;
      _exit(plain_held && recursive_twice ? 0 : 1);
    }
    return p;
  });
  EXPECT_EQ(ChildCode(pid), 0);
  // And the parent's are let go.
  EXPECT_TRUE(g_waited.try_lock());
  g_waited.unlock();
}

// A fork by a thread that holds a lock, while another thread's fork waits for
// that lock: the first must not wait for the second, or neither ends.
std::atomic<bool> g_note_begin{false};
std::promise<void> *g_began = nullptr;
void NoteForkBegan() {
  if (g_note_begin.exchange(false)) g_began->set_value();
}

std::future<pid_t> g_other;

TEST(ForkLocksTest, AForkOfAThreadHoldingALockEndsWhileAnotherForkWaitsForIt) {
  static const bool noted = pthread_atfork(NoteForkBegan, nullptr, nullptr) == 0;
  ASSERT_TRUE(noted);
  std::promise<void> began;
  g_began = &began;
  const pid_t pid = ForkWithin([] {
    const std::lock_guard<ForkLock> held(g_waited);
    g_note_begin = true;
    std::future<void> other_began = g_began->get_future();
    g_other = std::async(std::launch::async, [] {
      const pid_t p = fork();
      if (p == 0) _exit(0);
      return p;
    });
    // Its prepare handlers have begun: the library's waits for g_waited.
    other_began.wait();
    const pid_t p = fork();
    if (p == 0) _exit(0);
    return p;
  });
  EXPECT_EQ(ChildCode(pid), 0);
  if (g_other.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    fprintf(stderr, "the other fork did not return\n");
    abort();
  }
  EXPECT_EQ(ChildCode(g_other.get()), 0);
  g_began = nullptr;
}

// A lock held while work outside memory runs: the fork does not wait it out,
// and the child gets it free.
TEST(ForkLocksTest, ALockFreshInTheChildIsNotWaitedFor) {
  Holder holder(g_fresh);
  const pid_t pid = ForkWithin([] {
    const pid_t p = fork();
    if (p == 0) _exit(g_fresh.try_lock() ? 0 : 1);
    return p;
  });
  EXPECT_EQ(ChildCode(pid), 0);
  EXPECT_FALSE(g_fresh.try_lock()) << "the holder's lock was let go in the parent";
}

// A child that only execs: no lock is waited for and nothing is reset.
TEST(ForkLocksTest, AForkForAnExecTouchesNoLock) {
  Holder holder(g_waited);
  g_resets_before = g_waited_resets;
  const pid_t pid = ForkWithin([] {
    const pid_t p = inst::ForkForExec();
    if (p == 0) _exit(g_waited_resets == g_resets_before ? 0 : 1);
    return p;
  });
  EXPECT_EQ(ChildCode(pid), 0) << "a reset ran in the child";
}

}  // namespace
