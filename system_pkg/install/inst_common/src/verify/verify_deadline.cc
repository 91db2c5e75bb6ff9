/*
 * Holds one optional deadline per thread, which nested scopes replace and put back in reverse
 * order.
 */
#include "verify/verify_deadline.h"

namespace inst::verify {
namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> t_until;
}  // namespace

DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point until) : previous_(t_until) { t_until = until; }
DeadlineScope::~DeadlineScope() { t_until = previous_; }

std::optional<std::chrono::steady_clock::time_point> CurrentDeadline() { return t_until; }

// With no deadline set nothing has passed; the exact instant counts as passed.
bool DeadlinePassed() { return t_until && std::chrono::steady_clock::now() >= *t_until; }

}  // namespace inst::verify
