/*
 * Hands out lines as views into one buffer, refilled with pread at offsets the reader tracks
 * itself, so the descriptor's own position is neither used nor moved. Buffers are recycled per
 * thread through a small spare list.
 */
#include "base/line_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace inst {

namespace {
// Buffers outlive their readers: a load-path table load reads every package's lines
// twice, and a fresh 64 KiB buffer per reading cost more in page faults than
// the reading itself. Only a few, of the common size, are kept.
constexpr size_t kReadBuffer = 64 * 1024;
thread_local std::vector<std::string> spare_buffers;
}  // namespace

LineReader::LineReader(int fd, uint64_t begin, uint64_t end) : fd_(fd), pos_(begin), end_(end) {
  if (!spare_buffers.empty()) {
    buf_ = std::move(spare_buffers.back());
    spare_buffers.pop_back();
  }
  buf_.resize(kReadBuffer);
}

LineReader::~LineReader() {
  // A buffer grown for a long line is freed instead, so a thread keeps at most four of 64 KiB.
  if (buf_.size() == kReadBuffer && spare_buffers.size() < 4) spare_buffers.push_back(std::move(buf_));
}

bool LineReader::Next(std::string_view *line, uint64_t *offset) {
  if (failed_) return false;
  while (true) {
    const char *at = static_cast<const char *>(memchr(buf_.data() + start_, '\n', filled_ - start_));
    // At the end, leftover bytes without a newline still count as a line.
    if (at != nullptr || (eof_ && start_ < filled_)) {
      const size_t stop = at != nullptr ? static_cast<size_t>(at - buf_.data()) : filled_;
      *line = std::string_view(buf_.data() + start_, stop - start_);
      *offset = pos_ + start_;
      start_ = at != nullptr ? stop + 1 : stop;
      return true;
    }
    if (eof_) return false;
    // Sliding the partial line to the front overwrites earlier views; pos_ advances equally, so
    // file offsets stay right.
    if (start_ > 0) {
      memmove(buf_.data(), buf_.data() + start_, filled_ - start_);
      pos_ += start_;
      filled_ -= start_;
      start_ = 0;
    }
    if (filled_ == buf_.size()) {
      if (buf_.size() >= kLineMax) {
        failed_ = true;
        return false;
      }
      buf_.resize(std::min(buf_.size() * 2, kLineMax));
    }
    size_t want = buf_.size() - filled_;
    const uint64_t next = pos_ + filled_;
    // With next at 130 and end_ at 150, at most 20 bytes are read; a line crossing end_ is cut
    // there.
    if (end_ != kToEnd) want = static_cast<size_t>(std::min<uint64_t>(want, end_ > next ? end_ - next : 0));
    if (want == 0) {
      eof_ = true;
      continue;
    }
    const ssize_t n = pread(fd_, buf_.data() + filled_, want, static_cast<off_t>(next));
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    if (n == 0) eof_ = true;
    filled_ += static_cast<size_t>(n);
  }
}

}  // namespace inst
