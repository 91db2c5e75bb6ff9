/*
 * Runs an epoll loop that calls handlers for plain descriptors, channels and timer trees, each
 * held as a Source under a numeric id. Attaching enters a Source in the maps and in epoll. Block
 * waits, looks up the reported ids under the mutex, sorts them by priority and dispatches them
 * with the mutex released, so handlers may call back into the loop. A detach from another thread
 * waits for a running handler, after which the caller may free what it used. The loop must have
 * left Block before it is destroyed.
 */
#include "platform/wheel.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "faults.h"
#include "mgd_timer_impl.h"
#include "platform/loop_test.h"
#include "tubo_impl.h"
#include "wheel_impl.h"

namespace platform::loop {
namespace {

constexpr uint32_t kMaxPriority = WHEEL_PRIO_LOW;
constexpr uint32_t kFdEvents = WHEEL_FD_IN | WHEEL_FD_PRI | WHEEL_FD_OUT;
// Source ids start at 1, so this tag can never match a source.
constexpr uint64_t kWakeId = 0;  // epoll tag of the loop's own eventfd
constexpr size_t kNameMax = 63;
constexpr int kMaxEvents = 64;  // descriptors reported per wake-up

enum class Kind { kFd, kTubo, kTree };

// Shared by the source map and the current batch, so one detached in mid-pass stays in memory
// until the batch is cleared. Only the callback that matches kind is set, and after Add only the
// two flags change.
struct Source {
  Kind kind = Kind::kFd;
  uint64_t id = 0;
  int fd = -1;  // the descriptor epoll watches
  uint32_t priority = 0;
  wheel_fd_cb fd_cb = nullptr;
  wheel_tubo_cb tubo_cb = nullptr;
  wheel_tree_cb tree_cb = nullptr;
  void* arg = nullptr;
  tubo_handle* chan = nullptr;
  mgd_timer_tree* tree = nullptr;
  // Guarded by the loop's mutex.
  bool detached = false;
  // Set in the same locked step that checks detached, and cleared once the handler has returned;
  // Remove waits on it.
  bool running = false;
};

void CloseFd(int fd) {
  if (fd >= 0) close(fd);  // no retry on EINTR: the descriptor is gone either way
}

}  // namespace
}  // namespace platform::loop

using platform::loop::Kind;
using platform::loop::Source;

struct wheel {
  std::string name;
  int epfd = -1;
  int wakefd = -1;  // eventfd that wheel_exit_from_block writes

  std::mutex mu;
  std::condition_variable dispatch_done;  // a handler returned
  // Everything below is guarded by mu, except loop_thread (atomic, also read
  // by wheel_on_loop_thread) and batch (loop thread only).
  std::unordered_map<uint64_t, std::shared_ptr<Source>> sources;
  // Holds plain descriptors only, so wheel_disable_fd cannot take out a channel or tree by its
  // descriptor number.
  std::unordered_map<int, uint64_t> by_fd;           // descriptor sources
  std::unordered_map<const void*, uint64_t> by_obj;  // channels and trees
  // Ids are not reused, so late events miss: if descriptor 7 is detached as id 3 and attached
  // again as id 4, an event still tagged 3 finds nothing.
  uint64_t next_id = 1;
  bool blocking = false;
  // Stays set until Block takes it, so a request made before Block starts makes that call return
  // without waiting.
  bool exit_requested = false;
  std::atomic<std::thread::id> loop_thread{};
  std::vector<std::pair<std::shared_ptr<Source>, uint32_t>> batch;

  ~wheel() {
    platform::loop::CloseFd(epfd);
    platform::loop::CloseFd(wakefd);
  }

  int Add(const std::shared_ptr<Source>& s, uint32_t epoll_events, const void* key);
  int Remove(std::unique_lock<std::mutex>& lock, uint64_t id);
  int RemoveObj(const void* key, Kind kind);
  int Block();
  // A handler that throws ends the process rather than unwind through C frames.
  void Dispatch(Source& s, uint32_t events) noexcept;
  bool TakeExitRequest();
};

