/*
 * Replaces the global operator new with one that counts down a per-thread counter and throws when
 * it reaches zero, if asked after parking the thread on a pair of atomics. Arming and disarming
 * touch only thread-local state, so both must happen on the thread that makes the call under test.
 * One check moves the fault through a call's allocations in turn; the other cancels a thread while
 * it is parked.
 */
#include "pkgdist_alloc_fault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "instcomm_pkgdist.h"

namespace pkgdist::testing {
namespace {

thread_local long t_left = -1;  // allocations before the fault; -1: none armed
thread_local bool t_fired = false;
thread_local std::atomic<bool> *t_stopped = nullptr;
thread_local std::atomic<bool> *t_released = nullptr;

}  // namespace

void FailAllocationAfter(long n) {
  t_left = n;
  t_fired = false;
  t_stopped = nullptr;
  t_released = nullptr;
}

void StopAllocationAfter(long n, std::atomic<bool> *stopped, std::atomic<bool> *released) {
  // This clears both pointers, so they are set after it.
  FailAllocationAfter(n);
  t_stopped = stopped;
  t_released = released;
}

bool DisarmAllocationFault() {
  t_left = -1;
  return t_fired;
}

// A call making two allocations fails at k = 0 and k = 1; at k = 2 the fault does not fire, which
// ends its loop.
int CheckEveryAllocationFailure(const std::vector<ExportedCall> &calls) {
  uint32_t xact = 1;
  int no_memory = 0;
  for (const ExportedCall &c : calls) {
    for (long k = 0;; ++k) {
      SCOPED_TRACE(std::string(c.name) + ": allocation " + std::to_string(k));
      ++xact;
      if (c.prepare) {
        c.prepare(xact);
        if (::testing::Test::HasFatalFailure()) return no_memory;
      }
      // Armed after prepare and the trace strings, whose allocations would otherwise use up the
      // count.
      FailAllocationAfter(k);
      const uint64_t st = c.run(xact);
      if (!DisarmAllocationFault()) {
        EXPECT_EQ(st, 0u);  // fewer allocations than k: every one was tried
        break;
      }
      EXPECT_THAT(st, ::testing::AnyOf(PKGDIST_ERR_NOMEM, PKGDIST_ERR_SYS));
      if (st == PKGDIST_ERR_NOMEM) ++no_memory;
      const uint64_t again = c.run(xact);
      // The limit on k ends the loop for a call that never stops allocating.
      if (again != 0 || k >= 1000) {
        ADD_FAILURE() << "the same call after the failure gave " << again;
        return no_memory;
      }
    }
  }
  return no_memory;
}

void CheckCancelledCallUnwinds(const std::function<uint64_t()> &call, const std::function<uint64_t()> &next) {
  struct Args {
    const std::function<uint64_t()> *call;
    std::atomic<bool> stopped{false};
    std::atomic<bool> released{false};
    std::atomic<int> calls{0};
  } args{&call};
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, nullptr,
                [](void *p) -> void * {
                  auto *a = static_cast<Args *>(p);
                  StopAllocationAfter(0, &a->stopped, &a->released);
                  for (;;) {
                    ++a->calls;
                    (void)(*a->call)();
                  }
                },
                &args),
            0);
  while (!args.stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread is still parked here, so the cancel is already pending when the release lets the
  // allocation throw.
  ASSERT_EQ(pthread_cancel(t), 0);
  args.released = true;
  args.released.notify_all();
  void *result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(args.calls.load(), 2);  // the stopped call ended; the next one took the cancel
  EXPECT_EQ(next(), 0u);
}

}  // namespace pkgdist::testing

using namespace pkgdist::testing;

void *operator new(size_t n) {
  if (t_left == 0) {
    // Disarmed before the throw, so allocations during unwinding and in later calls succeed.
    t_left = -1;
    t_fired = true;
    if (t_stopped != nullptr) {
      t_stopped->store(true);
      t_released->wait(false);
    }
    throw std::bad_alloc();
  }
  if (t_left > 0) --t_left;
  // malloc(0) may return null, which would look like exhausted memory.
  if (void *p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete(void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }

// The non-throwing forms go the same way, so every block is freed by the
// allocator that made it.
void *operator new(size_t n, const std::nothrow_t &) noexcept {
  // Going through the counting form makes these allocations count and fail too, as a null result.
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
