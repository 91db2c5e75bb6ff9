/* Node identity: rack, slot and CPU of a card. */
#ifndef PLATFORM_NODEID_H
#define PLATFORM_NODEID_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* The first three members are read directly by callers. */
typedef struct nodeid {
  uint32_t rack;
  uint32_t slot;
  uint32_t cpu;
} nodeid;

int nodeid_create(uint32_t rack, uint32_t slot, uint32_t cpu, nodeid **out);
/* A node id object made from a node id record (copied), such as the one the
 * platform-local service delivers; a NULL record makes the empty one (all zero). */
int nodeid_create0(const nodeid *rec, nodeid **out);
int nodeid_destroy(nodeid *id);
/* Printable name, at most len bytes with the terminator; 0 on success. */
int nodeid_to_str_external(const nodeid *id, char *buf, uint32_t len);

#ifdef __cplusplus
}
#endif
#endif
