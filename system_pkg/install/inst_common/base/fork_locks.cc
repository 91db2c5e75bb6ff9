#include "base/fork_locks.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

namespace inst {
namespace {

// Raised when a library has more process-wide locks.
constexpr unsigned kMaxLocks = 16;

struct Entry {
  pthread_mutex_t *m;
  ForkLock::Kind kind;
  ForkLock::AtFork at_fork;
  bool adopted;
  void (*reset_in_child)();
};

// Written while the library loads, one entry at a time; read by the handlers.
Entry g_entries[kMaxLocks];
std::atomic<unsigned> g_count{0};
pthread_once_t g_handlers_once = PTHREAD_ONCE_INIT;

// How often this thread holds each lock, and all of them together.
thread_local unsigned t_depth[kMaxLocks];
thread_local unsigned t_held;
// Inside ForkForExec.
thread_local bool t_exec_only;

// While a fork takes the locks, a thread that holds none waits here before it
// takes one: the calls under way end and no new one starts, so the fork does
// not chase locks that threads keep taking again. The forking thread holds the
// gate from its prepare handler to its parent handler, so forks of several
// threads take their turns; but one that holds a lock itself does not wait for
// the gate, as the fork holding it may be waiting for that very lock.
std::atomic<bool> g_forking{false};
pthread_mutex_t g_gate = PTHREAD_MUTEX_INITIALIZER;

// What the prepare handler did, for the parent or child handler of the same
// fork (all three run in the forking thread).
struct ForkState {
  bool gate;
  unsigned count;
  bool taken[kMaxLocks];
  bool caller_holds[kMaxLocks];
};
thread_local ForkState t_fork;

// An adopted lock a caller took directly is not in our count; glibc records
// the holder's thread in the mutex.
bool CallerHolds(const Entry &e) {
  return e.adopted && __atomic_load_n(&e.m->__data.__owner, __ATOMIC_RELAXED) == gettid();
}

bool Wanted(unsigned i) {
  const Entry &e = g_entries[i];
  return e.at_fork == ForkLock::AtFork::kWaited && t_depth[i] == 0 && !t_fork.caller_holds[i];
}

void ReleaseTaken() {
  for (unsigned i = t_fork.count; i-- > 0;) {
    if (!t_fork.taken[i]) continue;
    pthread_mutex_unlock(g_entries[i].m);
    t_fork.taken[i] = false;
  }
}

// Takes every lock but those this thread holds. Nested as they are (code
// signing and the cache log under their locks, the log starts compressions
// under its own), no one order suits all: each lock is tried, and at a busy
// one all are let go and that one waited for alone, then the rest tried
// again. Nothing here is a cancellation point.
void Prepare() {
  if (t_exec_only) return;
  const unsigned n = g_count.load(std::memory_order_acquire);
  t_fork.count = n;
  bool holds_one = t_held != 0;
  for (unsigned i = 0; i < n; ++i) {
    t_fork.taken[i] = false;
    t_fork.caller_holds[i] = t_depth[i] == 0 && CallerHolds(g_entries[i]);
    holds_one = holds_one || t_fork.caller_holds[i];
  }
  t_fork.gate = holds_one ? pthread_mutex_trylock(&g_gate) == 0 : pthread_mutex_lock(&g_gate) == 0;
  if (t_fork.gate) g_forking.store(true);
  unsigned first = n;
  for (;;) {
    if (first < n && pthread_mutex_lock(g_entries[first].m) == 0) t_fork.taken[first] = true;
    unsigned busy = n;
    for (unsigned i = 0; i < n && busy == n; ++i) {
      if (!Wanted(i) || t_fork.taken[i] || i == first) continue;
      if (pthread_mutex_trylock(g_entries[i].m) == 0) {
        t_fork.taken[i] = true;
      } else {
        busy = i;
      }
    }
    if (busy == n) return;
    ReleaseTaken();
    first = busy;
  }
}

void Parent() {
  if (t_exec_only) return;
  ReleaseTaken();
  if (!t_fork.gate) return;
  g_forking.store(false);
  pthread_mutex_unlock(&g_gate);
}

void Fresh(pthread_mutex_t *m, ForkLock::Kind kind) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  if (kind == ForkLock::Kind::kRecursive) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The child's one thread: each lock afresh, the state it guards reset, then
// taken again as often as this thread held it in the parent. What this thread
// held is first let go as it was taken, so that a checker of lock use sees it
// go (a recursive lock refuses, as the thread's id changed at the fork; the
// fresh lock mends that).
void Child() {
  if (t_exec_only) return;
  const unsigned n = t_fork.count;
  for (unsigned i = 0; i < n; ++i) {
    const Entry &e = g_entries[i];
    const unsigned held = t_fork.taken[i] || t_fork.caller_holds[i] ? 1 : t_depth[i];
    for (unsigned k = 0; k < held; ++k) pthread_mutex_unlock(e.m);
    Fresh(e.m, e.kind);
    t_fork.taken[i] = false;
  }
  g_forking.store(false);
  if (t_fork.gate) pthread_mutex_unlock(&g_gate);
  Fresh(&g_gate, ForkLock::Kind::kPlain);
  for (unsigned i = 0; i < n; ++i) {
    if (g_entries[i].reset_in_child != nullptr) g_entries[i].reset_in_child();
  }
  for (unsigned i = 0; i < n; ++i) {
    const unsigned times = t_fork.caller_holds[i] ? 1 : t_depth[i];
    for (unsigned k = 0; k < times; ++k) pthread_mutex_lock(g_entries[i].m);
  }
}

void InstallHandlers() { pthread_atfork(Prepare, Parent, Child); }

// Before a thread that holds no lock takes one: not while a fork takes them.
// One that holds a lock goes on, or the fork would wait for it for good; so
// does a caller that took an adopted lock directly (and runs rpm under it).
void PassGate() {
  if (t_held != 0 || !g_forking.load(std::memory_order_acquire)) return;
  const unsigned n = g_count.load(std::memory_order_acquire);
  for (unsigned i = 0; i < n; ++i) {
    if (CallerHolds(g_entries[i])) return;
  }
  pthread_mutex_lock(&g_gate);
  pthread_mutex_unlock(&g_gate);
}

}  // namespace

ForkLock::ForkLock(Kind kind, void (*reset_in_child)(), AtFork at_fork) : m_(&own_) {
  if (kind == Kind::kRecursive) Fresh(&own_, kind);
  Register(kind, reset_in_child, at_fork, false);
}

ForkLock::ForkLock(pthread_mutex_t &adopted, void (*reset_in_child)()) : m_(&adopted) {
  Register(Kind::kPlain, reset_in_child, AtFork::kWaited, true);
}

void ForkLock::Register(Kind kind, void (*reset_in_child)(), AtFork at_fork, bool adopted) {
  const unsigned slot = g_count.load(std::memory_order_relaxed);
  if (slot >= kMaxLocks) abort();
  g_entries[slot] = Entry{m_, kind, at_fork, adopted, reset_in_child};
  slot_ = slot;
  g_count.store(slot + 1, std::memory_order_release);
  pthread_once(&g_handlers_once, InstallHandlers);
}

void ForkLock::Took() {
  ++t_depth[slot_];
  ++t_held;
}

int ForkLock::Lock() {
  PassGate();
  const int rc = pthread_mutex_lock(m_);
  if (rc == 0) Took();
  return rc;
}

int ForkLock::LockBy(const struct timespec &deadline) {
  PassGate();
  const int rc = pthread_mutex_timedlock(m_, &deadline);
  if (rc == 0) Took();
  return rc;
}

int ForkLock::Unlock() {
  --t_depth[slot_];
  --t_held;
  return pthread_mutex_unlock(m_);
}

void ForkLock::lock() {
  if (const int rc = Lock(); rc != 0) throw std::system_error(rc, std::generic_category());
}

bool ForkLock::try_lock() {
  if (pthread_mutex_trylock(m_) != 0) return false;
  Took();
  return true;
}

void ForkLock::unlock() { (void)Unlock(); }

pid_t ForkForExec() {
  t_exec_only = true;
  const pid_t pid = fork();
  t_exec_only = false;
  return pid;
}

}  // namespace inst
