#include "token_text.h"

#include <string.h>

namespace inst::fileutil {

std::vector<std::string> SplitTokens(const char *s, const char *delimiters) {
  std::vector<std::string> out;
  std::string work(s);
  char *save = nullptr;
  for (char *t = strtok_r(work.data(), delimiters, &save); t != nullptr; t = strtok_r(nullptr, delimiters, &save)) {
    out.emplace_back(t);
  }
  return out;
}

TokenLine FindTokenLine(FILE *f, const char *pattern, int separator) {
  TokenLine r;
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    const char *at = strstr(line, pattern);
    if (at == nullptr) continue;
    // Only a line end is cut: a last line without one keeps its last character.
    const size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    r.found = true;
    // strchr finds the terminating NUL for a separator of 0: stepping past it
    // would read beyond the line.
    const char *sep = separator != 0 ? strchr(at + strlen(pattern), separator) : nullptr;
    if (sep != nullptr) {
      ++sep;
      while (*sep == ' ' || *sep == '\t') ++sep;
      r.has_value = true;
      r.value = sep;
    }
    break;
  }
  return r;
}

}  // namespace inst::fileutil
