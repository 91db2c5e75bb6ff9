/* The distribution libraries' mutex calls: a lock or unlock failure is traced
 * ("ERR:%s pthread_mutex_lock failed: %s" with the caller's name) and ends the
 * process, so no caller goes on without the hold it asked for. Compiled into
 * both distribution libraries. */
#ifndef PKGDIST_LOCK_H
#define PKGDIST_LOCK_H
#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `who` names the caller in the trace. */
void pkgdist_mutex_lock(pthread_mutex_t *m, const char *who);
void pkgdist_mutex_unlock(pthread_mutex_t *m, const char *who);

#ifdef __cplusplus
}

namespace pkgdist {

// Scoped hold of a mutex. Unlock()/Lock() let it go around calls that must run
// without it; the waits run with it held, as the condition calls need.
class MutexHold {
 public:
  MutexHold(pthread_mutex_t &m, const char *who) : m_(&m), who_(who) { Lock(); }
  ~MutexHold() {
    if (held_) Unlock();
  }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

  void Lock() {
    pkgdist_mutex_lock(m_, who_);
    held_ = true;
  }
  void Unlock() {
    held_ = false;
    pkgdist_mutex_unlock(m_, who_);
  }

  // Waits on `cond` until `deadline` (on the clock the condition was made
  // with): false when the deadline passed. Any other failure is traced with
  // `call` as the name of the failed call and ends the process.
  bool WaitUntil(pthread_cond_t &cond, const timespec &deadline, const char *call = "pthread_cond_timedwait()");
  // Waits on `cond` without a deadline; a failure ends the process likewise.
  void Wait(pthread_cond_t &cond);

 private:
  pthread_mutex_t *m_;
  const char *who_;
  bool held_ = false;
};

// Makes `cond` wait on the monotonic clock (its attributes in `attr`, which the
// waits' deadlines are read from); a failure is traced for `who`. False then.
bool InitMonotonicCond(pthread_cond_t &cond, pthread_condattr_t &attr, const char *who);

// Lets a held mutex go for a scope and takes it back at the end.
class MutexRelease {
 public:
  explicit MutexRelease(MutexHold &hold) : hold_(hold) { hold_.Unlock(); }
  ~MutexRelease() { hold_.Lock(); }
  MutexRelease(const MutexRelease &) = delete;
  MutexRelease &operator=(const MutexRelease &) = delete;

 private:
  MutexHold &hold_;
};

}  // namespace pkgdist
#endif
#endif
