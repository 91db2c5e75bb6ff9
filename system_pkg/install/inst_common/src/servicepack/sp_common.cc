/*
 * Looks for a marker file that turns on extra trace lines, and turns string vectors into heap
 * arrays that C callers can own.
 */
#include "servicepack/sp_common.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "bundle/bundle_util.h"
#include "runner/runner_settings.h"

namespace inst::sp {

bool SpDebug() { return inst::runner::RootMarkerPresent("/tmp/enable_sp_debugs"); }

char **HeapList(const std::vector<std::string> &list, size_t min_room) {
  if (!list.empty() || min_room == 0) return inst::bundle::DupList(list);
  // One zeroed slot gives an empty list an address of its own, so it differs from NULL.
  char **out = static_cast<char **>(calloc(1, sizeof(char *)));
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

}  // namespace inst::sp
