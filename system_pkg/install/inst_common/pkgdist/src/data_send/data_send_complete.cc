// Completions of the file-control messages of send, cancel and delete
// transactions; they run on control send's receive thread, one at a time.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "data_send_internal.h"
#include "pkgdist_trace.h"
#include "platform/tick.h"

using namespace pkgdist::data_send;
using pkgdist::DbLock;

namespace {

// A copy of a node array for status delivery (which frees it); NULL for none.
node_status *CopyNodes(const node_status *nodes, uint32_t n, const char *who, const char *tag) {
  if (n == 0) return nullptr;
  auto *copy = static_cast<node_status *>(malloc(sizeof(node_status) * n));
  if (copy == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(node_status) * n, tag);
    return nullptr;
  }
  memcpy(copy, nodes, sizeof(node_status) * n);
  return copy;
}

// Hands the record's node array to the opener's callback (cleared in the
// record, so it is freed once) and frees the record.
void ReportAndFree(DATA_SEND_FILE_DB *rec, uint64_t status) {
  if (rec->status_cb) {
    (void)pkgdist_data_send_status_invoke_cb(rec->xact_id, 0, status, rec->nodes, rec->node_cnt);
    rec->nodes = nullptr;
    rec->node_cnt = 0;
  }
  pkgdist_data_send_file_db_free(rec);
}

// Ends a per-file record that is already unlinked: tells the transactions of
// its unfinished nodes `status`, takes it off the queues and frees it.
void EndFileRecord(FILE_SEND_DB *f, uint64_t status) {
  const std::string name = f->name;
  std::vector<uint32_t> xacts(f->xact_ids, f->xact_ids + f->xact_cnt);
  std::vector<uint32_t> ips;
  for (int32_t i = 0; i < f->node_cnt; ++i) {
    if (f->nodes[i].state != PKGDIST_NODE_STATE_DONE && f->nodes[i].state != PKGDIST_NODE_STATE_ENDED) {
      ips.push_back(f->nodes[i].node_ip);
    }
  }
  for (uint32_t ip : ips) {
    for (uint32_t x : xacts) {
      if (x != 0) pkgdist_data_send_file_done_update(x, name.c_str(), ip, status);
    }
  }
  pkgdist_file_queue_remove(f, true);
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  pkgdist_file_send_db_free(f);
}

// The transaction id a status callback's box carried; the box goes. Only the
// id is read: a caller of these callbacks may box nothing but the id.
uint32_t UnboxXactId(void *ctx) {
  auto *box = static_cast<DATA_XACT_BOX *>(ctx);
  const uint32_t xact_id = box->xact_id;
  free(box);
  return xact_id;
}

// The transaction's record, or none; the transaction table's lock is held.
DATA_SEND_FILE_DB *FindXact(uint32_t xact_id) {
  return static_cast<DATA_SEND_FILE_DB *>(pkgdist_db_find_id(&G_data_send_file_db, xact_id));
}

}  // namespace

