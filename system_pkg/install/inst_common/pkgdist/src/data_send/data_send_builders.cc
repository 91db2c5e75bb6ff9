// Datagram builders of the lead (FILE INFO, SEGMENT, MISS DONE) and the two
// carousel steps that move a per-file record through its states. Every
// operation runs with the per-file table held by its caller.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "data_send_internal.h"
#include "base/std_fds.h"
#include "pkgdist_globals.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;
namespace wire = pkgdist::data;

namespace {

// Nodes in these two states are left out of a MISS DONE; a node in another state is still expected
// to report.
bool Finished(const node_entry &e) { return e.state == PKGDIST_NODE_STATE_DONE || e.state == PKGDIST_NODE_STATE_ENDED; }

// Frames a datagram into a heap buffer of at least `cap` bytes and hands it to
// the transmit queue `selector`. 0, 1001, 1007 or the queue's status.
template <typename Body>
uint64_t Emit(uint32_t msg_id, const Body &body, size_t cap, int32_t selector, const char *who, const char *tag,
              const char *size_msg) {
  uint8_t *buf = TakeBuffer(cap);
  if (buf == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", cap, tag);
    return PKGDIST_ERR_NOMEM;
  }
  int64_t needed = 0;
  // A return of 0 means that the frame did not fit in cap, and needed then supplies the size for
  // the message.
  const size_t n = wire::EncodeFrame(msg_id, G_my_node_ip, body, buf, cap, &needed);
  if (n == 0) {
    PD_ERR_FOR(who, size_msg, static_cast<ssize_t>(needed), static_cast<ssize_t>(cap));
    ReleaseBuffer(buf);
    return PKGDIST_ERR_ENCODE_SIZE;
  }
  const uint64_t st = pkgdist_data_enqueue(buf, n, selector);
  // A queue that accepts the datagram owns the buffer from then on. When it refuses, the buffer is
  // still ours and goes back to the pool here.
  if (st != 0) ReleaseBuffer(buf);
  return st;
}

// Examines the file of a record in state INIT: its kind, size, and an open
// descriptor for a regular file. Returns the examination status.
uint64_t Examine(FILE_SEND_DB *rec, struct stat *st_out, int *fd_out) {
  const inst::StdFdsHeld std_fds;
  *fd_out = -1;
  ResolvedPath path;
  const uint64_t start = DssStamp();
  int err = ResolveFor(rec, &path);
  struct stat st;
  // Looks at the name itself and not at what a link points to, so a symbolic link is sent as a
  // link. It runs only when the path resolved; otherwise err already holds the reason.
  if (err == 0 && fstatat(path.parent.get(), path.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  if (err != 0) {
    PD_ERR("ERR:%s: data file send lstat failed, path '%s' rc=%d(%s)\n", path.full[0] ? path.full : rec->name, err,
           strerror(err));
    CountDss(kFileError);
    return instcomm_status_errno(err);
  }
  if (S_ISLNK(st.st_mode)) {
    rec->is_symlink = 1;
  } else if (S_ISDIR(st.st_mode)) {
    rec->is_symlink = 0;
    PD_ERR("ERR:%s: data file send is not file, path '%s' rc=%d(%s)\n", path.full, EISDIR, strerror(EISDIR));
    CountDss(kFileError);
    return instcomm_status_errno(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO, device or socket is never read: it could block the carousel.
    rec->is_symlink = 0;
    PD_ERR("ERR:%s: data file send is not file, path '%s' rc=%d(%s)\n", path.full, EINVAL, strerror(EINVAL));
    CountDss(kFileError);
    return instcomm_status_errno(EINVAL);
  } else {
    rec->is_symlink = 0;
    // The name may change after the look above. O_NOFOLLOW refuses a link put in its place, and
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the fstat below then turns away.
    const int fd = openat(path.parent.get(), path.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat fst;
    if (fd < 0) {
      err = errno;
    } else if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev) {
      err = EAGAIN;  // replaced between the two looks
      close(fd);
    } else {
      // The later look describes the open descriptor, so size and times belong to the file that
      // will be read even if it grew in between.
      st = fst;
      *fd_out = fd;
    }
    if (start != 0) TimeDss(kFileOpenTime, start);
    if (err != 0) {
      PD_ERR("ERR:%s: data file send open failed, path '%s' rc=%d(%s)\n", path.full, err, strerror(err));
      CountDss(kFileError);
      return instcomm_status_errno(err);
    }
  }
  // Sizes and offsets on the wire are 32-bit.
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) {
    // A file of 4294967295 bytes still passes and one byte more is refused. The descriptor is
    // closed here because the caller takes it over only on status 0.
    if (*fd_out >= 0) close(*fd_out);
    *fd_out = -1;
    PD_ERR("ERR:%s: data file send is too large, path '%s' rc=%d(%s)\n", path.full, EFBIG, strerror(EFBIG));
    CountDss(kFileError);
    return instcomm_status_errno(EFBIG);
  }
  *st_out = st;
  return 0;
}

}  // namespace

extern "C" {

// Moves only the nodes that are in state from, and returns how many moved. Nodes that are ahead,
// behind or finished keep both state and status, so one record can serve nodes at different
// stages.
uint32_t pkgdist_node_state_update(FILE_SEND_DB *rec, uint64_t status, uint32_t from, uint32_t to) {
  uint32_t moved = 0;
  for (int32_t i = 0; i < rec->node_cnt; ++i) {
    if (rec->nodes[i].state != from) continue;
    rec->nodes[i].state = to;
    rec->nodes[i].status = status;
    ++moved;
  }
  return moved;
}

// Starts or restarts a cycle. A record in INIT is examined first; a later state keeps its open
// file and just announces it to nodes that joined since. Both then queue a full round of segments,
// unless the status is an error.
uint64_t pkgdist_file_do_send_info(FILE_SEND_DB *rec) {
  if (rec->state == PKGDIST_FILE_STATE_DONE) return 0;
  uint64_t exam = 0;
  if (rec->state == PKGDIST_FILE_STATE_INIT) {
    // A record put back to INIT may still hold a descriptor and read-ahead data from its earlier
    // file; both go before the new examination so that old bytes are not sent.
    if (rec->fd != -1) {
      close(rec->fd);
      rec->fd = -1;
    }
    DropReadAhead(rec);
    struct stat st;
    int fd = -1;
    exam = Examine(rec, &st, &fd);
    rec->state = PKGDIST_FILE_STATE_INFO;
    rec->status = exam;
    if (exam == 0) {
      rec->stat = st;
      rec->fd = fd;
      rec->segment_cnt = wire::SegmentCount(static_cast<uint64_t>(st.st_size));
      // The position survives a new examination unless the file shrank: at segment 7 with only 5
      // segments left, sending starts again from 0.
      if (rec->cur_segment >= rec->segment_cnt) rec->cur_segment = 0;
    }
  }
  // FILE INFO lists exactly the nodes in state INFO, so they must enter it before the sends and
  // leave it after both copies are out.
  pkgdist_node_state_update(rec, exam, PKGDIST_NODE_STATE_INIT, PKGDIST_NODE_STATE_INFO);
  (void)pkgdist_file_send_file_info(rec);
  // A receiver that loses the FILE INFO drops every segment until it asks for
  // the file, and its asking sends the whole cycle again to everyone; a second
  // copy costs one datagram (a receiver takes a repeat as such).
  if (rec->status == 0) (void)pkgdist_file_send_file_info(rec);
  // Only a record fresh from the examination advances here; one already sending data keeps its
  // state when a late node is announced.
  if (rec->state == PKGDIST_FILE_STATE_INFO) rec->state = PKGDIST_FILE_STATE_INFO_SENT;
  pkgdist_node_state_update(rec, rec->status, PKGDIST_NODE_STATE_INFO, PKGDIST_NODE_STATE_INFO_SENT);
  if (rec->status != 0) {
    // No segments; the time-out scan still calls its nodes to report.
    rec->last_time = Now();
    return rec->status;
  }
  // Marks where the round ends. With 10 segments and the position at 4, segments 4 to 9 and then 0
  // to 3 go out, so a node that joins midway still gets a whole file. It must be set before the
  // data is queued.
  rec->cycle_segment = rec->cur_segment;
  if (rec->state == PKGDIST_FILE_STATE_CYCLE_DONE) rec->state = PKGDIST_FILE_STATE_DATA;
  pkgdist_file_queue_send_data(rec);
  return 0;
}

// Sends one segment and returns 1 only when that completes the round; 0 means either that more
// remain or that the record is not in a sending state.
uint32_t pkgdist_file_do_send_segment(FILE_SEND_DB *rec) {
  if (rec->state == PKGDIST_FILE_STATE_INFO_SENT) {
    rec->state = PKGDIST_FILE_STATE_DATA;
    pkgdist_node_state_update(rec, 0, PKGDIST_NODE_STATE_INFO_SENT, PKGDIST_NODE_STATE_DATA);
  }
  if (rec->state != PKGDIST_FILE_STATE_DATA) return 0;
  (void)pkgdist_file_send_segment(rec, rec->cur_segment, 0, 0);
  // The position advances even if the send failed, so one unreadable or unqueued segment does not
  // hold up the rest of the round.
  rec->cur_segment++;
  rec->segments_sent++;
  if (rec->segments_sent % 10000 == 0) {
    PD_INFO(2, "DATA File '%s' Tx %d%% done\n", rec->name, rec->segments_sent * 100u / rec->segment_cnt);
  }
  // Wrapping comes before the comparison: a file of one segment goes from 0 to 1, back to 0, meets
  // cycle_segment 0 and is done after a single datagram.
  if (rec->cur_segment >= rec->segment_cnt) rec->cur_segment = 0;
  if (rec->cur_segment != rec->cycle_segment) return 0;
  rec->state = PKGDIST_FILE_STATE_CYCLE_DONE;
  pkgdist_node_state_update(rec, 0, PKGDIST_NODE_STATE_DATA, PKGDIST_NODE_STATE_CYCLE_DONE);
  rec->last_time = Now();
  PD_INFO(2, "DATA Send File Complete - File %s Id %d \n", rec->name, rec->file_id);
  return 1;
}

uint64_t pkgdist_file_send_file_info(FILE_SEND_DB *rec) {
  PD_INFO(2, "DATA Send File Info - File %s Id %d Size %ld Seg Size %d Status %lx\n", rec->name, rec->file_id,
          static_cast<long>(rec->stat.st_size), rec->segment_size, rec->status);
  std::vector<uint32_t> ips;
  for (int32_t i = 0; i < rec->node_cnt; ++i) {
    if (rec->nodes[i].state == PKGDIST_NODE_STATE_INFO) ips.push_back(rec->nodes[i].node_ip);
  }
  const int32_t selector = rec->xact_cnt <= 1 ? 1 : 0;
  uint64_t result = 0;
  // A long node list is split so no datagram exceeds 1472 bytes.
  size_t at = 0;
  // The body runs at least once, so with no node in INFO one datagram still goes out, without a
  // node list. That is how a read error in the middle of a file is announced.
  do {
    const size_t n = std::min<size_t>(ips.size() - at, wire::kMaxFileInfoNodes);
    pkgdist_data_send_file_info fi;
    memset(&fi, 0, sizeof fi);
    pkgdist_data_send_file_info_set_file_id(&fi, rec->file_id);
    pkgdist_data_send_file_info_set_name(&fi, rec->name);
    pkgdist_data_send_file_info_set_size(&fi, static_cast<uint32_t>(rec->stat.st_size));
    pkgdist_data_send_file_info_set_segment_size(&fi, rec->segment_size);
    pkgdist_data_send_file_info_set_status(&fi, rec->status);
    pkgdist_data_send_file_info_set_mode(&fi, rec->stat.st_mode);
    pkgdist_data_send_file_info_set_mtime(&fi, static_cast<uint32_t>(rec->stat.st_mtime));
    if (n > 0) pkgdist_data_send_file_info_set_node_ips(&fi, ips.data() + at, static_cast<uint32_t>(n));
    if (rec->is_symlink) pkgdist_data_send_file_info_set_is_symlink(&fi, 1);
    pkgdist_data_send_file_info_set_storage_loc(&fi, rec->storage_loc);
    const uint64_t st = Emit(wire::kFileInfo, fi, wire::FileInfoBuf(n), selector, __func__, "DATA_SEND_FILE_INFO",
                             "ERR:%s: data file info encode size '%zd' exceeds alloc size '%zd'\n");
    // The first failure is kept for the caller, but the remaining parts of the list are still
    // sent.
    if (st != 0 && result == 0) result = st;
    // These two statuses mean that no datagram was built, so it is not counted. One that was built
    // is counted even if the queue refused it with another status.
    if (st != PKGDIST_ERR_NOMEM && st != PKGDIST_ERR_ENCODE_SIZE) CountDst(kMcFileInfo);
    at += n;
  } while (at < ips.size());
  return result;
}

uint64_t pkgdist_file_send_segment(FILE_SEND_DB *rec, uint32_t segment, int32_t selector, uint8_t resend) {
  // Segments are numbered from 0, so with 5 segments the last valid one is 4. This also covers
  // numbers that do not come from the carousel's own position.
  if (segment >= rec->segment_cnt) return PKGDIST_ERR_INVAL;
  // The product stays within 32 bits because Examine refuses files whose size does not, and the
  // segment number was checked against the count taken from that size.
  const uint32_t offset = segment * rec->segment_size;
  const uint32_t length = wire::SegmentLength(static_cast<uint64_t>(rec->stat.st_size), segment);
  std::vector<uint8_t> data(length);
  uint64_t st = rec->is_symlink ? pkgdist_file_read_link(rec, offset, length, data.data())
                                : ReadSegment(rec, offset, length, data.data(), resend == 0);
  if (st != 0) {
    // The status is stored first because the FILE INFO carries rec->status; that message tells the
    // receivers why the data stops.
    rec->status = st;
    (void)pkgdist_file_send_file_info(rec);
    return st;
  }
  pkgdist_data_send_segment seg;
  memset(&seg, 0, sizeof seg);
  pkgdist_data_send_segment_set_file_id(&seg, rec->file_id);
  pkgdist_data_send_segment_set_segment(&seg, segment);
  if (resend) pkgdist_data_send_segment_set_resend(&seg, 1);
  static uint8_t empty = 0;
  // An empty vector may return a null data pointer, so a segment without bytes points at a static
  // byte instead, with length 0.
  pkgdist_data_send_segment_set_data(&seg, length > 0 ? data.data() : &empty, length);
  // Set before the datagram is queued, so an attempt that fails also counts as activity on the
  // record.
  rec->last_time = Now();
  st = Emit(wire::kSegment, seg, wire::kSegmentBuf, selector, __func__, "DATA_SEND_SEGMENT",
            "ERR:%s: data segment encode size '%zd' exceeds alloc size '%zd'\n");
  if (st != PKGDIST_ERR_NOMEM && st != PKGDIST_ERR_ENCODE_SIZE) CountDst(resend ? kMcSingleSeg : kMcSegment);
  return st;
}

uint64_t pkgdist_file_send_miss_done(FILE_SEND_DB *rec) {
  // Every node that has not finished is called, whatever its state, and a
  // MISS DONE never goes out without a list (every receiver would answer it).
  std::vector<uint32_t> ips;
  for (int32_t i = 0; i < rec->node_cnt; ++i) {
    if (!Finished(rec->nodes[i])) ips.push_back(rec->nodes[i].node_ip);
  }
  PD_INFO(2, "DATA Send Miss Done - File %s Id %d Nodes %d\n", rec->name, rec->file_id, static_cast<int>(ips.size()));
  uint64_t result = 0;
  // Unlike the FILE INFO loop this one tests first, so when every node has finished nothing is
  // sent and the result is 0.
  for (size_t at = 0; at < ips.size();) {
    const size_t n = std::min<size_t>(ips.size() - at, wire::kMaxMissDoneNodes);
    pkgdist_data_send_miss_done md;
    memset(&md, 0, sizeof md);
    pkgdist_data_send_miss_done_set_file_id(&md, rec->file_id);
    pkgdist_data_send_miss_done_set_name(&md, rec->name);
    pkgdist_data_send_miss_done_set_node_ips(&md, ips.data() + at, static_cast<uint32_t>(n));
    pkgdist_data_send_miss_done_set_storage_loc(&md, rec->storage_loc);
    const uint64_t st = Emit(wire::kMissDone, md, wire::MissDoneBuf(n), 1, __func__, "DATA_SEND_MISS_DONE",
                             "ERR:%s: data miss done encode size '%zd' exceeds alloc size '%zd'\n");
    if (st != 0 && result == 0) result = st;
    if (st != PKGDIST_ERR_NOMEM && st != PKGDIST_ERR_ENCODE_SIZE) CountDst(kMcMissDone);
    at += n;
  }
  return result;
}

}  // extern "C"
