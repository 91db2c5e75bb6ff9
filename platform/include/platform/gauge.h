/* Statistics registry: named tables of 32-bit cells that callers update in place. */
#ifndef PLATFORM_GAUGE_H
#define PLATFORM_GAUGE_H
#include <pthread.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The one process-wide lock of every statistics update. */
extern pthread_mutex_t atomic_mutex;

/* Table kinds. */
enum {
  GAUGE_KIND_TRANSPORT_COUNTERS = 0, /* 5 x u32 per row, word 0 counts */
  GAUGE_KIND_SERVER_COUNTERS = 1,    /* 5 x u32 per row, word 0 counts */
  GAUGE_KIND_HISTOGRAM = 31,         /* 8 x u32 buckets per row */
  GAUGE_KIND_WATERMARK = 32          /* one gauge_watermark per row */
};

typedef struct gauge_row {
  const char *name;
  uint64_t flags;
} gauge_row;

/* Cell layout of a watermark row. flags bit 0 = high-water, bit 1 = low-water. */
typedef struct gauge_watermark {
  uint32_t cur;
  uint32_t mark;
  uint32_t flags;
  uint32_t pad;
  uint64_t mark_time;
} gauge_watermark;

/* Registers table `table` of `group` for program `prog`; on success *handle points
 * at a zeroed block of cells that lives for the process. Non-zero on failure,
 * *handle untouched. options points at the options word(s). */
int gauge_register(const char *group, const char *table, const char *prog, uint32_t kind, const uint32_t *options,
                   const gauge_row *rows, uint32_t row_count, uint32_t **handle);

#ifdef __cplusplus
}
#endif
#endif
