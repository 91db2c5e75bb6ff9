/* Trace output of the distribution libraries.
 *
 * Messages that begin "ERR:" go to the error trace buffer, every other one to the
 * library buffer (both opened by the control initialisation of the library). The
 * debug echo to standard error shows errors from verbosity 1 and each
 * informational message from the level its call names. */
#ifndef PKGDIST_TRACE_H
#define PKGDIST_TRACE_H
#include <stdint.h>

#include "platform/krono.h"

#ifdef __cplusplus
#include "base/trace_site.h"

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

/* Every call of these macros is its own trace point: INST_TRACE_SITE() gives it
 * an id unique within the library, so no file numbers its points by hand. */

/* A message traced for the function named `who` (a helper tracing for its
 * caller): the format begins with the %s that who fills. */
#define PD_TRACE_FOR(level, who, fmt, ...) \
  pkgdist_trace(INST_TRACE_SITE(), (level), (who), __LINE__, fmt, (who), ##__VA_ARGS__)
/* The same without who among the arguments. */
#define PD_INFO_FOR(level, who, fmt, ...) pkgdist_trace(INST_TRACE_SITE(), (level), (who), __LINE__, fmt, ##__VA_ARGS__)

/* Error message: the format begins "ERR:%s" and the function's name is passed
 * for that first %s. */
#define PD_ERR(fmt, ...) PD_TRACE_FOR(1, __func__, fmt, ##__VA_ARGS__)
#define PD_ERR_FOR(who, fmt, ...) PD_TRACE_FOR(1, who, fmt, ##__VA_ARGS__)
/* Informational message echoed from verbosity `level`. */
#define PD_INFO(level, fmt, ...) PD_INFO_FOR(level, __func__, fmt, ##__VA_ARGS__)
/* A message whose arguments the caller gives in full (the lock-failure texts). */
#define PD_TRACE_RAW(fmt, ...) PD_INFO_FOR(1, __func__, fmt, ##__VA_ARGS__)

#endif
