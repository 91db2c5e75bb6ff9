/* List head of every distribution table and its helpers.
 *
 * Elements are singly linked through a link that is their first field; tables
 * looked up by id (or by address) carry a u32 key right after the link. The
 * helpers take no lock: the table's owner holds the head's mutex around every
 * use (pkgdist_db_lock / pkgdist_db_unlock, which abort the process when the
 * mutex fails). Compiled into both distribution libraries. */
#ifndef PKGDIST_DB_H
#define PKGDIST_DB_H
#include <pthread.h>
#include <stdint.h>

#include "pkgdist_lock.h"
#include "platform/queue.h"
#ifdef __cplusplus
extern "C" {
#endif

typedef struct pkgdist_db {
  void *first;
  void *last;
  uint32_t count;
  uint32_t next_id; /* next dynamic id; 10 in a statically initialised head */
  pthread_mutex_t mutex;
} pkgdist_db;

/* What every element starts with. */
typedef struct pkgdist_db_elem {
  struct pkgdist_db_elem *next;
  uint32_t key;
} pkgdist_db_elem;

#define PKGDIST_DB_FIRST_ID 10u
#define PKGDIST_DB_INITIALIZER \
  { NULL, NULL, 0, PKGDIST_DB_FIRST_ID, PTHREAD_MUTEX_INITIALIZER }

typedef uint8_t (*pkgdist_db_pred)(const void *elem, const void *key);

void pkgdist_db_append(pkgdist_db *db, void *elem);
void pkgdist_db_remove(pkgdist_db *db, void *elem);
uint32_t pkgdist_db_next_id(pkgdist_db *db);
void *pkgdist_db_find_id(pkgdist_db *db, uint32_t key);
void *pkgdist_db_find(pkgdist_db *db, pkgdist_db_pred pred, const void *key);
void *pkgdist_db_next(pkgdist_db *db, void *elem);

/* The entry count of a FIFO head and its first entry (none when empty), read
 * from the head; the caller holds the queue's lock for the entry. */
uint32_t pkgdist_queue_count(const queue_head *q);
void *pkgdist_queue_first(const queue_head *q);

/* Starts fn(arg) on a detached thread (nothing joins a distribution thread):
 * 0 or the error number of pthread_create. */
int pkgdist_thread_create_detached(void *(*fn)(void *), void *arg);

/* A 64-bit size, count or length as the 32-bit word that carries it (the low
 * 32 bits). */
uint32_t pkgdist_int_cast(uint64_t v);

/* Lock and unlock the head's mutex; a failure is traced and aborts. `who` names
 * the caller in the trace. */
void pkgdist_db_lock(pkgdist_db *db, const char *who);
void pkgdist_db_unlock(pkgdist_db *db, const char *who);

#ifdef __cplusplus
}

static_assert(sizeof(pkgdist_db) == 64, "pkgdist_db is the 64-byte list head");

namespace pkgdist {

// Starts fn on a thread of its own through `start` (a detached thread unless a
// test gives another starter); a failure is traced for `who`, naming the thread
// `name`. 0 or PKGDIST_ERR_SYS.
using ThreadStarter = int (*)(void *(*fn)(void *), void *arg);
uint64_t StartThread(void *(*fn)(void *), const char *who, const char *name,
                     ThreadStarter start = pkgdist_thread_create_detached);

// Scoped hold of a table's mutex.
class DbLock : public MutexHold {
 public:
  DbLock(pkgdist_db &db, const char *who) : MutexHold(db.mutex, who) {}
};

}  // namespace pkgdist
#endif
#endif
