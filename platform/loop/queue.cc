/*
 * Keeps a singly linked FIFO threaded through the entries themselves, so nothing is allocated and
 * an entry can sit in only one queue at a time. The owner must serialize changes; first and last
 * are both null exactly when the queue is empty, and a successful add or removal adjusts the count
 * with the links.
 */
#include "platform/queue.h"

#include <cerrno>

namespace {

// The count is also read without the owner's mutex (queue_count).
void SetCount(queue_head* q, uint32_t n) { __atomic_store_n(&q->count, n, __ATOMIC_RELAXED); }

}  // namespace

extern "C" void queue_init(queue_head* q, uint32_t limit) {
  if (q == nullptr) return;
  q->first = nullptr;
  q->last = nullptr;
  q->limit = limit;
  SetCount(q, 0);
}

extern "C" int queue_enqueue(queue_head* q, void* entry) {
  if (q == nullptr || entry == nullptr) return EINVAL;
  // A limit of 0 means unbounded; with limit 2, a third entry is refused before its link is
  // touched.
  if (q->limit != 0 && q->count >= q->limit) return ENOSPC;
  auto* link = static_cast<queue_link*>(entry);
  link->next = nullptr;
  if (q->last != nullptr) {
    q->last->next = link;
  } else {
    q->first = link;
  }
  q->last = link;
  SetCount(q, q->count + 1);
  return 0;
}

extern "C" void* queue_dequeue(queue_head* q) {
  if (q == nullptr || q->first == nullptr) return nullptr;
  queue_link* link = q->first;
  q->first = link->next;
  if (q->first == nullptr) q->last = nullptr;
  link->next = nullptr;
  SetCount(q, q->count - 1);
  return link;
}

extern "C" int queue_unqueue(queue_head* q, void* entry) {
  if (q == nullptr || entry == nullptr) return EINVAL;
  queue_link* prev = nullptr;
  for (queue_link* cur = q->first; cur != nullptr; prev = cur, cur = cur->next) {
    if (cur != entry) continue;
    if (prev != nullptr) {
      prev->next = cur->next;
    } else {
      q->first = cur->next;
    }
    // Removing the tail moves last back to prev, which is null when the entry was alone.
    if (q->last == cur) q->last = prev;
    cur->next = nullptr;
    SetCount(q, q->count - 1);
    return 0;
  }
  return ENOENT;
}
