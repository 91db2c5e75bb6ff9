// The file-receive table (files in transfer, with the transactions that want
// them) and the stat table (recently finished files and their outcome), the
// finishing of a file, and the done callbacks of pushed transactions.
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data_recv_internal.h"
#include "pkgdist_trace.h"
#include "shm_store.h"

extern "C" {
// Keeps the state of files being received, from announcement to outcome. An entry is created and
// indexed by name and location, gathers the transactions that want it, is taken out of the table
// and is then finished: callbacks run, the outcome goes to the stat table, the lead gets a report
// and the entry is freed. A pushed transaction gets one closing callback when no entry in the
// table names it any more. An entry must leave the table before it is finished or freed, because
// the index points into its name.
pkgdist_db G_file_recv_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_file_stat_db = PKGDIST_DB_INITIALIZER;
}

namespace pkgdist::data_recv {
namespace {

// The receiver id under which a transaction's closing callback is made; that call carries no file
// names.
constexpr uint32_t kDoneRecvId = 3;

// Pushed transactions whose done callback is still due, with the first failure
// among their files (0 while none failed). Guarded by the file-receive lock.
// Never destroyed, as this table below: the receive threads may outlive static
// destruction.
std::vector<std::pair<uint32_t, uint64_t>> &g_pushed = *new std::vector<std::pair<uint32_t, uint64_t>>;

// The entries of the file-receive table by (name, location), so that one
// file-control message naming thousands of files costs the control thread no
// more than a lookup each. The view points into the entry's own name, which
// lives as long as the entry is in the table. Guarded by the file-receive lock.
struct PathKey {
  // Must refer to the entry's own copy of the name, so the index element has to go before the name
  // is freed.
  std::string_view name;
  uint32_t storage_loc;
  // Name and location both count: one name at two locations is two entries.
  bool operator==(const PathKey &) const = default;
};
struct PathKeyHash {
  size_t operator()(const PathKey &k) const { return std::hash<std::string_view>{}(k.name) * 31 + k.storage_loc; }
};
std::unordered_map<PathKey, FILE_RECV_DB *, PathKeyHash> &g_by_path =
    *new std::unordered_map<PathKey, FILE_RECV_DB *, PathKeyHash>;

// The pointer goes into the vector and is invalid after the next insertion or removal.
std::pair<uint32_t, uint64_t> *FindPushed(uint32_t xact_id) {
  for (auto &p : g_pushed) {
    if (p.first == xact_id) return &p;
  }
  return nullptr;
}

}  // namespace

void PushedXactOpen(uint32_t xact_id) {
  // Opening a transaction again keeps the existing record and any failure already noted in it.
  if (FindPushed(xact_id) != nullptr) return;
  try {
    g_pushed.emplace_back(xact_id, 0);
  } catch (const std::bad_alloc &) {
    PD_ERR("ERR:%s: no memory to follow xact id %d; its done callback is lost\n", xact_id);
  }
}

void PushedXactFailed(uint32_t xact_id, uint64_t status) {
  auto *p = FindPushed(xact_id);
  // The first failure stays: if one file fails with ENOENT and a later one with EISDIR, the
  // closing callback gets ENOENT. Transactions that are not followed are ignored.
  if (p != nullptr && p->second == 0) p->second = status;
}

// Makes the closing callback if the transaction is followed and no table entry wants it any more.
// Callers must therefore remove the pair or the entry first. *post_status is written only when the
// result is true.
bool PushedXactMaybeDone(uint32_t xact_id, uint64_t override_status, uint64_t *post_status) {
  auto *p = FindPushed(xact_id);
  if (p == nullptr) return false;
  if (pkgdist_db_find(&G_file_recv_db, pkgdist_file_recv_xact_match, &xact_id) != nullptr) return false;
  // An override, as used for cancelling, goes before a recorded failure. The status is copied here
  // because the erase below invalidates p.
  const uint64_t status = override_status != 0 ? override_status : p->second;
  // Removed before the callback is made, so the same transaction cannot be closed twice.
  g_pushed.erase(g_pushed.begin() + (p - g_pushed.data()));
  *post_status = pkgdist_data_file_invoke_cb(status, kDoneRecvId, xact_id, nullptr, 0, 0, 0);
  return true;
}

FILE_RECV_DB *FindEntry(const char *name, uint32_t storage_loc) {
  if (name == nullptr) return nullptr;
  if (storage_loc != 0) {
    // An exact location takes a single hash lookup.
    const auto it = g_by_path.find(PathKey{name, storage_loc});
    return it != g_by_path.end() ? it->second : nullptr;
  }
  // No location given: the first one holding the name.
  for (uint32_t loc = PKGDIST_STORAGE_LOC_MIN; loc <= PKGDIST_STORAGE_LOC_MAX; ++loc) {
    // The call with a real location takes the branch above, so the recursion is one level deep.
    // This relies on the lowest location not being 0.
    if (auto *e = FindEntry(name, loc)) return e;
  }
  return nullptr;
}

// Tells one receiver that its file is cancelled and drops its pair. The entry stays in the table
// even when no pair is left, so the caller decides what becomes of it. The result is that of the
// file's callback, not of the closing one.
uint64_t CancelPair(FILE_RECV_DB *entry, int32_t at, uint32_t xact_id) {
  // Copied, because the memmove below overwrites this slot.
  const FILE_RECV_XACT pair = entry->xact_list[at];
  char *names[1] = {entry->name};
  const uint64_t st = pkgdist_data_file_invoke_cb(PKGDIST_WARN_CANCELLED, pair.recv_id, pair.xact_id, names, 1,
                                                  entry->file_type, entry->storage_loc);
  // Closes the gap and keeps the order: with 4 pairs and at = 1, the two behind it move down. For
  // the last pair nothing moves.
  memmove(&entry->xact_list[at], &entry->xact_list[at + 1], (entry->xact_cnt - at - 1) * sizeof(FILE_RECV_XACT));
  entry->xact_cnt--;
  // The pair is already gone here, so this entry no longer holds the transaction open on its
  // account.
  if (pair.recv_id == kPushedRecvId) {
    uint64_t posted = 0;
    (void)PushedXactMaybeDone(xact_id, PKGDIST_WARN_CANCELLED, &posted);
  }
  return st;
}

// Unlinks the entry without freeing it; the caller then owns it and normally passes it on to be
// finished. The file-receive lock must be held.
void TakeOut(FILE_RECV_DB *entry) {
  Count(kFileRemove);
  // The key is built from the entry's own name, so this must happen while the entry is still
  // whole.
  g_by_path.erase(PathKey{entry->name, entry->storage_loc});
  pkgdist_db_remove(&G_file_recv_db, entry);
}

// The entry is freed by the time this returns, so the caller must not touch it again.
void FinishEntry(uint64_t status, FILE_RECV_DB *entry) {
  entry->status = status;
  (void)pkgdist_file_recv_file_done(status, entry);
}

// Drops both tables without callbacks or reports. The two locks are taken one after the other,
// never nested.
void ResetForTest() {
  {
    DbLock lock(G_file_recv_db, __func__);
    while (auto *e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first)) {
      pkgdist_db_remove(&G_file_recv_db, e);
      pkgdist_file_recv_db_free(e);
    }
    g_by_path.clear();
    g_pushed.clear();
  }
  {
    DbLock lock(G_file_stat_db, __func__);
    while (auto *s = static_cast<FILE_STAT_DB *>(G_file_stat_db.first)) {
      pkgdist_db_remove(&G_file_stat_db, s);
      pkgdist_file_stat_db_free(s);
    }
  }
  ResetClientsForTest();
  G_data_recv_file_last_msg = 0;
}

}  // namespace pkgdist::data_recv

