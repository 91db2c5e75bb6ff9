// Where a cancelled thread may stop inside the libraries. Every exported call
// holds cancellation off for its body and opens it only around its waits (for
// a command, the network, a timer, a sleep), where everything the call has made
// already has an owner that the unwind closes, kills and reaps, or removes. A
// cancel therefore never lands in a destructor (close and fclose are
// cancellation points, and a forced unwind that leaves a destructor ends the
// process) nor between a resource's making and its owner.
#ifndef INST_BASE_CANCEL_POINTS_H
#define INST_BASE_CANCEL_POINTS_H

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <chrono>

namespace inst {

namespace cancel_detail {
// Whether the waits of the current call may take a cancel: set by the
// outermost hold on a thread whose cancellation was on, kept by nested ones.
inline thread_local bool t_windows = false;
}  // namespace cancel_detail

// The hold of one exported call. Its making is a cancellation point when the
// caller's thread takes cancels: a cancel still pending from before the call is
// acted on there, before anything is made. After that, cancellation is off
// (and deferred) until the call ends, but inside a CancelWindow. A cancel that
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

// Opens cancellation for the length of one wait, if the caller's thread takes
// cancels; a no-op otherwise. Hold only the wait itself inside one.
class CancelWindow {
 public:
  CancelWindow() : old_(PTHREAD_CANCEL_DISABLE), opened_(cancel_detail::t_windows) {
    if (opened_) pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_);
  }
  ~CancelWindow() {
    if (opened_) pthread_setcancelstate(old_, nullptr);
  }
  CancelWindow(const CancelWindow &) = delete;
  CancelWindow &operator=(const CancelWindow &) = delete;

 private:
  int old_;
  bool opened_;
};

// For a thread of the libraries' own that holds cancellation off and still
// wants its waits to take a cancel (the RPM worker): while one lives, every
// CancelWindow on the thread opens.
class CancellableWaits {
 public:
  CancellableWaits() : previous_(cancel_detail::t_windows) { cancel_detail::t_windows = true; }
  ~CancellableWaits() { cancel_detail::t_windows = previous_; }
  CancellableWaits(const CancellableWaits &) = delete;
  CancellableWaits &operator=(const CancellableWaits &) = delete;

 private:
  bool previous_;
};

// Sleeps for `d`, EINTR or not; a cancellation point inside a CancelWindow.
inline void SleepCancellably(std::chrono::milliseconds d) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000) * 1000000L;
  CancelWindow window;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace inst

#endif