// Holds the mutex across the map inserts and the epoll registration: an event may fire at once,
// and Block's lookup then waits until the source is complete. The key serves channels and trees;
// plain descriptors are keyed by number.
int wheel::Add(const std::shared_ptr<Source>& s, uint32_t epoll_events, const void* key) {
  std::scoped_lock lock(mu);
  if (s->kind == Kind::kFd ? by_fd.contains(s->fd) : by_obj.contains(key)) return EEXIST;
  s->id = next_id++;
  try {
    sources.emplace(s->id, s);
    if (s->kind == Kind::kFd) {
      by_fd.emplace(s->fd, s->id);
    } else {
      by_obj.emplace(key, s->id);
    }
  } catch (const std::bad_alloc&) {
    // Covers a failure of either insert: if the first one threw there is nothing to erase, and if
    // the second did, the first is undone.
    sources.erase(s->id);
    return ENOMEM;
  }
  epoll_event ev{};
  ev.events = epoll_events;  // level-triggered
  ev.data.u64 = s->id;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
    // Saved first, because the clean-up below could overwrite errno.
    int err = errno;
    sources.erase(s->id);
    if (s->kind == Kind::kFd) {
      by_fd.erase(s->fd);
    } else {
      by_obj.erase(key);
    }
    return err;
  }
  return 0;
}

// Takes the source out under `lock`; when its handler runs on another thread,
// waits for it to return so the caller may free what the handler uses.
int wheel::Remove(std::unique_lock<std::mutex>& lock, uint64_t id) {
  auto it = sources.find(id);
  if (it == sources.end()) return ENOENT;
  // Takes over the map's reference so the source outlives the erase.
  std::shared_ptr<Source> s = std::move(it->second);
  sources.erase(it);
  if (s->kind == Kind::kFd) {
    by_fd.erase(s->fd);
  } else {
    by_obj.erase(s->kind == Kind::kTubo ? static_cast<const void*>(s->chan) : static_cast<const void*>(s->tree));
  }
  // Dispatch checks this under the same mutex, so a source already in the batch whose handler has
  // not started is skipped.
  s->detached = true;
  // Fails harmlessly when the caller closed a plain descriptor already.
  epoll_ctl(epfd, EPOLL_CTL_DEL, s->fd, nullptr);
  // A handler detaching its own source is on the loop thread; waiting there would block on itself
  // forever.
  if (s->running && loop_thread.load() != std::this_thread::get_id()) {
    dispatch_done.wait(lock, [&] { return !s->running; });
  }
  // Cleared after the wait, so when another thread detaches, a new attach of this channel gets
  // EBUSY until the old handler has returned.
  if (s->kind == Kind::kTubo) s->chan->loop.store(nullptr);
  if (s->kind == Kind::kTree) s->tree->loop.store(nullptr);
  return 0;
}

int wheel::RemoveObj(const void* key, Kind kind) {
  std::unique_lock lock(mu);
  auto it = by_obj.find(key);
  if (it == by_obj.end()) return ENOENT;
  auto src = sources.find(it->second);
  if (src == sources.end() || src->second->kind != kind) return ENOENT;
  // The id is passed by value, since Remove erases the map entry it is read from.
  return Remove(lock, it->second);
}

bool wheel::TakeExitRequest() {
  std::scoped_lock lock(mu);
  // Reading and clearing in one step makes a request end a single Block call.
  return std::exchange(exit_requested, false);
}

// Holds the mutex only around the flags. Holding it during the handler would deadlock any handler
// that attaches, detaches or asks for exit.
void wheel::Dispatch(Source& s, uint32_t events) noexcept {
  {
    std::scoped_lock lock(mu);
    if (s.detached) return;
    s.running = true;
  }
  switch (s.kind) {
    case Kind::kFd:
      s.fd_cb(s.fd, static_cast<uint16_t>(events), s.arg);
      break;
    case Kind::kTubo:
      s.tubo_cb(s.chan, s.arg);
      break;
    case Kind::kTree: {
      if (platform::loop::TreeTakeWake(s.tree)) s.tree_cb(s.tree, s.arg);
      bool gone;
      {
        std::scoped_lock lock(mu);
        // A detach from another thread that arrives after this check still waits for running to
        // clear, so the tree outlasts the rearm below.
        gone = s.detached;
      }
      // A handler that detached (and maybe freed) its tree: leave it alone.
      if (!gone) platform::loop::TreeRearm(s.tree);
      break;
    }
  }
  {
    std::scoped_lock lock(mu);
    s.running = false;
  }
  // Wakes every waiter, because several threads may be waiting for different sources; each checks
  // its own source again.
  dispatch_done.notify_all();
}

