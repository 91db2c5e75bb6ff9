// The body of the RPM layer's worker thread: one guarded run of the rpm runner
// (runner/rpm_policy.h), and the starter of detached threads.
#include <pthread.h>
#include <stdlib.h>

#include <memory>

#include "instcomm_runner.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "runner/child_run.h"
#include "runner/rpm_policy.h"
#include "foundation/util_trace.h"

namespace {

struct ArgFree {
  void operator()(rpm_cmd_thread_arg *a) const {
    free(a->cmd);
    free(a);
  }
};

void *RunWorker(rpm_cmd_thread_arg *raw) {
  std::unique_ptr<rpm_cmd_thread_arg, ArgFree> arg(raw);
  // Cancellation is kept to the waits for the command (and the stall), so a
  // cancel never lands inside the logger or the allocator.
  const bool cancel_setup_failed = pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr) != 0 ||
                                   pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr) != 0;
  inst::runner::CancellableWaits waits;
  if (cancel_setup_failed) INST_TRACE("", "Failed to set cancel type of thread to asynchronous\n");

  inst::runner::RpmJob job;
  job.line = arg->cmd;
  job.debug = arg->debug != 0;
  uint8_t stalled = 0;
  const uint64_t result = inst::runner::RpmRunGuarded(job, &stalled);
  return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

}  // namespace

extern "C" void *wsystem_wrap(void *arg) {
  if (arg == nullptr) return reinterpret_cast<void *>(static_cast<intptr_t>(-1));
  auto *a = static_cast<rpm_cmd_thread_arg *>(arg);
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  return inst::CallGuarded(reinterpret_cast<void *>(static_cast<intptr_t>(failed)),
                           reinterpret_cast<void *>(static_cast<intptr_t>(failed)), [&] { return RunWorker(a); });
}

extern "C" int inst_pthread_create(void *(*start)(void *), void *arg) {
  const inst::CancelHold exported;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    pthread_t tid;
    rc = pthread_create(&tid, &attr, start, arg);
  }
  pthread_attr_destroy(&attr);
  return rc;
}
