#include "common/cs_out.h"

#include <cstdarg>

namespace cs {
namespace {
FILE* g_out = nullptr;
FILE* Out() { return g_out != nullptr ? g_out : stdout; }
}  // namespace

void Print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(Out(), fmt, ap);
  va_end(ap);
}

void PrintChars(const unsigned char* bytes, size_t len) {
  FILE* out = Out();
  for (size_t i = 0; i < len; ++i) {
    // Names come from files: keep control characters off the terminal.
    const unsigned char c = bytes[i];
    fputc(c < 0x20 || c == 0x7F ? '.' : c, out);
  }
}

void FlushOut() { fflush(Out()); }

void SetOutForTest(FILE* out) { g_out = out; }

}  // namespace cs
