// Whole files into memory, and text-file copies.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/std_fds.h"
#include "base/unique_fd.h"
#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

namespace {

// Reads up to len bytes; returns what was read (short on end of file or error).
size_t ReadUpTo(int fd, char *buf, size_t len, int *read_errno) {
  // One read may return fewer bytes than asked, on a pipe for instance, so the loop goes on until
  // len bytes are in or read reports end of file or an error. The callers rely on this: a count
  // below len means that no more data will come.
  size_t got = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file (n == 0) leaves *read_errno untouched, so a caller must set it to 0 beforehand
      // to tell a short file from a failed read.
      if (n < 0 && read_errno != nullptr) *read_errno = errno;
      break;
    }
  }
  return got;
}

// A write may take only part of the buffer, so buf and len move on by what was taken. A write of 0
// bytes counts as failure, otherwise the loop could spin forever. errno is left as write set it,
// and instcomm_copy_text_file reports it.
bool WriteAll(int fd, const char *buf, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// On success the caller owns *content and releases it with free. Once the arguments are checked,
// *content is null on every failure. A file that can't be reached or examined gives -1, while
// memory and open failures give status codes.
extern "C" uint64_t instcomm_get_file_content_into_string(const char *path, char **content) {
  const inst::ExportedCall exported;
  if (path == nullptr || content == nullptr) {
    INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  *content = nullptr;
  if (access(path, F_OK) != 0) {
    INST_TRACE("ss", "ERROR: couldn't access on file_name(%s):(%s)\n", path, strerror(errno));
    return static_cast<uint64_t>(-1);
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    INST_TRACE("ss", "ERROR: failed to stat %s(%s)\n", path, strerror(errno));
    return static_cast<uint64_t>(-1);
  }
  // Sizes stay in size_t: a 4 GiB file must not wrap to a tiny buffer.
  const size_t size = static_cast<size_t>(st.st_size);
  // The four extra zero bytes end the text, and they make an empty file a valid "" rather than a
  // zero-size allocation. For "abc\n", size is 4 and 8 bytes are allocated. The comparison keeps
  // size + 4 from wrapping.
  char *buf = size < SIZE_MAX - 4 ? static_cast<char *>(calloc(size + 4, 1)) : nullptr;
  if (buf == nullptr) {
    INST_TRACE("", "ERROR: failed to allocate memory\n");
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  inst::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    INST_TRACE("ss", "ERROR: failed to open %s(%s)\n", path, strerror(errno));
    free(buf);
    return instcomm_status_error(INSTCOMM_E_OPEN);
  }
  (void)ReadUpTo(fd.get(), buf, size, nullptr);
  // The text is already in memory here, so a failed close is only a warning.
  if (const int err = fd.Close(); err != 0) INST_TRACE("s", "WARNING: failed to close fd(%s)\n", strerror(err));
  *content = buf;
  return 0;
}

// Unlike instcomm_get_file_content_into_string, this drops one final newline and treats a read
// error as failure. The caller frees the result.
extern "C" char *instcomm_read_file_in_buff(const char *path) {
  const inst::ExportedCall exported;
  if (path == nullptr) {
    INST_TRACE("s", "ERROR: Null pointer passed to %s\n", "instcomm_read_file_in_buff");
    return nullptr;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    INST_TRACE("ss", "ERROR: failed to stat file %s(%s)\n", path, strerror(errno));
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // An empty file gives null just as a failure does, so callers can't tell the two apart. The
  // upper bound keeps size + 1 from wrapping.
  if (size == 0 || size >= SIZE_MAX) return nullptr;
  const inst::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;  // an unreadable file is a failure, not an empty text
  char *buf = static_cast<char *>(calloc(size + 1, 1));
  if (buf == nullptr) return nullptr;
  int read_errno = 0;
  size_t got = ReadUpTo(fd.get(), buf, size, &read_errno);
  if (read_errno != 0) {
    free(buf);
    return nullptr;
  }
  // Only a final newline goes; a file without one keeps its last character.
  if (got > 0 && buf[got - 1] == '\n') --got;
  // The end is set from got, not size, since the file may have shrunk after stat. "abc\n" reads 4
  // bytes, got drops to 3 and buf[3] becomes the terminator.
  buf[got] = '\0';
  return buf;
}

extern "C" uint64_t instcomm_copy_text_file(const char *src, const char *dst) {
  const inst::ExportedCall exported;
  const uint64_t failed = instcomm_status_error(INSTCOMM_E_FAILED);
  if (src == nullptr || dst == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  if (access(src, R_OK) != 0) {
    INST_TRACE("s", "INFO: %s - File not present\n", src);
    return failed;
  }
  // src is opened before dst because opening dst truncates it: a source that can't be opened
  // leaves an existing dst as it was.
  const inst::UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
  if (!in) {
    INST_TRACE("ss", "INFO: %s - %s\n", src, strerror(errno));
    return failed;
  }
  // 0644: a copied text file is nobody's to write but its owner's.
  inst::UniqueFd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) {
    INST_TRACE("ss", "INFO: %s - %s\n", dst, strerror(errno));
    return failed;
  }
  char buf[4096];
  uint64_t st = 0;
  for (;;) {
    int read_errno = 0;
    const size_t n = ReadUpTo(in.get(), buf, sizeof buf, &read_errno);
    if (read_errno != 0) {
      st = failed;
      break;
    }
    if (n > 0 && !WriteAll(out.get(), buf, n)) {
      INST_TRACE("ss", "INFO: %s - %s\n", dst, strerror(errno));
      st = failed;
      break;
    }
    // A short block means end of file, as read errors have left the loop above. 5000 bytes give
    // blocks of 4096 and 904. Exactly 4096 bytes need a second round that reads 0 and writes
    // nothing.
    if (n < sizeof buf) break;
  }
  // A failed close can mean lost data: the copy did not happen.
  if (const int err = out.Close(); err != 0 && st == 0) {
    INST_TRACE("ss", "INFO: %s - %s\n", dst, strerror(err));
    st = failed;
  }
  if (st == 0) INST_TRACE("ss", "INFO: Successfully copied '%s' to '%s'\n", src, dst);
  return st;
}
