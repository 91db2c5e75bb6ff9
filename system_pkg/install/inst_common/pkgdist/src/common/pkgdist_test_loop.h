// What the distribution unit tests share: an event loop blocked on a thread of
// its own (client callbacks run there), and a recorder of the callbacks a test
// waits for.
#ifndef PKGDIST_TEST_LOOP_H
#define PKGDIST_TEST_LOOP_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkgdist_db.h"
#include "platform/wheel.h"

namespace pkgdist::testing {

class LoopThread {
 public:
  explicit LoopThread(const char *name = "pkgdist-test");
  ~LoopThread();
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;
  wheel *loop() const { return loop_; }
  std::thread::id id() const { return id_; }

 private:
  wheel *loop_;
  std::thread::id id_;
  std::thread thread_;
};

// The count of a table, read under its lock (a loop thread may be changing it).
inline uint32_t LockedCount(pkgdist_db &db) {
  DbLock lock(db, "test");
  return db.count;
}

// Records of type T added from any thread, taken or waited for by the test.
template <typename T>
class Recorder {
 public:
  void Add(T e) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until `n` records are there; false after `timeout`.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  bool WaitFor(size_t n, int ms) { return WaitFor(n, std::chrono::milliseconds(ms)); }
  std::vector<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }
  std::vector<T> Snapshot() {
    std::lock_guard lock(mu_);
    return items_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

}  // namespace pkgdist::testing

#endif
