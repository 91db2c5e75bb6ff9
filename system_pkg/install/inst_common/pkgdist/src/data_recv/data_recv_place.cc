// Putting a complete file in place: what is at the final path, the rename of
// a temporary file over it, and a received symbolic link.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "data_recv_internal.h"
#include "base/inst_debug.h"
#include "pkgdist_trace.h"
#include "recv_names.h"
#include "shm_store.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace pkgdist::data_recv {

// Gives the entry a new buffer of exactly e->size bytes to collect a link's target in. An earlier
// buffer is freed first, so starting again for the same entry leaks nothing. There is no room for
// a terminating NUL: the target's length is e->size.
uint64_t StartLinkTarget(FILE_RECV_DB *e) {
  free(e->wb_buf);
  e->wb_buf = static_cast<uint8_t *>(malloc(e->size));
  if (e->wb_buf == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for RECV_FILE_LINK_TARGET failed\n", static_cast<size_t>(e->size));
    return PKGDIST_ERR_NOMEM;
  }
  e->wb_len = 0;
  return 0;
}

}  // namespace pkgdist::data_recv

extern "C" {

// Returns an errno value, not a pkgdist status. A directory at the final path gives EISDIR
// although st has been filled in.
int pkgdist_file_get_stat(FILE_RECV_DB *e, struct stat *st) {
  const uint64_t start = Stamp(kFileStatTime);
  Place p;
  int err = PlaceOf(e, "", false, &p);
  if (err == 0) err = StatLeaf(p, st);
  // Stamped before the error return, so failed lookups are timed too.
  Time(kFileStatTime, start);
  if (err != 0) return err;
  return S_ISDIR(st->st_mode) ? EISDIR : 0;
}

// Finishes a received file in one of three ways: a link is made from its collected target, a
// shared memory object is merely let go of, and a file on disk is flushed, dated, closed and
// renamed over the final path.
uint64_t pkgdist_data_file_rename(FILE_RECV_DB *e) {
  if (e->is_symlink) return pkgdist_data_file_symlink(e, e->size, e->wb_buf);
  if (e->in_memory) {
    // The object has had its final name from the start.
    if (e->map_addr != kNotMapped) munmap(e->map_addr, e->size);
    // Together with fd = -1 below, this keeps a second call from unmapping or closing again.
    e->map_addr = kNotMapped;
    if (e->fd != -1) close(e->fd);
    e->fd = -1;
    return 0;
  }
  // Buffered bytes must be written before the descriptor closes. If that fails, the temporary file
  // is dropped and the final path is left as it was.
  if (const uint64_t st = pkgdist_file_flush_data(e); st != 0) {
    if (e->fd != -1) close(e->fd);
    e->fd = -1;
    RemoveTempObject(e);
    return st;
  }
  const uint64_t start = Stamp(kFileRenameTime);
  const std::string tmp_path = PathText(e, kTempSuffix.data());
  const std::string final_path = PathText(e, "");
  // An mtime of 0 means no time to set. It is set after the flush, since a later write would
  // change it again. A failure is just logged, and the file is still placed.
  if (e->mtime != 0 && e->fd != -1) {
    const struct timespec times[2] = {{static_cast<time_t>(e->mtime), 0}, {static_cast<time_t>(e->mtime), 0}};
    if (futimens(e->fd, times) != 0) {
      const int err = errno;
      PD_ERR("ERR:%s: data file recv futime %s failed, rc=%d(%s)\n", tmp_path.c_str(), err, strerror(err));
    }
  }
  if (e->fd != -1) close(e->fd);
  e->fd = -1;
  INST_DEBUG(1, "%s: full_path is %s\n", __func__, tmp_path.c_str());
  INST_DEBUG(1, "%s: final_path is %s\n", __func__, final_path.c_str());
  Place p;
  int err = PlaceOf(e, "", true, &p);
  if (err == 0) err = RenameInto(p, p.leaf + std::string(kTempSuffix));
  if (err != 0) {
    PD_ERR("ERR:%s: data file recv rename %s to %s failed, rc=%d(%s)\n", tmp_path.c_str(), final_path.c_str(), err,
           strerror(err));
    Count(kFileError);
    // Nothing will ever finish it: the temporary file goes too.
    RemoveTempObject(e);
    return instcomm_status_errno(err);
  }
  Time(kFileRenameTime, start);
  return 0;
}

uint64_t pkgdist_data_file_symlink(FILE_RECV_DB *e, uint32_t length, const void *data) {
  const uint64_t start = Stamp(kSymlinkTime);
  const std::string link_path = PathText(e, "");
  // Built with an explicit length because the data has no terminator. This also keeps embedded
  // NULs for the check below: passed on as a C string, "a\0b" would make a link to "a".
  const std::string target(static_cast<const char *>(data), length);
  if (target.find('\0') != std::string::npos) {
    // A link cannot hold it: the link made would have another target.
    PD_ERR("ERR:%s: data file recv symlink %s refused: target holds a NUL byte\n", link_path.c_str());
    Count(kFileError);
    return PKGDIST_ERR_INVAL;
  }
  Place p;
  int err = PlaceOf(e, "", true, &p);
  if (err == 0) err = SymlinkLeaf(p, target.c_str());
  INST_DEBUG(1, "%s: link_path is %s\n", __func__, target.c_str());
  INST_DEBUG(1, "%s: full_path is %s\n", __func__, link_path.c_str());
  uint64_t status = 0;
  if (err != 0) {
    PD_ERR("ERR:%s: data file recv symlink %s failed, rc=%d(%s)\n", link_path.c_str(), err, strerror(err));
    Count(kFileError);
    status = instcomm_status_errno(err);
  } else if (e->mtime != 0) {
    // The link's own times: nothing is reached through it.
    if (const int terr = SetLeafTimes(p, static_cast<time_t>(e->mtime)); terr != 0) {
      PD_ERR("ERR:%s: data file recv futime %s failed, rc=%d(%s)\n", link_path.c_str(), terr, strerror(terr));
    }
  }
  // A failed link is timed as well, unlike a failed rename.
  Time(kSymlinkTime, start);
  return status;
}

}  // extern "C"