extern "C" {

void pkgdist_data_send_file_msg_cb(uint64_t, void *ctx, node_status *nodes, uint32_t node_cnt) {
  const uint32_t xact_id = UnboxXactId(ctx);
  DbLock xacts(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
  DATA_SEND_FILE_DB *rec = FindXact(xact_id);
  if (rec == nullptr) return;
  const uint32_t n = node_cnt;
  rec->nodes = static_cast<node_status *>(calloc(n > 0 ? n : 1, sizeof(node_status)));
  rec->done_cnt = static_cast<int32_t *>(calloc(n > 0 ? n : 1, sizeof(int32_t)));
  rec->done_map = static_cast<uint8_t *>(calloc(static_cast<size_t>(n > 0 ? n : 1) * rec->num_files, 1));
  if (rec->nodes == nullptr || rec->done_cnt == nullptr || rec->done_map == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(node_status) * n,
           rec->nodes == nullptr ? "DATA_SEND_DB_NODE_ARRAY" : "DATA_SEND_DB_DONE_ARRAY");
    // Without its node arrays it could never end: report it failed now.
    CountDss(kSendRemove);
    pkgdist_db_remove(&G_data_send_file_db, rec);
    xacts.Unlock();
    free(rec->nodes);
    rec->nodes = nullptr;
    ReportAndFree(rec, PKGDIST_ERR_NOMEM);
    return;
  }
  rec->node_cnt = n;
  std::vector<uint32_t> acked;
  for (uint32_t i = 0; i < n; ++i) {
    rec->nodes[i] = nodes[i];
    if (nodes[i].status != 0) {
      rec->done_cnt[i] = static_cast<int32_t>(rec->num_files);
      memset(rec->done_map + static_cast<size_t>(i) * rec->num_files, 1, rec->num_files);
      rec->done_nodes++;
    } else {
      acked.push_back(nodes[i].node_ip);
    }
  }
  if (rec->done_nodes == static_cast<int32_t>(n)) {
    PD_INFO(2, "DATA Send File Failed - Xact Id %d Num Files %d Status %lx\n", xact_id, rec->num_files,
            PKGDIST_ERR_SEND_FAILED);
    CountDss(kSendRemove);
    pkgdist_db_remove(&G_data_send_file_db, rec);
    xacts.Unlock();
    ReportAndFree(rec, PKGDIST_ERR_SEND_FAILED);
    return;
  }
  // What the distribution needs, copied: the record may end on another thread
  // as soon as its first file is reported.
  std::vector<std::string> names(rec->files, rec->files + rec->num_files);
  const uint32_t loc = rec->storage_loc, type = rec->file_type, prio = rec->prio;
  xacts.Unlock();

  for (size_t k = 0; k < names.size(); ++k) {
    DbLock files(G_file_send_db, "pkgdist_file_send_db_lock");
    pkgdist_file_path_key key{names[k].c_str(), loc};
    auto *f = static_cast<FILE_SEND_DB *>(pkgdist_db_find(&G_file_send_db, pkgdist_file_send_path_match, &key));
    const bool existed = f != nullptr;
    uint64_t st = 0;
    if (existed) {
      PD_INFO(2, "DATA Send File Add Xact - File %s Id %d Xact Id %d\n", names[k].c_str(), f->file_id, xact_id);
      st = pkgdist_file_send_add_xact(f, xact_id, type, prio);
    }
    // Nodes that could not be added end this file with the failure, so the
    // transaction still completes.
    std::vector<std::pair<uint32_t, uint64_t>> failed;
    for (size_t i = 0; i < acked.size(); ++i) {
      uint64_t ist = st;
      if (ist == 0 && f != nullptr) {
        ist = pkgdist_file_send_add_nodeid(f, acked[i], 0);
      } else if (ist == 0) {
        const uint32_t id = pkgdist_db_next_id(&G_file_send_db);
        PD_INFO(2, "DATA Send File Add - File %s Id %d Xact Id %d\n", names[k].c_str(), id, xact_id);
        ist = pkgdist_file_send_add_file(id, xact_id, names[k].c_str(), type, loc, prio, acked[i], 0, &f);
      }
      if (ist != 0) failed.emplace_back(acked[i], ist);
    }
    if (f == nullptr || (existed && st != 0)) {
      files.Unlock();
      for (auto [ip, fst] : failed) pkgdist_data_send_file_done_update(xact_id, names[k].c_str(), ip, fst);
      continue;
    }
    const uint32_t file_id = f->file_id;
    files.Unlock();
    for (auto [ip, fst] : failed) pkgdist_data_send_file_done_update(xact_id, names[k].c_str(), ip, fst);
    if (existed) QueueRemove(f, file_id, false);
    QueueSendInfo(f, file_id, true);
  }
}

void pkgdist_data_send_file_cancel_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  auto *box = static_cast<DATA_XACT_BOX *>(ctx);
  const uint32_t xact_id = box->xact_id;
  const bool cancel_cb = box->cancel_cb != 0;
  free(box);
  DbLock xacts(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
  DATA_SEND_FILE_DB *rec = FindXact(xact_id);
  if (rec == nullptr) {
    xacts.Unlock();
    // The transaction ended before its cancel did; the canceller still hears.
    if (cancel_cb) {
      node_status *copy = CopyNodes(nodes, node_cnt, __func__, "DATA_CANCEL_NODE_ARRAY");
      (void)pkgdist_data_send_status_invoke_cb(xact_id, 1, PKGDIST_ERR_NOT_FOUND, copy, copy != nullptr ? node_cnt : 0);
    }
    return;
  }
  PD_INFO(2, "DATA Send File Cancel Complete - Xact Id %d Status %lx\n", xact_id, status);
  CountDss(kSendRemove);
  pkgdist_db_remove(&G_data_send_file_db, rec);
  xacts.Unlock();

  DbLock files(G_file_send_db, "pkgdist_file_send_db_lock");
  for (auto *f = static_cast<FILE_SEND_DB *>(G_file_send_db.first); f != nullptr;) {
    int32_t at = -1;
    for (int32_t i = 0; i < f->xact_cnt; ++i) {
      if (f->xact_ids[i] == xact_id) {
        at = i;
        break;
      }
    }
    if (at < 0) {
      f = f->next;
      continue;
    }
    memmove(f->xact_ids + at, f->xact_ids + at + 1, sizeof(uint32_t) * static_cast<size_t>(f->xact_cnt - at - 1));
    f->xact_cnt--;
    if (f->xact_cnt > 0) {
      f = f->next;
      continue;
    }
    PD_INFO(1, "DATA Send File Cancel - removing File %s Id %d\n", f->name, f->file_id);
    CountDss(kFileRemove);
    pkgdist_db_remove(&G_file_send_db, f);
    f->state = PKGDIST_FILE_STATE_DONE;
    files.Unlock();
    pkgdist_file_queue_remove(f, true);
    files.Lock();
    pkgdist_file_send_db_free(f);
    f = static_cast<FILE_SEND_DB *>(G_file_send_db.first);
  }
  files.Unlock();

  if (rec->status_cb) {
    (void)pkgdist_data_send_status_invoke_cb(xact_id, 0, PKGDIST_WARN_CANCELLED, rec->nodes, rec->node_cnt);
    rec->nodes = nullptr;
    rec->node_cnt = 0;
  }
  if (cancel_cb) {
    node_status *copy = CopyNodes(nodes, node_cnt, __func__, "DATA_CANCEL_NODE_ARRAY");
    (void)pkgdist_data_send_status_invoke_cb(xact_id, 1, status, copy, copy != nullptr ? node_cnt : 0);
  }
  pkgdist_data_send_file_db_free(rec);
}

void pkgdist_data_send_file_delete_cb(uint64_t status, void *ctx, node_status *nodes, uint32_t node_cnt) {
  const uint32_t xact_id = UnboxXactId(ctx);
  DbLock xacts(G_data_send_file_db, "pkgdist_data_send_file_db_lock");
  DATA_SEND_FILE_DB *rec = FindXact(xact_id);
  if (rec == nullptr) return;
  PD_INFO(2, "DATA Send File Delete Ack Complete - Xact Id %d Status %lx\n", xact_id, status);
  CountDss(kSendRemove);
  pkgdist_db_remove(&G_data_send_file_db, rec);
  xacts.Unlock();

  for (uint32_t k = 0; k < rec->num_files; ++k) {
    const char *name = rec->files[k];
    DbLock files(G_file_send_db, "pkgdist_file_send_db_lock");
    pkgdist_file_path_key key{name, rec->storage_loc};
    auto *f = static_cast<FILE_SEND_DB *>(pkgdist_db_find(&G_file_send_db, pkgdist_file_send_path_match, &key));
    if (f != nullptr) {
      PD_INFO(2, "DATA Send Done due to File Deleted - removing File %s Id %d\n", f->name, f->file_id);
      CountDss(kFileRemove);
      pkgdist_db_remove(&G_file_send_db, f);
      f->state = PKGDIST_FILE_STATE_DONE;
      files.Unlock();
      EndFileRecord(f, PKGDIST_WARN_DELETED);
    } else {
      files.Unlock();
    }
    // The lead's own copy, removed beneath its storage location without
    // following links.
    ResolvedPath path;
    const int err = ResolveBeneath(rec->storage_loc, name, &path);
    if (err == 0) {
      PD_INFO(2, "DATA Send File Deleted - Path %s\n", path.full);
      const uint64_t start = DssStamp();
      if (unlinkat(path.parent.get(), path.leaf, 0) != 0 && errno != ENOENT) {
        const int e = errno;
        PD_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", path.full, -1, e, strerror(e));
      }
      if (start != 0) TimeDss(kFileUnlinkTime, start);
    } else if (err != ENOENT) {
      PD_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", name, -1, err, strerror(err));
    }
  }

  if (rec->status_cb) {
    node_status *copy = CopyNodes(nodes, node_cnt, __func__, "DATA_DELETE_NODE_ARRAY");
    (void)pkgdist_data_send_status_invoke_cb(xact_id, 0, status, copy, copy != nullptr ? node_cnt : 0);
  }
  pkgdist_data_send_file_db_free(rec);
}

}  // extern "C"
