/*
 * Drives an event loop through its C API: creating it, blocking in it, ending a block, and
 * attaching and detaching descriptors, channels and timer trees. The handlers capture nothing, so
 * a loop pointer, counters or flags reach them through the void pointer given at attach time, and
 * that object has to outlive the attachment. Some tests make a source ready, block on their own
 * thread and let a handler end the block, which allows plain counters. Others leave the blocking
 * to a LoopThread and attach or detach from outside, so what they share with handlers is atomic.
 */
#include "platform/wheel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "loop_test_support.h"
#include "platform/loop_test.h"
#include "platform/mgd_timer.h"
#include "platform/tick.h"
#include "platform/tubo.h"

namespace {

using platform::loop::testing::LoopThread;
using platform::loop::testing::Watchdog;
using namespace std::chrono_literals;

// Locals are destroyed in reverse order, so a LoopThread declared after its Wheel goes first and
// the loop outlives the thread blocked in it.
struct WheelDeleter {
  void operator()(wheel* w) const { wheel_destroy(w); }
};
using Wheel = std::unique_ptr<wheel, WheelDeleter>;

// Uses EXPECT because ASSERT can only return from a void function; after a failed creation the
// caller therefore gets a null Wheel and carries on.
Wheel MakeWheel(const char* name = "wheel-test") {
  Wheel w(wheel_create(name, 0));
  EXPECT_NE(w, nullptr);
  return w;
}

// A pipe whose ends close with it.
struct Pipe {
  int rd = -1;
  int wr = -1;
  // With O_NONBLOCK a handler that is called without data gets -1 from read and fails its check,
  // where a blocking read would hang the loop.
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    close(rd);
    close(wr);
  }
  // The ASSERT leaves only Put, not the calling test. The byte count matters where a handler reads
  // one byte at a time: Put(3) is good for three calls.
  void Put(size_t n = 1) {
    std::string bytes(n, 'x');
    ASSERT_EQ(write(wr, bytes.data(), n), static_cast<ssize_t>(n));
  }
};

class WheelTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so an armed fault cannot leak into the next
  // test.
  void TearDown() override { loop_fault_clear(); }
};

