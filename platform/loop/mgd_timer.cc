/*
 * Keeps timers as leaves sorted by absolute deadline in a core shared by a tree and its leaves,
 * with one timerfd armed for the earliest. mgd_timer_leaf_start adds a leaf and re-arms when it
 * becomes the earliest. When the timerfd wakes the loop, TreeTakeWake clears the wake-up and looks
 * for an expired leaf, and TreeRearm later sets the next deadline. An expired leaf stays in the
 * map until it is stopped, restarted or freed. The core's mutex guards the map and each leaf's
 * running state.
 */
#include "platform/mgd_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "faults.h"
#include "mgd_timer_impl.h"
#include "platform/loop_test.h"
#include "platform/tick.h"
#include "wheel_impl.h"

namespace platform::loop {
namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;

// The caller holds core->mu. pos is valid only while running is true, so the flag is tested before
// the erase.
void StopLocked(mgd_timer_leaf& leaf) {
  if (!leaf.running) return;
  leaf.core->running.erase(leaf.pos);
  leaf.running = false;
}

}  // namespace

void TreeCore::RearmLocked() {
  // After the tree is freed there is no descriptor to arm.
  if (tfd < 0) return;
  itimerspec spec{};
  if (!running.empty()) {
    // An absolute time in the past fires at once; 0 would disarm instead.
    uint64_t at = running.begin()->first;
    if (at == 0) at = 1;
    // Splits nanoseconds into the two fields: 1500000000 becomes 1 s and 500000000 ns. With no
    // running leaf the spec stays zero, which disarms the timer.
    spec.it_value.tv_sec = static_cast<time_t>(at / kNsPerSec);
    spec.it_value.tv_nsec = static_cast<long>(at % kNsPerSec);
  }
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Reading the expiry count makes the descriptor unreadable again. The result is ignored because
// there may be nothing to read, and the map decides. A wake-up for a leaf that has since been
// stopped or moved to a later time returns false.
bool TreeTakeWake(mgd_timer_tree* tree) {
  TreeCore& core = *tree->core;
  uint64_t ticks;
  (void)!read(core.tfd, &ticks, sizeof ticks);
  return mgd_timer_tree_first_expired(tree) != nullptr;
}

// If the handler left an expired leaf running, its deadline is in the past and the timerfd fires
// again at once. That is what repeats the handler call.
void TreeRearm(mgd_timer_tree* tree) {
  TreeCore& core = *tree->core;
  std::scoped_lock lock(core.mu);
  core.RearmLocked();
}

}  // namespace platform::loop

using platform::loop::TreeCore;

