// Shared pieces of the service-pack operations: the debug marker and handing
// string lists over to C callers.
#ifndef INST_SERVICEPACK_SP_COMMON_H
#define INST_SERVICEPACK_SP_COMMON_H

#include <stdint.h>

#include <string>
#include <vector>

#include "foundation/util_trace.h"

namespace inst::sp {

// "SPDEBUG:" and "SPDISPLAY:" lines are written only while this marker exists.
bool SpDebug();

// A heap array of heap copies; an empty list gives NULL, or an allocated,
// empty array when min_room is not 0. Throws std::bad_alloc.
char **HeapList(const std::vector<std::string> &list, size_t min_room = 0);

}  // namespace inst::sp

#endif
