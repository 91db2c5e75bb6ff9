/*
 * Tests timer trees on their own and attached to a loop. The standalone cases poll
 * mgd_timer_tree_first_expired directly, while the attached ones let the loop call a handler that
 * stops leaves and ends the block. Some run the loop on the test thread with a Watchdog to bound
 * the wait, and one uses LoopThread so that leaves are started from another thread. Owning
 * pointers release trees, leaves and loops in reverse order of declaration, so in the loop tests
 * an attached tree goes before its loop.
 */
#include "platform/mgd_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "loop_test_support.h"
#include "platform/loop_test.h"
#include "platform/tick.h"
#include "platform/wheel.h"

namespace {

using platform::loop::testing::LoopThread;
using platform::loop::testing::Watchdog;
using namespace std::chrono_literals;

// An arbitrary tag that a test can read back; the timer code stores it without acting on it.
constexpr uint32_t kLeafType = 371;
constexpr uint64_t kMs = 1000000;
// Timers may fire late on a loaded machine; they must never fire early.
constexpr uint64_t kLateMargin = 2000 * kMs;

// Frees through the library call, which also detaches a tree that is still attached to a loop.
struct TreeDeleter {
  void operator()(mgd_timer_tree* t) const { mgd_timer_tree_free(t); }
};
using Tree = std::unique_ptr<mgd_timer_tree, TreeDeleter>;
// Also fits leaves that are still running or whose tree is gone, since the free call handles both.
struct LeafDeleter {
  void operator()(mgd_timer_leaf* l) const { mgd_timer_leaf_free(l); }
};
using Leaf = std::unique_ptr<mgd_timer_leaf, LeafDeleter>;
struct WheelDeleter {
  void operator()(wheel* w) const { wheel_destroy(w); }
};
using Wheel = std::unique_ptr<wheel, WheelDeleter>;

Tree MakeTree() {
  Tree t(mgd_timer_tree_new(0, 0));
  EXPECT_NE(t, nullptr);
  return t;
}

// Passes the root as parent. The context is kept as a plain pointer, so it must live as long as
// the test reads it.
Leaf MakeLeaf(mgd_timer_tree* tree, void* ctx, uint32_t type = kLeafType) {
  Leaf l(mgd_timer_leaf_new(tree, mgd_timer_tree_get_root(tree), type, ctx));
  EXPECT_NE(l, nullptr);
  return l;
}

// Splits milliseconds so that nsec stays below one second: 1500 becomes {1, 500000000}.
mgd_timer_reltime Ms(uint32_t ms) { return {ms / 1000, (ms % 1000) * 1000000}; }

class MgdTimerTest : public ::testing::Test {
 protected:
  // An armed fault that was not used would otherwise hit the next test in this process.
  void TearDown() override { loop_fault_clear(); }
};

TEST_F(MgdTimerTest, StopRemovesALeafFromTheExpiredSet) {
  Tree tree = MakeTree();
  int ctx = 0;
  Leaf leaf = MakeLeaf(tree.get(), &ctx);
  EXPECT_EQ(mgd_timer_leaf_get_type(leaf.get()), kLeafType);
  EXPECT_EQ(mgd_timer_leaf_get_context(leaf.get()), &ctx);
  EXPECT_FALSE(mgd_timer_leaf_running(leaf.get()));
  EXPECT_EQ(mgd_timer_tree_first_expired(tree.get()), nullptr);

  // A zero delay sets the deadline to now, and a deadline equal to the current time already counts
  // as expired, so no sleep is needed.
  ASSERT_EQ(mgd_timer_leaf_start(leaf.get(), {0, 0}), 0);
  EXPECT_TRUE(mgd_timer_leaf_running(leaf.get()));
  EXPECT_EQ(mgd_timer_tree_first_expired(tree.get()), leaf.get());
  EXPECT_EQ(mgd_timer_tree_first_expired(tree.get()), leaf.get()) << "expired until stopped";
  mgd_timer_leaf_stop(leaf.get());
  EXPECT_FALSE(mgd_timer_leaf_running(leaf.get()));
  EXPECT_EQ(mgd_timer_tree_first_expired(tree.get()), nullptr);
  mgd_timer_leaf_stop(leaf.get());  // twice is harmless

  // Restarting moves the deadline.
  ASSERT_EQ(mgd_timer_leaf_start(leaf.get(), {0, 0}), 0);
  // The second start replaces the expired deadline with one a minute away. The leaf is still
  // running but no longer reported.
  ASSERT_EQ(mgd_timer_leaf_start(leaf.get(), {60, 0}), 0);
  EXPECT_EQ(mgd_timer_tree_first_expired(tree.get()), nullptr);
  EXPECT_TRUE(mgd_timer_leaf_running(leaf.get()));
}

TEST_F(MgdTimerTest, ExpiredLeavesComeEarliestDeadlineFirst) {
  Tree tree = MakeTree();
  int ctx[3];
  Leaf late = MakeLeaf(tree.get(), &ctx[0]);
  Leaf early = MakeLeaf(tree.get(), &ctx[1]);
  Leaf never = MakeLeaf(tree.get(), &ctx[2]);
  // Started first but due last; the gap leaves room for a slow machine.
  ASSERT_EQ(mgd_timer_leaf_start(late.get(), Ms(100)), 0);
  ASSERT_EQ(mgd_timer_leaf_start(early.get(), Ms(1)), 0);
  ASSERT_EQ(mgd_timer_leaf_start(never.get(), {3600, 0}), 0);
  // By now the 1 ms and 100 ms deadlines have passed, and the one-hour leaf is still waiting.
  std::this_thread::sleep_for(150ms);
  std::vector<void*> seen;
  while (mgd_timer_leaf* l = mgd_timer_tree_first_expired(tree.get())) {
    seen.push_back(mgd_timer_leaf_get_context(l));
    // Without the stop, the same leaf would come back on every turn; the size check below bounds
    // the loop in that case.
    mgd_timer_leaf_stop(l);
    ASSERT_LE(seen.size(), 3u);
  }
  EXPECT_EQ(seen, (std::vector<void*>{&ctx[1], &ctx[0]}));
}

TEST_F(MgdTimerTest, ArgumentsAndFaultHooks) {
  errno = 0;
  EXPECT_EQ(mgd_timer_tree_new(1, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(mgd_timer_tree_get_root(nullptr), nullptr);
  Tree a = MakeTree();
  Tree b = MakeTree();
  // The parent belongs to b, so a refuses it.
  EXPECT_EQ(mgd_timer_leaf_new(a.get(), mgd_timer_tree_get_root(b.get()), 1, nullptr), nullptr);
  Leaf orphan_parent(mgd_timer_leaf_new(a.get(), nullptr, 1, nullptr));
  EXPECT_NE(orphan_parent, nullptr) << "a NULL parent means the root";
  // One full second in nsec is the first value out of range.
  EXPECT_EQ(mgd_timer_leaf_start(orphan_parent.get(), {0, 1000000000}), EINVAL);
  EXPECT_EQ(mgd_timer_leaf_start(nullptr, {0, 0}), EINVAL);

  loop_fault_arm(LOOP_FAULT_TIMER_TREE_NEW, ENOMEM, 0);
  errno = 0;
  EXPECT_EQ(mgd_timer_tree_new(0, 0), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  loop_fault_arm(LOOP_FAULT_TIMER_TREE_ROOT, ENOENT, 0);
  EXPECT_EQ(mgd_timer_tree_get_root(a.get()), nullptr);
  // The fault fires once, so the second call gets the root.
  EXPECT_NE(mgd_timer_tree_get_root(a.get()), nullptr);
  loop_fault_arm(LOOP_FAULT_TIMER_LEAF_NEW, ENOMEM, 0);
  EXPECT_EQ(mgd_timer_leaf_new(a.get(), nullptr, 1, nullptr), nullptr);
  EXPECT_EQ(errno, ENOMEM);

  Wheel w(wheel_create("timer-args", 0));
  auto handler = [](mgd_timer_tree*, void*) {};
  loop_fault_arm(LOOP_FAULT_WHEEL_ATTACH_TREE, EIO, 0);
  // The injected failure leaves the tree unattached, which the detach on the next line shows by
  // returning ENOENT.
  EXPECT_EQ(wheel_attach_tree_timer(w.get(), a.get(), handler, 0, 0, 0, 0), EIO);
  EXPECT_EQ(wheel_attach_tree_timer(w.get(), a.get(), nullptr, 0, 0, 0, 0), ENOENT);
  ASSERT_EQ(wheel_attach_tree_timer(w.get(), a.get(), handler, 0, 0, 0, 0), 0);
  // A tree takes one attachment at a time; a second gives EBUSY until a null handler detaches it.
  EXPECT_EQ(wheel_attach_tree_timer(w.get(), a.get(), handler, 0, 0, 0, 0), EBUSY);
  EXPECT_EQ(wheel_attach_tree_timer(w.get(), a.get(), nullptr, 0, 0, 0, 0), 0);
  // Freed while attached: the tree detaches itself.
  ASSERT_EQ(wheel_attach_tree_timer(w.get(), b.get(), handler, 0, 0, 0, 0), 0);
  b.reset();
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);
}

// The context framework keeps a stopped leaf with its context and frees it
// later, possibly after the tree.
TEST_F(MgdTimerTest, LeavesOutliveTheirTree) {
  Tree tree = MakeTree();
  Leaf leaf = MakeLeaf(tree.get(), nullptr);
  ASSERT_EQ(mgd_timer_leaf_start(leaf.get(), {0, 0}), 0);
  // Freeing the tree also stops its running leaf. The leaf can then be queried, stopped and freed,
  // but starting it gives ESHUTDOWN.
  tree.reset();
  EXPECT_FALSE(mgd_timer_leaf_running(leaf.get()));
  EXPECT_EQ(mgd_timer_leaf_start(leaf.get(), {0, 0}), ESHUTDOWN);
  mgd_timer_leaf_stop(leaf.get());
}

// Leaves fire on the loop thread, in deadline order, not before their time.
TEST_F(MgdTimerTest, AttachedTreeFiresLeavesOnTheLoopThread) {
  Wheel w(wheel_create("timer-fire", 0));
  Tree tree = MakeTree();
  struct Fired {
    uint32_t type;
    uint64_t at;
    bool on_loop;
  };
  struct Ctx {
    wheel* loop;
    std::vector<Fired> fired;
  } ctx{w.get(), {}};
  // Started out of deadline order, so the result can't simply follow the start order. Each timeout
  // doubles as the leaf's type, which tells the handler's records apart.
  const uint32_t kTimeouts[] = {150, 50, 100};
  std::vector<Leaf> leaves;
  for (uint32_t ms : kTimeouts) leaves.push_back(MakeLeaf(tree.get(), &ctx, ms));
  ASSERT_EQ(wheel_attach_tree_timer(
                w.get(), tree.get(),
                [](mgd_timer_tree* t, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  while (mgd_timer_leaf* l = mgd_timer_tree_first_expired(t)) {
                    // Stopping comes first, so that the next turn of the loop sees the following
                    // leaf.
                    mgd_timer_leaf_stop(l);
                    c->fired.push_back(
                        {mgd_timer_leaf_get_type(l), tick_get_stamp_fast(), wheel_on_loop_thread(c->loop) != 0});
                  }
                  // Leaves normally expire in separate wake-ups, so the block ends only after the
                  // third one has been recorded.
                  if (c->fired.size() == 3) wheel_exit_from_block(c->loop, 0);
                },
                0, &ctx, 0, 0),
            0);
  // Taken before any leaf starts, so the measured time can't be shorter than a leaf's real delay.
  uint64_t start = tick_get_stamp_fast();
  for (size_t i = 0; i < leaves.size(); ++i) {
    ASSERT_EQ(mgd_timer_leaf_start(leaves[i].get(), Ms(kTimeouts[i])), 0);
  }
  // Declared last and so destroyed first: its thread is joined before the loop it may call is
  // destroyed.
  Watchdog dog(w.get(), 10s);
  ASSERT_EQ(wheel_block(w.get()), 0);
  ASSERT_FALSE(dog.fired());
  ASSERT_EQ(ctx.fired.size(), 3u);
  const uint32_t kOrder[] = {50, 100, 150};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(kOrder[i]);
    EXPECT_EQ(ctx.fired[i].type, kOrder[i]);
    EXPECT_TRUE(ctx.fired[i].on_loop);
    uint64_t elapsed = ctx.fired[i].at - start;
    EXPECT_GE(elapsed, kOrder[i] * kMs);
    EXPECT_LT(elapsed, kOrder[i] * kMs + kLateMargin);
  }
}

// Expiry is level-triggered: a handler that leaves an expired leaf running is
// called again.
TEST_F(MgdTimerTest, HandlerIsCalledAgainWhileALeafStaysExpired) {
  Wheel w(wheel_create("timer-level", 0));
  Tree tree = MakeTree();
  struct Ctx {
    wheel* loop;
    int calls = 0;
  } ctx{w.get()};
  Leaf leaf = MakeLeaf(tree.get(), nullptr);
  ASSERT_EQ(wheel_attach_tree_timer(
                w.get(), tree.get(),
                [](mgd_timer_tree* t, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  // The first two calls return with the leaf still expired, so the loop has to
                  // call again. The third stops it and ends the block.
                  if (++c->calls < 3) return;
                  mgd_timer_leaf_stop(mgd_timer_tree_first_expired(t));
                  wheel_exit_from_block(c->loop, 0);
                },
                0, &ctx, 0, 0),
            0);
  ASSERT_EQ(mgd_timer_leaf_start(leaf.get(), {0, 0}), 0);
  Watchdog dog(w.get(), 10s);
  ASSERT_EQ(wheel_block(w.get()), 0);
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(ctx.calls, 3);
}

// A leaf (re)started from another thread while the loop sleeps on a later
// deadline, or on none, wakes the loop.
TEST_F(MgdTimerTest, StartFromAnotherThreadRearmsTheLoop) {
  Wheel w(wheel_create("timer-rearm", 0));
  Tree tree = MakeTree();
  // Atomic because the handler adds to it on the loop thread while this thread polls it.
  std::atomic<int> fired{0};
  Leaf slow = MakeLeaf(tree.get(), nullptr);
  Leaf other = MakeLeaf(tree.get(), nullptr);
  ASSERT_EQ(wheel_attach_tree_timer(
                w.get(), tree.get(),
                [](mgd_timer_tree* t, void* arg) {
                  while (mgd_timer_leaf* l = mgd_timer_tree_first_expired(t)) {
                    mgd_timer_leaf_stop(l);
                    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
                  }
                },
                0, &fired, 0, 0),
            0);
  ASSERT_EQ(mgd_timer_leaf_start(slow.get(), {3600, 0}), 0);
  LoopThread lt(w.get());
  // Gives the loop time to go to sleep on the one-hour deadline, so that the restart has to wake
  // it.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(mgd_timer_leaf_start(slow.get(), Ms(10)), 0);
  // Polls for about ten seconds at least before giving up, so a lost wake-up shows as a failed
  // check and not a hang.
  for (int i = 0; i < 10000 && fired < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 1);
  // The first leaf was stopped by the handler, so the map is empty and the timer has to be armed
  // from nothing.
  ASSERT_EQ(mgd_timer_leaf_start(other.get(), Ms(10)), 0);  // nothing running before
  for (int i = 0; i < 10000 && fired < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(fired.load(), 2);
  // Stops and joins the loop thread while the tree, the leaves and the counter still exist.
  lt.Stop();
}

// The handler detaches and frees its own tree; the loop leaves it alone.
TEST_F(MgdTimerTest, HandlerDetachesAndFreesItsOwnTree) {
  Wheel w(wheel_create("timer-self-free", 0));
  // Raw pointers, because the handler frees both the tree and the leaf and an owner here would
  // free them twice.
  mgd_timer_tree* tree = mgd_timer_tree_new(0, 0);
  ASSERT_NE(tree, nullptr);
  mgd_timer_leaf* leaf = mgd_timer_leaf_new(tree, mgd_timer_tree_get_root(tree), 1, w.get());
  ASSERT_NE(leaf, nullptr);
  ASSERT_EQ(wheel_attach_tree_timer(
                w.get(), tree,
                [](mgd_timer_tree* t, void*) {
                  mgd_timer_leaf* l = mgd_timer_tree_first_expired(t);
                  // The loop pointer is read from the leaf before the leaf is freed, as it is
                  // still needed to end the block.
                  auto* loop = static_cast<wheel*>(mgd_timer_leaf_get_context(l));
                  EXPECT_EQ(wheel_attach_tree_timer(loop, t, nullptr, 0, 0, 0, 0), 0);
                  // The tree goes first here, which stops the running leaf; the leaf's own share
                  // of the core keeps the free below valid.
                  mgd_timer_tree_free(t);
                  mgd_timer_leaf_free(l);
                  wheel_exit_from_block(loop, 0);
                },
                0, nullptr, 0, 0),
            0);
  ASSERT_EQ(mgd_timer_leaf_start(leaf, Ms(5)), 0);
  Watchdog dog(w.get(), 10s);
  ASSERT_EQ(wheel_block(w.get()), 0);
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);
}

}  // namespace
