// Messages of the RPM layer, each call site with a trace point of its own.
// RPM_TRACE writes a record on the layer's own trace handle (the facility drops
// it while the handle is NULL); RPM_LOG writes the same record and the line to
// the install log. RPM_UTIL_LOG is for the messages that the utilities' handle
// carries: a record there while it is open, and the install-log line.
#ifndef INST_RPM_RPM_LOG_H
#define INST_RPM_RPM_LOG_H

#include <errno.h>

#include "instcomm_log.h"
#include "instcomm_rpm.h"
#include "instcomm_util.h"
#include "base/trace_site.h"

#define RPM_TRACE(letters, ...)                                                                       \
  do {                                                                                                \
    const int rpm_saved_errno_ = errno;                                                               \
    krono_internal(instcomm_rpm_krono_hdl_g, INST_TRACE_SITE(), instcomm_trace_record_words(letters), \
                   instcomm_trace_string_flag(letters), (letters), __VA_ARGS__);                      \
    errno = rpm_saved_errno_;                                                                         \
  } while (0)

#define RPM_UTIL_LOG(letters, ...) instcomm_util_trace(INST_TRACE_SITE(), letters, __VA_ARGS__)

#define RPM_LOG(letters, ...)        \
  do {                               \
    RPM_TRACE(letters, __VA_ARGS__); \
    (void)instcomm_log(__VA_ARGS__); \
  } while (0)

#endif
