#include "common/cs_out.h"

#include <errno.h>
#include <poll.h>

#include <cstdarg>
#include <string>

#include "base/cancel_points.h"

namespace cs {
namespace {
FILE* g_out = nullptr;
FILE* Out() { return g_out != nullptr ? g_out : stdout; }

// A print-out waits for whoever reads it (a full pipe blocks the write), so its
// writes take a cancel. They go to the stream's descriptor, after what the
// stream already holds: a cancel taken inside stdio would unwind through the C
// library's or a tool's wrapper of the write. What cannot be written (the
// reader gone, the descriptor closed) is dropped, as stdio drops it.
void Emit(const char* data, size_t len) {
  FILE* out = Out();
  const int fd = fileno(out);
  if (fd < 0) {  // a stream in memory, which never waits
    fwrite(data, 1, len, out);
    return;
  }
  fflush(out);
  while (len > 0) {
    const ssize_t n = inst::CancellableWrite(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      (void)inst::CancellablePoll(&p, 1, -1);
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}
}  // namespace

void Print(const char* fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  const int need = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (need < 0) return;
  if (static_cast<size_t>(need) < sizeof small) {
    Emit(small, static_cast<size_t>(need));
    return;
  }
  std::string text(static_cast<size_t>(need) + 1, '\0');
  va_start(ap, fmt);
  vsnprintf(text.data(), text.size(), fmt, ap);
  va_end(ap);
  Emit(text.data(), static_cast<size_t>(need));
}

void PrintChars(const unsigned char* bytes, size_t len) {
  std::string text(len, '.');
  for (size_t i = 0; i < len; ++i) {
    // Names come from files: keep control characters off the terminal.
    const unsigned char c = bytes[i];
    if (c >= 0x20 && c != 0x7F) text[i] = static_cast<char>(c);
  }
  Emit(text.data(), text.size());
}

void FlushOut() { fflush(Out()); }

void SetOutForTest(FILE* out) { g_out = out; }

}  // namespace cs
