// The transaction table: one record per send or delete transaction not yet
// reported, with each node's status and how many of its files it finished.
#include <stdlib.h>
#include <string.h>

#include "data_send_internal.h"
#include "pkgdist_trace.h"

using namespace pkgdist;
using namespace pkgdist::data_send;

extern "C" {

pkgdist_db G_data_send_file_db = PKGDIST_DB_INITIALIZER;

void pkgdist_data_send_file_db_lock(void) { pkgdist_db_lock(&G_data_send_file_db, __func__); }
void pkgdist_data_send_file_db_unlock(void) { pkgdist_db_unlock(&G_data_send_file_db, __func__); }

// Frees a record that is out of the table or was never put in it. Since calloc zeroed the record,
// members not yet set are null and free() ignores them, so this also serves a record whose
// building stopped halfway.
void pkgdist_data_send_file_db_free(DATA_SEND_FILE_DB *rec) {
  if (rec == nullptr) return;
  for (uint32_t i = 0; i < rec->num_files; ++i) free(rec->files[i]);
  free(rec->files);
  free(rec->dest_ids);
  free(rec->nodes);
  free(rec->done_cnt);
  free(rec->done_map);
  free(rec);
}

// Builds the whole record before appending it, so any failure returns with the table unchanged.
// The names and destination ids are copied; the caller keeps its own arrays.
uint64_t pkgdist_data_send_file_add(uint32_t xact_id, char **files, uint32_t num_files, uint32_t storage_loc,
                                    uint32_t file_type, uint32_t prio, uint32_t card_class, const uint32_t *dest_ids,
                                    uint32_t dest_cnt, uint8_t status_cb) {
  auto *rec = static_cast<DATA_SEND_FILE_DB *>(calloc(1, sizeof(DATA_SEND_FILE_DB)));
  if (rec == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_FILE_DB failed\n", sizeof(DATA_SEND_FILE_DB));
    return PKGDIST_ERR_NOMEM;
  }
  rec->xact_id = xact_id;
  rec->files = static_cast<char **>(calloc(num_files, sizeof(char *)));
  if (rec->files == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for DATA_FILE_LIST_ARRAY failed\n", sizeof(char *) * num_files);
    pkgdist_data_send_file_db_free(rec);
    return PKGDIST_ERR_NOMEM;
  }
  for (uint32_t i = 0; i < num_files; ++i) {
    rec->files[i] = strdup(files[i]);
    if (rec->files[i] == nullptr) {
      PD_ERR("ERR:%s: stddup() for DATA_SEND_FILE_PATH failed\n");
      pkgdist_data_send_file_db_free(rec);
      return PKGDIST_ERR_NOMEM;
    }
    // Raised only after a copy succeeds, because the free walks num_files entries: if the third of
    // five copies fails, num_files is 2 and exactly two names are freed.
    rec->num_files++;
  }
  rec->storage_loc = storage_loc;
  rec->file_type = file_type;
  rec->prio = prio;
  rec->card_class = card_class;
  // Only card class 4 stores a destination list. For another class dest_ids stays null and
  // dest_cnt 0, even if the caller passed a list.
  if (card_class == 4 && dest_cnt > 0) {
    rec->dest_ids = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * dest_cnt));
    if (rec->dest_ids == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for DATA_SEND_DEST_IDS failed\n", sizeof(uint32_t) * dest_cnt);
      pkgdist_data_send_file_db_free(rec);
      return PKGDIST_ERR_NOMEM;
    }
    memcpy(rec->dest_ids, dest_ids, sizeof(uint32_t) * dest_cnt);
    rec->dest_cnt = dest_cnt;
  }
  rec->status_cb = status_cb;
  CountDss(kSendAdd);
  pkgdist_db_append(&G_data_send_file_db, rec);
  return 0;
}

// Unlinks the record under the lock and frees it afterwards, when no lookup can find it. An
// unknown id leaves rec null, which the free accepts.
void pkgdist_data_send_file_remove(uint32_t xact_id) {
  DATA_SEND_FILE_DB *rec;
  {
    DbLock lock(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
    rec = static_cast<DATA_SEND_FILE_DB *>(pkgdist_db_find_id(&G_data_send_file_db, xact_id));
    if (rec != nullptr) {
      pkgdist_db_remove(&G_data_send_file_db, rec);
      CountDss(kSendRemove);
    }
  }
  pkgdist_data_send_file_db_free(rec);
}

// Marks one file finished for one node, and ends the transaction once every node has finished
// every file. A new record has no node arrays, so reports that come before they are set are
// ignored.
void pkgdist_data_send_file_done_update(uint32_t xact_id, const char *name, uint32_t node_ip, uint64_t status) {
  DbLock lock(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
  auto *rec = static_cast<DATA_SEND_FILE_DB *>(pkgdist_db_find_id(&G_data_send_file_db, xact_id));
  if (rec == nullptr || rec->nodes == nullptr || rec->done_cnt == nullptr || rec->done_map == nullptr ||
      name == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < rec->node_cnt; ++i) {
    if (rec->nodes[i].node_ip != node_ip) continue;
    for (uint32_t f = 0; f < rec->num_files; ++f) {
      // The map has one row per node, num_files wide: with 3 files, file 2 of node 1 is at 1 * 3 +
      // 2 = 5. A set flag makes a repeated report count once. The loop goes on after a match, so a
      // name listed twice is marked in both places and done_cnt can still reach num_files.
      uint8_t &done = rec->done_map[static_cast<size_t>(i) * rec->num_files + f];
      if (done != 0 || strcmp(rec->files[f], name) != 0) continue;
      done = 1;
      // The first failure of a node sticks; later reports for its other files do not replace it.
      if (rec->nodes[i].status == 0) rec->nodes[i].status = status;
      if (++rec->done_cnt[i] == static_cast<int32_t>(rec->num_files)) rec->done_nodes++;
    }
  }
  if (rec->done_nodes != static_cast<int32_t>(rec->node_cnt)) {
    return;
  }
  // The first node with a non-zero status decides the result. For example, 0, then cancelled, then
  // max retry gives PKGDIST_WARN_CANCELLED, and the third node is not looked at.
  uint64_t final_status = 0;
  for (uint32_t i = 0; i < rec->node_cnt; ++i) {
    if (rec->nodes[i].status == 0) continue;
    final_status =
        PKGDIST_STATUS_IS(rec->nodes[i].status, PKGDIST_N_CANCELLED) ? PKGDIST_WARN_CANCELLED : PKGDIST_ERR_SEND_FAILED;
    break;
  }
  if (final_status == PKGDIST_WARN_CANCELLED) {
    // Its cancel's completion reports and removes it.
    return;
  }
  PD_INFO(2, "DATA Send File List Complete - Xact Id %d Num Files %d Status %lx\n", xact_id, rec->num_files,
          final_status);
  CountDss(kSendRemove);
  // Unlinking before the unlock leaves this thread the only one able to reach the record, so the
  // callback can run without the table lock.
  pkgdist_db_remove(&G_data_send_file_db, rec);
  lock.Unlock();
  if (rec->status_cb) {
    (void)pkgdist_data_send_status_invoke_cb(xact_id, 0, final_status, rec->nodes, rec->node_cnt);
    // The node array was handed to the callback call, so it is cleared here to keep the free below
    // from releasing it.
    rec->nodes = nullptr;
    rec->node_cnt = 0;
  }
  pkgdist_data_send_file_db_free(rec);
}

}  // extern "C"
