// Writes one message of the utilities to trace and install log under a trace
// point of its own: a file defines kTraceBase and kTraceEnd (its range of ids)
// and ends with INST_TRACE_RANGE_CHECK().
#ifndef INST_RUNNER_TRACE_SITE_H
#define INST_RUNNER_TRACE_SITE_H

#include "instcomm_util.h"

#define INST_TRACE(letters, ...) instcomm_util_trace(kTraceBase + __COUNTER__, letters, __VA_ARGS__)
#define INST_TRACE_RANGE_CHECK() \
  static_assert(kTraceBase + __COUNTER__ <= kTraceEnd, "trace points of this file overflow their range")

#endif
