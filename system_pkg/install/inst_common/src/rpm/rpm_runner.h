// Settings of the rpm runner that tests shorten; production never calls the
// setters and the library does not export them.
#ifndef INST_RPM_RPM_RUNNER_H
#define INST_RPM_RPM_RUNNER_H

#include <chrono>

namespace inst::rpm {

// How long one guarded run (a command and its one retry) may take: 300 s.
std::chrono::milliseconds WorkerDeadline();

namespace testing {
void SetWorkerDeadline(std::chrono::milliseconds d);
}  // namespace testing

}  // namespace inst::rpm

#endif
