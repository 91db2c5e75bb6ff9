// Shared pieces of the service-pack operations: the debug marker, the status
// values, and handing string lists over to C callers.
#ifndef INST_SERVICEPACK_SP_COMMON_H
#define INST_SERVICEPACK_SP_COMMON_H

#include <stdint.h>

#include <string>
#include <vector>

#include "foundation/util_trace.h"
#include "instcomm_status.h"

namespace inst::sp {

// "SPDEBUG:" and "SPDISPLAY:" lines are written only while this marker exists.
bool SpDebug();

inline uint64_t Failed() { return instcomm_status_error(INSTCOMM_E_FAILED); }
inline uint64_t NoMemory() { return instcomm_status_error(INSTCOMM_E_NOMEM); }
inline uint64_t Invalid() { return instcomm_status_error(INSTCOMM_E_INVALID); }
inline uint64_t NoAccess() { return instcomm_status_error(INSTCOMM_E_ACCESS); }

// A heap array of heap copies with room for at least min_room entries (so an
// empty list can still be an allocated array); throws std::bad_alloc.
char **HeapList(const std::vector<std::string> &list, size_t min_room = 0);

// The strings of a C list (NULL entries as empty texts).
std::vector<std::string> FromC(char *const *list, size_t count);

}  // namespace inst::sp

#endif
