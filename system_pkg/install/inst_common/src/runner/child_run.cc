#include "runner/child_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/cancel_points.h"
#include "base/fork_locks.h"
#include "base/unique_fd.h"

namespace inst::runner {
namespace {

using inst::UniqueFd;

using Clock = std::chrono::steady_clock;

// Between fork and exec only async-signal-safe calls: no allocation, no stdio.
void WriteAll(int fd, const char *text, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void WriteWithNumber(const char *before, long value, const char *after) {
  char digits[24];
  size_t at = sizeof digits;
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && at > 1);
  if (negative) digits[--at] = '-';
  WriteAll(STDOUT_FILENO, before, strlen(before));
  WriteAll(STDOUT_FILENO, digits + at, sizeof digits - at);
  WriteAll(STDOUT_FILENO, after, strlen(after));
}

// SIGHUP (the parent went away): end the whole group of the command.
void instcomm_parent_signal_handler(int, siginfo_t *, void *) {
  const int saved = errno;
  const pid_t group = getpgrp();
  WriteWithNumber("Sending SIGTERM to all processes with pgid=", group, "\n");
  if (killpg(group, SIGTERM) != 0) {
    static const char msg[] = "instcomm_parent_signal_handler() killpg";
    WriteAll(STDERR_FILENO, msg, sizeof msg - 1);
    WriteAll(STDERR_FILENO, "\n", 1);
  }
  errno = saved;
}

// SIGCHLD for a killed or core-dumped child: leave the group and end it.
void instcomm_child_signal_handler(int, siginfo_t *info, void *) {
  if (info == nullptr || (info->si_code != CLD_KILLED && info->si_code != CLD_DUMPED)) return;
  const int saved = errno;
  const pid_t group = getpgrp();
  if (setpgid(0, getppid()) != 0) {
    static const char msg[] = "instcomm_child_signal_handler() setpgid\n";
    WriteAll(STDERR_FILENO, msg, sizeof msg - 1);
  }
  WriteWithNumber("Sending SIGTERM to processes with pgid=", group, "\n");
  if (killpg(group, SIGTERM) != 0) {
    static const char msg[] = "instcomm_child_signal_handler() killpg\n";
    WriteAll(STDERR_FILENO, msg, sizeof msg - 1);
  }
  errno = saved;
}

void ChildPerror(const char *what) {
  // strerrordesc_np reads a constant table; strerror may allocate for unknown values.
  const char *reason = strerrordesc_np(errno);
  if (reason == nullptr) reason = "unknown error";
  WriteAll(STDERR_FILENO, what, strlen(what));
  WriteAll(STDERR_FILENO, ": ", 2);
  WriteAll(STDERR_FILENO, reason, strlen(reason));
  WriteAll(STDERR_FILENO, "\n", 1);
}

[[noreturn]] void ChildMain(const ChildSpec &spec, char *const *argv, int out_w, int err_w, int report_w) {
  if (spec.own_group && setpgid(0, 0) != 0) ChildPerror("setpgid");

  // Handlers of the parent do not belong in the command; ignored signals other
  // than SIGPIPE stay ignored, as with any exec.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) sigaction(sig, &dfl, nullptr);
  }
  if (spec.group_signal_handlers) {
    struct sigaction sa {};
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = instcomm_parent_signal_handler;
    if (sigaction(SIGHUP, &sa, nullptr) != 0) ChildPerror("sigaction");
    sa.sa_sigaction = instcomm_child_signal_handler;
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) ChildPerror("sigaction");
  }
  if (spec.hangup_on_parent_death && prctl(PR_SET_PDEATHSIG, SIGHUP) != 0) ChildPerror("prctl");

