/* Trace and statistics glue of the install utilities: the utilities' trace
 * handle and statistics tables, their initialiser, and the helper that writes
 * every message to the trace ring and to the install log. */
#ifndef INSTCOMM_UTIL_H
#define INSTCOMM_UTIL_H
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "instcomm_log.h"
#include "instcomm_stats.h"
#include "platform/krono.h"
#ifdef __cplusplus
extern "C" {
#endif

struct wheel;

/* NULL until instcomm_util_init filled them; never closed. */
extern krono_hdl_t cu_krono_hdl;         /* trace handle "instcomm_util" */
extern uint32_t *icu_rpm_op_counter_hdl; /* "ICU_RPM_OP_Counters" (counter rows) */
extern uint32_t *icu_rpm_op_time_hdl;    /* "ICU_RPM_OP_Timers" (histogram rows) */

/* Rows of both utilities tables. */
#define ICU_RPM_OP_ROW_SELF_TEST_QUERY 0u
#define ICU_RPM_OP_ROW_QUERY_FILES_IN_RPM 1u

/* Trace ring size and trace-point count of the library. */
#define INSTCOMM_UTIL_TRACE_ENTRIES 40000u
#define INSTCOMM_UTIL_TRACE_POINTS 1722u

/* Record size of a trace record in 32-bit words: 4, plus 1 per 'd' (32-bit
 * argument) and 2 per 'D' (64-bit argument); 's' (string) adds nothing. */
static inline uint32_t instcomm_trace_record_words(const char *letters) {
  uint32_t words = 4;
  for (; letters != NULL && *letters != '\0'; ++letters) {
    if (*letters == 'd')
      words += 1;
    else if (*letters == 'D')
      words += 2;
  }
  return words;
}

/* 1 exactly when the letters hold an 's'. */
static inline int instcomm_trace_string_flag(const char *letters) {
  for (; letters != NULL && *letters != '\0'; ++letters) {
    if (*letters == 's') return 1;
  }
  return 0;
}

/* Writes one message of the utilities twice: as a record on cu_krono_hdl when it
 * is open (errno kept across the call), then with instcomm_log whether or not it
 * is. letters names the arguments in order ('d' 32-bit, 'D' 64-bit, 's' string).
 * The arguments are evaluated twice: pass none with side effects.
 * tp_id is the call site's own trace-point id, below INSTCOMM_UTIL_TRACE_POINTS.
 *   instcomm_util_trace(tp, "sd", "open %s failed: %d\n", p, e); */
#define instcomm_util_trace(tp_id, letters, ...)                                            \
  do {                                                                                      \
    if (cu_krono_hdl != NULL) {                                                             \
      const int instcomm_saved_errno_ = errno;                                              \
      krono_internal(cu_krono_hdl, (uint32_t)(tp_id), instcomm_trace_record_words(letters), \
                     instcomm_trace_string_flag(letters), (letters), __VA_ARGS__);          \
      errno = instcomm_saved_errno_;                                                        \
    }                                                                                       \
    (void)instcomm_log(__VA_ARGS__);                                                        \
  } while (0)

/* Statistics around one measured RPM operation (self test query: row 0; listing
 * the files of a package file: row 1). Time stamps are read only while the
 * histogram table is registered; each table is updated only while its handle is
 * non-NULL. */
typedef struct instcomm_util_op {
  uint64_t start;
  int timed;
} instcomm_util_op;

static inline instcomm_util_op instcomm_util_op_begin(void) {
  instcomm_util_op op;
  op.timed = icu_rpm_op_time_hdl != NULL;
  op.start = op.timed ? tick_get_stamp_fast() : 0;
  return op;
}

static inline void instcomm_util_op_end(uint32_t row, instcomm_util_op op) {
  instcomm_counter_bump(icu_rpm_op_counter_hdl, row);
  if (op.timed) instcomm_histogram_record(icu_rpm_op_time_hdl, row, op.start);
}

/* Opens the trace handle (and enables it on loop when loop is non-NULL), then
 * registers the two statistics tables of group "INSTCOMM_UTIL". Returns 1 when
 * the trace handle could not be opened or enabled, otherwise the result of the
 * second registration (0 on success). Call once at program start. */
int instcomm_util_init(void *trace_arg, struct wheel *loop);

/* Copies the text file at path into trace and log under "title:". Returns 0. */
int instcomm_dump_file_to_trace(const char *title, const char *path);

/* Makes the tracing facility dump its buffers by touching every "krono.ctrl"
 * below dir. 0, 0x815 when dir does not exist, 0x803 for a NULL dir, or
 * non-zero when some control file could not be touched. */
uint64_t instcomm_dump_kronos(const char *dir);

/* strdup(s), with one line about the copy appended to "/var/log/inst_strdup_log". */
char *instcomm_track_STRDUP(const char *where, int line, const char *s);

#ifdef __cplusplus
}
#endif
#endif