int wheel::Block() {
  {
    std::scoped_lock lock(mu);
    // One thread at a time may run the loop, and a handler that calls wheel_block on its own loop
    // gets EBUSY too.
    if (blocking) return EBUSY;
    blocking = true;
    loop_thread.store(std::this_thread::get_id());
  }
  int rc = 0;
  epoll_event evs[platform::loop::kMaxEvents];
  while (!TakeExitRequest()) {
    int n = epoll_wait(epfd, evs, platform::loop::kMaxEvents, -1);
    if (n < 0) {
      // A signal is not an error; going round again also checks for an exit request.
      if (errno == EINTR) continue;
      rc = errno;
      break;
    }
    {
      std::scoped_lock lock(mu);
      for (int i = 0; i < n; ++i) {
        // epoll_event is packed: copy its fields out before use.
        const uint64_t id = evs[i].data.u64;
        const uint32_t events = evs[i].events;
        if (id == platform::loop::kWakeId) {
          // The read resets the eventfd; left unread, it would wake the loop again at once. If an
          // exit was taken before its wake was read, the next Block makes one empty pass here.
          uint64_t count;
          (void)!read(wakefd, &count, sizeof count);
          continue;
        }
        // A source detached since epoll_wait returned is simply not found.
        auto it = sources.find(id);
        if (it != sources.end()) batch.emplace_back(it->second, events);
      }
    }
    // Lower numbers run first, and the stable sort keeps epoll's order among equals: priorities 2,
    // 0, 2 run the 0 first, then the two 2s as reported.
    std::stable_sort(batch.begin(), batch.end(),
                     [](const auto& a, const auto& b) { return a.first->priority < b.first->priority; });
    for (auto& [src, events] : batch) {
      {
        std::scoped_lock lock(mu);
        if (exit_requested) break;  // the rest stays ready for the next block
      }
      Dispatch(*src, events);
    }
    // Drops the batch's references, which frees sources detached during this pass.
    batch.clear();
  }
  {
    std::scoped_lock lock(mu);
    blocking = false;
    // The default id matches no running thread, so wheel_on_loop_thread answers no from here on.
    loop_thread.store(std::thread::id{});
  }
  return rc;
}

namespace platform::loop {

int DetachTubo(wheel* loop, tubo_handle* chan) { return loop->RemoveObj(chan, Kind::kTubo); }

int DetachTree(wheel* loop, mgd_timer_tree* tree) { return loop->RemoveObj(tree, Kind::kTree); }

}  // namespace platform::loop

extern "C" wheel* wheel_create(const char* name, uint32_t flags) {
  if (name == nullptr || flags != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (int err = platform::loop::TakeFault(LOOP_FAULT_WHEEL_CREATE); err != 0) {
    errno = err;
    return nullptr;
  }
  try {
    // On an early return the destructor closes whatever was opened; descriptors still at -1 are
    // passed over.
    auto w = std::make_unique<wheel>();
    // Names are cut at 63 bytes, and strnlen reads no further than that.
    w->name.assign(name, strnlen(name, platform::loop::kNameMax));
    w->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (w->epfd < 0) return nullptr;
    w->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->wakefd < 0) return nullptr;
    w->batch.reserve(platform::loop::kMaxEvents);  // so the loop never allocates
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = platform::loop::kWakeId;
    if (epoll_ctl(w->epfd, EPOLL_CTL_ADD, w->wakefd, &ev) != 0) return nullptr;
    return w.release();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return nullptr;
  }
}

extern "C" int wheel_block(wheel* loop) {
  if (loop == nullptr) return EINVAL;
  return loop->Block();
}

extern "C" int wheel_exit_from_block(wheel* loop, uint32_t flags) {
  if (loop == nullptr || flags != 0) return EINVAL;
  {
    std::scoped_lock lock(loop->mu);
    // Set before the eventfd is written, so a loop woken by the write is sure to see the request.
    loop->exit_requested = true;
  }
  // The result can be ignored: a write fails with EAGAIN only when the counter is full, and then
  // the descriptor is readable anyway.
  uint64_t one = 1;
  (void)!write(loop->wakefd, &one, sizeof one);
  return 0;
}

extern "C" void wheel_destroy(wheel* loop) {
  if (loop == nullptr) return;
  {
    std::scoped_lock lock(loop->mu);
    if (loop->blocking) {
      fprintf(stderr, "wheel_destroy: loop '%s' is still running\n", loop->name.c_str());
      abort();
    }
    // Channels and trees outlive the loop. Clearing their pointers lets them be attached
    // elsewhere, or destroyed without reaching the deleted loop.
    for (auto& [id, s] : loop->sources) {
      s->detached = true;
      if (s->kind == Kind::kTubo) s->chan->loop.store(nullptr);
      if (s->kind == Kind::kTree) s->tree->loop.store(nullptr);
    }
  }
  // Outside the locked block, because a mutex must not be destroyed while held.
  delete loop;
}

extern "C" int wheel_on_loop_thread(const wheel* loop) {
  return loop != nullptr && loop->loop_thread.load() == std::this_thread::get_id();
}

