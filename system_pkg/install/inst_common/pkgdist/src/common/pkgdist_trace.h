/* Trace output of the distribution libraries.
 *
 * Messages that begin "ERR:" go to the error trace buffer, every other one to the
 * library buffer (both opened by the control initialisation of the library). The
 * debug echo to standard error shows errors from verbosity 1 and each
 * informational message from the level its call names.
 *
 * Trace-point ids are unique per library and below its declared count: every
 * source file defines PKGDIST_TP_BASE (one of the ranges below) before it traces,
 * and each trace call in the file takes the next id of its range. */
#ifndef PKGDIST_TRACE_H
#define PKGDIST_TRACE_H
#include <stdint.h>

#include "platform/krono.h"

#ifdef __cplusplus
extern "C" {
#endif

extern krono_hdl_t G_pkgdist_krono_err_hdl;
extern krono_hdl_t G_pkgdist_krono_lib_hdl;

/* Writes one formatted message to its buffer and echoes it. level: echo level of
 * an informational message (errors always echo from verbosity 1). */
void pkgdist_trace(uint32_t tp, uint32_t level, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6), visibility("hidden")));

#ifdef __cplusplus
}
#endif

/* Ranges of trace-point ids, PKGDIST_TP_SPAN per source file. The send library
 * declares 453 points: the shared files from 0, control send from 100 to 339,
 * data send from 340. The receive library declares 361: the shared files from
 * 0, its own files from 60. */
enum {
  PKGDIST_TP_SPAN = 30,
  PKGDIST_TP_DB = 0,
  PKGDIST_TP_CLIENT = 30,
  PKGDIST_TP_CS_INIT = 100,
  PKGDIST_TP_CS_STORE = 130,
  PKGDIST_TP_CS_API = 160,
  PKGDIST_TP_CS_REASM = 190,
  PKGDIST_TP_CS_THREAD = 220,
  PKGDIST_TP_CS_NODE = 250,
  PKGDIST_TP_CS_ACK = 280,
  PKGDIST_TP_CS_DELIVER = 310
};

/* The next trace-point id of this source file. */
#define PD_TP() ((uint32_t)(PKGDIST_TP_BASE + __COUNTER__))

/* At the end of a source file that traces: its ids stayed within its range. */
#define PD_TP_CHECK() static_assert(__COUNTER__ < PKGDIST_TP_SPAN, "trace points overflow this file's range")

/* Error message: the format begins "ERR:%s" and the function's name is passed
 * for that first %s. */
#define PD_ERR(fmt, ...) pkgdist_trace(PD_TP(), 1, __func__, __LINE__, fmt, __func__, ##__VA_ARGS__)
/* Informational message echoed from verbosity `level`. */
#define PD_INFO(level, fmt, ...) pkgdist_trace(PD_TP(), (level), __func__, __LINE__, fmt, ##__VA_ARGS__)
/* A message whose arguments the caller gives in full (the lock-failure texts). */
#define PD_TRACE_RAW(fmt, ...) pkgdist_trace(PD_TP(), 1, __func__, __LINE__, fmt, ##__VA_ARGS__)

#endif
