#include "common/cs_out.h"

#include <cstdarg>

#include "base/cancel_points.h"

namespace cs {
namespace {
FILE* g_out = nullptr;
FILE* Out() { return g_out != nullptr ? g_out : stdout; }
}  // namespace

// A print-out waits for whoever reads it (a full pipe blocks the write), so
// the writes take a cancel; stdio lets the stream's lock go as it unwinds.

void Print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  inst::CancelWindow wait;
  vfprintf(Out(), fmt, ap);
  va_end(ap);
}

void PrintChars(const unsigned char* bytes, size_t len) {
  FILE* out = Out();
  inst::CancelWindow wait;
  for (size_t i = 0; i < len; ++i) {
    // Names come from files: keep control characters off the terminal.
    const unsigned char c = bytes[i];
    fputc(c < 0x20 || c == 0x7F ? '.' : c, out);
  }
}

void FlushOut() {
  inst::CancelWindow wait;
  fflush(Out());
}

void SetOutForTest(FILE* out) { g_out = out; }

}  // namespace cs
