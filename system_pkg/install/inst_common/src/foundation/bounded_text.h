// Appends formatted text to a caller's fixed-size text buffer, never past its
// end; text that does not fit is cut.
#ifndef INST_FOUNDATION_BOUNDED_TEXT_H
#define INST_FOUNDATION_BOUNDED_TEXT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace instcomm {

class BoundedText {
 public:
  // Continues after the text already in buf (up to size bytes).
  BoundedText(char* buf, size_t size) : buf_(buf), size_(size), len_(size == 0 ? 0 : strnlen(buf, size)) {}

  void Append(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len_ + 1 >= size_) return;  // full (or no terminator inside the buffer)
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf_ + len_, size_ - len_, fmt, ap);
    va_end(ap);
    if (n > 0) len_ = len_ + static_cast<size_t>(n) < size_ ? len_ + static_cast<size_t>(n) : size_ - 1;
  }

  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_;
};

}  // namespace instcomm

#endif
