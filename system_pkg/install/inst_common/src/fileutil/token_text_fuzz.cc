// Token files and split strings hold whatever was written there. Input: the
// separator byte, the pattern (also the delimiters) up to '\n', then the text.
#include <stdio.h>

#include "testkit/fuzz_input.h"
#include "token_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  if (in.empty()) return 0;
  const int separator = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);
  // The readers take C strings: a NUL ends the pattern there.
  const std::string pattern = inst_fuzz::TakeLine(in).c_str();
  std::string text(in);

  if (!text.empty()) {
    FILE *f = fmemopen(text.data(), text.size(), "r");
    if (f != nullptr) {
      const inst::fileutil::TokenLine token = inst::fileutil::FindTokenLine(f, pattern.c_str(), separator);
      fclose(f);
      INST_FUZZ_CHECK(token.found || !token.has_value);
      INST_FUZZ_CHECK(token.value.find('\n') == std::string::npos);
    }
  }
  for (const std::string &t : inst::fileutil::SplitTokens(text.c_str(), pattern.c_str())) {
    INST_FUZZ_CHECK(!t.empty() && t.find_first_of(pattern) == std::string::npos);
  }
  return 0;
}
