// Test support for the C boundary: the test program's global operator new,
// made to fail or to stop on demand inside one exported call, and the two
// checks built on it. Only the calling thread's allocations count, so
// event-loop threads go on as usual.
#ifndef PKGDIST_ALLOC_FAULT_H
#define PKGDIST_ALLOC_FAULT_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

namespace pkgdist::testing {

// The allocation after `n` more on this thread throws std::bad_alloc; once.
void FailAllocationAfter(long n);
// The allocation after `n` more on this thread sets *stopped, waits for
// *released and then throws std::bad_alloc.
void StopAllocationAfter(long n, std::atomic<bool> *stopped, std::atomic<bool> *released);
// No fault is armed on this thread any more; true when the armed one fired.
bool DisarmAllocationFault();

// An exported call on transaction `xact`, and what it needs first.
struct ExportedCall {
  const char *name;
  std::function<uint64_t(uint32_t xact)> run;
  std::function<void(uint32_t xact)> prepare;  // may be empty
};

// For each call and each allocation it makes: with that one failing, the call
// gives PKGDIST_ERR_NOMEM (or PKGDIST_ERR_SYS, where the platform's event channel
// reports its own failure), and the same call then works, so the failed one
// held nothing. Returns how many failures came back as PKGDIST_ERR_NOMEM.
int CheckEveryAllocationFailure(const std::vector<ExportedCall> &calls);

// A thread stopped at the first allocation of `call` and cancelled there: the
// call holds the cancel off and ends with its failure, and the thread's next
// call acts on it as it starts; the thread ends as cancelled, and `next` then
// gives 0.
void CheckCancelledCallUnwinds(const std::function<uint64_t()> &call, const std::function<uint64_t()> &next);

}  // namespace pkgdist::testing

#endif
