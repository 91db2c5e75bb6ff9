// Where a cancelled thread may stop inside the libraries. Every exported call
// holds cancellation off for its body and opens it only around its waits (for
// a command, the network, a timer, a sleep), where everything the call has made
// already has an owner that the unwind closes, kills and reaps, or removes. A
// cancel therefore never lands in a destructor (close and fclose are
// cancellation points, and a forced unwind that leaves a destructor ends the
// process) nor between a resource's making and its owner.
#ifndef INST_BASE_CANCEL_POINTS_H
#define INST_BASE_CANCEL_POINTS_H

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

namespace inst {

namespace cancel_detail {
// Whether the waits of the current call may take a cancel: set by the
// outermost hold on a thread whose cancellation was on, kept by nested ones.
inline thread_local bool t_windows = false;

// The C library's own setters, past any wrapper a tool puts around them (the
// sanitizers wrap both): a cancel acted on inside such a wrapper would unwind
// through a frame that was not made to be unwound.
// The system call function is taken by its address, so that no lazy binding
// runs while asynchronous cancellation is on.
using CancelSetter = int (*)(int, int *);
struct CancelSetters {
  CancelSetter state;
  CancelSetter type;
  long (*sys)(long, ...);
};
inline const CancelSetters &Setters() {
  static const CancelSetters setters = [] {
    CancelSetters s{pthread_setcancelstate, pthread_setcanceltype, syscall};
    if (void *f = dlsym(RTLD_NEXT, "pthread_setcancelstate")) s.state = reinterpret_cast<CancelSetter>(f);
    if (void *f = dlsym(RTLD_NEXT, "pthread_setcanceltype")) s.type = reinterpret_cast<CancelSetter>(f);
    return s;
  }();
  return setters;
}
}  // namespace cancel_detail

// One blocking system call of a wait, made as the C library makes its own
// cancellation points (asynchronous cancellation for the length of the call
// alone) when the caller's thread takes cancels; a plain system call
// otherwise. Its result is syscall's: -1 and errno on failure. The call is
// made directly, so the unwind of a cancel starts in the kernel's call and
// passes no wrapper of the C library or of a tool (a sanitizer loses track of
// a thread unwound from inside its wrapper of poll or waitpid).
template <class... Args>
long CancellableSyscall(long number, Args... args) {
  if (!cancel_detail::t_windows) return syscall(number, args...);
  const cancel_detail::CancelSetters &set = cancel_detail::Setters();
  int state = PTHREAD_CANCEL_DISABLE;
  int type = PTHREAD_CANCEL_DEFERRED;
  // On while still deferred, a pending cancel acted on by the C library's own
  // test (turning asynchronous cancellation on acts on it too, but hands the
  // joiner no PTHREAD_CANCELED from every setter).
  set.state(PTHREAD_CANCEL_ENABLE, &state);
  pthread_testcancel();
  set.type(PTHREAD_CANCEL_ASYNCHRONOUS, &type);
  const long result = set.sys(number, args...);
  const int saved_errno = errno;
  // Deferred first: a cancel that comes from here on waits for the next
  // cancellation point, and what the call got is not lost.
  set.type(type, nullptr);
  set.state(state, nullptr);
  errno = saved_errno;
  return result;
}

// poll(2), waitpid(2) and write(2) that take a cancel as above.
inline int CancellablePoll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  struct timespec ts;
  ts.tv_sec = timeout_ms / 1000;
  ts.tv_nsec = static_cast<long>(timeout_ms % 1000) * 1000000L;
  return static_cast<int>(CancellableSyscall(SYS_ppoll, fds, n, timeout_ms < 0 ? nullptr : &ts, nullptr, 0));
}
inline pid_t CancellableWaitpid(pid_t pid, int *status, int options) {
  return static_cast<pid_t>(CancellableSyscall(SYS_wait4, pid, status, options, nullptr));
}
inline ssize_t CancellableWrite(int fd, const void *data, size_t len) {
  return static_cast<ssize_t>(CancellableSyscall(SYS_write, fd, data, len));
}

// The hold of one exported call. Its making is a cancellation point when the
// caller's thread takes cancels: a cancel still pending from before the call is
// acted on there, before anything is made. After that, cancellation is off
// (and deferred) until the call ends, but in its waits (CancellableSyscall). A cancel that
// comes while the call works is acted on at its next wait, or, when it has
// none left, at the caller's next cancellation point (at the latest the start
// of its next exported call): never as the call returns, where what it hands
// back (an allocated list, a descriptor) would be lost with the thread.
class CancelHold {
 public:
  // For a call that gives resources back (free_..., ..._delete, ..._destroy):
  // callers run those from destructors and cleanup handlers, where a
  // cancellation point would end the process, so its making acts on nothing.
  enum NotAPoint { kNotAPoint };

  CancelHold() {
    pthread_testcancel();
    Hold();
  }
  explicit CancelHold(NotAPoint) { Hold(); }
  ~CancelHold() {
    cancel_detail::t_windows = windows_;
    pthread_setcancelstate(state_, nullptr);
    pthread_setcanceltype(type_, nullptr);
  }
  CancelHold(const CancelHold &) = delete;
  CancelHold &operator=(const CancelHold &) = delete;

 private:
  void Hold() {
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type_);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
    windows_ = cancel_detail::t_windows;
    cancel_detail::t_windows = windows_ || state_ == PTHREAD_CANCEL_ENABLE;
  }

  int state_;
  int type_;
  bool windows_;
};

// For a thread of the libraries' own that holds cancellation off and still
// wants its waits to take a cancel (the RPM worker): while one lives, every
// CancellableSyscall on the thread takes one.
class CancellableWaits {
 public:
  CancellableWaits() : previous_(cancel_detail::t_windows) { cancel_detail::t_windows = true; }
  ~CancellableWaits() { cancel_detail::t_windows = previous_; }
  CancellableWaits(const CancellableWaits &) = delete;
  CancellableWaits &operator=(const CancellableWaits &) = delete;

 private:
  bool previous_;
};

// Sleeps for `d`, EINTR or not; takes a cancel as CancellableSyscall.
inline void SleepCancellably(std::chrono::milliseconds d) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000) * 1000000L;
  while (CancellableSyscall(SYS_clock_nanosleep, CLOCK_REALTIME, 0, &ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace inst

#endif
