// Where a file in transfer is kept until it is complete: a temporary file
// "name.tmp" beside its final place, or a shared-memory object under its final
// name for an in-memory location; opening it at the first segment and writing
// each segment at its offset, consecutive ones gathered into one write.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "data_recv_internal.h"
#include "pkgdist_trace.h"
#include "recv_names.h"
#include "shm_store.h"

namespace pkgdist::data_recv {

// Consecutive segments (the carousel's order) are gathered up to this much and
// written with one call: a system call per segment was most of a receiver's
// work.
constexpr uint32_t kWriteBehind = 64 * 1024;

const char *Prefix(uint32_t storage_loc) {
  return data::ValidStorageLoc(storage_loc) ? G_data_recv_repository[storage_loc - 1] : "";
}

std::string PathText(const FILE_RECV_DB *e, const char *suffix) {
  return std::string(Prefix(e->storage_loc)) + e->name + suffix;
}

int PlaceOf(const FILE_RECV_DB *e, const char *suffix, bool create, Place *out) {
  switch (CheckLocationName(Prefix(e->storage_loc), e->name, e->in_memory != 0)) {
    case NameFault::kNone:
      break;
    case NameFault::kTooLong:
      return ENAMETOOLONG;
    default:
      return EINVAL;
  }
  return ResolvePlace(Prefix(e->storage_loc), e->name, suffix, create, out);
}

void RemoveTempObject(const FILE_RECV_DB *e) {
  if (e->in_memory) {
    if (CheckLocationName(Prefix(e->storage_loc), e->name, true) == NameFault::kNone) {
      shm_unlink(PathText(e, "").c_str());
    }
    return;
  }
  Place p;
  if (PlaceOf(e, kTempSuffix.data(), false, &p) == 0) (void)UnlinkLeaf(p);
}

int RemoveFinalObject(uint32_t storage_loc, const char *name, std::string *path) {
  const char *prefix = Prefix(storage_loc);
  const bool in_memory = data::ValidStorageLoc(storage_loc) && G_data_recv_memory[storage_loc - 1] != 0;
  *path = std::string(prefix) + name;
  switch (CheckLocationName(prefix, name, in_memory)) {
    case NameFault::kNone:
      break;
    case NameFault::kTooLong:
      return ENAMETOOLONG;
    default:
      return EINVAL;
  }
  if (in_memory) return shm_unlink(path->c_str()) == 0 ? 0 : errno;
  Place p;
  if (const int err = ResolvePlace(prefix, name, "", false, &p); err != 0) return err;
  return UnlinkLeaf(p);
}

}  // namespace pkgdist::data_recv

using namespace pkgdist;
using namespace pkgdist::data_recv;

extern "C" {

uint64_t pkgdist_file_open_storage(FILE_RECV_DB *e) {
  const uint64_t start = Stamp(kFileOpenTime);
  if (e->in_memory) {
    const std::string name = PathText(e, "");
    if (CheckLocationName(Prefix(e->storage_loc), e->name, true) != NameFault::kNone) {
      PD_ERR("ERR:%s: data file recv shm_open %s failed, rc=%d(%s)\n", name.c_str(), EINVAL, strerror(EINVAL));
      Count(kFileError);
      return PKGDIST_ERR_INVAL;
    }
    inst::UniqueFd fd;
    void *map = kNotMapped;
    const char *step = "";
    const int err = ShmCreate(name, e->size, &fd, &map, &step);
    e->fd = fd.release();
    e->map_addr = map;
    if (err != 0) {
      if (strcmp(step, "mmap") == 0) {
        PD_ERR("ERR:%s: data file recv mmap failed, path %s rc=%d(%s)\n", name.c_str(), err, strerror(err));
      } else if (strcmp(step, "fallocate") == 0) {
        // The object is sized with its blocks allocated (a full tmpfs is then
        // ENOSPC here, not a SIGBUS later); the sizing step keeps its text.
        PD_ERR("ERR:%s: data file recv ftruncate %s failed, rc=%d(%s)\n", name.c_str(), err, strerror(err));
      } else {
        PD_ERR("ERR:%s: data file recv shm_open %s failed, rc=%d(%s)\n", name.c_str(), err, strerror(err));
      }
      Count(kFileError);
      return instcomm_status_errno(err);
    }
    Time(kFileOpenTime, start);
    return 0;
  }

  const std::string path = PathText(e, kTempSuffix.data());
  int err = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Place p;
    err = PlaceOf(e, kTempSuffix.data(), true, &p);
    if (err != 0) {
      PD_ERR("ERR:%s: Failed to create dir %s, errno %d(%s)", path.c_str(), err, strerror(err));
      Count(kFileError);
      break;
    }
    inst::UniqueFd fd;
    err = CreateExclusive(p, e->mode, &fd);
    if (err == 0) {
      e->fd = fd.release();
      Time(kFileOpenTime, start);
      return 0;
    }
  }
  PD_ERR("ERR:%s: failed to open %s for writing, rc=%d (%s)\n", path.c_str(), err, strerror(err));
  Count(kFileError);
  return instcomm_status_errno(err);
}

