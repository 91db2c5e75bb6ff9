// A bounded reader of a file's lines.
#ifndef INST_BASE_LINE_READER_H
#define INST_BASE_LINE_READER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace inst {

// The lines of a file from offset begin to end (the file's end for kToEnd),
// read in pieces with pread: however long the file, no more than its longest
// line is held, and a line over kLineMax bytes is taken as a failure. For
// outputs of commands that may print without bound (rpm's listings, rpm -V).
class LineReader {
 public:
  static constexpr uint64_t kToEnd = ~uint64_t{0};
  static constexpr size_t kLineMax = 1u << 20;
  LineReader(int fd, uint64_t begin, uint64_t end = kToEnd);
  ~LineReader();
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;
  // The next line without its newline, and where it starts; the text stays
  // valid until the next call. False at the end or on a failure.
  bool Next(std::string_view *line, uint64_t *offset);
  // Where the line last returned ends, its newline included.
  uint64_t offset_after() const { return pos_ + start_; }
  bool failed() const { return failed_; }

 private:
  int fd_;
  uint64_t pos_;  // file offset of buf_[0]
  uint64_t end_;
  std::string buf_;
  size_t start_ = 0;
  size_t filled_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace inst

#endif
