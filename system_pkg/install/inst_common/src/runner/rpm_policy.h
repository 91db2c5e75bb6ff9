// The one way the install libraries run rpm: every rpm command and every query
// of the rpm database runs as a child process in a process group of its own,
// under one deadline. A run past the deadline is taken for a locked or damaged
// database: its group is killed and reaped, the database is checked, its lock
// files removed, and the command runs once more. A run that fails in time is
// run once more when the check finds the database free. The stall marker
// "/tmp/inst_ut_fail_command" makes the next run a stall, so tests reach the
// recovery. No thread is ever cancelled.
#ifndef INST_RUNNER_RPM_POLICY_H
#define INST_RUNNER_RPM_POLICY_H

#include <stdint.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace inst::runner {

// How long one guarded run (a command and its one retry) may take: 300 s.
std::chrono::milliseconds RpmDeadline();

// What the last run of an argument-vector job wrote on standard output, and
// whether it ran to its end (any exit code) rather than being killed or never
// started.
struct RpmOutput {
  std::string text;
  bool ended = false;
  int exit_code = -1;
};

struct RpmJob {
  // A command line run by bash (the exported entry points) ...
  std::string line;
  // ... or words run without a shell (used when not empty).
  std::vector<std::string> argv;
  // Command lines only: true runs through the captured runner (standard error
  // logged, status 0 or 0x801); false returns the wait status as a popen
  // would (all bits set when nothing ran).
  bool debug = true;
  // Argument vectors only: standard output goes here rather than into the log
  // ...
  RpmOutput *out = nullptr;
  // ... or into this file, emptied before each run.
  int out_fd = -1;
  // Argument vectors only: standard error is added here rather than logged
  // (its first MiB) ...
  std::string *err = nullptr;
  // ... and standard output past this many bytes fails the run, unkept.
  size_t out_max = SIZE_MAX;
  // The two syncs after a run (a query that writes nothing can leave them out).
  bool sync_after = true;
  // A time by which the run (its retries included) must have ended, for a
  // caller with a deadline of its own; none: the deadline above alone.
  std::optional<std::chrono::steady_clock::time_point> until;

  // The command as the log shows it.
  std::string Text() const;
};

// One guarded run: the stall marker, the deadline, and one more run after a
// failure when the database check passes. *stalled is set to 1 when the
// deadline ended it (the status is then 0x801).
uint64_t RpmRunGuarded(const RpmJob &job, uint8_t *stalled);

// RpmRunGuarded, and after a stall: the database check (with one pause while
// it is in use), the removal of the lock files and one more guarded run.
uint64_t RpmRun(const RpmJob &job);

namespace testing {
// Shortens the deadline in tests; production never calls it.
void SetRpmDeadline(std::chrono::milliseconds d);
// Ends the stall the marker starts after d rather than at the deadline, so a
// test reaches the recovery at once while the retry keeps the whole deadline;
// zero: at the deadline. Production never calls it.
void SetStallDeadline(std::chrono::milliseconds d);
}  // namespace testing

}  // namespace inst::runner

#endif
