// Input helpers of the fuzz harnesses of text readers (command output,
// metadata files). A harness per reader: it turns the bytes into what the
// reader takes, calls it, and traps on an answer the reader's contract rules
// out; every build replays its corpus (inst_add_fuzzer).
#ifndef INST_TESTKIT_FUZZ_INPUT_H
#define INST_TESTKIT_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

// Stops the run on an answer the reader's contract rules out.
#define INST_FUZZ_CHECK(cond)      \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

namespace inst_fuzz {

// The bytes as a string; readers that take C strings see it end at a NUL, as
// they would with a buffer a command filled.
inline std::string Text(const uint8_t *data, size_t size) {
  return size == 0 ? std::string() : std::string(reinterpret_cast<const char *>(data), size);
}

// Takes the text up to the first '\n' (a parameter of the reader, such as a
// pattern) off the front of text.
inline std::string TakeLine(std::string_view &text) {
  const size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

}  // namespace inst_fuzz

#endif
