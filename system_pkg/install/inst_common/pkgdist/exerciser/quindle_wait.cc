// Polling waits of the case bodies, and the bounds of their message counts.
#include "quindle.h"

// Checks fail and then the budget before each sleep; failures are not looked at once ok has
// reached target. The budget counts rounds and must start at 1 or more: with 5 rounds of 100 ms,
// four sleeps pass and the fifth round trips the check.
void pkgdist_tc_wait(const std::atomic<uint32_t> &ok, const std::atomic<uint32_t> &fail, uint32_t target,
                     uint32_t budget, pkgdist_wait_kind kind) {
  const bool status = kind == pkgdist_wait_kind::kStatus;
  const int poll = tkit_get_int_var("WAIT_POLL_MS", 0, 100);
  // A value outside 1 to 100 is not clamped: 0 and 250 both give 100.
  const uint32_t poll_ms = poll >= 1 && poll <= 100 ? static_cast<uint32_t>(poll) : 100;
  while (ok.load() < target) {
    const uint32_t failed = fail.load();
    if (status) {
      PKGDIST_TC_CHECK(failed == 0, "%d status callbacks reported failure with send\n", failed);
    } else {
      PKGDIST_TC_CHECK(failed == 0, "%d nodes reported failed in result msg\n", failed);
    }
    --budget;
    if (status) {
      PKGDIST_TC_CHECK(budget != 0, "timed out receive of status callback - received %d expected %d\n", ok.load(),
                       target);
    } else {
      PKGDIST_TC_CHECK(budget != 0, "timed out receive of result msg from nodes - received %d expected %d\n", ok.load(),
                       target);
    }
    tkit_sleep(poll_ms);
  }
}

uint32_t pkgdist_tc_msg_cnt(const char *var, int dflt, uint32_t msg_size) {
  const int cnt = var != nullptr ? tkit_get_int_var(var, 0, dflt) : dflt;
  // Message i of n is msg_size - n + i bytes long and must hold its head.
  const int most = static_cast<int>(msg_size - PKGDIST_TC_MSG_HEAD);
  // The default is checked like a configured value. When the size does not exceed the head, a
  // count of 1 still passes.
  PKGDIST_TC_CHECK(cnt >= 1 && cnt <= (most > 0 ? most : 1), "%s=%d out of range 1 to %d for %d-byte messages\n",
                   var != nullptr ? var : "count", cnt, most > 0 ? most : 1, msg_size);
  return static_cast<uint32_t>(cnt);
}
