// Data datagrams from the lead on the DATA_FILE thread: the framing and sender
// checks, FILE INFO (sizing the entry, or ending it at once) and MISS DONE
// (the answer with this node's outcome for a file).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "data_recv_internal.h"
#include "pkgdist_segment.h"
#include "pkgdist_trace.h"
#include "recv_names.h"
#include "shm_store.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

bool ListsMe(const uint32_t *ips, uint32_t count) {
  if (count == 0) return true;
  for (uint32_t i = 0; i < count; ++i) {
    if (ips[i] == G_my_node_ip) return true;
  }
  return false;
}

// First by the lead's id together with the name, so that an id a restarted
// lead gives to another file never matches; then by name alone.
template <typename T>
T *FindFile(pkgdist_db *db, uint8_t (*match)(const void *, const void *), uint32_t file_id, const char *name,
            uint32_t storage_loc) {
  const pkgdist_file_key key{name, storage_loc};
  if (file_id != 0) {
    for (auto *e = static_cast<T *>(db->first); e != nullptr; e = e->next) {
      if (e->file_id == file_id && match(e, &key)) return e;
    }
  }
  return static_cast<T *>(pkgdist_db_find(db, match, &key));
}

// Drops the storage of a transfer that starts over.
void DiscardStorage(FILE_RECV_DB *e) {
  free(e->wb_buf);
  e->wb_buf = nullptr;
  e->wb_len = 0;
  if (e->fd == -1) return;
  if (e->map_addr != kNotMapped) {
    munmap(e->map_addr, e->size);
    e->map_addr = kNotMapped;
  }
  close(e->fd);
  e->fd = -1;
  const uint64_t start = Stamp(kFileUnlinkTime);
  RemoveTempObject(e);
  Time(kFileUnlinkTime, start);
}

// Sets the entry up from a FILE INFO that is not a repeat; a non-zero result
// ends the file with it.
uint64_t SetUp(FILE_RECV_DB *e, const pkgdist_data_send_file_info &m, uint32_t sender_ip, bool *skip) {
  DiscardStorage(e);
  e->file_id = m.file_id;
  e->size = m.size;
  e->segment_size = m.segment_size;
  e->status = m.status;
  e->mode = m.mode;
  e->mtime = m.mtime;
  e->wait_file_info = 0;
  // Each announcement says afresh what the file is: a name that was a link
  // under an earlier id may come back as a regular file.
  e->is_symlink = m.is_symlink ? 1 : 0;
  e->file_type = m.is_symlink ? 8 : e->asked_type;
  if (m.status != 0) {
    Count(kFileBadStatRcv);
    return m.status;
  }
  if (e->is_symlink) {
    // The target is gathered whole (over up to three segments) and the link
    // made once; a link is no shared-memory object.
    if (m.size > kMaxLinkTarget) return instcomm_status_errno(ENAMETOOLONG);
    if (m.size == 0 || e->in_memory) return PKGDIST_ERR_INVAL;
  }
  e->segment_cnt = data::SegmentCount(m.size);
  free(e->segment_bitmap);
  free(e->miss_bitmap);
  e->segment_bitmap = e->miss_bitmap = nullptr;
  ForgetAsked(e);
  e->segment_rcvd = e->miss_cnt = 0;
  const size_t bytes = SegmentBitBytes(e->segment_cnt);
  e->segment_bitmap = static_cast<uint8_t *>(calloc(1, bytes));
  if (e->segment_bitmap == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for RECV_FILE_BITMAP failed\n", bytes);
    e->segment_cnt = 0;
    return PKGDIST_ERR_NOMEM;
  }
  e->miss_bitmap = static_cast<uint8_t *>(calloc(1, bytes));
  if (e->miss_bitmap == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for RECV_FILE_MISS_BITMAP failed\n", bytes);
    e->segment_cnt = 0;
    return PKGDIST_ERR_NOMEM;
  }
  e->first_segment = e->last_segment = 0;
  e->last_time = Now();
  e->retries = 0;
  e->carousel_time = e->last_time;
  e->pass_again = 0;
  e->quiet_asks = 0;
  e->repairs_since_carousel = 0;
  if (e->in_memory) return 0;
  struct stat st;
  if (pkgdist_file_get_stat(e, &st) != 0) return 0;
  if (sender_ip == G_my_node_ip) {
    PD_INFO(2, "DATA Recv File - Same node, skip xfer\n");
    Count(kFileSkip);
    *skip = true;
    return 0;
  }
  const bool same_kind = e->is_symlink ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode);
  if (same_kind && static_cast<uint64_t>(st.st_size) == e->size && static_cast<uint64_t>(st.st_mtime) == e->mtime &&
      e->file_type != 6) {
    PD_INFO(2, "DATA Recv File - Same size and timestamp, skip xfer\n");
    Count(kFileSkip);
    *skip = true;
  }
  return 0;
}

}  // namespace

