/* Managed timers: a tree holds leaves, each with a type, a context and, while
 * running, a deadline on CLOCK_MONOTONIC. A tree attached to an event loop
 * (wheel_attach_tree_timer) makes the loop call its handler when leaves
 * expire; without a loop, mgd_timer_tree_first_expired can be polled. Every
 * call is thread-safe; the system calls them on the loop thread. */
#ifndef PLATFORM_MGD_TIMER_H
#define PLATFORM_MGD_TIMER_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

typedef struct mgd_timer_tree mgd_timer_tree;
typedef struct mgd_timer_node mgd_timer_node;
typedef struct mgd_timer_leaf mgd_timer_leaf;

/* A relative time; nsec below 1000000000. */
typedef struct mgd_timer_reltime {
  uint32_t sec;
  uint32_t nsec;
} mgd_timer_reltime;

/* A new empty tree; flags and reserved must be 0. NULL with errno set. */
mgd_timer_tree *mgd_timer_tree_new(uint32_t flags, uint32_t reserved);

/* Frees the tree and its root, detaching it from its loop first. Leaves not
 * yet freed stop and stay valid for mgd_timer_leaf_free (starting them fails). */
void mgd_timer_tree_free(mgd_timer_tree *tree);

/* The parent of the tree's leaves; NULL (errno set) for a NULL tree. */
mgd_timer_node *mgd_timer_tree_get_root(mgd_timer_tree *tree);

/* A new stopped leaf under parent (the tree's root, or NULL for it) with the
 * caller's type and context. NULL with errno set on failure. */
mgd_timer_leaf *mgd_timer_leaf_new(mgd_timer_tree *tree, mgd_timer_node *parent, uint32_t type, void *context);

/* (Re)starts the leaf to expire `rel` from now. 0, or EINVAL, or ESHUTDOWN
 * when its tree was freed. */
int mgd_timer_leaf_start(mgd_timer_leaf *leaf, mgd_timer_reltime rel);

/* Stops the leaf; it leaves the expired set. Stopping a stopped leaf is fine. */
void mgd_timer_leaf_stop(mgd_timer_leaf *leaf);

/* Stops and frees the leaf. NULL is ignored. */
void mgd_timer_leaf_free(mgd_timer_leaf *leaf);

/* Non-zero while the leaf is started and not stopped (expired or not). */
int mgd_timer_leaf_running(const mgd_timer_leaf *leaf);

uint32_t mgd_timer_leaf_get_type(const mgd_timer_leaf *leaf);
void *mgd_timer_leaf_get_context(const mgd_timer_leaf *leaf);

/* The running leaf with the earliest deadline if that deadline has passed,
 * else NULL. The leaf stays expired until it is stopped, restarted or freed. */
mgd_timer_leaf *mgd_timer_tree_first_expired(mgd_timer_tree *tree);

#ifdef __cplusplus
}
#endif
#endif