TEST_F(WheelTest, CreateChecksArgumentsAndHonoursTheFaultHook) {
  errno = 0;
  EXPECT_EQ(wheel_create(nullptr, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(wheel_create("x", 1), nullptr);
  // The creation after the failing one has to succeed, so the armed fault must be used up by a
  // single call.
  loop_fault_arm(LOOP_FAULT_WHEEL_CREATE, EMFILE, 0);
  errno = 0;
  EXPECT_EQ(wheel_create("pkgdist-send-evm", 0), nullptr);
  EXPECT_EQ(errno, EMFILE);
  Wheel w(wheel_create(std::string(300, 'n').c_str(), 0));
  EXPECT_NE(w, nullptr);
  wheel_destroy(nullptr);
  EXPECT_EQ(wheel_block(nullptr), EINVAL);
  // A non-zero second argument is refused here just as in wheel_create.
  EXPECT_EQ(wheel_exit_from_block(w.get(), 1), EINVAL);
}

TEST_F(WheelTest, ExitRequestedBeforeBlockEndsTheNextBlockAtOnce) {
  Wheel w = MakeWheel();
  ASSERT_EQ(wheel_exit_from_block(w.get(), 0), 0);
  // The exit request must be remembered although nobody was blocked when it was made. The return
  // value alone does not tell what ended the block, so fired() is checked as well.
  Watchdog dog(w.get(), 10s);
  EXPECT_EQ(wheel_block(w.get()), 0);
  dog.Cancel();
  EXPECT_FALSE(dog.fired());
}

// Returns once the loop has run a handler on its own thread, which proves a
// thread is blocked in it; false if that took implausibly long.
bool LoopIsRunning(wheel* w) {
  Pipe p;
  std::atomic<bool> seen{false};
  EXPECT_EQ(wheel_attach_fd(
                w, p.rd, 0,
                [](int fd, uint16_t, void* arg) {
                  char b;
                  EXPECT_EQ(read(fd, &b, 1), 1);
                  static_cast<std::atomic<bool>*>(arg)->store(true);
                },
                2, 0, &seen, 0),
            0);
  p.Put();
  // Gives up after 10000 naps of 1 ms, so at least ten seconds.
  for (int i = 0; i < 10000 && !seen; ++i) std::this_thread::sleep_for(1ms);
  // The handler uses p and seen, both locals, so it has to be detached before this function
  // returns.
  EXPECT_EQ(wheel_disable_fd(w, p.rd), 0);
  return seen;
}

// Blocked first by one thread and then, repeatedly, by another, each block
// ended from outside the loop.
TEST_F(WheelTest, BlockCanBeRepeatedByDifferentThreads) {
  Wheel w = MakeWheel("pkgdist-send-evm");
  Pipe p;
  struct Ctx {
    wheel* loop;
    int calls = 0;
  } ctx{w.get()};
  ASSERT_EQ(wheel_attach_fd(
                w.get(), p.rd, 0,
                [](int fd, uint16_t events, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  char b;
                  EXPECT_EQ(read(fd, &b, 1), 1);
                  // The source was attached with an event mask of 0, and readability must still be
                  // reported to the handler.
                  EXPECT_NE(events & WHEEL_FD_IN, 0);
                  EXPECT_TRUE(wheel_on_loop_thread(c->loop));
                  ++c->calls;
                  wheel_exit_from_block(c->loop, 0);
                },
                2, 0, &ctx, 0),
            0);
  p.Put();
  EXPECT_EQ(wheel_block(w.get()), 0);  // ended by the handler
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_FALSE(wheel_on_loop_thread(w.get()));

  // The first handler stays attached during these rounds, but its byte has been read, so it is not
  // called and cannot end a block. LoopIsRunning comes before Stop so that each round really has a
  // thread inside the loop.
  for (int round = 0; round < 5; ++round) {
    LoopThread lt(w.get());
    ASSERT_TRUE(LoopIsRunning(w.get()));
    EXPECT_FALSE(wheel_on_loop_thread(w.get()));
    lt.Stop();
    EXPECT_EQ(lt.rc(), 0);
  }
}

TEST_F(WheelTest, SecondBlockIsRefused) {
  Wheel w = MakeWheel();
  Pipe p;
  struct Ctx {
    wheel* loop;
    // Starts as 0, so a handler that never ran and a nested block that was wrongly accepted both
    // fail the EBUSY check.
    int nested_rc = 0;
  } ctx{w.get()};
  ASSERT_EQ(wheel_attach_fd(
                w.get(), p.rd, 0,
                [](int, uint16_t, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  c->nested_rc = wheel_block(c->loop);
                  wheel_exit_from_block(c->loop, 0);
                },
                2, 0, &ctx, 0),
            0);
  p.Put();
  EXPECT_EQ(wheel_block(w.get()), 0);
  EXPECT_EQ(ctx.nested_rc, EBUSY);
  // The handler never read its byte, so the pipe is still readable. Left attached, it would run
  // again under the LoopThread and end that block at once.
  ASSERT_EQ(wheel_disable_fd(w.get(), p.rd), 0);

  LoopThread lt(w.get());
  ASSERT_TRUE(LoopIsRunning(w.get()));
  EXPECT_EQ(wheel_block(w.get()), EBUSY);
}

// Level-triggered: a handler that reads one byte per call is called once per
// byte; a disabled descriptor is never reported again.
TEST_F(WheelTest, DescriptorHandlersAreLevelTriggered) {
  Wheel w = MakeWheel();
  Pipe data;
  Pipe sentinel;
  struct Ctx {
    wheel* loop;
    int calls = 0;
  } ctx{w.get()};
  ASSERT_EQ(wheel_attach_fd(
                w.get(), data.rd, WHEEL_FD_IN,
                [](int fd, uint16_t, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  char b;
                  EXPECT_EQ(read(fd, &b, 1), 1);
                  // The third call empties the pipe and ends the block; a fourth would need
                  // another byte.
                  if (++c->calls == 3) wheel_exit_from_block(c->loop, 0);
                },
                0, 0, &ctx, 0),
            0);
  data.Put(3);
  Watchdog dog(w.get(), 10s);
  EXPECT_EQ(wheel_block(w.get()), 0);
  EXPECT_FALSE(dog.fired());
  EXPECT_EQ(ctx.calls, 3);

  EXPECT_EQ(wheel_disable_fd(w.get(), data.rd), 0);
  // A second detach is an error, which shows that the first one really removed the source.
  EXPECT_EQ(wheel_disable_fd(w.get(), data.rd), ENOENT);
  data.Put(1);
  // The sentinel is ready in the same wake-up; it runs after any priority-0
  // handler, so the data handler would have run first had it stayed attached.
  ASSERT_EQ(wheel_attach_fd(
                w.get(), sentinel.rd, 0,
                [](int, uint16_t, void* arg) { wheel_exit_from_block(static_cast<wheel*>(arg), 0); }, 3, 0, w.get(), 0),
            0);
  sentinel.Put();
  EXPECT_EQ(wheel_block(w.get()), 0);
  EXPECT_EQ(ctx.calls, 3);
}

TEST_F(WheelTest, ReadySourcesRunInPriorityOrder) {
  Wheel w = MakeWheel();
  struct Ctx {
    wheel* loop;
    std::vector<int>* order;
    int tag;
  };
  std::vector<int> order;
  Pipe pipes[3];
  // Attached in the order 3, 0, 2, so neither attach order nor its reverse (2, 0, 3) gives the
  // expected 0, 2, 3. The tag doubles as the priority, and lower numbers run first.
  Ctx ctxs[3] = {{w.get(), &order, 3}, {w.get(), &order, 0}, {w.get(), &order, 2}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(wheel_attach_fd(
                  w.get(), pipes[i].rd, 0,
                  [](int fd, uint16_t, void* arg) {
                    auto* c = static_cast<Ctx*>(arg);
                    char b;
                    EXPECT_EQ(read(fd, &b, 1), 1);
                    c->order->push_back(c->tag);
                    if (c->order->size() == 3) wheel_exit_from_block(c->loop, 0);
                  },
                  static_cast<uint32_t>(ctxs[i].tag), 0, &ctxs[i], 0),
              0);
    // All three pipes are filled before the block starts, so the loop finds them ready together
    // and priority alone decides.
    pipes[i].Put();
  }
  Watchdog dog(w.get(), 10s);
  EXPECT_EQ(wheel_block(w.get()), 0);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

// A handler that detaches another source that is ready in the same wake-up:
// that source's handler is not called. A handler may also disable and close
// its own descriptor.
TEST_F(WheelTest, DetachInsideHandlersTakesEffectAtOnce) {
  Wheel w = MakeWheel();
  Pipe b;
  Pipe last;
  int self = eventfd(1, EFD_CLOEXEC);  // readable from the start
  ASSERT_GE(self, 0);
  struct Ctx {
    wheel* loop;
    int other_fd;
    int self_fd;
    int a_calls = 0;
    int b_calls = 0;
  } ctx{w.get(), b.rd, self};
  // Runs first (priority 0), with b and last ready in the same wake-up.
  ASSERT_EQ(wheel_attach_fd(
                w.get(), self, 0,
                [](int fd, uint16_t, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  ++c->a_calls;
                  EXPECT_EQ(fd, c->self_fd);
                  // Source b is already ready but has priority 2, so its handler has not run yet
                  // and must now be dropped.
                  EXPECT_EQ(wheel_disable_fd(c->loop, c->other_fd), 0);
                  // A detach from inside the source's own handler has to return at once, since
                  // waiting for that handler to finish would never end. It comes before close,
                  // while the number still names this descriptor.
                  EXPECT_EQ(wheel_disable_fd(c->loop, fd), 0);
                  close(fd);
                },
                0, 0, &ctx, 0),
            0);
  ASSERT_EQ(wheel_attach_fd(
                w.get(), b.rd, 0, [](int, uint16_t, void* arg) { ++static_cast<Ctx*>(arg)->b_calls; }, 2, 0, &ctx, 0),
            0);
  // Priority 3 puts this after b, so by the time the block ends b would have been called if it
  // were still attached.
  ASSERT_EQ(wheel_attach_fd(
                w.get(), last.rd, 0,
                [](int, uint16_t, void* arg) { wheel_exit_from_block(static_cast<wheel*>(arg), 0); }, 3, 0, w.get(), 0),
            0);
  b.Put();
  last.Put();
  Watchdog dog(w.get(), 10s);
  EXPECT_EQ(wheel_block(w.get()), 0);
  EXPECT_EQ(ctx.a_calls, 1);
  EXPECT_EQ(ctx.b_calls, 0);
  EXPECT_EQ(wheel_disable_fd(w.get(), last.rd), 0);
  // Self and b were detached by the handler and last just above, so no source may be left.
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);
}

TEST_F(WheelTest, AttachFdChecksArguments) {
  Wheel w = MakeWheel();
  Pipe p;
  auto cb = [](int, uint16_t, void*) {};
  // Each of these calls spoils one argument of the valid call further down. Priority 3 is accepted
  // in other tests, which makes 4 the first value out of range.
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0x100, cb, 2, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0, cb, 4, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0, cb, 2, 1, nullptr, 0), EINVAL);
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0, cb, 2, 0, nullptr, 1), EINVAL);
  EXPECT_EQ(wheel_attach_fd(w.get(), -1, 0, cb, 2, 0, nullptr, 0), EINVAL);
  EXPECT_EQ(wheel_attach_fd(nullptr, p.rd, 0, cb, 2, 0, nullptr, 0), EINVAL);

  loop_fault_arm(LOOP_FAULT_WHEEL_ATTACH_FD, EIO, 0);
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0, cb, 2, 0, nullptr, 0), EIO);
  // A failed attach must leave nothing registered; otherwise the valid attach below would report
  // EEXIST.
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);

  ASSERT_EQ(wheel_attach_fd(w.get(), p.rd, 0, cb, 2, 0, nullptr, 0), 0);
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0, cb, 2, 0, nullptr, 0), EEXIST);
  EXPECT_EQ(wheel_attach_fd(w.get(), p.rd, 0, nullptr, 0, 0, nullptr, 0), 0) << "NULL cb detaches";
  EXPECT_EQ(wheel_disable_fd(w.get(), p.rd), ENOENT);

  // Duplicating and closing yields a number that is not negative but no longer open, so it passes
  // the range check and has to fail with EBADF.
  int closed = dup(p.rd);
  close(closed);
  EXPECT_EQ(wheel_attach_fd(w.get(), closed, 0, cb, 2, 0, nullptr, 0), EBADF);
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);
}

