// The request side of the lead: receivers' file requests, repair requests and
// done reports, the time-out scan that calls silent receivers to report, and
// the end of a restarted receiver's files.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "data_send_internal.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::data_send;
namespace wire = pkgdist::data;

namespace {

// Handles what receivers send to the lead and ends the files they are done with. A datagram is
// decoded, its sender checked, and its body passed by message id to a handler that works on a
// record in G_file_send_db and may queue sends. Done reports, the time-out scan and a receiver's
// restart mark node entries finished; a record with no open entry left is unlinked under the table
// lock. Results are then reported from copies with the lock released, and the unlinked record is
// disposed of.
bool Finished(const node_entry &e) { return e.state == PKGDIST_NODE_STATE_DONE || e.state == PKGDIST_NODE_STATE_ENDED; }

// True for a record without nodes as well, so such a record counts as received by everyone.
bool AllFinished(const FILE_SEND_DB *f) {
  for (int32_t i = 0; i < f->node_cnt; ++i) {
    if (!Finished(f->nodes[i])) return false;
  }
  return true;
}

// Ends every unfinished entry of `node_ip` with `state` and `status`; true
// when one turned finished now (a node's result counts once).
bool EndNode(FILE_SEND_DB *f, uint32_t node_ip, uint32_t state, uint64_t status) {
  bool turned = false;
  for (int32_t i = 0; i < f->node_cnt; ++i) {
    node_entry &e = f->nodes[i];
    // A finished entry keeps its first result, so a repeated report neither overwrites the status
    // nor counts again.
    if (e.node_ip != node_ip || Finished(e)) continue;
    e.state = state;
    e.status = status;
    turned = true;
  }
  return turned;
}

// Takes a file every node finished out of the table; the caller disposes of it.
bool RemoveIfAllFinished(FILE_SEND_DB *f) {
  // The caller must hold the table lock. On true the record is out of the table but still
  // allocated, and the caller must unlock before passing it to Dispose.
  if (!AllFinished(f)) return false;
  PD_INFO(2, "DATA - File Id %d Name %s received by everyone, removing file\n", f->file_id, f->name);
  f->state = PKGDIST_FILE_STATE_DONE;
  CountDss(kFileRemove);
  pkgdist_db_remove(&G_file_send_db, f);
  return true;
}

// The node's result goes to every transaction of the file.
void Report(const std::vector<uint32_t> &xacts, const std::string &name, uint32_t ip, uint64_t status) {
  for (uint32_t x : xacts) {
    if (x != 0) pkgdist_data_send_file_done_update(x, name.c_str(), ip, status);
  }
}

// Finishes a record that the caller unlinked: off the queues, then freed.
void Dispose(FILE_SEND_DB *f) {
  // The record leaves the queues before its memory goes. The table lock is taken in here, so
  // callers must have released theirs.
  pkgdist_file_queue_remove(f, true);
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  pkgdist_file_send_db_free(f);
}

bool KnownReceiver(uint32_t ip) {
  const char *name = pkgdist_get_node_str_for_ip(ip);
  return name != nullptr && strcmp(name, "unknown") != 0;
}

}  // namespace

