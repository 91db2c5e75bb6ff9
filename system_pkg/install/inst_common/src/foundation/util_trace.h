// Messages of the install utilities: each call site writes to the utilities'
// trace handle under a trace-point id of its own, and to the install log.
#ifndef INST_FOUNDATION_UTIL_TRACE_H
#define INST_FOUNDATION_UTIL_TRACE_H

#include "base/trace_site.h"
#include "instcomm_util.h"

// letters name the arguments ('d' 32-bit, 'D' 64-bit, 's' string); the
// arguments are evaluated twice, so pass none with side effects.
#define INST_TRACE(letters, ...) instcomm_util_trace(INST_TRACE_SITE(), letters, __VA_ARGS__)

#endif
