// The file reader: paths beneath a storage location, and the reads of one
// segment of a file or of a link's target text.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "data_send_internal.h"
#include "base/std_fds.h"
#include "base/inst_debug.h"
#include "pkgdist_trace.h"

using namespace pkgdist::data_send;
namespace wire = pkgdist::data;

namespace pkgdist::data_send {

// Turns a storage location and a name into an open parent directory plus a last component, then
// reads file bytes or link text through that pair. ResolveFor picks how strictly directories are
// walked and ResolvePath walks them. ReadSegment serves in-order reads from a window kept in the
// record and hands the rest to pkgdist_file_read_data, which opens the file, keeps the descriptor
// in the record and retries. The window holds bytes of that descriptor, so closing or replacing it
// must also empty the window.
bool PathFits(uint32_t loc, const char *name) {
  if (!wire::ValidStorageLoc(loc) || name == nullptr) return false;
  return strnlen(G_data_sw_repository[loc - 1], 128) + strlen(name) <= wire::kMaxName;
}

int ResolveBeneath(uint32_t loc, const char *name, ResolvedPath *out) { return ResolvePath(loc, name, true, out); }

// One non-zero id is enough: ids {0, 7} resolve as a transaction's file, while {0} or an empty
// list must stay beneath the root.
int ResolveFor(const FILE_SEND_DB *rec, ResolvedPath *out) {
  // A file of a transaction is the caller's own: read where its name leads.
  // A pull is entered with transaction id 0.
  const bool pushed =
      std::any_of(rec->xact_ids, rec->xact_ids + std::max(rec->xact_cnt, 0), [](uint32_t id) { return id != 0; });
  return ResolvePath(rec->storage_loc, rec->name, !pushed, out);
}

int ResolvePath(uint32_t loc, const char *name, bool beneath, ResolvedPath *out) {
  const inst::StdFdsHeld std_fds;
  if (!wire::ValidStorageLoc(loc)) return EINVAL;
  const std::string prefix(G_data_sw_repository[loc - 1], strnlen(G_data_sw_repository[loc - 1], 128));
  if (prefix.empty() || !wire::IsSafeName(name)) return EINVAL;
  if (prefix.size() + strlen(name) > wire::kMaxName) return ENAMETOOLONG;
  snprintf(out->full, sizeof out->full, "%s%s", prefix.c_str(), name);

  // The prefix's directory is the root; what follows its last "/" joins the name.
  const size_t slash = prefix.rfind('/');
  // With prefix "/repo/v1_" and name "sub/a.bin" the root is "/repo/", rel is "v1_sub/a.bin", dir
  // is "v1_sub" and leaf is "a.bin". A prefix without a slash starts at the working directory.
  const std::string root = slash == std::string::npos ? std::string(".") : prefix.substr(0, slash + 1);
  const std::string rel = (slash == std::string::npos ? prefix : prefix.substr(slash + 1)) + name;
  // Joining can form a component neither part had, such as "v1_sub", so the check of the name
  // alone does not cover it.
  if (!wire::IsSafeName(rel)) return EINVAL;
  const size_t last = rel.rfind('/');
  const std::string dir = last == std::string::npos ? std::string() : rel.substr(0, last);
  const std::string leaf = last == std::string::npos ? rel : rel.substr(last + 1);
  snprintf(out->leaf, sizeof out->leaf, "%s", leaf.c_str());

  inst::UniqueFd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return errno;
  if (dir.empty()) {
    out->parent = std::move(root_fd);
    return 0;
  }
  if (!beneath) {
    const int fd = openat(root_fd.get(), dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    out->parent.reset(fd);
    return 0;
  }
  // A link on the way that stays beneath the root is followed; one that leaves
  // it (absolute, or up past the root) is refused with EXDEV. The last
  // component is never followed: a link there is sent as a link.
  struct open_how how;
  // openat2 rejects a non-zero mode when no file is created, so the unused fields must be zero.
  memset(&how, 0, sizeof how);
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // A kernel without openat2 fails here with ENOSYS; there is no fallback to the looser openat.
  const long fd = syscall(SYS_openat2, root_fd.get(), dir.c_str(), &how, sizeof how);
  if (fd < 0) return errno;
  out->parent.reset(static_cast<int>(fd));
  return 0;
}

void DropReadAhead(FILE_SEND_DB *rec) { rec->ahead_len = 0; }

uint64_t ReadSegment(FILE_SEND_DB *rec, uint32_t offset, uint32_t length, uint8_t *buffer, bool in_order) {
  // The whole segment must lie in the window: with ahead_off 1000 and ahead_len 4000, offset 3000
  // and length 1000 end at 4000, within 5000, and are copied from ahead + 2000. The sums are
  // 64-bit so that a high offset cannot wrap.
  if (length != 0 && rec->ahead_len != 0 && offset >= rec->ahead_off &&
      static_cast<uint64_t>(offset) + length <= static_cast<uint64_t>(rec->ahead_off) + rec->ahead_len) {
    memcpy(buffer, rec->ahead + (offset - rec->ahead_off), length);
    return 0;
  }
  const uint64_t size = rec->stat.st_size > 0 ? static_cast<uint64_t>(rec->stat.st_size) : 0;
  // Without a descriptor the careful read runs first and opens the file; later in-order reads can
  // then fill the window. Out-of-order reads never refill it.
  if (!in_order || length == 0 || rec->fd == -1 || offset >= size) {
    return pkgdist_file_read_data(rec, offset, length, buffer);
  }
  if (rec->ahead == nullptr) rec->ahead = static_cast<uint8_t *>(malloc(kReadAhead));
  if (rec->ahead == nullptr) return pkgdist_file_read_data(rec, offset, length, buffer);
  const uint64_t want = std::max<uint64_t>(length, std::min<uint64_t>(kReadAhead, size - offset));
  const uint64_t start = DssStamp();
  // A length above kReadAhead is cut to the buffer's size here, so it comes back short and takes
  // the careful path below.
  const ssize_t n = pread(rec->fd, rec->ahead, std::min<uint64_t>(want, kReadAhead), offset);
  if (n < 0 || static_cast<uint64_t>(n) < length) {
    // A short or failed read goes the careful way, with its retries and traces.
    rec->ahead_len = 0;
    return pkgdist_file_read_data(rec, offset, length, buffer);
  }
  if (start != 0) TimeDss(kFileReadTime, start);
  rec->ahead_off = offset;
  rec->ahead_len = static_cast<uint32_t>(n);
  memcpy(buffer, rec->ahead, length);
  return 0;
}

}  // namespace pkgdist::data_send

extern "C" {

// Tries up to three times. A failed or short read closes the descriptor so that the next try
// resolves and opens the path again; a failed open returns at once.
uint64_t pkgdist_file_read_data(FILE_SEND_DB *rec, uint32_t offset, uint64_t length, uint8_t *buffer) {
  uint64_t st = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (rec->fd == -1) {
      const inst::StdFdsHeld std_fds;
      ResolvedPath path;
      const uint64_t start = DssStamp();
      int err = ResolveFor(rec, &path);
      int fd = -1;
      if (err == 0) {
        // O_NOFOLLOW makes a link in the last component fail, and O_NONBLOCK keeps the open from
        // hanging on a FIFO without a writer.
        fd = openat(path.parent.get(), path.leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) err = errno;
      }
      PD_INFO(2, "%s: File name is %s\n", __func__, path.full);
      if (fd < 0) {
        PD_ERR("ERR:%s: data file read data open failed, path '%s' rc=%d(%s)\n", path.full, err, strerror(err));
        CountDss(kFileError);
        return instcomm_status_errno(err);
      }
      rec->fd = fd;
      DropReadAhead(rec);
      if (start != 0) TimeDss(kFileOpenTime, start);
    }
    const uint64_t start = DssStamp();
    const ssize_t n = pread(rec->fd, buffer, length, offset);
    if (n == static_cast<ssize_t>(length)) {
      if (start != 0) TimeDss(kFileReadTime, start);
      return 0;
    }
    char full[300];
    snprintf(full, sizeof full, "%s%s", G_data_sw_repository[rec->storage_loc - 1], rec->name);
    if (n < 0) {
      const int err = errno;
      PD_ERR("ERR:%s: data file send read failed, path '%s' offset %d rc=%d(%s)\n", full, offset, err, strerror(err));
      st = instcomm_status_errno(err);
    } else {
      PD_ERR("ERR:%s: data file send read incomplete, path '%s' read=%zd expected=%zd offset %d\n", full, n,
             static_cast<ssize_t>(length), offset);
      st = PKGDIST_ERR_FILE_IO;
    }
    close(rec->fd);
    rec->fd = -1;
    DropReadAhead(rec);
    CountDss(kFileError);
  }
  return st;
}

uint64_t pkgdist_file_read_link(FILE_SEND_DB *rec, uint32_t offset, uint64_t length, uint8_t *buffer) {
  uint64_t st = 0;
  std::string target(static_cast<size_t>(offset) + length + 1, '\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    ResolvedPath path;
    const uint64_t start = DssStamp();
    int err = ResolveFor(rec, &path);
    INST_DEBUG(1, "File name is %s\n", path.full);
    ssize_t n = -1;
    if (err == 0) {
      // readlinkat takes no offset, so the text is read from its start and the tail copied: offset
      // 100 and length 50 need 150 bytes, of which 100 to 149 go out. A longer target is cut at
      // that size, so a middle segment passes too.
      n = readlinkat(path.parent.get(), path.leaf, target.data(), offset + length);
      if (n < 0) err = errno;
    }
    if (n < 0) {
      PD_ERR("ERR:%s: data file send readlink failed, path '%s' rc=%d(%s)\n", path.full, err, strerror(err));
      st = instcomm_status_errno(err);
    } else if (static_cast<uint64_t>(n) != offset + length) {
      PD_ERR("ERR:%s: data file send readlink incomplete, path '%s' read=%zd expected=%zd\n", path.full, n,
             static_cast<ssize_t>(offset + length));
      st = PKGDIST_ERR_FILE_IO;
    } else {
      if (start != 0) TimeDss(kReadlinkTime, start);
      memcpy(buffer, target.data() + offset, length);
      return 0;
    }
    CountDss(kFileError);
  }
  return st;
}

}  // extern "C"