  if (out_w >= 0 && dup2(out_w, STDOUT_FILENO) < 0) _exit(spec.exec_fail_code);
  if (err_w >= 0 && dup2(err_w, STDERR_FILENO) < 0) _exit(spec.exec_fail_code);
  // The pipe ends are close-on-exec; the dup2 copies are not.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (spec.search_path) {
    execvp(spec.path.c_str(), argv);
  } else {
    execv(spec.path.c_str(), argv);
  }
  const int err = errno;
  WriteAll(report_w, reinterpret_cast<const char *>(&err), sizeof err);
  _exit(spec.exec_fail_code);
}

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// True once the child has ended; it stays unreaped (a zombie keeps its process
// group id from being reused until we have finished signalling the group).
bool ChildEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

}  // namespace

std::optional<int> ChildOutcome::exit_code() const {
  if (!started() || exec_errno != 0 || timed_out || !waited || !WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  if (WIFSTOPPED(status)) return "stopped by " + std::to_string(WSTOPSIG(status));
  return "status " + std::to_string(status);
}

namespace {

// Starts the child with posix_spawn, which shares the caller's memory until the
// exec instead of copying its page tables: a fork of a large caller (a load
// path's file tables) costs milliseconds per command. The same start as
// ChildMain's: own group, cleared mask, SIGPIPE at default, the pipes on 1
// and 2. Returns posix_spawn's error (0 when the child runs).
int SpawnChild(const ChildSpec &spec, char *const *argv, int out_w, int err_w, pid_t *pid) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int e = posix_spawnattr_init(&attr); e != 0) return e;
  int e = posix_spawn_file_actions_init(&actions);
  if (e != 0) {
    posix_spawnattr_destroy(&attr);
    return e;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  e = posix_spawnattr_setflags(&attr, flags);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (e == 0 && spec.own_group) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0 && out_w >= 0) e = posix_spawn_file_actions_adddup2(&actions, out_w, STDOUT_FILENO);
  if (e == 0 && err_w >= 0) e = posix_spawn_file_actions_adddup2(&actions, err_w, STDERR_FILENO);
  if (e == 0) {
    e = spec.search_path ? posix_spawnp(pid, spec.path.c_str(), &actions, &attr, argv, environ)
                         : posix_spawn(pid, spec.path.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return e;
}

// The pipes of the captured streams: we read one end, the child writes the
// other.
struct StreamPipes {
  UniqueFd out_r, out_w, err_r, err_w;
};

// The pipes of the streams spec captures; false, with errno, when one cannot be
// made.
bool MakeStreamPipes(const ChildSpec &spec, StreamPipes &p) {
  return (!spec.capture_out || MakePipe(p.out_r, p.out_w)) && (!spec.capture_err || MakePipe(p.err_r, p.err_w));
}

void SetupFailed(ChildOutcome &res, const char *step, int err) {
  res.setup_step = step;
  res.setup_errno = err;
}

// argv as exec takes it. Made before the child starts: a forked child must not
// allocate.
std::vector<char *> ExecArgv(const ChildSpec &spec) {
  std::vector<char *> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string &a : spec.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Forks a child that runs ChildMain. report gets the read end of a pipe that
// closes at the exec and carries the errno of a failed one. The pid, or -1 with
// the failed step in res.
pid_t ForkChild(const ChildSpec &spec, char *const *argv, const StreamPipes &p, UniqueFd &report, ChildOutcome &res) {
  UniqueFd report_w;
  if (!MakePipe(report, report_w)) {
    SetupFailed(res, "pipe", errno);
    return -1;
  }
  // Signals stay blocked across fork so no handler of ours runs in the child.
  // The child only execs: the fork waits for none of the library's locks.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = inst::ForkForExec();
  if (pid == 0) ChildMain(spec, argv, p.out_w.get(), p.err_w.get(), report_w.get());
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) SetupFailed(res, "fork", fork_errno);
  return pid;
}

// Starts the child: spawned, unless code must run in it before the exec (the
// shell runner's handlers, the hang-up on our death) or the file has no "#!"
// line and needs execvp's shell: those fork. The pid, or -1 when there is no
// child to wait for (res says why).
pid_t StartChild(const ChildSpec &spec, char *const *argv, const StreamPipes &p, UniqueFd &report, ChildOutcome &res) {
  if (!spec.group_signal_handlers && !spec.hangup_on_parent_death) {
    pid_t pid = -1;
    const int spawn_error = SpawnChild(spec, argv, p.out_w.get(), p.err_w.get(), &pid);
    if (spawn_error == 0) return pid;
    if (spawn_error != ENOEXEC) {
      // No child ran: reported as a child whose exec failed, as the fork path
      // reports it.
      res.exec_errno = spawn_error;
      res.waited = true;
      res.wait_status = (spec.exec_fail_code & 0xff) << 8;
      return -1;
    }
  }
  return ForkChild(spec, argv, p, report, res);
}

// The errno of a failed exec from the report pipe (four bytes; none once the
// exec went through), 0 without one. Closes the pipe.
int ReadExecReport(UniqueFd &report) {
  if (report.get() < 0) return 0;
  int err = 0;
  ssize_t n;
  do {
    n = read(report.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  report.Close();
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

void KillChild(const ChildSpec &spec, pid_t pid) {
  if (spec.own_group)
    killpg(pid, SIGKILL);
  else
    kill(pid, SIGKILL);
}

// Hands what the child writes on the captured pipes to the sink, until both
// pipes are closed or the child has ended; kills the child (its group) when the
// deadline passes.
class OutputReader {
 public:
  OutputReader(const ChildSpec &spec, pid_t pid, const ChunkSink &sink, ChildOutcome &res)
      : spec_(spec),
        pid_(pid),
        sink_(sink),
        res_(res),
        pidfd_(OpenPidFd(pid)),
        buf_(spec.chunk_size > 0 ? spec.chunk_size : 4096) {}

  // Reads until the end; the read ends are closed when it returns.
  void Run(UniqueFd &out_r, UniqueFd &err_r, std::optional<Clock::time_point> deadline) {
    while (out_r.get() >= 0 || err_r.get() >= 0 || !ended_) {
      if (ended_) {
        Drain(out_r, Stream::kOut);
        Drain(err_r, Stream::kErr);
        break;
      }
      const std::optional<int> timeout = PollTimeout(deadline);
      if (!timeout) {
        res_.timed_out = true;
        KillChild(spec_, pid_);
        break;
      }
      if (!WaitOnce(out_r, err_r, *timeout)) break;
    }
    out_r.Close();
    err_r.Close();
    pidfd_.Close();
  }

 private:
  static constexpr int kTickMs = 50;  // exit check when pidfd is unavailable

  // The wait's limit in milliseconds (-1: none), or nullopt once the deadline
  // has passed.
  std::optional<int> PollTimeout(std::optional<Clock::time_point> deadline) const {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    if (pidfd_.get() < 0 && (timeout < 0 || timeout > kTickMs)) timeout = kTickMs;
    return timeout;
  }

  // One wait for output or for the child's end, and what it brought; false when
  // reading must stop.
  bool WaitOnce(UniqueFd &out_r, UniqueFd &err_r, int timeout) {
    std::array<pollfd, 3> pfd{};
    nfds_t n = 0;
    const auto watch = [&](int fd) {
      if (fd < 0) return -1;
      pfd[n] = {fd, POLLIN, 0};
      return static_cast<int>(n++);
    };
    const int out_i = watch(out_r.get());
    const int err_i = watch(err_r.get());
    const int pid_i = watch(pidfd_.get());
    const int ready = inst::CancellablePoll(pfd.data(), n, timeout);
    if (ready < 0) {
      if (errno == EINTR) return true;
      // poll cannot fail on valid descriptors short of ENOMEM: stop the command
      // rather than leave it blocked on a pipe nobody reads.
      res_.read_errno = errno;
      KillChild(spec_, pid_);
      return false;
    }
    if (ready == 0) {
      if (pidfd_.get() < 0) ended_ = ChildEnded(pid_);
      return true;
    }
    if (out_i >= 0 && (pfd[out_i].revents & (POLLIN | POLLHUP | POLLERR))) ReadOne(out_r, Stream::kOut);
    if (err_i >= 0 && (pfd[err_i].revents & (POLLIN | POLLHUP | POLLERR))) ReadOne(err_r, Stream::kErr);
    if (pid_i >= 0 && pfd[pid_i].revents != 0) ended_ = true;
    if (pidfd_.get() < 0 && !ended_) ended_ = ChildEnded(pid_);
    return true;
  }

  // One read of a ready pipe; its end, or a failed read, closes it.
  void ReadOne(UniqueFd &fd, Stream which) {
    for (;;) {
      const ssize_t n = read(fd.get(), buf_.data(), buf_.size());
      if (n > 0) {
        if (sink_) sink_(which, std::string_view(buf_.data(), static_cast<size_t>(n)));
        return;
      }
      if (n == 0) {
        fd.Close();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      res_.read_errno = errno;
      fd.Close();
      return;
    }
  }

  // Once the child has ended, takes what is buffered in the pipe at that moment
  // and stops: a process it left behind may hold the pipe open for ever.
  void Drain(UniqueFd &fd, Stream which) {
    if (fd.get() < 0) return;
    int avail = 0;
    if (ioctl(fd.get(), FIONREAD, &avail) != 0) avail = 0;
    size_t left = static_cast<size_t>(avail);
    while (left > 0 && fd.get() >= 0) {
      const ssize_t n = read(fd.get(), buf_.data(), std::min(left, buf_.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink_) sink_(which, std::string_view(buf_.data(), static_cast<size_t>(n)));
      left -= static_cast<size_t>(n);
    }
    fd.Close();
  }

  const ChildSpec &spec_;
  const pid_t pid_;
  const ChunkSink &sink_;
  ChildOutcome &res_;
  UniqueFd pidfd_;
  std::vector<char> buf_;
  bool ended_ = false;
};

// A started child that the run has not reaped yet: a cancel in one of the
// run's waits unwinds past the reap, and the child (its group) must not outlive
// the call nor stay a zombie.
class Unreaped {
 public:
  Unreaped(const ChildSpec &spec, pid_t pid) : spec_(spec), pid_(pid) {}
  ~Unreaped() {
    if (pid_ < 0) return;
    KillChild(spec_, pid_);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  Unreaped(const Unreaped &) = delete;
  Unreaped &operator=(const Unreaped &) = delete;
  void Reaped() { pid_ = -1; }

 private:
  const ChildSpec &spec_;
  pid_t pid_;
};

// Reaps the child with a blocking wait.
void Reap(pid_t pid, ChildOutcome &res) {
  for (;;) {
    int status = 0;
    const pid_t got = inst::CancellableWaitpid(pid, &status, 0);
    if (got == pid) {
      res.waited = true;
      res.wait_status = status;
      return;
    }
    if (got < 0 && errno == EINTR) continue;
    res.wait_errno = got < 0 ? errno : ECHILD;
    return;
  }
}

}  // namespace

ChildOutcome RunChild(const ChildSpec &spec, std::optional<std::chrono::milliseconds> budget, const ChunkSink &sink) {
  ChildOutcome res;
  StreamPipes pipes;
  if (!MakeStreamPipes(spec, pipes)) {
    SetupFailed(res, "pipe", errno);
    return res;
  }
  const std::vector<char *> argv = ExecArgv(spec);
  const auto start = Clock::now();
  UniqueFd report;
  const pid_t pid = StartChild(spec, argv.data(), pipes, report, res);
  if (pid < 0) return res;
  Unreaped unreaped(spec, pid);
  res.pid = pid;
  // Also from this side, so the group exists before we might signal it.
  if (spec.own_group) setpgid(pid, pid);
  pipes.out_w.Close();
  pipes.err_w.Close();
  res.exec_errno = ReadExecReport(report);

  const std::optional<Clock::time_point> deadline =
      budget ? std::optional<Clock::time_point>(start + *budget) : std::nullopt;
  OutputReader(spec, pid, sink, res).Run(pipes.out_r, pipes.err_r, deadline);
  Reap(pid, res);
  unreaped.Reaped();
  return res;
}

}  // namespace inst::runner
