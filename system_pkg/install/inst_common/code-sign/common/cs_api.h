// The C boundary of code signing: every exported function runs under one
// process-wide lock (the subsystem keeps process-wide state) and no exception
// leaves it.
#ifndef CS_COMMON_CS_API_H
#define CS_COMMON_CS_API_H

#include <mutex>
#include <new>

namespace cs {

// Recursive, so an exported function may call another one.
std::recursive_mutex& ApiMutex();

template <class R, class F>
R Guarded(R on_exception, F&& body) noexcept {
  try {
    std::scoped_lock lock(ApiMutex());
    return body();
  } catch (...) {
    return on_exception;
  }
}

template <class F>
void GuardedVoid(F&& body) noexcept {
  try {
    std::scoped_lock lock(ApiMutex());
    body();
  } catch (...) {
  }
}

}  // namespace cs

#endif
