// Helpers for the loop tests: a loop running on its own thread, and a watchdog
// that ends a block which waits too long, so a lost wake-up fails the test
// instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/wheel.h"

namespace platform::loop::testing {

// Runs wheel_block on a thread of its own until destroyed.
class LoopThread {
 public:
  explicit LoopThread(wheel* loop) : loop_(loop), thread_([this] { rc_ = wheel_block(loop_); }) {}
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    wheel_exit_from_block(loop_, 0);
    thread_.join();
  }
  std::thread::id id() const { return thread_.get_id(); }
  int rc() const { return rc_; }

 private:
  wheel* loop_;
  int rc_ = -1;
  std::thread thread_;
};

// Calls wheel_exit_from_block once `limit` has passed unless cancelled first.
class Watchdog {
 public:
  Watchdog(wheel* loop, std::chrono::milliseconds limit)
      : thread_([this, loop, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return cancelled_; })) {
            fired_ = true;
            wheel_exit_from_block(loop, 0);
          }
        }) {}
  ~Watchdog() { Cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Cancel() {
    {
      std::scoped_lock lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool fired() {
    std::scoped_lock lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace platform::loop::testing
