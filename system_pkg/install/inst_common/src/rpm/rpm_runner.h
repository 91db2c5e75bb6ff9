// Settings of the rpm runner that tests shorten; production never calls the
// setters and the library does not export them.
#ifndef INST_RPM_RPM_RUNNER_H
#define INST_RPM_RPM_RUNNER_H

#include <chrono>

#include "runner/rpm_policy.h"

namespace inst::rpm {

// How long one guarded run (a command and its one retry) may take: 300 s.
inline std::chrono::milliseconds WorkerDeadline() { return runner::RpmDeadline(); }

namespace testing {
// Shortens the deadline of every entry point of the rpm runner.
inline void SetWorkerDeadline(std::chrono::milliseconds d) { runner::testing::SetRpmDeadline(d); }
}  // namespace testing

}  // namespace inst::rpm

#endif