extern "C" int wheel_attach_fd(wheel* loop, int fd, uint32_t events, wheel_fd_cb cb, uint32_t priority, uint32_t flags,
                               void* ctx, uint32_t reserved) {
  if (loop == nullptr || fd < 0) return EINVAL;
  // A null callback means detach, and the remaining arguments are then not checked.
  if (cb == nullptr) return wheel_disable_fd(loop, fd);
  if (events == 0) events = WHEEL_FD_IN;
  if ((events & ~platform::loop::kFdEvents) != 0 || priority > platform::loop::kMaxPriority || flags != 0 ||
      reserved != 0) {
    return EINVAL;
  }
  if (int err = platform::loop::TakeFault(LOOP_FAULT_WHEEL_ATTACH_FD); err != 0) return err;
  try {
    auto s = std::make_shared<Source>();
    s->kind = Kind::kFd;
    s->fd = fd;
    s->priority = priority;
    s->fd_cb = cb;
    s->arg = ctx;
    return loop->Add(s, events, nullptr);  // WHEEL_FD_* equal the EPOLL* bits
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

extern "C" int wheel_disable_fd(wheel* loop, int fd) {
  if (loop == nullptr) return EINVAL;
  std::unique_lock lock(loop->mu);
  auto it = loop->by_fd.find(fd);
  if (it == loop->by_fd.end()) return ENOENT;
  return loop->Remove(lock, it->second);
}

extern "C" int wheel_attach_tubo_handle(wheel* loop, tubo_handle* chan, wheel_tubo_cb handler, uint32_t priority,
                                        void* arg, uint32_t flags, uint32_t reserved) {
  if (loop == nullptr || chan == nullptr) return EINVAL;
  if (handler == nullptr) {
    if (int err = platform::loop::TakeFault(LOOP_FAULT_WHEEL_DETACH_TUBO); err != 0) return err;
    return platform::loop::DetachTubo(loop, chan);
  }
  if (priority > platform::loop::kMaxPriority || flags != 0 || reserved != 0) return EINVAL;
  if (int err = platform::loop::TakeFault(LOOP_FAULT_WHEEL_ATTACH_TUBO); err != 0) return err;
  wheel* none = nullptr;
  // Claims the channel atomically before Add, whose duplicate check sees only its own loop. If two
  // loops race for one channel, one wins and the other gets EBUSY.
  if (!chan->loop.compare_exchange_strong(none, loop)) return EBUSY;
  int rc;
  try {
    auto s = std::make_shared<Source>();
    s->kind = Kind::kTubo;
    s->fd = chan->efd;
    s->priority = priority;
    s->tubo_cb = handler;
    s->arg = arg;
    s->chan = chan;
    rc = loop->Add(s, EPOLLIN, chan);
  } catch (const std::bad_alloc&) {
    rc = ENOMEM;
  }
  // Gives the claim back on any failure; otherwise later attaches would keep getting EBUSY.
  if (rc != 0) chan->loop.store(nullptr);
  return rc;
}

extern "C" int wheel_attach_tree_timer(wheel* loop, mgd_timer_tree* tree, wheel_tree_cb handler, uint32_t priority,
                                       void* arg, uint32_t flags, uint32_t reserved) {
  if (loop == nullptr || tree == nullptr) return EINVAL;
  if (handler == nullptr) return platform::loop::DetachTree(loop, tree);
  if (priority > platform::loop::kMaxPriority || flags != 0 || reserved != 0) return EINVAL;
  if (int err = platform::loop::TakeFault(LOOP_FAULT_WHEEL_ATTACH_TREE); err != 0) return err;
  wheel* none = nullptr;
  // The same claim as for channels: taken before Add and given back below if the attach fails.
  if (!tree->loop.compare_exchange_strong(none, loop)) return EBUSY;
  int rc;
  try {
    auto s = std::make_shared<Source>();
    s->kind = Kind::kTree;
    s->fd = tree->core->tfd;
    s->priority = priority;
    s->tree_cb = handler;
    s->arg = arg;
    s->tree = tree;
    rc = loop->Add(s, EPOLLIN, tree);
  } catch (const std::bad_alloc&) {
    rc = ENOMEM;
  }
  if (rc != 0) tree->loop.store(nullptr);
  return rc;
}

extern "C" uint32_t loop_test_wheel_sources(wheel* loop) {
  if (loop == nullptr) return 0;
  std::scoped_lock lock(loop->mu);
  // Counts all three kinds of source; the loop's own eventfd is not in the map and so is not
  // included.
  return static_cast<uint32_t>(loop->sources.size());
}
