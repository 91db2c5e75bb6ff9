/*
 * Implements a doubly linked list whose nodes live inside the caller's records, so adding one
 * allocates nothing. list_create fills in the head and its function pointers, and callers add and
 * remove through those. The magic value marks a live list, and each node's owner names the list it
 * is on; both are checked before links change. There is no lock here, so callers must serialize
 * changes.
 */
#include <cstring>

#include "faults.h"
#include "platform/loop_test.h"
#include "platform/queue.h"

namespace {

constexpr uint32_t kListMagic = 0x4c495354;  // "LIST"

// The count is stored atomically so that tl_queue_size_inline can read it from another thread
// without a torn value. Relaxed order says nothing about the links.
void SetCount(list_head* l, uint32_t n) { __atomic_store_n(&l->count, n, __ATOMIC_RELAXED); }

// A node needs a null owner before its first use, so records must be zeroed. A max of 0 means no
// limit.
bool CanAdd(list_head* l, list_node* node) {
  if (l == nullptr || node == nullptr || l->magic != kListMagic) return false;
  if (node->owner != nullptr) return false;  // already on a list
  return l->max == 0 || l->count < l->max;
}

bool Append(list_head* l, list_node* node, void* record) {
  if (!CanAdd(l, node)) return false;
  // Comes after CanAdd, so a call that is refused anyway doesn't use up an armed fault.
  if (platform::loop::TakeFault(LOOP_FAULT_LIST_APPEND) != 0) return false;
  node->record = record;
  node->owner = l;
  node->next = nullptr;
  node->prev = l->last;
  if (l->last != nullptr) {
    l->last->next = node;
  } else {
    l->first = node;
  }
  l->last = node;
  SetCount(l, l->count + 1);
  return true;
}

bool Insert(list_head* l, list_node* node, void* record) {
  if (!CanAdd(l, node)) return false;
  if (platform::loop::TakeFault(LOOP_FAULT_LIST_INSERT) != 0) return false;
  node->record = record;
  node->owner = l;
  node->prev = nullptr;
  node->next = l->first;
  if (l->first != nullptr) {
    l->first->prev = node;
  } else {
    l->last = node;
  }
  l->first = node;
  SetCount(l, l->count + 1);
  return true;
}

// Works from any position in constant time; a missing neighbour means the head or tail pointer has
// to move instead. Clearing owner lets the node join a list again.
bool Remove(list_head* l, list_node* node, void* /*record*/) {
  if (l == nullptr || node == nullptr || l->magic != kListMagic || node->owner != l) return false;
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    l->first = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    l->last = node->prev;
  }
  node->next = nullptr;
  node->prev = nullptr;
  node->owner = nullptr;
  SetCount(l, l->count - 1);
  return true;
}

}  // namespace

extern "C" bool list_create(list_head* list, const char* name, uint32_t max, uint32_t flags) {
  if (list == nullptr || flags != 0) return false;
  if (platform::loop::TakeFault(LOOP_FAULT_LIST_CREATE) != 0) return false;
  *list = list_head{};
  // Copies at most size minus one bytes; the head was zeroed just before, so a cut name still ends
  // in a null byte.
  if (name != nullptr) strncpy(list->name, name, sizeof list->name - 1);
  list->max = max;
  list->append = Append;
  list->insert = Insert;
  list->remove = Remove;
  list->magic = kListMagic;
  return true;
}

// Leaves the function pointers in place, so a later call through them returns false on the cleared
// magic. Nodes still linked keep their owner and would be refused by other lists.
extern "C" void list_destroy(list_head* list) {
  if (list == nullptr) return;
  list->first = nullptr;
  list->last = nullptr;
  list->magic = 0;
  SetCount(list, 0);
}

extern "C" bool tl_queue_full_inline(const list_head* list) {
  if (list == nullptr) return false;
  return list->max != 0 && tl_queue_size_inline(list) >= list->max;
}

extern "C" uint32_t tl_queue_size_inline(const list_head* list) {
  return list == nullptr ? 0 : __atomic_load_n(&list->count, __ATOMIC_RELAXED);
}
