/* Statistics cells: counter rows of five 32-bit words (word 0 counts) and
 * histogram rows of eight 32-bit buckets, in blocks handed out by the platform's
 * statistics registry. Each translation unit gets its own copy of the helpers. */
#ifndef INSTCOMM_STATS_H
#define INSTCOMM_STATS_H
#include <pthread.h>
#include <stdint.h>

#include "platform/gauge.h"
#include "platform/tick.h"
#ifdef __cplusplus
extern "C" {
#endif

#define INSTCOMM_COUNTER_ROW_WORDS 5u
#define INSTCOMM_HISTOGRAM_ROW_WORDS 8u

/* Adds n to *cell under the process-wide statistics mutex and returns the value
 * the cell held before (wraps modulo 2^32). */
static inline uint32_t atomic_counter_add(uint32_t *cell, int n) {
  pthread_mutex_lock(&atomic_mutex);
  const uint32_t before = *cell;
  *cell = before + (uint32_t)n;
  pthread_mutex_unlock(&atomic_mutex);
  return before;
}

/* Bucket of a duration measured by two tick readings a and b (order free):
 * 0 under 10 us, 1 under 100 us, ... 6 under 10 s, 7 for 10 s and more. */
static inline uint32_t instcomm_histogram_bucket(uint64_t a, uint64_t b) {
  uint64_t t = a > b ? a - b : b - a;
  uint64_t limit = 9999u;
  uint32_t k = 0;
  while (k < 7u && t > limit) {
    limit = limit * 10u + 9u;
    ++k;
  }
  return k;
}

/* Counts one event in word 0 of counter row `row`; nothing while block is NULL. */
static inline void instcomm_counter_bump(uint32_t *block, uint32_t row) {
  if (block != NULL) (void)atomic_counter_add(&block[row * INSTCOMM_COUNTER_ROW_WORDS], 1);
}

/* Sorts the duration from `start` to now into histogram row `row`. */
static inline void instcomm_histogram_record(uint32_t *block, uint32_t row, uint64_t start) {
  if (block == NULL) return;
  const uint32_t k = instcomm_histogram_bucket(start, tick_get_stamp_fast());
  (void)atomic_counter_add(&block[row * INSTCOMM_HISTOGRAM_ROW_WORDS + k], 1);
}

#ifdef __cplusplus
}
#endif
#endif
