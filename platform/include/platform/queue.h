/* Generic FIFO queue and intrusive list. Neither locks: the owner serialises
 * every call with its own mutex. The one exception is the entry count, which
 * may be read without that mutex through queue_count / tl_queue_size_inline
 * (relaxed atomic loads; the facility stores it atomically). */
#ifndef PLATFORM_QUEUE_H
#define PLATFORM_QUEUE_H
#include <stdbool.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- FIFO queue ---------------------------------------------------------
 * An entry begins with a queue_link (or a pointer in its place): the queue
 * chains entries through it, so an entry sits on at most one queue. Callers
 * may read `count` and `first` of the head directly. */

typedef struct queue_link {
  struct queue_link *next;
} queue_link;

typedef struct queue_head {
  queue_link *first; /* oldest entry, NULL when empty */
  queue_link *last;  /* newest entry */
  uint32_t count;    /* entries; stored atomically, see queue_count */
  uint32_t limit;    /* 0: unbounded */
} queue_head;

/* An empty queue holding at most `limit` entries (0: no limit). */
void queue_init(queue_head *q, uint32_t limit);

/* Appends entry. 0, ENOSPC at the limit, EINVAL for NULL. */
int queue_enqueue(queue_head *q, void *entry);

/* Takes the oldest entry out; NULL when empty. */
void *queue_dequeue(queue_head *q);

/* Takes `entry` out wherever it is. 0, or ENOENT when it is not queued. */
int queue_unqueue(queue_head *q, void *entry);

/* Entry count. Under the owner's mutex it is exact; without it (a depth read
 * for throttling) it may be stale but is never torn. Read `count` through
 * this rather than directly when the mutex is not held. */
static inline uint32_t queue_count(const queue_head *q) { return __atomic_load_n(&q->count, __ATOMIC_RELAXED); }

/* Oldest entry without taking it out (owner's mutex held). */
static inline void *queue_first(const queue_head *q) { return q->first; }

static inline bool queue_is_empty(const queue_head *q) { return queue_count(q) == 0; }

/* ---- Intrusive list -----------------------------------------------------
 * Nodes live inside the caller's records and must be zeroed before their
 * first use. Callers walk a list themselves:
 *   for (list_node *n = l->first; n != NULL; n = n->next) use(n->record);
 * The three operations are called through the list object:
 *   l->append(l, &rec->node, rec)  adds at the tail
 *   l->insert(l, &rec->node, rec)  adds at the head, so a walk that has
 *                                  already passed the head does not meet it
 *   l->remove(l, &rec->node, rec)  takes it out
 * append/insert fail (false) when the list is full or the node is already on
 * a list; remove fails when the node is not on this list. */

typedef struct list_head list_head;

typedef struct list_node {
  struct list_node *next;
  struct list_node *prev;
  void *record;
  list_head *owner; /* the list holding the node, NULL when on none */
} list_node;

struct list_head {
  list_node *first;
  list_node *last;
  uint32_t count; /* stored atomically, see tl_queue_size_inline */
  uint32_t max;   /* 0: no maximum */
  uint32_t magic; /* set while created */
  char name[36];
  bool (*append)(list_head *list, list_node *node, void *record);
  bool (*insert)(list_head *list, list_node *node, void *record);
  bool (*remove)(list_head *list, list_node *node, void *record);
};

/* Makes *list an empty list named `name` (35 characters kept) holding at most
 * `max` nodes (0: no maximum); flags must be 0. true on success. */
bool list_create(list_head *list, const char *name, uint32_t max, uint32_t flags);

/* Ends the list; its operations fail afterwards. Nodes still on it are not
 * touched (they may be freed already) and must be zeroed before reuse. */
void list_destroy(list_head *list);

/* true when a list with a maximum holds that many nodes. */
bool tl_queue_full_inline(const list_head *list);

/* Node count, safe to call without the owner's mutex. */
uint32_t tl_queue_size_inline(const list_head *list);

#ifdef __cplusplus
}
#endif
#endif
