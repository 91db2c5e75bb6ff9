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

#include "base/unique_fd.h"

namespace inst::runner {
namespace {

using inst::UniqueFd;

using Clock = std::chrono::steady_clock;

thread_local bool t_cancellable_waits = false;

// Opens cancellation for the length of one blocking call.
class WaitPoint {
 public:
  WaitPoint() {
    if (t_cancellable_waits) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_);
  }
  ~WaitPoint() {
    if (t_cancellable_waits) pthread_setcancelstate(old_, nullptr);
  }
  WaitPoint(const WaitPoint &) = delete;
  WaitPoint &operator=(const WaitPoint &) = delete;

 private:
  int old_ = PTHREAD_CANCEL_DISABLE;
};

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

CancellableWaits::CancellableWaits() : previous_(t_cancellable_waits) { t_cancellable_waits = true; }
CancellableWaits::~CancellableWaits() { t_cancellable_waits = previous_; }

void SleepCancellably(std::chrono::milliseconds d) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000) * 1000000L;
  WaitPoint wp;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool ChildOutcome::exited_zero() const {
  return started() && waited && !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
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

}  // namespace

ChildOutcome RunChild(const ChildSpec &spec, std::optional<std::chrono::milliseconds> budget, const ChunkSink &sink) {
  ChildOutcome res;
  UniqueFd out_r, out_w, err_r, err_w, rep_r, rep_w;
  if ((spec.capture_out && !MakePipe(out_r, out_w)) || (spec.capture_err && !MakePipe(err_r, err_w))) {
    res.setup_step = "pipe";
    res.setup_errno = errno;
    return res;
  }

  // Everything the child needs is prepared before fork: it must not allocate.
  std::vector<char *> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string &a : spec.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  const auto start = Clock::now();
  pid_t pid = -1;
  // The shell runner's handlers and the hang-up on our death need code in the
  // child, and a file without "#!" needs execvp's shell: those fork.
  const bool spawn = !spec.group_signal_handlers && !spec.hangup_on_parent_death;
  int spawn_error = spawn ? SpawnChild(spec, argv.data(), out_w.get(), err_w.get(), &pid) : ENOEXEC;
  if (spawn && spawn_error != 0 && spawn_error != ENOEXEC) {
    // No child ran: reported as a child whose exec failed, as the fork path
    // reports it.
    res.exec_errno = spawn_error;
    res.waited = true;
    res.wait_status = (spec.exec_fail_code & 0xff) << 8;
    return res;
  }
  if (spawn_error != 0) {
    if (!MakePipe(rep_r, rep_w)) {
      res.setup_step = "pipe";
      res.setup_errno = errno;
      return res;
    }
    // Signals stay blocked across fork so no handler of ours runs in the child.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = fork();
    if (pid == 0) ChildMain(spec, argv.data(), out_w.get(), err_w.get(), rep_w.get());
    const int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      res.setup_step = "fork";
      res.setup_errno = fork_errno;
      return res;
    }
  }
  res.pid = pid;
  // Also from this side, so the group exists before we might signal it.
  if (spec.own_group) setpgid(pid, pid);
  out_w.Close();
  err_w.Close();
  rep_w.Close();

  // The report pipe closes at exec; four bytes mean the exec failed.
  if (rep_r.get() >= 0) {
    int err = 0;
    ssize_t n;
    do {
      n = read(rep_r.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) res.exec_errno = err;
    rep_r.Close();
  }

  UniqueFd pidfd(OpenPidFd(pid));
  const std::optional<Clock::time_point> deadline =
      budget ? std::optional<Clock::time_point>(start + *budget) : std::nullopt;
  std::vector<char> buf(spec.chunk_size > 0 ? spec.chunk_size : 4096);
  bool ended = false;
  constexpr int kTickMs = 50;  // exit check when pidfd is unavailable

  auto read_one = [&](UniqueFd &fd, Stream which) {
    for (;;) {
      const ssize_t n = read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        if (sink) sink(which, std::string_view(buf.data(), static_cast<size_t>(n)));
        return;
      }
      if (n == 0) {
        fd.Close();
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      res.read_errno = errno;
      fd.Close();
      return;
    }
  };

  // Once the child has ended, take what is buffered in the pipes at that moment
  // and stop: a process it left behind may hold a pipe open for ever.
  auto drain = [&](UniqueFd &fd, Stream which) {
    if (fd.get() < 0) return;
    int avail = 0;
    if (ioctl(fd.get(), FIONREAD, &avail) != 0) avail = 0;
    size_t left = static_cast<size_t>(avail);
    while (left > 0 && fd.get() >= 0) {
      const ssize_t n = read(fd.get(), buf.data(), std::min(left, buf.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (sink) sink(which, std::string_view(buf.data(), static_cast<size_t>(n)));
      left -= static_cast<size_t>(n);
    }
    fd.Close();
  };

  while (out_r.get() >= 0 || err_r.get() >= 0 || !ended) {
    if (ended) {
      drain(out_r, Stream::kOut);
      drain(err_r, Stream::kErr);
      break;
    }
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        if (spec.own_group)
          killpg(pid, SIGKILL);
        else
          kill(pid, SIGKILL);
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    if (pidfd.get() < 0 && !ended && (timeout < 0 || timeout > kTickMs)) timeout = kTickMs;

    std::array<pollfd, 3> pfd{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_r.get() >= 0) {
      out_i = static_cast<int>(n);
      pfd[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      err_i = static_cast<int>(n);
      pfd[n++] = {err_r.get(), POLLIN, 0};
    }
    if (pidfd.get() >= 0 && !ended) {
      pid_i = static_cast<int>(n);
      pfd[n++] = {pidfd.get(), POLLIN, 0};
    }

    int ready;
    {
      WaitPoint wp;
      ready = poll(pfd.data(), n, timeout);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      // poll cannot fail on valid descriptors short of ENOMEM: stop the command
      // rather than leave it blocked on a pipe nobody reads.
      res.read_errno = errno;
      if (spec.own_group)
        killpg(pid, SIGKILL);
      else
        kill(pid, SIGKILL);
      break;
    }
    if (ready == 0) {
      if (pidfd.get() < 0) ended = ChildEnded(pid);
      continue;
    }
    if (out_i >= 0 && (pfd[out_i].revents & (POLLIN | POLLHUP | POLLERR))) read_one(out_r, Stream::kOut);
    if (err_i >= 0 && (pfd[err_i].revents & (POLLIN | POLLHUP | POLLERR))) read_one(err_r, Stream::kErr);
    if (pid_i >= 0 && pfd[pid_i].revents != 0) ended = true;
    if (pidfd.get() < 0 && !ended) ended = ChildEnded(pid);
  }
  out_r.Close();
  err_r.Close();
  pidfd.Close();

  for (;;) {
    int status = 0;
    pid_t got;
    {
      WaitPoint wp;
      got = waitpid(pid, &status, 0);
    }
    if (got == pid) {
      res.waited = true;
      res.wait_status = status;
      break;
    }
    if (got < 0 && errno == EINTR) continue;
    res.wait_errno = got < 0 ? errno : ECHILD;
    break;
  }
  return res;
}

}  // namespace inst::runner
