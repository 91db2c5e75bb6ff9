/* Monotonic time stamps for every time-out, pacing period and histogram. */
#ifndef PLATFORM_TICK_H
#define PLATFORM_TICK_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Nanoseconds of CLOCK_MONOTONIC; cheap, callable from any thread. */
uint64_t tick_get_stamp_fast(void);

#ifdef __cplusplus
}
#endif
#endif
