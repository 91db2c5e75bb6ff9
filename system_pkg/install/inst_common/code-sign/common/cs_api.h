// The C boundary of code signing: every exported function runs under one
// process-wide lock (the subsystem keeps process-wide state) and no exception
// leaves it; a cancelled thread still unwinds through it, releasing the lock.
// A fork waits for the lock, so a child never finds it held.
#ifndef CS_COMMON_CS_API_H
#define CS_COMMON_CS_API_H

#include <mutex>

#include "base/c_boundary.h"
#include "base/fork_locks.h"

namespace cs {

// Recursive, so an exported function may call another one.
inst::ForkLock& ApiMutex();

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