// A detach from another thread while the loop thread runs that very handler
// returns only after the handler has returned.
TEST_F(WheelTest, DetachFromAnotherThreadWaitsForTheRunningHandler) {
  Wheel w = MakeWheel();
  int efd = eventfd(1, EFD_CLOEXEC);  // stays readable
  ASSERT_GE(efd, 0);
  struct Ctx {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
  } ctx;
  ASSERT_EQ(wheel_attach_fd(
                w.get(), efd, 0,
                [](int, uint16_t, void* arg) {
                  auto* c = static_cast<Ctx*>(arg);
                  // Set before entered, so once the test sees entered the handler is already
                  // marked as inside.
                  c->inside = true;
                  c->entered = true;
                  while (!c->release) std::this_thread::sleep_for(1ms);
                  c->inside = false;
                },
                2, 0, &ctx, 0),
            0);
  LoopThread lt(w.get());
  while (!ctx.entered) std::this_thread::sleep_for(1ms);

  std::atomic<bool> detached{false};
  // Starts as true, so the final check fails unless the detacher really stored a value. It needs
  // no atomic because it is read only after the join.
  bool inside_at_return = true;
  std::thread detacher([&] {
    EXPECT_EQ(wheel_disable_fd(w.get(), efd), 0);
    inside_at_return = ctx.inside;
    detached = true;
  });
  // Time for a detach that does not wait to come back. If the detacher starts late the check still
  // passes, so a slow machine causes no false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(detached) << "detach returned while the handler was running";
  // Must come before the join: the detacher waits for the handler, and the handler waits for this
  // flag. Since the flag stays set, further calls return without waiting.
  ctx.release = true;
  detacher.join();
  EXPECT_FALSE(inside_at_return);
  lt.Stop();
  close(efd);
}