extern "C" mgd_timer_tree* mgd_timer_tree_new(uint32_t flags, uint32_t reserved) {
  if (flags != 0 || reserved != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (int err = platform::loop::TakeFault(LOOP_FAULT_TIMER_TREE_NEW); err != 0) {
    errno = err;
    return nullptr;
  }
  try {
    auto tree = std::make_unique<mgd_timer_tree>();
    tree->core = std::make_shared<TreeCore>();
    // Deadlines from tick_get_stamp_fast are used as absolute times on this timer, so both must
    // use the same clock. Non-blocking mode keeps the read in TreeTakeWake from stalling the loop.
    tree->core->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (tree->core->tfd < 0) return nullptr;
    return tree.release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" void mgd_timer_tree_free(mgd_timer_tree* tree) {
  if (tree == nullptr) return;
  // Detaches while the descriptor is still open and the tree still exists.
  if (wheel* loop = tree->loop.load(); loop != nullptr) platform::loop::DetachTree(loop, tree);
  {
    TreeCore& core = *tree->core;
    std::scoped_lock lock(core.mu);
    // Leaves may outlive the tree through their share of the core. Clearing running first keeps a
    // later stop or free from erasing through an iterator that clear has made invalid.
    for (auto& [deadline, leaf] : core.running) leaf->running = false;
    core.running.clear();
    core.alive = false;
    close(core.tfd);
    core.tfd = -1;
  }
  // Runs after the lock is released, since this may drop the last reference to the core and
  // destroy its mutex.
  delete tree;
}

extern "C" mgd_timer_node* mgd_timer_tree_get_root(mgd_timer_tree* tree) {
  if (tree == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (int err = platform::loop::TakeFault(LOOP_FAULT_TIMER_TREE_ROOT); err != 0) {
    errno = err;
    return nullptr;
  }
  return &tree->root;
}

extern "C" mgd_timer_leaf* mgd_timer_leaf_new(mgd_timer_tree* tree, mgd_timer_node* parent, uint32_t type,
                                              void* context) {
  // The parent is only checked to belong to this tree and isn't stored; null is accepted as well.
  if (tree == nullptr || (parent != nullptr && parent->tree != tree)) {
    errno = EINVAL;
    return nullptr;
  }
  if (int err = platform::loop::TakeFault(LOOP_FAULT_TIMER_LEAF_NEW); err != 0) {
    errno = err;
    return nullptr;
  }
  try {
    auto leaf = std::make_unique<mgd_timer_leaf>();
    // Shares the core and holds no tree pointer, so the leaf can still be stopped and freed after
    // the tree is gone.
    leaf->core = tree->core;
    leaf->type = type;
    leaf->context = context;
    return leaf.release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" int mgd_timer_leaf_start(mgd_timer_leaf* leaf, mgd_timer_reltime rel) {
  // nsec must be below one second: {1, 500000000} is valid and means 1.5 s, while {0, 1000000000}
  // gives EINVAL.
  if (leaf == nullptr || rel.nsec >= platform::loop::kNsPerSec) return EINVAL;
  uint64_t deadline = tick_get_stamp_fast() + uint64_t{rel.sec} * platform::loop::kNsPerSec + rel.nsec;
  TreeCore& core = *leaf->core;
  std::scoped_lock lock(core.mu);
  if (!core.alive) return ESHUTDOWN;
  // Restarting moves the leaf, so the old entry goes first. If the insert below runs out of
  // memory, the leaf is left stopped.
  platform::loop::StopLocked(*leaf);
  try {
    leaf->pos = core.running.emplace(deadline, leaf);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  leaf->running = true;
  // The timer needs changing only for a new earliest deadline. A leaf with an equal deadline is
  // placed after the existing one, for which the timer is already set.
  if (leaf->pos == core.running.begin()) core.RearmLocked();
  return 0;
}

extern "C" void mgd_timer_leaf_stop(mgd_timer_leaf* leaf) {
  if (leaf == nullptr) return;
  // Leaves the timerfd armed; at worst the loop wakes at the old deadline and finds nothing
  // expired.
  std::scoped_lock lock(leaf->core->mu);
  platform::loop::StopLocked(*leaf);
}

extern "C" void mgd_timer_leaf_free(mgd_timer_leaf* leaf) {
  if (leaf == nullptr) return;
  {
    // The inner block releases the mutex before the delete, because the leaf may hold the last
    // reference to the core.
    std::scoped_lock lock(leaf->core->mu);
    platform::loop::StopLocked(*leaf);
  }
  delete leaf;
}

extern "C" int mgd_timer_leaf_running(const mgd_timer_leaf* leaf) {
  if (leaf == nullptr) return 0;
  std::scoped_lock lock(leaf->core->mu);
  return leaf->running ? 1 : 0;
}

extern "C" uint32_t mgd_timer_leaf_get_type(const mgd_timer_leaf* leaf) { return leaf == nullptr ? 0 : leaf->type; }

extern "C" void* mgd_timer_leaf_get_context(const mgd_timer_leaf* leaf) {
  return leaf == nullptr ? nullptr : leaf->context;
}

// Looks without removing, so a loop that drains expired leaves must stop each one or it will get
// the same leaf again. The lock ends on return, so the caller must keep the leaf alive while using
// it.
extern "C" mgd_timer_leaf* mgd_timer_tree_first_expired(mgd_timer_tree* tree) {
  if (tree == nullptr) return nullptr;
  TreeCore& core = *tree->core;
  std::scoped_lock lock(core.mu);
  if (core.running.empty()) return nullptr;
  auto first = core.running.begin();
  return first->first <= tick_get_stamp_fast() ? first->second : nullptr;
}