extern "C" {

void pkgdist_data_req_process_msg(const uint8_t *buf, uint64_t len, uint32_t source_ip) {
  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  switch (wire::DecodeDataFrame(buf, len, &hdr, &off, &rc)) {
    case wire::DataFrameFault::kTooSmallForLength:
      PD_ERR("ERR:%s: data req received %zd bytes, hdr msg too small\n", static_cast<ssize_t>(len));
      CountDst(kUcBadPktRecv);
      return;
    case wire::DataFrameFault::kTooSmall:
      PD_ERR("ERR:%s: data req received %zd bytes, msg too small\n", static_cast<ssize_t>(len));
      CountDst(kUcBadPktRecv);
      return;
    case wire::DataFrameFault::kHeaderDecode:
      PD_ERR("ERR:%s: data req hdr decode failed: %d\n", rc);
      CountDst(kUcBadPktRecv);
      return;
    case wire::DataFrameFault::kNone:
      break;
  }
  const uint32_t node_ip = hdr.node_ip;
  const uint32_t msg_id = hdr.msg_id;
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
  // A receiver is known by the node_ip of its header: the datagram must come
  // from that address, and control send must know the receiver.
  if (node_ip != source_ip || !KnownReceiver(node_ip)) {
    PD_ERR("ERR:%s: data req from " PD_IP_FMT " for node " PD_IP_FMT " dropped\n", PD_IP_ARGS(source_ip),
           PD_IP_ARGS(node_ip));
    CountDst(kUcBadPktRecv);
    return;
  }
  const uint8_t *body = buf + off;
  const uint64_t body_len = len - off;
  // The handlers get the address checked above, not one from the body, so a done report can finish
  // only its sender's own entries.
  switch (msg_id) {
    case wire::kSendReq:
      pkgdist_data_process_send_req(body, body_len, node_ip);
      break;
    case wire::kReqSingle:
      pkgdist_data_process_send_req_single(body, body_len, node_ip);
      break;
    case wire::kReqDone:
      pkgdist_data_process_send_req_done(body, body_len, node_ip);
      break;
    default:
      PD_ERR("ERR:%s: data req received has invalid msg id '%d'\n", msg_id);
      CountDst(kUcBadPktRecv);
      break;
  }
}

void pkgdist_data_process_send_req(const uint8_t *body, uint64_t len, uint32_t node_ip) {
  pkgdist_data_send_req req;
  const int rc = marsh_pkgdist_data_send_req_decode_ext(&req, body, len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data send req msg decode failed: %d\n", rc);
    CountDst(kUcBadPktRecv);
    return;
  }
  // Nothing outside a storage location is ever read on a receiver's word.
  const char *name = req.name;
  // The location is validated before it is used as an index: location 1 is entry 0, and location 0
  // would underflow. The order of these tests matters for that reason.
  if (!wire::IsSafeName(name) || !wire::ValidStorageLoc(req.storage_loc) ||
      G_data_sw_repository[req.storage_loc - 1][0] == '\0' || !PathFits(req.storage_loc, name) ||
      !wire::ValidFileType(req.file_type) || !wire::ValidPrio(req.prio)) {
    PD_ERR("ERR:%s: data send req from " PD_IP_FMT " refused: name '%s' loc %d type %d prio %d\n", PD_IP_ARGS(node_ip),
           name != nullptr ? name : "", req.storage_loc, req.file_type, req.prio);
    CountDst(kUcBadPktRecv);
    marsh_pkgdist_data_send_req_free_ext(&req, free, nullptr, 0);
    return;
  }
  PD_INFO(2, "DATA Recv Req - File %s Node " PD_IP_FMT " (%s) Type %d Loc %d Prio %d\n", name, PD_IP_ARGS(node_ip),
          pkgdist_get_node_str_for_ip(node_ip), req.file_type, req.storage_loc, req.prio);
  CountDst(kUcSndReqRecv);
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  // Records are found by name and location together, so a second receiver of the same file joins
  // the existing record instead of starting another.
  pkgdist_file_path_key key{name, req.storage_loc};
  auto *f = static_cast<FILE_SEND_DB *>(pkgdist_db_find(&G_file_send_db, pkgdist_file_send_path_match, &key));
  uint64_t st = 0;
  if (f != nullptr) {
    (void)pkgdist_file_send_add_nodeid(f, node_ip, 0);
  } else {
    const uint32_t id = pkgdist_db_next_id(&G_file_send_db);
    st = pkgdist_file_send_add_file(id, 0, name, req.file_type, req.storage_loc, req.prio, node_ip, 0, &f);
  }
  // Stays 0 when the add failed, and then nothing is queued below. A record that already existed
  // gets its FILE INFO queued again for the new request.
  const uint32_t file_id = st == 0 && f != nullptr ? f->file_id : 0;
  lock.Unlock();
  if (file_id != 0) QueueSendInfo(f, file_id, false);
  marsh_pkgdist_data_send_req_free_ext(&req, free, nullptr, 0);
}

// Queues a run of segments to be sent again. The sender's address serves only the log; the queued
// segments are not tied to it.
void pkgdist_data_process_send_req_single(const uint8_t *body, uint64_t len, uint32_t node_ip) {
  pkgdist_data_send_req_single req;
  const int rc = marsh_pkgdist_data_send_req_single_decode_ext(&req, body, len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data send req single msg decode failed: %d\n", rc);
    CountDst(kUcBadPktRecv);
    return;
  }
  PD_INFO(2, "DATA Recv Req Single - File Id %d Segment %d Number %d Node " PD_IP_FMT " (%s)\n", req.file_id,
          req.segment, req.count, PD_IP_ARGS(node_ip), pkgdist_get_node_str_for_ip(node_ip));
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  auto *f = static_cast<FILE_SEND_DB *>(pkgdist_db_find_id(&G_file_send_db, req.file_id));
  if (f == nullptr) {
    lock.Unlock();
    PD_ERR("ERR:%s: data send req single file id %d not found\n", req.file_id);
    CountDst(kFileIdNfound);
    return;
  }
  CountDst(kUcSndSingleRcv);
  uint32_t count = req.count;
  // A segment past the end is stale or forged: answering it would fail the
  // file on every receiver.
  if (f->segment_cnt == 0 || req.segment >= f->segment_cnt) {
    const uint32_t seg_cnt = f->segment_cnt;
    lock.Unlock();
    PD_ERR("ERR:%s: data send req single: segment %d beyond the %d of file id %d - dropping request\n", req.segment,
           seg_cnt, req.file_id);
    CountDst(kUcBadPktRecv);
    return;
  }
  // One request is worth at most one full pass: 500 segments asked of a 40-segment file become 40.
  // It counts as a bad packet but can still be served.
  if (count > f->segment_cnt) {
    count = f->segment_cnt;
    CountDst(kUcBadPktRecv);
  }
  // Compared after the cap, and by number only: a count of 10 with 6 segments sent so far is
  // dropped.
  if (f->segments_sent < count) {
    const uint32_t sent = f->segments_sent;
    lock.Unlock();
    PD_ERR("ERR:%s: data send req single: more segments requested (%d) than sent (%d) - dropping request\n", req.count,
           sent);
    CountDst(kUcBadPktRecv);
    return;
  }
  const uint32_t file_id = f->file_id, seg_cnt = f->segment_cnt;
  lock.Unlock();
  uint32_t s = req.segment;
  for (uint32_t i = 0; i < count; ++i) {
    QueueSendSingle(f, file_id, s);
    // The run wraps at the end of the file: with 10 segments, start 8 and count 4 queue 8, 9, 0
    // and 1. A count of 0 queues nothing.
    if (++s >= seg_cnt) s = 0;
  }
}

// Records one receiver's final status. The file is looked up by id first, then by name and
// location if the id is 0, unknown or mismatched.
void pkgdist_data_process_send_req_done(const uint8_t *body, uint64_t len, uint32_t node_ip) {
  pkgdist_data_send_req_done req;
  const int rc = marsh_pkgdist_data_send_req_done_decode_ext(&req, body, len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data send req done msg decode failed: %d\n", rc);
    CountDst(kUcBadPktRecv);
    return;
  }
  const char *name = req.name != nullptr ? req.name : "";
  PD_INFO(2, "DATA Recv Req Done - File Id %d Name %s Status %lx Node " PD_IP_FMT " (%s)\n", req.file_id, name,
          req.status, PD_IP_ARGS(node_ip), pkgdist_get_node_str_for_ip(node_ip));
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  FILE_SEND_DB *f = nullptr;
  if (req.file_id != 0) {
    f = static_cast<FILE_SEND_DB *>(pkgdist_db_find_id(&G_file_send_db, req.file_id));
    // An id from another lead's numbering names another file: name and
    // location must agree too.
    if (f != nullptr && (strcmp(f->name, name) != 0 || f->storage_loc != req.storage_loc)) f = nullptr;
  }
  if (f == nullptr) {
    pkgdist_file_path_key key{name, req.storage_loc};
    f = static_cast<FILE_SEND_DB *>(pkgdist_db_find(&G_file_send_db, pkgdist_file_send_path_match, &key));
  }
  if (f == nullptr || req.storage_loc == 0) {
    lock.Unlock();
    if (req.file_id != 0) {
      PD_ERR("ERR:%s: data send req done file id %d name %s not found\n", req.file_id, name);
    } else {
      PD_ERR("ERR:%s: data send req done file name %s not found\n", name);
    }
    CountDst(kFileIdNfound);
    marsh_pkgdist_data_send_req_done_free_ext(&req, free, nullptr, 0);
    return;
  }
  // A non-zero count means the scan has sent a reminder and stored its time in last_time, so this
  // measures how long the answer took.
  if (f->miss_done_cnt != 0) TimeDst(kMissDoneTime, f->last_time);
  // Not finished yet: clearing the count restores the full number of reminders, and the node's
  // entry stays open.
  if (PKGDIST_STATUS_IS(req.status, PKGDIST_N_NOT_DONE)) {
    f->miss_done_cnt = 0;
    lock.Unlock();
    CountDst(kFileNotDone);
    marsh_pkgdist_data_send_req_done_free_ext(&req, free, nullptr, 0);
    return;
  }
  CountDst(kUcSndDoneRecv);
  // Only an entry that turns finished now is passed on to the transactions.
  const bool turned = EndNode(f, node_ip, PKGDIST_NODE_STATE_DONE, req.status);
  const bool all = RemoveIfAllFinished(f);
  // Copied before unlocking: unless this call unlinked the record, another thread may free it once
  // the lock is gone.
  const std::vector<uint32_t> xacts(f->xact_ids, f->xact_ids + f->xact_cnt);
  const std::string fname = f->name;
  lock.Unlock();
  if (turned) Report(xacts, fname, node_ip, req.status);
  // Using f after the unlock is allowed only because it was unlinked here, which makes this call
  // its owner.
  if (all) Dispose(f);
  marsh_pkgdist_data_send_req_done_free_ext(&req, free, nullptr, 0);
}

// Scans for files that wait for done reports. Each expiry sends a reminder until max_miss_done is
// reached, and the next one drops the file: with a limit of 3, the first three expiries remind and
// the fourth removes. Nodes still silent then end with PKGDIST_ERR_MAX_RETRY.
void pkgdist_data_send_req_timeout(void) {
  const uint64_t now = Now();
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  for (auto *f = static_cast<FILE_SEND_DB *>(G_file_send_db.first); f != nullptr;) {
    // A file whose FILE INFO carried an error waits for done reports too.
    const bool waiting =
        f->state == PKGDIST_FILE_STATE_CYCLE_DONE || (f->state == PKGDIST_FILE_STATE_INFO_SENT && f->status != 0);
    if (!waiting || now - f->last_time < G_data_sto.send_done_timeout) {
      f = f->next;
      continue;
    }
    if (f->miss_done_cnt < G_data_sto.max_miss_done) {
      PD_INFO(2, "DATA Send Done Timeout - send miss done File %s Id %d\n", f->name, f->file_id);
      CountDst(kFileDoneTmout);
      f->miss_done_cnt++;
      (void)pkgdist_file_send_miss_done(f);
      // Starts a new waiting period, so the next reminder or the removal comes at least
      // send_done_timeout later.
      f->last_time = now;
      f = f->next;
      continue;
    }
    PD_INFO(2, "DATA Send Done Timeout Max Retry - removing File %s Id %d\n", f->name, f->file_id);
    CountDst(kFileTimeout);
    CountDss(kFileRemove);
    pkgdist_db_remove(&G_file_send_db, f);
    f->state = PKGDIST_FILE_STATE_DONE;
    // Only nodes ended here are collected; those that reported earlier keep their status and are
    // not reported twice.
    std::vector<uint32_t> silent;
    for (int32_t i = 0; i < f->node_cnt; ++i) {
      if (Finished(f->nodes[i])) continue;
      f->nodes[i].state = PKGDIST_NODE_STATE_ENDED;
      f->nodes[i].status = PKGDIST_ERR_MAX_RETRY;
      silent.push_back(f->nodes[i].node_ip);
    }
    const std::vector<uint32_t> xacts(f->xact_ids, f->xact_ids + f->xact_cnt);
    const std::string fname = f->name;
    lock.Unlock();
    for (uint32_t ip : silent) Report(xacts, fname, ip, PKGDIST_ERR_MAX_RETRY);
    Dispose(f);
    lock.Lock();
    // The record is freed and the table may have changed while unlocked, so the scan starts over.
    // Files just reminded have last_time equal to now and are passed over unless the timeout is 0.
    f = static_cast<FILE_SEND_DB *>(G_file_send_db.first);
  }
}

// Ends the node's open entries in each file with a warning status, which goes to the file's
// transactions, and returns 0 in every case.
uint64_t pkgdist_data_send_recv_change(uint32_t node_ip) {
  DbLock lock(G_file_send_db, "pkgdist_file_send_db_lock");
  for (auto *f = static_cast<FILE_SEND_DB *>(G_file_send_db.first); f != nullptr;) {
    const bool changed = EndNode(f, node_ip, PKGDIST_NODE_STATE_ENDED, PKGDIST_WARN_PID_CHANGE);
    // Checked even when no entry turned, so a record that was already complete is cleared here as
    // well.
    const bool all = RemoveIfAllFinished(f);
    if (changed) {
      PD_INFO(2, "File Recv Pid Change Done - File Id %d Name %s Node " PD_IP_FMT " (%s)\n", f->file_id, f->name,
              PD_IP_ARGS(node_ip), pkgdist_get_node_str_for_ip(node_ip));
      const std::vector<uint32_t> xacts(f->xact_ids, f->xact_ids + f->xact_cnt);
      const std::string fname = f->name;
      lock.Unlock();
      Report(xacts, fname, node_ip, PKGDIST_WARN_PID_CHANGE);
      lock.Lock();
    }
    if (all) {
      lock.Unlock();
      Dispose(f);
      lock.Lock();
      f = static_cast<FILE_SEND_DB *>(G_file_send_db.first);
    } else if (changed) {
      // The table may have changed while it was let go.
      f = static_cast<FILE_SEND_DB *>(G_file_send_db.first);
    } else {
      // Following next is valid only on this branch, where the lock has been held since f was
      // reached.
      f = f->next;
    }
  }
  return 0;
}

}  // extern "C"
