// Fault points of the loop facilities (see platform/loop_test.h).
#pragma once

#include "platform/loop_test.h"

namespace platform::loop {

// 0 when the call at `point` proceeds; else the errno value it must fail with.
int TakeFault(loop_fault_point point) noexcept;

}  // namespace platform::loop
