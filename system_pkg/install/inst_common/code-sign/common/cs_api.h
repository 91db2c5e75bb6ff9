// The C boundary of code signing: every exported function runs under one
// process-wide lock (the subsystem keeps process-wide state) and no exception
// leaves it; a cancelled thread still unwinds through it, releasing the lock.
#ifndef CS_COMMON_CS_API_H
#define CS_COMMON_CS_API_H

#include <mutex>

#include "base/c_boundary.h"

namespace cs {

// Recursive, so an exported function may call another one.
std::recursive_mutex& ApiMutex();

// body's result under the lock; on_exception when anything was thrown.
template <class R, class F>
R Guarded(R on_exception, F&& body) {
  return inst::CallGuarded(on_exception, [&]() -> R {
    std::scoped_lock lock(ApiMutex());
    return body();
  });
}

template <class F>
void GuardedVoid(F&& body) {
  inst::CallGuardedVoid([&] {
    std::scoped_lock lock(ApiMutex());
    body();
  });
}

}  // namespace cs

#endif
