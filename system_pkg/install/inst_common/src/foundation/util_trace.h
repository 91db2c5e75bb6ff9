// Messages of the install utilities: each call site writes to the utilities'
// trace handle under a trace-point id of its own, and to the install log.
#ifndef INST_FOUNDATION_UTIL_TRACE_H
#define INST_FOUNDATION_UTIL_TRACE_H

#include <errno.h>

#include "base/trace_site.h"
#include "foundation/install_log.h"
#include "instcomm_util.h"

// letters name the arguments ('d' 32-bit, 'D' 64-bit, 's' string); the
// arguments are evaluated twice, so pass none with side effects.
#define INST_TRACE(letters, ...) instcomm_util_trace(INST_TRACE_SITE(), letters, __VA_ARGS__)

// As INST_TRACE, the install-log entry going into batch (an
// instcomm::install_log::Batch): for a line per entry of a long list.
#define INST_TRACE_BATCHED(batch, letters, ...)                                             \
  do {                                                                                      \
    if (cu_krono_hdl != NULL) {                                                             \
      const int inst_saved_errno_ = errno;                                                  \
      krono_internal(cu_krono_hdl, INST_TRACE_SITE(), instcomm_trace_record_words(letters), \
                     instcomm_trace_string_flag(letters), (letters), __VA_ARGS__);          \
      errno = inst_saved_errno_;                                                            \
    }                                                                                       \
    (batch).Add(__VA_ARGS__);                                                               \
  } while (0)

#endif
