/* Test hooks of the event loop, channels, managed timers and lists: make a
 * chosen call fail, and count what is alive. Process-wide; not for production
 * code paths. */
#ifndef PLATFORM_LOOP_TEST_H
#define PLATFORM_LOOP_TEST_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

struct wheel;
struct tubo_handle;

typedef enum loop_fault_point {
  LOOP_FAULT_WHEEL_CREATE = 0,  /* NULL, errno = err */
  LOOP_FAULT_WHEEL_ATTACH_FD,   /* returns err, nothing attached */
  LOOP_FAULT_WHEEL_ATTACH_TUBO, /* attach (non-NULL handler) returns err */
  LOOP_FAULT_WHEEL_DETACH_TUBO, /* detach returns err and leaves it attached */
  LOOP_FAULT_WHEEL_ATTACH_TREE, /* attach (non-NULL handler) returns err */
  LOOP_FAULT_TUBO_CREATE,       /* returns err, *out untouched */
  LOOP_FAULT_TUBO_PUT,          /* returns err, record not queued */
  LOOP_FAULT_TUBO_GET,          /* returns err, no record taken */
  LOOP_FAULT_TIMER_TREE_NEW,    /* NULL, errno = err */
  LOOP_FAULT_TIMER_TREE_ROOT,   /* NULL, errno = err */
  LOOP_FAULT_TIMER_LEAF_NEW,    /* NULL, errno = err */
  LOOP_FAULT_LIST_CREATE,       /* false */
  LOOP_FAULT_LIST_APPEND,       /* false, node not added */
  LOOP_FAULT_LIST_INSERT,       /* false, node not added */
  LOOP_FAULT_COUNT
} loop_fault_point;

/* The call at `point` after `skip` successful ones fails once with `err`
 * (a positive errno value). Arming a point again replaces its setting. */
void loop_fault_arm(loop_fault_point point, int err, uint32_t skip);

/* Disarms every point. */
void loop_fault_clear(void);

/* Channels created and not yet destroyed, in the whole process. */
uint32_t loop_test_live_tubos(void);

/* Records waiting in a channel. */
uint32_t loop_test_tubo_depth(struct tubo_handle *chan);

/* Sources (descriptors, channels, trees) attached to a loop. */
uint32_t loop_test_wheel_sources(struct wheel *loop);

#ifdef __cplusplus
}
#endif
#endif
