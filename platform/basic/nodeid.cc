/*
 * Allocates, prints and frees small records of rack, slot and cpu. A record from either create
 * function belongs to the caller, who gives it back to nodeid_destroy. Failures come back as errno
 * values, and the create functions then leave the output pointer unwritten.
 */
#include "platform/nodeid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" int nodeid_create(uint32_t rack, uint32_t slot, uint32_t cpu, nodeid** out) {
  if (out == nullptr) return EINVAL;
  auto* id = static_cast<nodeid*>(malloc(sizeof(nodeid)));
  if (id == nullptr) return ENOMEM;
  id->rack = rack;
  id->slot = slot;
  id->cpu = cpu;
  *out = id;
  return 0;
}

extern "C" int nodeid_create0(const nodeid* rec, nodeid** out) {
  return rec != nullptr ? nodeid_create(rec->rack, rec->slot, rec->cpu, out) : nodeid_create(0, 0, 0, out);
}

extern "C" int nodeid_destroy(nodeid* id) {
  if (id == nullptr) return EINVAL;
  free(id);
  return 0;
}

extern "C" int nodeid_to_str_external(const nodeid* id, char* buf, uint32_t len) {
  if (id == nullptr || buf == nullptr || len == 0) return EINVAL;
  const int n = snprintf(buf, len, "%u/%u/CPU%u", id->rack, id->slot, id->cpu);
  // snprintf returns the length it wanted: "0/3/CPU1" is 8 characters and needs 9 bytes. When the
  // text is cut short the buffer still ends in a terminator, but the result is ERANGE.
  return n < 0 || static_cast<uint32_t>(n) >= len ? ERANGE : 0;
}
