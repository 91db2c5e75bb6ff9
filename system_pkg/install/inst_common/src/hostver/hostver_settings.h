// Timing of the version queries that tests shorten.
#ifndef INST_HOSTVER_HOSTVER_SETTINGS_H
#define INST_HOSTVER_HOSTVER_SETTINGS_H

#include <chrono>

namespace inst::hostver {

// Pause before every query attempt after the first (1 s).
std::chrono::milliseconds RetryPause();

namespace testing {
void SetRetryPause(std::chrono::milliseconds pause);
}  // namespace testing

}  // namespace inst::hostver

#endif
