/* Inter-thread channels: an unbounded FIFO of record pointers whose
 * descriptor is readable exactly while records wait, so an event loop
 * (wheel_attach_tubo_handle) wakes for every put and none is lost in a race
 * with the drain. Every call is thread-safe. */
#ifndef PLATFORM_TUBO_H
#define PLATFORM_TUBO_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct tubo_handle tubo_handle;

/* A new empty channel in *out. size_hint is the expected depth, not a limit;
 * flags and the reserved words must be 0. 0, or EINVAL, ENOMEM, or the
 * eventfd error (*out untouched). */
int tubo_handle_create(uint32_t size_hint, uint32_t flags, uint32_t reserved1, uint32_t reserved2, tubo_handle **out);

/* Queues record (NULL allowed) at the tail. 0, or EINVAL, ENOMEM. */
int tubo_put(tubo_handle *chan, void *record);

/* Takes the oldest record into *record: 0; -1 when the channel is empty;
 * EINVAL for NULL arguments. */
int tubo_get(tubo_handle *chan, void **record);

/* The descriptor the loop watches (shown as "cfd" in traces); -1 for NULL. */
int tubo_handle_get_fd(const tubo_handle *chan);

/* Frees the channel. Records still queued are dropped, not freed: they belong
 * to the caller, who drains them first when they own memory. A channel still
 * attached to a loop is detached first. */
void tubo_handle_destroy(tubo_handle *chan);

#ifdef __cplusplus
}
#endif
#endif
