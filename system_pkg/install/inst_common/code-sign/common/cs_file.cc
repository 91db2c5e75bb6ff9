#include "common/cs_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/regular_file.h"
#include "common/cs_log.h"

namespace cs {
namespace {

// Reads exactly `size` octets from fd, retrying short reads and EINTR. False
// with errno set on a failure, or with errno 0 at a premature end.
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

}  // namespace

int OpenWholeFile(const char* path, inst::UniqueFd& fd) {
  fd = inst::OpenRegularFile(path);
  if (fd) return CS_OK;
  // There but no regular file: such a path opens, it just cannot be read whole.
  return errno == EISDIR || errno == EINVAL ? CS_ERR_FILE_READ : CS_ERR_FILE_OPEN;
}

FileRead ReadWholeFile(const char* path, Bytes& out) {
  out.clear();
  inst::UniqueFd fd;
  if (const int rc = OpenWholeFile(path, fd); rc != CS_OK) return {rc, errno, 0};
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return {CS_ERR_FILE_READ, errno, 0};
  const int64_t size = st.st_size;
  if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) return {CS_ERR_NO_MEMORY, 0, size};
  // Running out of memory for the file has a result and a line of its own;
  // anywhere else it is the boundary's general failure.
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return {CS_ERR_NO_MEMORY, 0, size};
  }
  // A file that shrank reads short.
  if (!ReadFull(fd.get(), out.data(), out.size())) {
    const int err = errno;
    out.clear();
    return {CS_ERR_FILE_READ, err, 0};
  }
  return {};
}

std::string ReadFailureLine(const FileRead& r, const char* path) {
  switch (r.code) {
    case CS_ERR_FILE_OPEN:
      return Format("Error: File %s open failed\n", path);
    case CS_ERR_NO_MEMORY:
      return Format("Error: Memory allocation for %lld failed\n", static_cast<long long>(r.size));
    case CS_ERR_FILE_READ:
      return Format("Error: Read failed for File %s errno: %d\n", path, r.err);
  }
  return {};
}

int cs_read_file(const char* path, Bytes& out) {
  out.clear();
  if (path == nullptr) {
    LogText(Log::kVerify, "Error: File read input error\n");
    return CS_ERR_INVALID_INPUT;
  }
  const FileRead r = ReadWholeFile(path, out);
  if (r.code != CS_OK) LogText(r.code == CS_ERR_FILE_OPEN ? Log::kDebug2 : Log::kVerify, ReadFailureLine(r, path));
  return r.code;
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
