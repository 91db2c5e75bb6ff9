/*
 * Wraps the pthread mutex and condition calls so that callers need not handle their failures.
 * Lock, unlock and wait errors abort, while setting up a condition reports failure to the caller
 * instead. The pthread calls return their error number, so that is what gets traced, not errno.
 */
#include "pkgdist_lock.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "pkgdist_trace.h"

extern "C" {

void pkgdist_mutex_lock(pthread_mutex_t *m, const char *who) {
  if (const int rc = pthread_mutex_lock(m); rc != 0) {
    PD_ERR_FOR(who, "ERR:%s pthread_mutex_lock failed: %s\n", strerror(rc));
    abort();
  }
}

void pkgdist_mutex_unlock(pthread_mutex_t *m, const char *who) {
  if (const int rc = pthread_mutex_unlock(m); rc != 0) {
    PD_ERR_FOR(who, "ERR:%s pthread_mutex_unlock failed: %s\n", strerror(rc));
    abort();
  }
}

}  // extern "C"

namespace pkgdist {

// The mutex is held again on return, timeout included. True means only that the wait ended,
// perhaps spuriously, so callers must test their own condition again.
bool MutexHold::WaitUntil(pthread_cond_t &cond, const timespec &deadline, const char *call) {
  const int rc = pthread_cond_timedwait(&cond, m_, &deadline);
  if (rc == 0) return true;
  if (rc == ETIMEDOUT) return false;
  PD_ERR_FOR(who_, "ERR:%s: %s failed: %s\n", call, strerror(rc));
  abort();
}

// May also wake without a signal, so it belongs in a loop over the awaited condition.
void MutexHold::Wait(pthread_cond_t &cond) {
  if (const int rc = pthread_cond_wait(&cond, m_); rc != 0) {
    PD_ERR_FOR(who_, "ERR:%s: pthread_cond_wait() failed: %s\n", strerror(rc));
    abort();
  }
}

bool InitMonotonicCond(pthread_cond_t &cond, pthread_condattr_t &attr, const char *who) {
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) {
    PD_ERR_FOR(who, "ERR:%s: pthread_condattr_init() failed: %d(%s)\n", rc, strerror(rc));
    return false;
  }
  // Must come before pthread_cond_init, which takes the clock from the attributes. Deadlines on
  // this clock are not moved by changes to the wall time.
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc != 0) {
    PD_ERR_FOR(who, "ERR:%s: pthread_condattr_setclock() failed: %d(%s)\n", rc, strerror(rc));
    return false;
  }
  rc = pthread_cond_init(&cond, &attr);
  if (rc != 0) {
    PD_ERR_FOR(who, "ERR:%s: pthread_cond_init() failed: %d(%s)\n", rc, strerror(rc));
    return false;
  }
  return true;
}

}  // namespace pkgdist
