// The per-file send table: one record per (name, storage location) that the
// lead distributes, with the transactions that want it and its nodes.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "data_send_internal.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;

extern "C" {

// Builds, extends, matches and frees the records of the files being distributed. The first request
// for a file creates a record with one transaction and one node; later requests for the same name
// and location find it through the path matcher and add to it. The table's lock covers look-ups
// and changes, and code that let go of it asks by id whether a record is still there before using
// it again. Freeing does not unlink, so a record has to leave the table first.
pkgdist_db G_file_send_db = PKGDIST_DB_INITIALIZER;

void pkgdist_file_send_db_lock(void) { pkgdist_db_lock(&G_file_send_db, __func__); }
void pkgdist_file_send_db_unlock(void) { pkgdist_db_unlock(&G_file_send_db, __func__); }

// A location of 0 in the key matches a record at any location: the key ("a", 0) finds "a" at
// location 2, the key ("a", 1) does not.
uint8_t pkgdist_file_send_path_match(const void *rec, const void *key) {
  const auto *r = static_cast<const FILE_SEND_DB *>(rec);
  const auto *k = static_cast<const pkgdist_file_path_key *>(key);
  if (r->name == nullptr || k->name == nullptr || strcmp(r->name, k->name) != 0) return 0;
  return k->storage_loc == 0 || k->storage_loc == r->storage_loc;
}

void pkgdist_file_send_db_free(FILE_SEND_DB *rec) {
  if (rec == nullptr) return;
  free(rec->name);
  free(rec->nodes);
  free(rec->xact_ids);
  if (rec->fd != -1) close(rec->fd);
  free(rec->ahead);
  free(rec);
}

uint64_t pkgdist_file_send_add_file(uint32_t file_id, uint32_t xact_id, const char *name, uint32_t file_type,
                                    uint32_t storage_loc, uint32_t prio, uint32_t node_ip, uint64_t status,
                                    FILE_SEND_DB **out) {
  auto *rec = static_cast<FILE_SEND_DB *>(calloc(1, sizeof(FILE_SEND_DB)));
  if (rec == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for FILE_SEND_DB failed\n", sizeof(FILE_SEND_DB));
    return PKGDIST_ERR_NOMEM;
  }
  // Set before the first early exit: the zero left by calloc() would make the free routine close
  // descriptor 0.
  rec->fd = -1;
  rec->file_id = file_id;
  rec->xact_ids = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
  if (rec->xact_ids == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for FILE_XACT_LIST failed\n", sizeof(uint32_t));
    pkgdist_file_send_db_free(rec);
    return PKGDIST_ERR_NOMEM;
  }
  rec->xact_ids[0] = xact_id;
  rec->xact_cnt = 1;
  rec->name = strdup(name);
  if (rec->name == nullptr) {
    PD_ERR("ERR:%s: stddup() for SEND_FILE_DB_FILE_PATH failed\n");
    pkgdist_file_send_db_free(rec);
    return PKGDIST_ERR_NOMEM;
  }
  rec->file_type = file_type;
  rec->storage_loc = storage_loc;
  rec->prio = prio;
  rec->state = PKGDIST_FILE_STATE_INIT;
  rec->segment_size = pkgdist::data::kSegmentSize;
  rec->nodes = static_cast<node_entry *>(malloc(sizeof(node_entry)));
  if (rec->nodes == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for FILE_NODE_ARRAY failed\n", sizeof(node_entry));
    pkgdist_file_send_db_free(rec);
    return PKGDIST_ERR_NOMEM;
  }
  // A node that comes with a failure starts out ended, so nothing is waited for from it.
  rec->nodes[0] = {node_ip, status != 0 ? uint32_t{PKGDIST_NODE_STATE_ENDED} : uint32_t{PKGDIST_NODE_STATE_INIT},
                   status};
  rec->node_cnt = 1;
  CountDss(kFileAdd);
  // Appended only when complete, so a failed allocation leaves neither a partial record in the
  // table nor a value in the output.
  pkgdist_db_append(&G_file_send_db, rec);
  *out = rec;
  return 0;
}

// A node already listed is reused and its state set afresh, so a repeated request starts it over
// instead of listing it twice. If realloc() fails, the old array and count stay valid.
uint64_t pkgdist_file_send_add_nodeid(FILE_SEND_DB *rec, uint32_t node_ip, uint64_t status) {
  node_entry *e = nullptr;
  for (int32_t i = 0; i < rec->node_cnt; ++i) {
    if (rec->nodes[i].node_ip == node_ip) {
      e = &rec->nodes[i];
      break;
    }
  }
  if (e != nullptr) {
    e->status = status;
  } else {
    const size_t bytes = sizeof(node_entry) * (static_cast<size_t>(rec->node_cnt) + 1);
    auto *grown = static_cast<node_entry *>(realloc(rec->nodes, bytes));
    if (grown == nullptr) {
      PD_ERR("ERR:%s: realloc() file send node state array %zu bytes failed\n", bytes);
      return PKGDIST_ERR_NOMEM;
    }
    rec->nodes = grown;
    e = &rec->nodes[rec->node_cnt++];
    e->node_ip = node_ip;
    e->status = status;
    CountDss(kNodeAdd);
  }
  if (status != 0) {
    e->state = PKGDIST_NODE_STATE_ENDED;
  } else {
    // While the file still waits for its FILE INFO the node waits with it; otherwise it is marked
    // as one that still needs the FILE INFO.
    e->state = rec->state == PKGDIST_FILE_STATE_INIT ? PKGDIST_NODE_STATE_INIT : PKGDIST_NODE_STATE_INFO;
  }
  return 0;
}

uint64_t pkgdist_file_send_add_xact(FILE_SEND_DB *rec, uint32_t xact_id, uint32_t file_type, uint32_t prio) {
  const size_t bytes = sizeof(uint32_t) * (static_cast<size_t>(rec->xact_cnt) + 1);
  auto *grown = static_cast<uint32_t *>(realloc(rec->xact_ids, bytes));
  if (grown == nullptr) {
    PD_ERR("ERR:%s: realloc() file send xact list %zu bytes failed\n", bytes);
    return PKGDIST_ERR_NOMEM;
  }
  rec->xact_ids = grown;
  rec->xact_ids[rec->xact_cnt++] = xact_id;
  CountDss(kXactAdd);
  if (file_type == 6) rec->file_type = 6;
  if (prio < rec->prio) rec->prio = prio;
  // Back to the start, so FILE INFO goes out again for the new transaction; nodes added after this
  // call therefore begin in the initial state too.
  rec->state = PKGDIST_FILE_STATE_INIT;
  return 0;
}

// Compares the pointer without reading through it, so it may be stale. The id guards against a new
// record at a reused address.
bool pkgdist_file_send_is_live(const FILE_SEND_DB *rec, uint32_t file_id) {
  return pkgdist_db_find_id(&G_file_send_db, file_id) == rec;
}

}  // extern "C"
