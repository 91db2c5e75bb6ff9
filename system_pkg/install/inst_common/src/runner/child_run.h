// Runs one child process and collects what it writes: the engine under every
// command runner of the install libraries.
#ifndef INST_RUNNER_CHILD_RUN_H
#define INST_RUNNER_CHILD_RUN_H

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_points.h"

namespace inst::runner {

enum class Stream { kOut, kErr };

struct ChildSpec {
  std::string path;               // executable run with execv (no PATH search) ...
  bool search_path = false;       // ... or with execvp when set
  std::vector<std::string> argv;  // argv[0] included
  bool capture_out = true;        // stdout into a pipe, else inherited
  bool capture_err = true;        // stderr into a pipe, else inherited
  bool own_group = true;          // the child leads a process group of its own
  bool hangup_on_parent_death = false;
  bool group_signal_handlers = false;  // the SIGHUP/SIGCHLD handlers of the plain shell runner
  int exec_fail_code = 127;            // exit code of a child whose exec failed
  size_t chunk_size = 4096;            // largest single read handed to the sink
};

struct ChildOutcome {
  // Nothing ran: the step that failed ("pipe", "fork") and its errno.
  const char *setup_step = nullptr;
  int setup_errno = 0;
  // The child ran but could not exec the program (errno in the child).
  int exec_errno = 0;
  // The budget ran out; the child's whole process group was killed.
  bool timed_out = false;
  // A pipe read failed (errno); that pipe was closed and the run went on.
  int read_errno = 0;
  // waitpid result: status when `waited`, else the errno of the failed wait.
  bool waited = false;
  int wait_status = 0;
  int wait_errno = 0;
  int pid = -1;

  bool started() const { return setup_step == nullptr; }
  // The exit code of a program that ran to its exit; none when nothing ran,
  // the exec failed (the child's code is the runner's, not the program's), the
  // budget ran out, the wait failed or a signal ended or stopped the child.
  std::optional<int> exit_code() const;
  bool exited_zero() const { return exit_code() == 0; }
};

using ChunkSink = std::function<void(Stream, std::string_view)>;

// Starts the child, reads both captured pipes until both are closed (or until
// the child has exited and nothing more is buffered), and reaps the child with a
// blocking wait. With a budget, the child's process group is sent SIGKILL when
// the budget is used up; the budget covers the whole run. The child's standard
// input is inherited, its signal mask cleared and SIGPIPE reset to default.
ChildOutcome RunChild(const ChildSpec &spec, std::optional<std::chrono::milliseconds> budget, const ChunkSink &sink);

// The RPM worker's waits take a cancel (base/cancel_points.h).
using inst::CancellableWaits;
using inst::SleepCancellably;

// Describes a wait status for messages: "exit 3", "signal 9", ...
std::string DescribeWaitStatus(int status);

}  // namespace inst::runner

#endif
