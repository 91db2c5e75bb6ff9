/*
 * Keeps a first-in, first-out singly linked table whose elements are owned by the caller: nothing
 * here allocates or frees one. Append, remove and the searches work on the same first, last and
 * count fields, so they must agree after each change. Lookups walk from the first element, and the
 * caller keeps the table locked while it uses what they return. The rest are small wrappers for
 * queues, detached threads and a narrowing cast.
 */
#include "pkgdist_db.h"

#include <stdlib.h>
#include <string.h>

#include "pkgdist_status.h"
#include "pkgdist_trace.h"

namespace {
// The cast works because each element begins with its link.
pkgdist_db_elem *Elem(void *p) { return static_cast<pkgdist_db_elem *>(p); }
}  // namespace

extern "C" {

void pkgdist_db_append(pkgdist_db *db, void *elem) {
  pkgdist_db_elem *e = Elem(elem);
  e->next = nullptr;
  if (db->last == nullptr) {
    db->first = e;
  } else {
    Elem(db->last)->next = e;
  }
  db->last = e;
  db->count++;
}

// Matches by address, not by key, and leaves the table alone when the element is not in it. The
// walk is needed to learn the predecessor, as there is no back link.
void pkgdist_db_remove(pkgdist_db *db, void *elem) {
  pkgdist_db_elem *prev = nullptr;
  for (pkgdist_db_elem *cur = Elem(db->first); cur != nullptr; prev = cur, cur = cur->next) {
    if (cur != elem) continue;
    if (prev == nullptr) {
      db->first = cur->next;
    } else {
      prev->next = cur->next;
    }
    // Removing the only element sets last to null here, which is what sends the next append down
    // its empty-table branch.
    if (db->last == cur) db->last = prev;
    if (db->count > 0) db->count--;
    // A loop that removes elements must fetch the next one first, since this cut link would end
    // its walk.
    cur->next = nullptr;
    return;
  }
}

uint32_t pkgdist_db_next_id(pkgdist_db *db) {
  const uint32_t id = db->next_id;
  db->next_id = id + 1;
  // After 0xFFFFFFFF is handed out the sum wraps to 0, and this lifts it to 10. Ids still in use
  // are not checked for.
  if (db->next_id < PKGDIST_DB_FIRST_ID) db->next_id = PKGDIST_DB_FIRST_ID;
  return id;
}

void *pkgdist_db_find_id(pkgdist_db *db, uint32_t key) {
  for (pkgdist_db_elem *cur = Elem(db->first); cur != nullptr; cur = cur->next) {
    if (cur->key == key) return cur;
  }
  return nullptr;
}

void *pkgdist_db_find(pkgdist_db *db, pkgdist_db_pred pred, const void *key) {
  for (pkgdist_db_elem *cur = Elem(db->first); cur != nullptr; cur = cur->next) {
    if (pred(cur, key)) return cur;
  }
  return nullptr;
}

void *pkgdist_db_next(pkgdist_db *db, void *elem) {
  if (elem == nullptr) return db->first;
  return Elem(elem)->next;
}

void pkgdist_db_lock(pkgdist_db *db, const char *who) { pkgdist_mutex_lock(&db->mutex, who); }

void pkgdist_db_unlock(pkgdist_db *db, const char *who) { pkgdist_mutex_unlock(&db->mutex, who); }

uint32_t pkgdist_queue_count(const queue_head *q) { return queue_count(q); }

void *pkgdist_queue_first(const queue_head *q) { return queue_first(q); }

int pkgdist_thread_create_detached(void *(*fn)(void *), void *arg) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  rc = pthread_create(&tid, &attr, fn, arg);
  // The attributes are only read while the thread is created, so they can go whether or not that
  // worked.
  pthread_attr_destroy(&attr);
  return rc;
}

uint32_t pkgdist_int_cast(uint64_t v) { return static_cast<uint32_t>(v); }

}  // extern "C"

uint64_t pkgdist::StartThread(void *(*fn)(void *), const char *who, const char *name, ThreadStarter start) {
  if (const int rc = start(fn, nullptr); rc != 0) {
    PD_ERR_FOR(who, "ERR:%s: pthread_create() %s failed: %d(%s)\n", name, rc, strerror(rc));
    return PKGDIST_ERR_SYS;
  }
  return 0;
}
