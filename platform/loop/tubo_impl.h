// The channel record, shared by the channel calls and the event loop.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/tubo.h"
#include "platform/wheel.h"

struct tubo_handle {
  std::mutex mu;
  std::deque<void*> records;  // guarded by mu
  // eventfd whose counter is 1 exactly while `records` is non-empty (both
  // changed under mu), so a level-triggered watch wakes for every record.
  int efd = -1;
  std::atomic<wheel*> loop{nullptr};  // the loop it is attached to, if any
};
