/*
 * Implements a FIFO channel of opaque pointers whose eventfd tells a poller when records wait. A
 * put into an empty queue raises the eventfd and the get that empties it clears it, both under the
 * channel's mutex, so descriptor and queue agree. Records are neither dereferenced nor freed here.
 * An injected fault is taken before anything changes, so the call it fails has no effect.
 */
#include "platform/tubo.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

#include "faults.h"
#include "platform/loop_test.h"
#include "tubo_impl.h"
#include "wheel_impl.h"

namespace {

std::atomic<uint32_t> g_live_tubos{0};

// The eventfd counter only moves between 0 and 1, so neither call can block
// or overflow; a failure would mean a broken descriptor.
int Signal(int efd) {
  uint64_t one = 1;
  return write(efd, &one, sizeof one) == static_cast<ssize_t>(sizeof one) ? 0 : errno;
}

void Unsignal(int efd) {
  uint64_t count;
  (void)!read(efd, &count, sizeof count);
}

}  // namespace

extern "C" int tubo_handle_create(uint32_t size_hint, uint32_t flags, uint32_t reserved1, uint32_t reserved2,
                                  tubo_handle** out) {
  (void)size_hint;  // the deque grows in blocks; nothing to reserve
  if (out == nullptr || flags != 0 || reserved1 != 0 || reserved2 != 0) return EINVAL;
  if (int err = platform::loop::TakeFault(LOOP_FAULT_TUBO_CREATE); err != 0) return err;
  try {
    auto chan = std::make_unique<tubo_handle>();
    chan->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The return value is taken from errno before the unique_ptr destroys the half-built channel.
    if (chan->efd < 0) return errno;
    *out = chan.release();
    g_live_tubos.fetch_add(1, std::memory_order_relaxed);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

extern "C" int tubo_put(tubo_handle* chan, void* record) {
  if (chan == nullptr) return EINVAL;
  if (int err = platform::loop::TakeFault(LOOP_FAULT_TUBO_PUT); err != 0) return err;
  std::scoped_lock lock(chan->mu);
  try {
    chan->records.push_back(record);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // Only the step from 0 to 1 records signals; with five queued the counter is still 1, and one
  // Unsignal clears it.
  if (chan->records.size() == 1) {
    if (int err = Signal(chan->efd); err != 0) {
      // The new record is the only one, so popping it leaves the channel as it was before the
      // failed put.
      chan->records.pop_back();
      return err;
    }
  }
  return 0;
}

extern "C" int tubo_get(tubo_handle* chan, void** record) {
  if (chan == nullptr || record == nullptr) return EINVAL;
  if (int err = platform::loop::TakeFault(LOOP_FAULT_TUBO_GET); err != 0) return err;
  std::scoped_lock lock(chan->mu);
  // Empty is reported as -1, apart from the errno values, and *record is left unwritten.
  if (chan->records.empty()) return -1;
  *record = chan->records.front();
  chan->records.pop_front();
  if (chan->records.empty()) Unsignal(chan->efd);
  return 0;
}

extern "C" int tubo_handle_get_fd(const tubo_handle* chan) { return chan == nullptr ? -1 : chan->efd; }

extern "C" void tubo_handle_destroy(tubo_handle* chan) {
  if (chan == nullptr) return;
  // Detaching comes first: it waits for a handler running on the loop's thread, unless called from
  // that thread, and takes the descriptor out of epoll before it is closed.
  if (wheel* loop = chan->loop.load(); loop != nullptr) platform::loop::DetachTubo(loop, chan);
  if (chan->efd >= 0) close(chan->efd);
  delete chan;
  g_live_tubos.fetch_sub(1, std::memory_order_relaxed);
}

extern "C" uint32_t loop_test_live_tubos(void) { return g_live_tubos.load(std::memory_order_relaxed); }

extern "C" uint32_t loop_test_tubo_depth(tubo_handle* chan) {
  if (chan == nullptr) return 0;
  std::scoped_lock lock(chan->mu);
  return static_cast<uint32_t>(chan->records.size());
}
