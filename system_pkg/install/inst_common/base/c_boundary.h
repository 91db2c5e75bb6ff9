// The C boundary of every exported function: no C++ exception crosses it, a
// failure comes back as the function's own failure status, cancellation is
// held off but for the call's waits (base/cancel_points.h), and a cancelled
// thread keeps unwinding through it (swallowing the forced unwind aborts the
// process).
#ifndef INST_BASE_C_BOUNDARY_H
#define INST_BASE_C_BOUNDARY_H

#include <cxxabi.h>

#include <new>
#include <type_traits>

#include "base/cancel_points.h"
#include "base/status.h"
#include "base/std_fds.h"

namespace inst {

// What every exported call holds while its body runs. CallGuarded makes one; an
// exported function that cannot throw makes its own, first thing.
class ExportedCall {
 private:
  CancelHold cancel_;
  StdFdsHeld std_fds_;  // 0, 1 and 2 stay taken while it runs (base/std_fds.h)
};

// body's result, on_no_memory when it ran out of memory, on_error for any other
// exception.
template <class R, class F>
R CallGuarded(R on_no_memory, R on_error, F &&body) {
  const ExportedCall call;
  try {
    return body();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (const std::bad_alloc &) {
    return on_no_memory;
  } catch (...) {
    return on_error;
  }
}

// The same where every failure has one status.
template <class R, class F>
R CallGuarded(R on_error, F &&body) {
  return CallGuarded(on_error, on_error, static_cast<F &&>(body));
}

// A body that gives a Status.
template <class F>
concept StatusBody = std::is_same_v<std::invoke_result_t<F &>, Status>;

// An exported function whose body returns a Status: here, and only here, the
// status becomes the code its caller sees.
template <StatusBody F>
uint64_t CallGuarded(Status on_no_memory, Status on_error, F &&body) {
  return CallGuarded(on_no_memory.code(), on_error.code(), [&body] { return body().code(); });
}

template <StatusBody F>
uint64_t CallGuarded(Status on_error, F &&body) {
  return CallGuarded(on_error, on_error, static_cast<F &&>(body));
}

// For functions that return nothing: a failure is dropped, as the caller has no
// way to hear of it.
template <class F>
void CallGuardedVoid(F &&body) {
  const ExportedCall call;
  try {
    body();
  } catch (abi::__forced_unwind &) {
    throw;
  } catch (...) {
  }
}

}  // namespace inst

#endif
