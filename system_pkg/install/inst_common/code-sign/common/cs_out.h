// Standard output of code signing (print-outs, debug lines, hashing progress).
#ifndef CS_COMMON_CS_OUT_H
#define CS_COMMON_CS_OUT_H

#include <cstdio>

namespace cs {

void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void PrintChars(const unsigned char* bytes, size_t len);
void FlushOut();

// Tests capture the output; the fuzzer discards it.
void SetOutForTest(FILE* out);

}  // namespace cs

#endif
