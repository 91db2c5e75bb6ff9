#include "pkgdist_test_loop.h"

#include <atomic>

namespace pkgdist::testing {

LoopThread::LoopThread(const char *name) : loop_(wheel_create(name, 0)) {
  // A flag rather than a condition variable: nothing the thread still touches
  // goes away when the constructor returns.
  std::atomic<bool> started{false};
  thread_ = std::thread([this, &started] {
    id_ = std::this_thread::get_id();
    started.store(true, std::memory_order_release);
    wheel_block(loop_);
  });
  while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
}

LoopThread::~LoopThread() {
  wheel_exit_from_block(loop_, 0);
  thread_.join();
  wheel_destroy(loop_);
}

}  // namespace pkgdist::testing
