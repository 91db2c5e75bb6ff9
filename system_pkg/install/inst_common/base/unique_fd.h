// Owned descriptors, streams and directory handles, closed with their owner.
#ifndef INST_BASE_UNIQUE_FD_H
#define INST_BASE_UNIQUE_FD_H

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace inst {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held; close is never retried, the descriptor is gone either way.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and gives close's errno (0 when it went well): after a write, a
  // failed close can mean lost data.
  int Close() {
    const int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A stream from popen: closing it waits for the command.
struct PipeCloser {
  void operator()(FILE *f) const { pclose(f); }
};
using UniquePipe = std::unique_ptr<FILE, PipeCloser>;

struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Both ends of a new close-on-exec pipe; false (errno set) when none was made.
bool MakePipe(UniqueFd &read_end, UniqueFd &write_end);

}  // namespace inst

#endif
