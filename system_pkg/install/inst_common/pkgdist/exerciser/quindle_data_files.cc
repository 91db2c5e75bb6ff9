// The lead's storage locations and the check files and links the data cases
// distribute.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/strcopy.h"
#include "quindle.h"

namespace {

// Prepares the lead's send directories and fills them with check files, symlinks and renamed files
// for the data cases. One table ties each location number to its directory, its path prefix and
// its two failure messages, so setup and path building agree. Setup has to run first, since the
// generators open paths inside those directories and don't create them. Failures go to
// PKGDIST_TC_CHECK instead of back to the caller.
struct Location {
  uint32_t loc;
  const char *dir;
  const char *prefix;
  const char *mkdir_msg;
  const char *repo_msg;
};

constexpr Location kLocations[] = {
    {1, "/opt/vexil/instsend1", "/opt/vexil/instsend1/", "%s: mkdir repository location 1 failed, rc=%d\n",
     "%s: data set repository location 1 failed, status=%lx\n"},
    {2, "/opt/vexil/instsend2", "/opt/vexil/instsend2/", "%s: mkdir repository location 2 failed, rc=%d\n",
     "%s: data set repository location 2 failed, status=%lx\n"},
    {3, "/opt/vexil/instsend3", "/opt/vexil/instsend3/", "%s: mkdir repository location 3 failed, rc=%d\n",
     "%s: data set repository location 3 failed, status=%lx\n"},
    {4, "/opt/vexil/instsend4", "/opt/vexil/instsend4/", "%s: mkdir repository location 4 failed, rc=%d\n",
     "%s: data set repository location 4 failed, status=%lx\n"},
    {6, "/opt/vexil/instsend6", "/opt/vexil/instsend6/", "%s: mkdir repository location 6 failed, rc=%d\n",
     "%s: data set repository location 6 failed, status=%lx\n"},
};

// The fill of the next generated file: 1, 2, ..., 255, 0, 1, ...
uint8_t g_fill_counter = 0;

// A number without a table row falls back to location 1: Prefix(6) gives "/opt/vexil/instsend6/",
// while Prefix(5) gives "/opt/vexil/instsend1/".
const char *Prefix(uint32_t location) {
  for (const Location &l : kLocations) {
    if (l.loc == location && location != 1) return l.prefix;
  }
  return kLocations[0].prefix;
}

// Writes all of len bytes; a short write goes on with the rest. errno is set
// when it fails.
bool WriteAll(int fd, const uint8_t *buf, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A write that returns 0 leaves errno unset, so EIO gives the caller a code to report, and
      // returning here keeps the loop from spinning.
      errno = EIO;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void pkgdist_ds_file_path(char *path, size_t room, const char *name, uint32_t location) {
  tessarin_sstrncpy(path, Prefix(location), room);
  // Only the room left after the prefix is offered: with 256 bytes and the 21-character prefix of
  // location 2, 235 remain for the name and its terminator.
  tessarin_sstrncat(path, name, room - strlen(path));
}

void pkgdist_data_send_setup_repository() {
  constexpr const char *kFn = "pkgdist_data_send_setup_repository";
  for (const Location &l : kLocations) {
    const int rc = mkdir(l.dir, 0644);
    // errno is saved at once, before another call can change it. EEXIST passes the check, so setup
    // can run again over existing directories.
    const int err = errno;
    PKGDIST_TC_CHECK(rc == 0 || err == EEXIST, l.mkdir_msg, kFn, err);
    const uint64_t status = instcomm_pkgdist_set_send_repository(l.prefix, static_cast<int>(l.loc));
    PKGDIST_TC_CHECK(status == 0, l.repo_msg, kFn, status);
  }
}

void pkgdist_ds_file_gen(const char *name, uint32_t tc_id, uint32_t file_num, uint32_t size, uint32_t location) {
  constexpr const char *kFn = "pkgdist_ds_file_gen";
  char path[256];
  pkgdist_ds_file_path(path, sizeof path, name, location);
  // A file must hold its 20-byte header.
  PKGDIST_TC_CHECK(size >= 20, "%s: file path %s size %u is below the 20-byte header\n", kFn, path, size);
  const uint8_t fill = ++g_fill_counter;
  uint8_t header[20] = {};
  // Cannot wrap below zero because of the size check above; a size of 20 gives 0 and a file that
  // is only a header.
  const uint32_t data_len = size - 20;
  memcpy(header + 0, &size, 4);
  memcpy(header + 4, &tc_id, 4);
  memcpy(header + 8, &file_num, 4);
  // Bytes 13 to 15 stay zero from the initializer, which puts the data length at offset 16. The
  // integers are copied in host byte order.
  header[12] = fill;
  memcpy(header + 16, &data_len, 4);

  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  PKGDIST_TC_CHECK(fd >= 0, "%s: open file path %s for writing failed, rc=%d\n", kFn, path, errno);
  bool ok = WriteAll(fd, header, sizeof header);
  uint8_t block[1024];
  memset(block, fill, sizeof block);
  // The data goes out in blocks of at most 1024 bytes: size 3000 leaves 2980, written as 1024,
  // 1024 and 932. A failed write ends the loop.
  for (uint32_t left = data_len; ok && left > 0;) {
    const uint32_t n = left < sizeof block ? left : static_cast<uint32_t>(sizeof block);
    ok = WriteAll(fd, block, n);
    left -= n;
  }
  // Saved before close, which may overwrite the errno of a failed write.
  const int err = errno;
  close(fd);
  PKGDIST_TC_CHECK(ok, "%s: write file path %s failed, rc=%d(%s)\n", kFn, path, err, strerror(err));
}

void pkgdist_ds_symlink_gen(const char *name, const char *target, uint32_t location) {
  char path[256];
  pkgdist_ds_file_path(path, sizeof path, name, location);
  // The target is stored exactly as given, without a location prefix, and need not exist. An
  // existing entry at path makes symlink fail, unlike the file generator, which truncates.
  const int rc = symlink(target, path);
  PKGDIST_TC_CHECK(rc >= 0, "%s: symlink file path %s create failed, rc=%d\n", "pkgdist_ds_symlink_gen", path, errno);
}

void pkgdist_ds_file_rename(const char *from, const char *to, uint32_t location) {
  char from_path[256];
  char to_path[256];
  pkgdist_ds_file_path(from_path, sizeof from_path, from, location);
  pkgdist_ds_file_path(to_path, sizeof to_path, to, location);
  // Both names lie in the same location directory; an existing file under the new name is
  // replaced.
  const int rc = rename(from_path, to_path);
  PKGDIST_TC_CHECK(rc != -1, "%s: rename file path %s to %s failed, rc=%d\n", "pkgdist_ds_file_rename", from_path,
                   to_path, errno);
}