using namespace pkgdist;
using namespace pkgdist::data_recv;

extern "C" {

void pkgdist_file_recv_db_lock(void) { pkgdist_db_lock(&G_file_recv_db, __func__); }
void pkgdist_file_recv_db_unlock(void) { pkgdist_db_unlock(&G_file_recv_db, __func__); }
void pkgdist_file_stat_db_lock(void) { pkgdist_db_lock(&G_file_stat_db, __func__); }
void pkgdist_file_stat_db_unlock(void) { pkgdist_db_unlock(&G_file_stat_db, __func__); }

// Adds an entry with its first transaction. The name must not yet be present at this location: the
// index would keep the older entry while the table gained a second one. storage_loc must be a real
// location, not 0, because it is used as a 1-based index.
uint64_t pkgdist_file_recv_add_file(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio,
                                    uint32_t recv_id, uint32_t xact_id) {
  // Started before anything is allocated, so a failure here leaves nothing to undo.
  if (const uint64_t st = g_hooks.start_reception(); st != 0) return st;
  auto *e = static_cast<FILE_RECV_DB *>(calloc(1, sizeof(FILE_RECV_DB)));
  if (e == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for FILE_RECV_DB failed\n", sizeof(FILE_RECV_DB));
    return PKGDIST_ERR_NOMEM;
  }
  e->name = strdup(name);
  if (e->name == nullptr) {
    PD_ERR("ERR:%s: stddup() for RECV_FILE_DB_FILE_PATH failed\n");
    free(e);
    return PKGDIST_ERR_NOMEM;
  }
  e->xact_list = static_cast<FILE_RECV_XACT *>(malloc(sizeof(FILE_RECV_XACT)));
  if (e->xact_list == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for FILE_RECV_XACT_LIST failed\n", sizeof(FILE_RECV_XACT));
    free(e->name);
    free(e);
    return PKGDIST_ERR_NOMEM;
  }
  e->xact_list[0] = {xact_id, recv_id};
  e->xact_cnt = 1;
  // file_type can change with what the lead sends, while asked_type keeps the type that was asked
  // for.
  e->file_type = e->asked_type = file_type;
  e->storage_loc = storage_loc;
  e->prio = prio;
  // Location 1 reads slot 0 of the array.
  e->in_memory = G_data_recv_memory[storage_loc - 1] != 0 ? 1 : 0;
  e->wait_file_info = 1;
  // The zero left by calloc is a valid descriptor, and freeing the entry would close it.
  e->fd = -1;
  e->map_addr = kNotMapped;
  e->last_time = Now();
  // Indexed before it joins the table, so running out of memory here needs only the frees below.
  try {
    g_by_path.emplace(PathKey{e->name, storage_loc}, e);
  } catch (const std::bad_alloc &) {
    PD_ERR("ERR:%s: no memory to index file %s\n", name);
    free(e->xact_list);
    free(e->name);
    free(e);
    return PKGDIST_ERR_NOMEM;
  }
  Count(kFileAdd);
  pkgdist_db_append(&G_file_recv_db, e);
  return 0;
}

uint64_t pkgdist_file_recv_add_xact(FILE_RECV_DB *entry, uint32_t file_type, uint32_t prio, uint32_t recv_id,
                                    uint32_t xact_id) {
  const size_t size = (static_cast<size_t>(entry->xact_cnt) + 1) * sizeof(FILE_RECV_XACT);
  // Kept in a local first: if realloc fails, the old list is still valid and the entry is
  // unchanged.
  auto *list = static_cast<FILE_RECV_XACT *>(realloc(entry->xact_list, size));
  if (list == nullptr) {
    PD_ERR("ERR:%s: realloc() file recv xact list %zu bytes failed\n", size);
    return PKGDIST_ERR_NOMEM;
  }
  entry->xact_list = list;
  entry->xact_list[entry->xact_cnt++] = {xact_id, recv_id};
  if (recv_id == kPushedRecvId) {
    // A new announcement: the FILE INFO wait starts again.
    entry->wait_file_info = 1;
    entry->last_time = Now();
  }
  Count(kXactAdd);
  // Type 6 sticks once any transaction asks for it; other types leave the entry's type alone.
  if (file_type == 6) entry->file_type = entry->asked_type = 6;
  // The lower number wins: 5 followed by 2 gives 2, and a later 7 changes nothing.
  if (prio < entry->prio) entry->prio = prio;
  return 0;
}

uint8_t pkgdist_file_recv_path_match(const void *entry, const void *key) {
  const auto *e = static_cast<const FILE_RECV_DB *>(entry);
  const auto *k = static_cast<const pkgdist_file_key *>(key);
  // A location of 0 in the key matches any location.
  return strcmp(e->name, k->name) == 0 && (k->storage_loc == 0 || e->storage_loc == k->storage_loc);
}

// An entry whose pairs have all been removed matches no transaction.
uint8_t pkgdist_file_recv_xact_match(const void *entry, const void *key) {
  const auto *e = static_cast<const FILE_RECV_DB *>(entry);
  const uint32_t xact_id = *static_cast<const uint32_t *>(key);
  for (int32_t i = 0; i < e->xact_cnt; ++i) {
    if (e->xact_list[i].xact_id == xact_id) return 1;
  }
  return 0;
}

// Releases everything the entry owns. It must already be out of the table and the index.
void pkgdist_file_recv_db_free(FILE_RECV_DB *entry) {
  if (entry->map_addr != kNotMapped) {
    // Uses the current size, so an entry whose size changes has to be unmapped before that.
    munmap(entry->map_addr, entry->size);
    entry->map_addr = kNotMapped;
  }
  // An open descriptor marks an unfinished temporary object, which is removed with it. This comes
  // before the name is freed, while the entry is still complete.
  if (entry->fd != -1) {
    close(entry->fd);
    entry->fd = -1;
    RemoveTempObject(entry);
  }
  free(entry->name);
  free(entry->xact_list);
  free(entry->wb_buf);
  free(entry->segment_bitmap);
  free(entry->miss_bitmap);
  ForgetAsked(entry);
  free(entry);
}

// Takes over the entry and frees it. The result is the status of the report to the lead, or of the
// last closing callback if one was made.
uint64_t pkgdist_file_recv_file_done(uint64_t status, FILE_RECV_DB *entry) {
  // Moved out of the entry because the pairs are needed again after it has been freed.
  FILE_RECV_XACT *pairs = std::exchange(entry->xact_list, nullptr);
  const int32_t pair_cnt = std::exchange(entry->xact_cnt, 0);
  char *names[1] = {entry->name};
  for (int32_t i = 0; i < pair_cnt; ++i) {
    (void)pkgdist_data_file_invoke_cb(status, pairs[i].recv_id, pairs[i].xact_id, names, 1, entry->file_type,
                                      entry->storage_loc);
  }
  (void)pkgdist_file_stat_add(entry->file_id, entry->name, entry->storage_loc, status);
  uint64_t result = pkgdist_data_send_file_done(entry->file_id, status, entry->name, entry->storage_loc);
  pkgdist_file_recv_db_free(entry);

  {
    // Taken only after the file callbacks and the report, for the list of pushed transactions and
    // the table scan.
    DbLock files(G_file_recv_db, __func__);
    for (int32_t i = 0; i < pair_cnt; ++i) {
      if (pairs[i].recv_id != kPushedRecvId) continue;
      // Noted before the check below, so a failure of the last file still reaches the closing
      // callback. With two files where the first fails with ENOENT, nothing is posted while the
      // second is in the table; when that one ends well, ENOENT is posted.
      if (status != 0) PushedXactFailed(pairs[i].xact_id, status);
      uint64_t posted = 0;
      if (PushedXactMaybeDone(pairs[i].xact_id, 0, &posted)) result = posted;
    }
  }
  free(pairs);
  return result;
}

// Appends without looking for an older record, so one name can have several outcomes in the table.
uint64_t pkgdist_file_stat_add(uint32_t file_id, const char *name, uint32_t storage_loc, uint64_t status) {
  DbLock stats(G_file_stat_db, __func__);
  auto *s = static_cast<FILE_STAT_DB *>(calloc(1, sizeof(FILE_STAT_DB)));
  uint64_t result = 0;
  if (s == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for FILE_STAT_DB failed\n", sizeof(FILE_STAT_DB));
    result = PKGDIST_ERR_NOMEM;
  } else if ((s->name = strdup(name)) == nullptr) {
    PD_ERR("ERR:%s: stddup() for STAT_FILE_DB_FILE_PATH failed\n");
    result = PKGDIST_ERR_NOMEM;
  } else {
    s->file_id = file_id;
    s->storage_loc = storage_loc;
    s->status = status;
    s->created = Now();
    Count(kStatAdd);
    pkgdist_db_append(&G_file_stat_db, s);
  }
  stats.Unlock();
  // s is in the table on success. On failure it has no name, so freeing the block alone is enough.
  if (result != 0 && s != nullptr) free(s);
  return result;
}

uint8_t pkgdist_file_stat_path_match(const void *entry, const void *key) {
  const auto *s = static_cast<const FILE_STAT_DB *>(entry);
  const auto *k = static_cast<const pkgdist_file_key *>(key);
  return strcmp(s->name, k->name) == 0 && (k->storage_loc == 0 || s->storage_loc == k->storage_loc);
}

// The record must have been removed from the stat table first.
void pkgdist_file_stat_db_free(FILE_STAT_DB *entry) {
  free(entry->name);
  free(entry);
}

}  // extern "C"
