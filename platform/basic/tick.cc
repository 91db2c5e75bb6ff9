/*
 * Reads the monotonic clock as a single count of nanoseconds.
 */
#include "platform/tick.h"

#include <time.h>

extern "C" uint64_t tick_get_stamp_fast(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}
