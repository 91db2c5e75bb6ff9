// Timer tree records, shared by the timer calls and the event loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/mgd_timer.h"
#include "platform/wheel.h"

namespace platform::loop {

// State shared by a tree and its leaves, so leaves outliving the tree stay safe.
struct TreeCore {
  std::mutex mu;
  // Running leaves by deadline (ns, CLOCK_MONOTONIC); equal deadlines keep
  // start order. Guarded by mu.
  std::multimap<uint64_t, mgd_timer_leaf*> running;
  int tfd = -1;       // timerfd, armed at the earliest running deadline
  bool alive = true;  // false once the tree is freed; guarded by mu

  // Arms tfd at the earliest running deadline (at once when it has passed),
  // or disarms it. mu held.
  void RearmLocked();
};

// Loop-thread side of an attached tree: clears the tree's wake-up and tells
// whether any leaf has expired; then, after the handler, re-arms.
bool TreeTakeWake(mgd_timer_tree* tree);
void TreeRearm(mgd_timer_tree* tree);

}  // namespace platform::loop

struct mgd_timer_node {
  mgd_timer_tree* tree;
};

struct mgd_timer_tree {
  std::shared_ptr<platform::loop::TreeCore> core;
  mgd_timer_node root{this};
  std::atomic<wheel*> loop{nullptr};  // the loop it is attached to, if any
};

struct mgd_timer_leaf {
  std::shared_ptr<platform::loop::TreeCore> core;
  uint32_t type = 0;
  void* context = nullptr;
  // Guarded by core->mu.
  bool running = false;
  std::multimap<uint64_t, mgd_timer_leaf*>::iterator pos;
};
