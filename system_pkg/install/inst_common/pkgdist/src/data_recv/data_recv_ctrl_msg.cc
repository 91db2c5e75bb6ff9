// File-control messages from the lead (message class 1, handed over by control
// receive on CTRL_RX): send files, cancel a transaction, delete files.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "data_recv_internal.h"
#include "pkgdist_trace.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

constexpr uint32_t kStartRecvId = 1;

const char *FirstName(const pkgdist_file_send_ctrl &m) {
  return m.files_count > 0 && m.files[0] != nullptr ? m.files[0] : "";
}

// A name the receiver cannot take is reported like a file that failed: to the
// transaction's per-file client, in a stat entry for a late MISS DONE, and to
// the lead.
void ReportRefused(const pkgdist_file_send_ctrl &m, const char *name, uint64_t status) {
  char *names[1] = {const_cast<char *>(name)};
  (void)pkgdist_data_file_invoke_cb(status, kPushedRecvId, m.xact_id, names, 1, m.file_type, m.storage_loc);
  (void)pkgdist_file_stat_add(0, name, m.storage_loc, status);
  (void)pkgdist_data_send_file_done(0, status, name, m.storage_loc);
}

void SendFiles(const pkgdist_file_send_ctrl &m) {
  PD_INFO(2, "DATA Recv File List - Xact Id %d Name %s Num %d Type %d Loc %d Prio %d\n", m.xact_id, FirstName(m),
          m.files_count, m.file_type, m.storage_loc, m.prio);
  Count(kMcSendFile);
  if (!data::ValidStorageLoc(m.storage_loc)) Count(kMcBadPktRecv);
  std::vector<uint64_t> refused;
  try {
    refused.assign(m.files_count, 0);
  } catch (const std::bad_alloc &) {
    PD_ERR("ERR:%s: no memory to follow the %d files of xact id %d\n", m.files_count, m.xact_id);
  }

  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  PushedXactOpen(m.xact_id);
  for (uint32_t i = 0; i < m.files_count; ++i) {
    const char *name = m.files[i];
    uint64_t st = CheckFileName(name, m.storage_loc);
    if (st == 0) {
      auto *e = FindEntry(name, m.storage_loc);
      if (e != nullptr) {
        PD_INFO(2, "DATA Recv File Add Xact - File %s Xact Id %d\n", name, m.xact_id);
        st = pkgdist_file_recv_add_xact(e, m.file_type, m.prio, kPushedRecvId, m.xact_id);
      } else {
        PD_INFO(2, "DATA Recv File Add - File %s Xact Id %d\n", name, m.xact_id);
        st = pkgdist_file_recv_add_file(name, m.file_type, m.storage_loc, m.prio, kPushedRecvId, m.xact_id);
      }
    }
    if (st != 0) {
      PushedXactFailed(m.xact_id, st);
      if (!refused.empty()) refused[i] = st;
    }
  }
  // Posted before the lock goes, so no file of the transaction can end first.
  (void)pkgdist_data_file_invoke_cb(0, kStartRecvId, m.xact_id, m.files, m.files_count, m.file_type, m.storage_loc);
  lock.Unlock();

  for (size_t i = 0; i < refused.size(); ++i) {
    if (refused[i] != 0) ReportRefused(m, m.files[i] != nullptr ? m.files[i] : "", refused[i]);
  }
  lock.Lock();
  uint64_t posted = 0;
  (void)PushedXactMaybeDone(m.xact_id, 0, &posted);
  lock.Unlock();
}

void CancelXact(const pkgdist_file_send_ctrl &m) {
  Count(kMcSendCancel);
  uint32_t xact_id = m.xact_id;
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  auto *e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first);
  while (e != nullptr) {
    int32_t at = 0;
    while (at < e->xact_cnt && e->xact_list[at].xact_id != xact_id) ++at;
    if (at < e->xact_cnt) {
      PD_INFO(2, "DATA File Send Cancel - Xact Id %d Name %s\n", xact_id, e->name);
      (void)CancelPair(e, at, xact_id);
      if (e->xact_cnt == 0) {
        TakeOut(e);
        lock.Unlock();
        FinishEntry(PKGDIST_WARN_CANCELLED, e);
        lock.Lock();
        e = static_cast<FILE_RECV_DB *>(G_file_recv_db.first);
        continue;
      }
    }
    e = e->next;
  }
  // A transaction whose files had all been refused or had ended has nothing
  // left in the table; it ends here.
  uint64_t posted = 0;
  (void)PushedXactMaybeDone(xact_id, PKGDIST_WARN_CANCELLED, &posted);
  lock.Unlock();
}

void DeleteFiles(const pkgdist_file_send_ctrl &m) {
  PD_INFO(2, "DATA Recv Delete File List - Xact Id %d Name %s Num %d Loc %d\n", m.xact_id, FirstName(m), m.files_count,
          m.storage_loc);
  Count(kMcSendDelete);
  if (!data::ValidStorageLoc(m.storage_loc)) {
    Count(kMcBadPktRecv);
    PD_ERR("ERR:%s: delete xact id %d names storage location %d\n", m.xact_id, m.storage_loc);
    return;
  }
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  for (uint32_t i = 0; i < m.files_count; ++i) {
    const char *name = m.files[i];
    if (name == nullptr || !data::IsSafeName(name)) {
      PD_ERR("ERR:%s: delete of '%s' refused: not a safe relative name\n", name != nullptr ? name : "");
      continue;
    }
    if (auto *e = FindEntry(name, m.storage_loc)) {
      PD_INFO(2, "DATA Recv File Xfer In Progress Deleted - File %s\n", name);
      TakeOut(e);
      lock.Unlock();
      FinishEntry(PKGDIST_WARN_DELETED, e);
      lock.Lock();
    }
    std::string path;
    const uint64_t start = Stamp(kFileUnlinkTime);
    const int err = RemoveFinalObject(m.storage_loc, name, &path);
    Time(kFileUnlinkTime, start);
    PD_INFO(2, "DATA Recv File Deleted - Path %s\n", path.c_str());
    if (err != 0 && err != ENOENT) {
      PD_ERR("ERR:%s: failed to unlink file %s, rc=%d, errno=%d(%s)\n", path.c_str(), -1, err, strerror(err));
    }
  }
  lock.Unlock();
}

}  // namespace

extern "C" uint64_t pkgdist_data_send_file_msg_hdlr(void *data, size_t len, uint32_t) {
  // A lead encodes every file-control record into a buffer of this size; a
  // larger one is not a lead's and would only hold the control thread up.
  if (len > data::kFileCtrlBuf) {
    PD_ERR("ERR:%s: data file send ctrl msg of %zu bytes exceeds %zu, refused\n", len, data::kFileCtrlBuf);
    Count(kMcBadPktRecv);
    return 0;
  }
  pkgdist_file_send_ctrl m;
  memset(&m, 0, sizeof m);
  const int rc =
      marsh_pkgdist_file_send_ctrl_decode_ext(&m, static_cast<const uint8_t *>(data), len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data file send ctrl msg decode failed: %d\n", rc);
    Count(kMcBadPktRecv);
    marsh_pkgdist_file_send_ctrl_free_ext(&m, free, nullptr, 0);
    return 0;
  }
  switch (m.op) {
    case PKGDIST_FILE_SEND:
      SendFiles(m);
      break;
    case PKGDIST_FILE_CANCEL:
      CancelXact(m);
      break;
    case PKGDIST_FILE_DELETE:
      DeleteFiles(m);
      break;
    default:
      break;
  }
  marsh_pkgdist_file_send_ctrl_free_ext(&m, free, nullptr, 0);
  return 0;
}