uint64_t pkgdist_file_write_data(FILE_RECV_DB *e, uint32_t offset, uint32_t length, const void *data) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  uint64_t status = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (e->fd == -1) {
      const uint64_t start = Stamp(kFileOpenTime);
      Place p;
      inst::UniqueFd fd;
      int err = PlaceOf(e, kTempSuffix.data(), false, &p);
      if (err == 0) err = OpenExisting(p, &fd);
      if (err != 0) {
        PD_ERR("ERR:%s: data file write data open failed, path '%s' rc=%d(%s)\n",
               PathText(e, kTempSuffix.data()).c_str(), err, strerror(err));
        Count(kFileError);
        return instcomm_status_errno(err);
      }
      e->fd = fd.release();
      Time(kFileOpenTime, start);
    }
    const uint64_t start = Stamp(kFileWriteTime);
    // A write cut short is continued, so a full disk shows as ENOSPC.
    size_t done = 0;
    int err = 0;
    while (done < length) {
      const ssize_t n = pwrite(e->fd, bytes + done, length - done, static_cast<off_t>(offset) + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == length) {
      Time(kFileWriteTime, start);
      return 0;
    }
    const std::string path = PathText(e, kTempSuffix.data());
    if (err != 0) {
      PD_ERR("ERR:%s: data file write failed, path '%s' offset %d rc=%d(%s)\n", path.c_str(), offset, err,
             strerror(err));
      status = instcomm_status_errno(err);
    } else {
      PD_ERR("ERR:%s: data file write incomplete, path '%s' writesize=%zd expected=%d\n", path.c_str(),
             static_cast<ssize_t>(done), length);
      status = PKGDIST_ERR_FILE_IO;
    }
    close(e->fd);
    e->fd = -1;
    Count(kFileError);
    if (err == ENOSPC) {
      // Nothing more fits: the partial file goes at once and the file ends with
      // the real reason.
      PD_ERR("ERR:%s: Deleting partially downloaded file '%s' as there is no space \n", path.c_str());
      RemoveTempObject(e);
      return status;
    }
  }
  return status;
}

uint64_t pkgdist_file_gather_data(FILE_RECV_DB *e, uint32_t offset, uint32_t length, const void *data) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Never more than the file: many small files may wait for repairs at once.
  const uint32_t cap = std::min(kWriteBehind, e->size);
  if (e->wb_len != 0 && offset == e->wb_offset + e->wb_len && e->wb_len + length <= cap) {
    memcpy(e->wb_buf + e->wb_len, bytes, length);
    e->wb_len += length;
    return 0;
  }
  if (const uint64_t st = pkgdist_file_flush_data(e); st != 0) return st;
  if (length >= cap) return pkgdist_file_write_data(e, offset, length, bytes);
  // Made for this size of file; a FILE INFO that changes the size drops it.
  if (e->wb_buf == nullptr) e->wb_buf = static_cast<uint8_t *>(malloc(cap));
  if (e->wb_buf == nullptr) return pkgdist_file_write_data(e, offset, length, bytes);
  memcpy(e->wb_buf, bytes, length);
  e->wb_offset = offset;
  e->wb_len = length;
  return 0;
}

uint64_t pkgdist_file_flush_data(FILE_RECV_DB *e) {
  if (e->wb_len == 0) return 0;
  const uint32_t length = e->wb_len;
  e->wb_len = 0;
  return pkgdist_file_write_data(e, e->wb_offset, length, e->wb_buf);
}

void pkgdist_file_copy_data(FILE_RECV_DB *e, uint32_t offset, uint32_t length, const void *data) {
  if (e->map_addr == kNotMapped || static_cast<uint64_t>(offset) + length > e->size) return;
  memcpy(static_cast<uint8_t *>(e->map_addr) + offset, data, length);
}

}  // extern "C"
