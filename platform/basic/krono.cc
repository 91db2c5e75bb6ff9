// Tracing stand-in: one bounded in-memory ring of formatted records per handle.
#include "platform/krono.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing.hpp"

// The name and capacity are set before the handle is published and stay fixed, so mu only has to
// guard the ring.
struct krono_handle {
  std::string name;
  size_t capacity;
  std::mutex mu;
  std::deque<platform_test::KronoRecord> ring;
};

namespace {

struct Registry {
  std::mutex mu;
  // Handles live for the process: callers keep raw pointers in globals.
  std::vector<std::unique_ptr<krono_handle>> handles;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: traces may come from exiting threads
  return *r;
}

std::atomic<bool> fail_open{false};
std::atomic<bool> fail_enable{false};

// Searches from the newest handle, so a reopened name hides the older one. The pointer stays
// usable after the lock is released because handles are not removed.
krono_handle* find_latest(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (auto it = r.handles.rbegin(); it != r.handles.rend(); ++it) {
    if ((*it)->name == name) return it->get();
  }
  return nullptr;
}

}  // namespace

extern "C" int krono_open_internal(krono_hdl_t* hdl, const char* name, uint32_t entries, uint32_t, const char*,
                                   const char*, void*) {
  if (hdl == nullptr || name == nullptr) return EINVAL;
  if (fail_open.exchange(false)) return EIO;
  auto h = std::make_unique<krono_handle>();
  h->name = name;
  // A capacity of 0 becomes 1; otherwise the first write would pop from an empty ring.
  h->capacity = entries == 0 ? 1 : entries;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  *hdl = h.get();
  r.handles.push_back(std::move(h));
  return 0;
}

extern "C" int krono_enable_configuration(krono_hdl_t hdl, struct wheel*) {
  if (hdl == nullptr) return EINVAL;
  if (fail_enable.exchange(false)) return EIO;
  return 0;
}

extern "C" void krono_internal(krono_hdl_t hdl, uint32_t tp_id, uint32_t, int, const char*, const char* fmt, ...) {
  if (hdl == nullptr || fmt == nullptr) return;
  // Formatting and allocation may change errno, and a trace call must not disturb a caller that is
  // about to read it.
  const int saved = errno;
  char small[512];
  std::string text;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // vsnprintf uses up its argument list, so the first try gets a copy and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  // n leaves out the terminator: 511 characters fit the stack buffer, while 512 take the heap
  // path.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    // The extra byte holds the terminator that vsnprintf writes; the second resize drops it again.
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  {
    // The text is already formatted, so the lock covers just the eviction and the append.
    std::lock_guard lock(hdl->mu);
    if (hdl->ring.size() >= hdl->capacity) hdl->ring.pop_front();
    hdl->ring.push_back({tp_id, std::move(text)});
  }
  errno = saved;
}

namespace platform_test {

// Returns a copy, oldest record first, so the caller can read it without a lock while writers go
// on. An unknown name gives an empty list.
std::vector<KronoRecord> krono_records(std::string_view name) {
  krono_handle* h = find_latest(name);
  if (h == nullptr) return {};
  std::lock_guard lock(h->mu);
  return {h->ring.begin(), h->ring.end()};
}

bool krono_contains(std::string_view name, std::string_view needle) {
  for (const auto& r : krono_records(name)) {
    if (r.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

void krono_clear(std::string_view name) {
  if (krono_handle* h = find_latest(name)) {
    std::lock_guard lock(h->mu);
    h->ring.clear();
  }
}

void krono_fail_next_open() { fail_open = true; }
void krono_fail_next_enable() { fail_enable = true; }

}  // namespace platform_test
