// Where a cancelled thread may stop inside the libraries. Every exported call
// holds cancellation off for its body and looks for a cancel only in its waits
// (for a command, the network, a timer, a sleep), where everything the call has
// made already has an owner that the unwind closes, kills and reaps, or removes.
// A cancel therefore never lands in a destructor (close and fclose are
// cancellation points, and a forced unwind that leaves a destructor ends the
// process) nor between a resource's making and its owner.
//
// A wait never turns cancellation on across a system call: it waits in slices
// and acts on a pending cancel between them, in pthread_testcancel. A thread
// that takes cancels asynchronously, even for the length of one call, is sent a
// signal by pthread_cancel, and the C library acts on that signal wherever it
// arrives inside one of its own cancellation points, even with cancellation
// off: one that arrives after the wait has ended would unwind the thread from a
// later open or close, leaking the descriptor or ending the process.
#ifndef INST_BASE_CANCEL_POINTS_H
#define INST_BASE_CANCEL_POINTS_H

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace inst {

namespace cancel_detail {
// Whether the waits of the current call may take a cancel: set by the
// outermost hold on a thread whose cancellation was on, kept by nested ones.
inline thread_local bool t_windows = false;

// The longest a wait goes without looking for a cancel.
inline constexpr std::chrono::milliseconds kSlice{20};

// The C library's own setter, past any wrapper a tool puts around it (the
// sanitizers wrap it).
using CancelSetter = int (*)(int, int *);
inline CancelSetter StateSetter() {
  static const CancelSetter setter = [] {
    CancelSetter s = pthread_setcancelstate;
    if (void *f = dlsym(RTLD_NEXT, "pthread_setcancelstate")) s = reinterpret_cast<CancelSetter>(f);
    return s;
  }();
  return setter;
}
}  // namespace cancel_detail

// Acts on a pending cancel when the caller's thread takes cancels: the unwind
// starts here, in the C library's own test, with cancellation deferred and on
// for that test alone. Nothing otherwise.
inline void TakePendingCancel() {
  if (!cancel_detail::t_windows) return;
  int state = PTHREAD_CANCEL_DISABLE;
  cancel_detail::StateSetter()(PTHREAD_CANCEL_ENABLE, &state);
  pthread_testcancel();
  cancel_detail::StateSetter()(state, nullptr);
}

// poll(2) that takes a cancel between slices of its wait; its result is
// poll's. EINTR ends it, as it ends poll.
inline int CancellablePoll(struct pollfd *fds, nfds_t n, int timeout_ms) {
  using namespace std::chrono;
  if (!cancel_detail::t_windows) return poll(fds, n, timeout_ms);
  const auto end = steady_clock::now() + milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    TakePendingCancel();
    auto slice = cancel_detail::kSlice;
    bool last = false;
    if (timeout_ms >= 0) {
      const auto left = ceil<milliseconds>(end - steady_clock::now());
      if (left <= slice) {
        slice = std::max(left, milliseconds(0));
        last = true;
      }
    }
    const int ready = poll(fds, n, static_cast<int>(slice.count()));
    if (ready != 0 || last) return ready;
  }
}

// waitpid(2) that takes a cancel while the child runs on; its result is
// waitpid's. The wait looks for the child's end after short and then longer
// pauses, so a child that has just ended is reaped at once.
inline pid_t CancellableWaitpid(pid_t pid, int *status, int options) {
  if (!cancel_detail::t_windows || (options & WNOHANG) != 0) return waitpid(pid, status, options);
  for (std::chrono::milliseconds pause(1);; pause = std::min(pause * 2, cancel_detail::kSlice)) {
    TakePendingCancel();
    const pid_t got = waitpid(pid, status, options | WNOHANG);
    if (got != 0) return got;
    std::this_thread::sleep_for(pause);
  }
}

// write(2) that takes a cancel while the descriptor cannot take more (a full
// pipe): it waits to be writable, then writes at most PIPE_BUF bytes, which a
// pipe that polls writable takes without blocking. Its result is write's.
inline ssize_t CancellableWrite(int fd, const void *data, size_t len) {
  if (!cancel_detail::t_windows) return write(fd, data, len);
  for (;;) {
    TakePendingCancel();
    struct pollfd p = {fd, POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(cancel_detail::kSlice.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  return write(fd, data, std::min<size_t>(len, PIPE_BUF));
}

// The hold of one exported call. Its making is a cancellation point when the
// caller's thread takes cancels: a cancel still pending from before the call is
// acted on there, before anything is made. After that, cancellation is off
// (and deferred) until the call ends, and only its waits look for a cancel
// (TakePendingCancel). A cancel that comes while the call works is acted on at
// its next wait, or, when it has none left, at the caller's next cancellation
// point (at the latest the start of its next exported call): never as the call
// returns, where what it hands back (an allocated list, a descriptor) would be
// lost with the thread.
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
// wait above on the thread takes one.
class CancellableWaits {
 public:
  CancellableWaits() : previous_(cancel_detail::t_windows) { cancel_detail::t_windows = true; }
  ~CancellableWaits() { cancel_detail::t_windows = previous_; }
  CancellableWaits(const CancellableWaits &) = delete;
  CancellableWaits &operator=(const CancellableWaits &) = delete;

 private:
  bool previous_;
};

// Sleeps for `d`, EINTR or not; takes a cancel between slices of its sleep.
inline void SleepCancellably(std::chrono::milliseconds d) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + d;
  for (;;) {
    TakePendingCancel();
    const auto left = end - steady_clock::now();
    if (left <= nanoseconds(0)) return;
    std::this_thread::sleep_for(cancel_detail::t_windows ? std::min<nanoseconds>(left, cancel_detail::kSlice) : left);
  }
}

}  // namespace inst

#endif
