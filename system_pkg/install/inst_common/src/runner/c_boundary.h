// Keeps C++ exceptions from crossing an extern "C" function, while letting a
// thread cancellation unwind through it.
#ifndef INST_RUNNER_C_BOUNDARY_H
#define INST_RUNNER_C_BOUNDARY_H

#include <cxxabi.h>

#include <new>

namespace inst {

template <class R, class F>
R CallGuarded(R on_no_memory, R on_error, F &&body) {
  try {
    return body();
  } catch (abi::__forced_unwind &) {
    throw;  // a cancelled thread must keep unwinding
  } catch (const std::bad_alloc &) {
    return on_no_memory;
  } catch (...) {
    return on_error;
  }
}

}  // namespace inst

#endif
