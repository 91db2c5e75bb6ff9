#include "common/cs_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/cs_log.h"

namespace cs {

bool ReadFull(int fd, uint8_t* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, buf + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int cs_read_file(const char* path, Bytes& out) {
  out.clear();
  if (path == nullptr) {
    LogText(Log::kVerify, "Error: File read input error\n");
    return CS_ERR_INVALID_INPUT;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LogF(Log::kDebug2, "Error: File %s open failed\n", path);
    return CS_ERR_FILE_OPEN;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    LogF(Log::kVerify, "Error: Read failed for File %s errno: %d\n", path, err);
    close(fd);
    return CS_ERR_FILE_READ;
  }
  const int64_t size = st.st_size;
  if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) {
    LogF(Log::kVerify, "Error: Memory allocation for %lld failed\n", static_cast<long long>(size));
    close(fd);
    return CS_ERR_NO_MEMORY;
  }
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    LogF(Log::kVerify, "Error: Memory allocation for %lld failed\n", static_cast<long long>(size));
    close(fd);
    return CS_ERR_NO_MEMORY;
  }
  // A directory opens but does not read; a file that shrank reads short.
  if (!ReadFull(fd, out.data(), out.size()) || (size == 0 && !S_ISREG(st.st_mode))) {
    const int err = errno;
    LogF(Log::kVerify, "Error: Read failed for File %s errno: %d\n", path, err);
    close(fd);
    out.clear();
    return CS_ERR_FILE_READ;
  }
  close(fd);
  return CS_OK;
}

bool CopyToBlob(std::span<const uint8_t> bytes, cs_blob& blob) {
  blob.data = nullptr;
  blob.len = 0;
  if (bytes.empty()) return true;
  auto* p = static_cast<uint8_t*>(malloc(bytes.size()));
  if (p == nullptr) return false;
  memcpy(p, bytes.data(), bytes.size());
  blob.data = p;
  blob.len = static_cast<uint32_t>(bytes.size());
  return true;
}

void ReleaseBlob(cs_blob& blob) {
  if (blob.data != nullptr) free(blob.data);
  blob.data = nullptr;
  blob.len = 0;
}

}  // namespace cs
