// A deadline for the package verifications of the calling thread: every rpm
// run ends by then (its child killed when it would not), and no run starts
// after it.
#ifndef INST_VERIFY_VERIFY_DEADLINE_H
#define INST_VERIFY_VERIFY_DEADLINE_H

#include <chrono>
#include <optional>

namespace inst::verify {

class DeadlineScope {
 public:
  explicit DeadlineScope(std::chrono::steady_clock::time_point until);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope &) = delete;
  DeadlineScope &operator=(const DeadlineScope &) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

std::optional<std::chrono::steady_clock::time_point> CurrentDeadline();
bool DeadlinePassed();

}  // namespace inst::verify

#endif
