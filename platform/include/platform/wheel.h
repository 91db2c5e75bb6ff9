/* Event loop: one thread blocks in wheel_block and runs every handler of the
 * loop; descriptors, channels and timer trees are attached and detached from
 * any thread. */
#ifndef PLATFORM_WHEEL_H
#define PLATFORM_WHEEL_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct wheel wheel;
typedef struct tubo_handle tubo_handle;
typedef struct mgd_timer_tree mgd_timer_tree;

/* Descriptor events, in the attach mask and in the word handed to the handler
 * (the same bits as poll()). An attach mask of 0 means WHEEL_FD_IN. */
enum {
  WHEEL_FD_IN = 0x001,
  WHEEL_FD_PRI = 0x002,
  WHEEL_FD_OUT = 0x004,
  WHEEL_FD_ERR = 0x008, /* reported only */
  WHEEL_FD_HUP = 0x010  /* reported only */
};

/* Sources that are ready in the same wake-up run in priority order, 0 first. */
enum { WHEEL_PRIO_HIGH = 0, WHEEL_PRIO_NORMAL = 2, WHEEL_PRIO_LOW = 3 };

typedef void (*wheel_fd_cb)(int fd, uint16_t events, void *ctx);
typedef void (*wheel_tubo_cb)(tubo_handle *chan, void *arg);
typedef void (*wheel_tree_cb)(mgd_timer_tree *tree, void *arg);

/* A new loop named `name` (copied, 63 characters kept); flags must be 0.
 * NULL with errno set on failure. */
wheel *wheel_create(const char *name, uint32_t flags);

/* Runs the loop on the calling thread until wheel_exit_from_block. Returns 0
 * then; EBUSY when another thread (or a handler of this loop) is already in
 * it; EINVAL for NULL; an errno value when the loop cannot wait. The loop may
 * be blocked again afterwards, by this thread or another one. */
int wheel_block(wheel *loop);

/* Makes wheel_block return after the handler that is running, if any. Callable
 * from any thread and from handlers. A request made while no thread is in
 * wheel_block makes the next wheel_block return at once. flags must be 0. */
int wheel_exit_from_block(wheel *loop, uint32_t flags);

/* Frees the loop. Calling it while a thread is in wheel_block (also from a
 * handler) aborts the process, since that thread would run on freed memory.
 * Sources still attached are detached; channels and trees stay with their
 * owners. NULL is ignored. */
void wheel_destroy(wheel *loop);

/* Non-zero when the calling thread is the one blocked in this loop. */
int wheel_on_loop_thread(const wheel *loop);

/* Calls cb(fd, events, ctx) on the loop thread while fd is ready for `events`
 * (level-triggered: a handler that leaves data unread is called again).
 * priority 0..3; flags and reserved must be 0. A NULL cb is wheel_disable_fd.
 * 0, or EINVAL, EEXIST (fd already attached to this loop), ENOMEM, or the
 * epoll_ctl error. */
int wheel_attach_fd(wheel *loop, int fd, uint32_t events, wheel_fd_cb cb, uint32_t priority, uint32_t flags, void *ctx,
                    uint32_t reserved);

/* Stops watching fd; 0 or ENOENT. Call it before closing fd. See "Detach"
 * below. */
int wheel_disable_fd(wheel *loop, int fd);

/* handler(chan, arg) runs on the loop thread whenever records wait in chan;
 * it is expected to tubo_get until -1, and is called again while any record
 * is left. With a NULL handler (other arguments 0) it detaches the channel:
 * 0, or ENOENT when chan is not attached to this loop. Attach returns 0, or
 * EINVAL, EBUSY (chan already attached to a loop), ENOMEM, or the epoll_ctl
 * error. priority 0..3; flags and reserved must be 0. */
int wheel_attach_tubo_handle(wheel *loop, tubo_handle *chan, wheel_tubo_cb handler, uint32_t priority, void *arg,
                             uint32_t flags, uint32_t reserved);

/* handler(tree, arg) runs on the loop thread whenever leaves of the tree have
 * expired (see mgd_timer_tree_first_expired); the handler stops or restarts
 * each expired leaf, otherwise it is called again. A NULL handler detaches.
 * Results as for wheel_attach_tubo_handle. */
int wheel_attach_tree_timer(wheel *loop, mgd_timer_tree *tree, wheel_tree_cb handler, uint32_t priority, void *arg,
                            uint32_t flags, uint32_t reserved);

/* Detach (wheel_disable_fd, or an attach call with a NULL handler): once it
 * returns, the handler is not called again for that source. Called from
 * another thread while the loop thread runs that handler, it waits for the
 * handler to return, so the caller must not hold a lock that the handler
 * takes. Called from a handler on the loop thread it returns at once; the
 * loop touches nothing of the source afterwards, so a handler may detach and
 * destroy its own channel or tree. */

#ifdef __cplusplus
}
#endif
#endif