extern "C" {

void pkgdist_data_rx_process_msg(const uint8_t *data, size_t len, uint32_t src_ip) {
  pkgdist_data_msg_hdr hdr;
  size_t body_off = 0;
  int codec_rc = 0;
  switch (data::DecodeDataFrame(data, len, &hdr, &body_off, &codec_rc)) {
    case data::DataFrameFault::kNone:
      break;
    case data::DataFrameFault::kTooSmallForLength:
      PD_ERR("ERR:%s: data rx received %zd bytes, hdr msg too small\n", static_cast<ssize_t>(len));
      Count(kMcBadPktRecv);
      return;
    case data::DataFrameFault::kTooSmall:
      PD_ERR("ERR:%s: data rx received %zd bytes, msg too small\n", static_cast<ssize_t>(len));
      Count(kMcBadPktRecv);
      return;
    case data::DataFrameFault::kHeaderDecode:
      PD_ERR("ERR:%s: data rx hdr decode failed: %d\n", codec_rc);
      Count(kMcBadPktRecv);
      return;
  }
  // Only the current lead speaks on the group: its address, in the datagram's
  // source and in the header.
  const uint32_t lead = LoadShared(G_lead_uc_addr);
  if (lead == 0 || src_ip != lead || !pkgdist_data_msg_hdr_has_node_ip(&hdr) || hdr.node_ip != lead) {
    Count(kMcBadPktRecv);
    marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
    return;
  }
  const uint8_t *body = data + body_off;
  const size_t body_len = len - body_off;
  switch (hdr.msg_id) {
    case data::kFileInfo:
      pkgdist_data_process_file_info(body, body_len, hdr.node_ip);
      break;
    case data::kSegment:
      pkgdist_data_process_file_segment(body, body_len);
      break;
    case data::kMissDone:
      pkgdist_data_process_miss_done(body, body_len);
      break;
    default:
      PD_ERR("ERR:%s: data rx received has invalid msg id '%d'\n", hdr.msg_id);
      Count(kMcBadPktRecv);
      break;
  }
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
}

void pkgdist_data_process_file_info(const uint8_t *body, size_t len, uint32_t sender_ip) {
  pkgdist_data_send_file_info m;
  memset(&m, 0, sizeof m);
  const int rc = marsh_pkgdist_data_send_file_info_decode_ext(&m, body, len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data send file info msg decode failed: %d\n", rc);
    Count(kMcBadPktRecv);
    marsh_pkgdist_data_send_file_info_free_ext(&m, free, nullptr, 0);
    return;
  }
  if (!ListsMe(m.node_ips, m.node_ips_count)) {
    Count(kFileInfoDrop);
    marsh_pkgdist_data_send_file_info_free_ext(&m, free, nullptr, 0);
    return;
  }
  const char *name = m.name != nullptr ? m.name : "";
  PD_INFO(2, "DATA Recv File Info - File %s Id %d Size %d Seg Size %d Status %lx symlink %d\n", name, m.file_id, m.size,
          m.segment_size, m.status, m.is_symlink);
  Count(kMcFileInfo);
  if (m.status == 0 && m.segment_size != data::kSegmentSize) {
    // Every segment's place and length follow from this size; the lead only
    // ever uses the one.
    PD_ERR("ERR:%s: data send file info of %s has segment size %d, refused\n", name, m.segment_size);
    Count(kMcBadPktRecv);
    marsh_pkgdist_data_send_file_info_free_ext(&m, free, nullptr, 0);
    return;
  }

  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  auto *e = FindEntry(name, m.storage_loc);
  if (e == nullptr) {
    lock.Unlock();
    Count(kFileNotFound);
    marsh_pkgdist_data_send_file_info_free_ext(&m, free, nullptr, 0);
    return;
  }
  Time(kFileInfoTime, e->last_time);
  bool finished = false;
  uint64_t status = 0;
  const bool repeat = e->file_id != 0 && e->file_id == m.file_id && m.status == 0 && e->size == m.size &&
                      e->mtime == m.mtime && e->segment_cnt != 0 && e->is_symlink == (m.is_symlink ? 1 : 0);
  if (repeat) {
    e->wait_file_info = 0;
    if (pkgdist_all_segments_set(e)) {
      status = pkgdist_data_file_rename(e);
      finished = true;
    }
  } else {
    bool skip = false;
    status = SetUp(e, m, sender_ip, &skip);
    finished = status != 0 || skip;
  }
  if (finished) TakeOut(e);
  lock.Unlock();
  marsh_pkgdist_data_send_file_info_free_ext(&m, free, nullptr, 0);
  if (finished) FinishEntry(status, e);
}

void pkgdist_data_process_miss_done(const uint8_t *body, size_t len) {
  pkgdist_data_send_miss_done m;
  memset(&m, 0, sizeof m);
  const int rc = marsh_pkgdist_data_send_miss_done_decode_ext(&m, body, len, malloc, nullptr, 0);
  if (rc < 0) {
    PD_ERR("ERR:%s: data send miss done msg decode failed: %d\n", rc);
    marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
    return;
  }
  if (!ListsMe(m.node_ips, m.node_ips_count)) {
    marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
    return;
  }
  const char *name = m.name != nullptr ? m.name : "";
  PD_INFO(2, "DATA Recv Miss Done - File %s Id %d\n", name, m.file_id);
  Count(kMcMissDone);

  DbLock stat_lock(G_file_stat_db, "pkgdist_file_stat_db_lock");
  if (auto *s = FindFile<FILE_STAT_DB>(&G_file_stat_db, pkgdist_file_stat_path_match, m.file_id, name, m.storage_loc)) {
    // Answered under the lead's id: found by name, the entry may carry the id
    // an earlier lead gave the file.
    (void)pkgdist_data_send_file_done(m.file_id != 0 ? m.file_id : s->file_id, s->status, s->name, s->storage_loc);
    stat_lock.Unlock();
    marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
    return;
  }
  stat_lock.Unlock();

  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  auto *e = FindEntry(name, m.storage_loc);
  const uint64_t now = Now();
  if (e != nullptr && e->file_id != 0 && e->wait_file_info == 0 && e->segment_rcvd < e->segment_cnt &&
      e->retries < G_data_rto.max_retries && now - std::max(e->miss_time, e->last_time) >= AnswerDue()) {
    // The lead has ended its cycle and this node still misses segments: ask
    // for them now, while the group may be too busy for the time-outs to.
    // Not while segments come or a request is young: the lead answers in
    // order, and calls that waited in a busy node's queue come in a burst
    // that would have every run resent once per call.
    e->retries++;
    if (e->segment_cnt - e->segment_rcvd < kStallRepairLimit) {
      RequestEverythingMissing(e, now);
    } else {
      AskAgainForWholeFile(e, now);
    }
  }
  const uint64_t answer = e != nullptr ? PKGDIST_WARN_NOT_DONE : PKGDIST_WARN_FILE_UNKNOWN;
  lock.Unlock();
  (void)pkgdist_data_send_file_done(m.file_id, answer, name, m.storage_loc);
  marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
}

}  // extern "C"
