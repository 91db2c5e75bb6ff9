// The library's process-wide locks across a fork. A child forked by a
// multithreaded caller has one thread: a lock another thread held at the fork
// would stay held there for good, and what it guards half changed. So every
// such lock is a ForkLock, and one set of fork handlers per library takes care
// of all of them: before a fork the forking thread takes each (no new call
// starts to take one meanwhile), after it the parent lets them go and the child
// makes each afresh, with the state it guards reset by the lock's own hook.
//
// The forking thread never waits for a lock it holds itself; the child gets
// that one held by its thread as often as the parent's thread held it.
#ifndef INST_BASE_FORK_LOCKS_H
#define INST_BASE_FORK_LOCKS_H

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

namespace inst {

class ForkLock {
 public:
  enum class Kind { kPlain, kRecursive };
  // kWaited: the lock guards memory, so a fork waits until no other thread
  // holds it. kFreshInChild: it only keeps this process's threads from one
  // another around work outside memory (a fixed path, a run of a command), so
  // a fork does not wait out that work; the child just gets it free.
  enum class AtFork { kWaited, kFreshInChild };

  // A lock of its own. ForkLocks live at namespace scope for the library's
  // life and register while it loads; reset_in_child runs in a child after
  // the lock is made afresh (with no other lock of the library held there).
  explicit ForkLock(Kind kind = Kind::kPlain, void (*reset_in_child)() = nullptr, AtFork at_fork = AtFork::kWaited);
  // A plain lock kept elsewhere (one a caller may take directly), already
  // initialised.
  ForkLock(pthread_mutex_t &adopted, void (*reset_in_child)());
  ForkLock(const ForkLock &) = delete;
  ForkLock &operator=(const ForkLock &) = delete;

  // As std::mutex, for the standard guards and condition_variable_any.
  void lock();
  bool try_lock();
  void unlock();
  // pthread_mutex_lock's, pthread_mutex_timedlock's (deadline on
  // CLOCK_REALTIME) and pthread_mutex_unlock's results.
  int Lock();
  int LockBy(const struct timespec &deadline);
  int Unlock();
  // For pthread_cond waits: the waiter counts as holding the lock throughout.
  pthread_mutex_t *native_handle() { return m_; }

 private:
  void Register(Kind kind, void (*reset_in_child)(), AtFork at_fork, bool adopted);
  void Took();

  pthread_mutex_t own_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_t *m_;
  unsigned slot_ = 0;
};

// fork() for a child that only execs (or _exits) and calls nothing of the
// library: the library's handlers neither wait for its locks nor touch them,
// as with posix_spawn.
pid_t ForkForExec();

}  // namespace inst

#endif