// Attach and detach from several threads while the loop dispatches: once a
// detach returns, the handler is not running and is never called again. The
// handler's context is freed right after the detach, so a late call is also a
// use after free for the sanitizers.
enum class SourceKind { kFd, kTubo, kTree };

class DetachRace : public ::testing::TestWithParam<SourceKind> {};

// The two flags belong to one attachment and are new in every iteration, while the counters are
// shared by all workers and outlive every context.
struct RaceCtx {
  std::atomic<bool> detached{false};
  std::atomic<bool> inside{false};
  std::atomic<uint32_t>* late_calls;
  std::atomic<uint64_t>* calls;
};

void RaceBody(RaceCtx* c) {
  // The worker sets detached only after its detach call has returned, so seeing it here means this
  // call came too late.
  if (c->detached.load()) c->late_calls->fetch_add(1);
  c->inside = true;
  c->calls->fetch_add(1);
  // Stay a while, so detaches often land while the handler runs.
  uint64_t until = tick_get_stamp_fast() + 5000;
  while (tick_get_stamp_fast() < until) {
  }
  c->inside = false;
}

TEST_P(DetachRace, NoCallAfterDetachReturns) {
  // Four workers with 250 rounds each make 1000 attach and detach cycles per kind of source.
  constexpr int kWorkers = 4;
  constexpr int kIterations = 250;
  Wheel w = MakeWheel("detach-race");
  std::atomic<uint32_t> late_calls{0};
  std::atomic<uint32_t> inside_after_detach{0};
  std::atomic<uint64_t> calls{0};
  LoopThread lt(w.get());

  auto worker = [&](unsigned seed) {
    // Fixed seeds, 1234 to 1237, give each worker the same pauses in every run; thread timing
    // still varies.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pause_us(0, 300);
    for (int i = 0; i < kIterations; ++i) {
      auto ctx = std::make_unique<RaceCtx>();
      ctx->late_calls = &late_calls;
      ctx->calls = &calls;
      int efd = -1;
      tubo_handle* chan = nullptr;
      mgd_timer_tree* tree = nullptr;
      mgd_timer_leaf* leaf = nullptr;
      // Each source stays ready, so the loop calls its handler again and again.
      switch (GetParam()) {
        case SourceKind::kFd:
          efd = eventfd(1, EFD_CLOEXEC);
          ASSERT_GE(efd, 0);
          ASSERT_EQ(wheel_attach_fd(
                        w.get(), efd, 0, [](int, uint16_t, void* a) { RaceBody(static_cast<RaceCtx*>(a)); }, 2, 0,
                        ctx.get(), 0),
                    0);
          break;
        case SourceKind::kTubo:
          ASSERT_EQ(tubo_handle_create(576, 0, 0, 0, &chan), 0);
          // The item is never taken out, so the channel stays non-empty and its handler keeps
          // being called.
          ASSERT_EQ(tubo_put(chan, nullptr), 0);
          ASSERT_EQ(
              wheel_attach_tubo_handle(
                  w.get(), chan, [](tubo_handle*, void* a) { RaceBody(static_cast<RaceCtx*>(a)); }, 2, ctx.get(), 0, 0),
              0);
          break;
        case SourceKind::kTree:
          tree = mgd_timer_tree_new(0, 0);
          ASSERT_NE(tree, nullptr);
          leaf = mgd_timer_leaf_new(tree, mgd_timer_tree_get_root(tree), 371, nullptr);
          ASSERT_NE(leaf, nullptr);
          ASSERT_EQ(mgd_timer_leaf_start(leaf, {0, 0}), 0);  // never stopped
          ASSERT_EQ(wheel_attach_tree_timer(
                        w.get(), tree, [](mgd_timer_tree*, void* a) { RaceBody(static_cast<RaceCtx*>(a)); }, 0,
                        ctx.get(), 0, 0),
                    0);
          break;
      }
      // Random pauses of 0 to 300 microseconds let the detach land before, during and between
      // handler calls.
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
      switch (GetParam()) {
        case SourceKind::kFd:
          ASSERT_EQ(wheel_disable_fd(w.get(), efd), 0);
          break;
        case SourceKind::kTubo:
          // A null callback is the detach request for channels and for timer trees.
          ASSERT_EQ(wheel_attach_tubo_handle(w.get(), chan, nullptr, 0, 0, 0, 0), 0);
          break;
        case SourceKind::kTree:
          ASSERT_EQ(wheel_attach_tree_timer(w.get(), tree, nullptr, 0, 0, 0, 0), 0);
          break;
      }
      // Must be read straight after the detach: a handler still running at this point has inside
      // set.
      if (ctx->inside) inside_after_detach.fetch_add(1);
      ctx->detached = true;
      // Give a wrongly late call a chance to show, then free everything.
      if (i % 16 == 0) std::this_thread::sleep_for(200us);
      // Only the resource of the chosen kind was created; the other pointers are passed on as
      // null. The leaf goes before the tree it belongs to, and ctx is freed last, when the
      // iteration ends.
      if (efd >= 0) close(efd);
      tubo_handle_destroy(chan);
      mgd_timer_leaf_free(leaf);
      mgd_timer_tree_free(tree);
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) workers.emplace_back(worker, 1234u + t);
  for (auto& t : workers) t.join();
  lt.Stop();

  EXPECT_EQ(lt.rc(), 0);
  EXPECT_EQ(late_calls.load(), 0u);
  EXPECT_EQ(inside_after_detach.load(), 0u);
  // With no calls at all the checks above would hold without proving anything.
  EXPECT_GT(calls.load(), 0u) << "the loop never dispatched: the race was not exercised";
  EXPECT_EQ(loop_test_wheel_sources(w.get()), 0u);
}

// The suffix makes readable names such as AllSources/DetachRace.NoCallAfterDetachReturns/Tubo.
INSTANTIATE_TEST_SUITE_P(AllSources, DetachRace,
                         ::testing::Values(SourceKind::kFd, SourceKind::kTubo, SourceKind::kTree),
                         [](const ::testing::TestParamInfo<SourceKind>& info) {
                           switch (info.param) {
                             case SourceKind::kFd:
                               return std::string("Fd");
                             case SourceKind::kTubo:
                               return std::string("Tubo");
                             case SourceKind::kTree:
                               return std::string("Tree");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
