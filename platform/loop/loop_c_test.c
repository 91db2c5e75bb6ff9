/* The loop headers compile as C and their calls link from C. */
#include <stdint.h>
#include <stdio.h>

#include "platform/loop_test.h"
#include "platform/mgd_timer.h"
#include "platform/queue.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

/* The link is the first member, so the entry and its link share one address. The list test below
   uses a separate node and keeps the entry as its record. */
struct entry {
  queue_link link;
  int value;
};

/* Passed to the handler as its argument: the loop to stop, and the sum of the values received. */
struct ctx {
  wheel *loop;
  int got;
};

/* Takes records until tubo_get reports something other than 0, then ends the block so that main
   can go on. The records are small integers carried in the pointer itself, so there is nothing to
   free. */
static void on_records(tubo_handle *chan, void *arg) {
  struct ctx *c = arg;
  void *rec;
  while (tubo_get(chan, &rec) == 0) c->got += (int)(intptr_t)rec;
  wheel_exit_from_block(c->loop, 0);
}

/* Returns 1 from the enclosing function, so it fits only in functions returning int. In main that
   makes the first failed check the exit status. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  /* The loop is created inside the initializer and checked below, once the declarations are done. */
  struct ctx c = {wheel_create("c-test", 0), 0};
  tubo_handle *chan = NULL;
  queue_head q;
  struct entry e = {{NULL}, 7};
  list_head l;
  list_node node = {NULL, NULL, NULL, NULL};
  mgd_timer_tree *tree;
  mgd_timer_leaf *leaf;
  mgd_timer_reltime now = {0, 0};

  CHECK(c.loop != NULL);
  CHECK(tubo_handle_create(576, 0, 0, 0, &chan) == 0);
  CHECK(tubo_handle_get_fd(chan) >= 0);
  CHECK(wheel_attach_tubo_handle(c.loop, chan, on_records, WHEEL_PRIO_NORMAL, &c, 0, 0) == 0);
  /* The record is queued before the loop starts, so this single thread can both send and receive.
     The handler then adds 5 to got and ends the block with status 0. */
  CHECK(tubo_put(chan, (void *)(intptr_t)5) == 0);
  CHECK(wheel_block(c.loop) == 0);
  CHECK(c.got == 5);
  /* A null handler detaches the channel. This is done before the channel is destroyed, and the
     source count below confirms that nothing stayed attached. */
  CHECK(wheel_attach_tubo_handle(c.loop, chan, NULL, 0, 0, 0, 0) == 0);
  tubo_handle_destroy(chan);
  CHECK(loop_test_wheel_sources(c.loop) == 0);
  wheel_destroy(c.loop);

  queue_init(&q, 0);
  CHECK(queue_enqueue(&q, &e) == 0);
  CHECK(queue_count(&q) == 1 && queue_first(&q) == &e);
  CHECK(queue_dequeue(&q) == &e && queue_is_empty(&q));

  /* With a maximum of 1, a single append is enough to make the list full. */
  CHECK(list_create(&l, "c-list", 1, 0));
  CHECK(l.append(&l, &node, &e));
  CHECK(tl_queue_full_inline(&l) && tl_queue_size_inline(&l) == 1);
  CHECK(l.remove(&l, &node, &e));
  list_destroy(&l);

  tree = mgd_timer_tree_new(0, 0);
  CHECK(tree != NULL);
  leaf = mgd_timer_leaf_new(tree, mgd_timer_tree_get_root(tree), 371, &e);
  /* A zero relative time puts the deadline at the current time, so the leaf counts as expired at
     once and no waiting is needed. */
  CHECK(leaf != NULL && mgd_timer_leaf_start(leaf, now) == 0);
  CHECK(mgd_timer_tree_first_expired(tree) == leaf);
  /* The leaf is still running here; freeing it takes it out of the tree first. */
  mgd_timer_leaf_free(leaf);
  mgd_timer_tree_free(tree);
  return 0;
}
