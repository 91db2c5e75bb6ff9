/*
 * Lets a test make a chosen call fail with a chosen errno value. loop_fault_arm stores the error
 * and a skip count for a point, and the code under test asks TakeFault at that point. A fault
 * fires once and then disarms itself. The points are shared by the whole process under one mutex,
 * and g_armed counts the armed ones.
 */
#include "faults.h"

#include <array>
#include <atomic>
#include <mutex>

namespace platform::loop {
namespace {

struct Point {
  int err = 0;  // 0: disarmed
  uint32_t skip = 0;
};

std::mutex g_mu;
std::array<Point, LOOP_FAULT_COUNT> g_points;  // guarded by g_mu
// Lets the common case (nothing armed) skip the mutex.
std::atomic<int> g_armed{0};

bool Valid(loop_fault_point point) {
  int i = static_cast<int>(point);
  return i >= 0 && i < LOOP_FAULT_COUNT;
}

}  // namespace

int TakeFault(loop_fault_point point) noexcept {
  if (g_armed.load(std::memory_order_acquire) == 0) return 0;
  if (!Valid(point)) return 0;
  std::scoped_lock lock(g_mu);
  Point& p = g_points[point];
  if (p.err == 0) return 0;
  // With skip 1, the first call passes and lowers it to 0, and the second call gets the error.
  if (p.skip > 0) {
    --p.skip;
    return 0;
  }
  int err = p.err;
  p = Point{};
  g_armed.fetch_sub(1, std::memory_order_release);
  return err;
}

extern "C" void loop_fault_arm(loop_fault_point point, int err, uint32_t skip) {
  if (!Valid(point)) return;
  std::scoped_lock lock(g_mu);
  auto& p = g_points[point];
  bool was_armed = p.err != 0;
  // An err of zero or below disarms the point. The counter moves only when the armed state
  // changes, so arming a point twice still counts once.
  p.err = err > 0 ? err : 0;
  p.skip = skip;
  bool now_armed = p.err != 0;
  if (now_armed && !was_armed) g_armed.fetch_add(1, std::memory_order_release);
  if (!now_armed && was_armed) g_armed.fetch_sub(1, std::memory_order_release);
}

extern "C" void loop_fault_clear(void) {
  std::scoped_lock lock(g_mu);
  g_points.fill({});
  g_armed.store(0, std::memory_order_release);
}

}  // namespace platform::loop
