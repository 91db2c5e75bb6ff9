// Messages of the RPM layer. RPM_TRACE writes a record on the layer's own trace
// handle (the facility drops it while the handle is NULL); RPM_LOG writes the
// same record and the line to the install log. Messages that the utilities'
// handle carries use INST_TRACE of runner/trace_site.h. A file defines
// kTraceBase and kTraceEnd and ends with INST_TRACE_RANGE_CHECK().
#ifndef INST_RPM_RPM_LOG_H
#define INST_RPM_RPM_LOG_H

#include <errno.h>

#include "instcomm_log.h"
#include "instcomm_rpm.h"
#include "instcomm_util.h"
#include "runner/trace_site.h"

#define RPM_TRACE(letters, ...)                                                                         \
  do {                                                                                                  \
    const int rpm_saved_errno_ = errno;                                                                 \
    krono_internal(instcomm_rpm_krono_hdl_g, kTraceBase + __COUNTER__, instcomm_trace_record_words(letters), \
                   instcomm_trace_string_flag(letters), (letters), __VA_ARGS__);                        \
    errno = rpm_saved_errno_;                                                                           \
  } while (0)

#define RPM_LOG(letters, ...)                 \
  do {                                        \
    RPM_TRACE(letters, __VA_ARGS__);          \
    (void)instcomm_log(__VA_ARGS__);          \
  } while (0)

#endif
