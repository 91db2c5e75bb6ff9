// Shared pieces of the context framework: its message helper and the steps the
// event and timer code both use.
#ifndef INST_CONTEXT_INSTCM_INTERNAL_H
#define INST_CONTEXT_INSTCM_INTERNAL_H

#include <cerrno>
#include <cstdio>

#include "base/trace_site.h"
#include "instcm.h"
#include "instcomm_log.h"
#include "instcomm_util.h"

// One message of the framework: a record on its trace handle under the call
// site's own trace-point id (a handle not yet opened is accepted) and an
// install-log entry.
#define INSTCM_MSG(letters, ...)                                                                 \
  do {                                                                                           \
    const int instcm_saved_errno_ = errno;                                                       \
    krono_internal(instcm_gl.krono_hdl, INST_TRACE_SITE(), instcomm_trace_record_words(letters), \
                   instcomm_trace_string_flag(letters), (letters), __VA_ARGS__);                 \
    errno = instcm_saved_errno_;                                                                 \
    (void)instcomm_log(__VA_ARGS__);                                                             \
  } while (0)

#define INSTCM_NULL_ARG() INSTCM_MSG("sd", "Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__)

#define INSTCM_NOT_INIT(func) fprintf(stderr, "ERROR! %s instcm lib not initialized rc: %d\n", (func), EINVAL)

namespace inst::instcm {

// The callback step: runs the context's callback for evt and, when it answers
// true, puts the context (back) on evt, arming its time-out on first use.
int InvokeUserCb(instcm_cxt* cxt, instcm_evt* evt);

// Frees the context's timer leaf, if any.
void DropTimer(instcm_cxt* cxt);

}  // namespace inst::instcm

#endif
