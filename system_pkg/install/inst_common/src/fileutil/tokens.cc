// A value from a line of a file, and strings split into tokens.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"
#include "runner/trace_site.h"

namespace {
// Finds a value in a text file and splits strings, handing the results to C callers.
// instcomm_get_token_from_file copies into a buffer the caller owns. instcomm_split_string goes
// through Split, which lets Tokens cut the text and then copies the pieces into a malloc-family
// array; the caller owns that array and each string in it.
constexpr uint32_t kTraceBase = INSTCOMM_TP_BASE_CONTENTS + 30;
constexpr uint32_t kTraceEnd = INSTCOMM_TP_BASE_CONTENTS + 50;

// strtok_r writes into its text, so a copy is cut. Runs of delimiters make no empty tokens:
// ",a,,b" split at "," gives "a" and "b".
std::vector<std::string> Tokens(const char *s, const char *delimiters) {
  std::vector<std::string> out;
  std::string work(s);
  char *save = nullptr;
  for (char *t = strtok_r(work.data(), delimiters, &save); t != nullptr; t = strtok_r(nullptr, delimiters, &save)) {
    out.emplace_back(t);
  }
  return out;
}

// Writes count and tokens only once every copy exists. With no token it returns 0 and leaves both
// as they were, so a caller must set them beforehand to tell this case apart.
uint64_t Split(const char *s, const char *delimiters, uint32_t *count, char ***tokens) {
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  const std::vector<std::string> found = Tokens(s, delimiters);
  if (found.empty()) {
    INST_TRACE("", "WARNING: no substring found\n");
    return 0;
  }
  char **arr = static_cast<char **>(calloc(found.size(), sizeof(char *)));
  if (arr == nullptr) {
    INST_TRACE("", "ERROR: failed to allocate memory for split_str\n");
    return nomem;
  }
  for (size_t i = 0; i < found.size(); ++i) {
    arr[i] = strdup(found[i].c_str());
    if (arr[i] == nullptr) {
      INST_TRACE("s", "ERROR: failed to dupe %s\n", found[i].c_str());
      // Frees just the copies already made: a failure at i = 2 releases entries 0 and 1, then the
      // array.
      for (size_t j = 0; j < i; ++j) free(arr[j]);
      free(arr);
      return nomem;
    }
  }
  *tokens = arr;
  *count = static_cast<uint32_t>(found.size());
  return 0;
}

}  // namespace

// With pattern "VER" and separator '=', the line "VER= 1.2" gives "1.2". The first line holding
// the pattern decides, wherever in the line it stands.
extern "C" uint64_t instcomm_get_token_from_file(const char *path, const char *pattern, int separator, char *out,
                                                 int out_size) {
  if (path == nullptr || pattern == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  FILE *f = fopen(path, "r");
  if (f == nullptr) {
    INST_TRACE("ss", "INFO: ERROR: %s - %s\n", path, strerror(errno));
    // A file that cannot be read holds no token: not a success.
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  uint64_t st = instcomm_status_error(INSTCOMM_E_FAILED);
  // A longer line arrives in pieces of up to 1023 characters, so a pattern split between two
  // pieces is not matched.
  char line[1024];
  while (fgets(line, sizeof line, f) != nullptr) {
    char *at = strstr(line, pattern);
    if (at == nullptr) continue;
    // Only a line end is cut: a last line without one keeps its last character.
    const size_t len = strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    // The pattern alone makes a success: without a separator after it out becomes empty, and a
    // null out turns the call into a test for presence.
    st = 0;
    if (out != nullptr && out_size > 0) {
      const char *sep = strchr(at + strlen(pattern), separator);
      if (sep == nullptr) {
        out[0] = '\0';
      } else {
        ++sep;
        while (*sep == ' ' || *sep == '\t') ++sep;
        snprintf(out, static_cast<size_t>(out_size), "%s", sep);
        INST_TRACE("s", "INFO: token_value = %s\n", out);
      }
    }
    break;
  }
  fclose(f);
  return st;
}

extern "C" uint64_t instcomm_split_string(const char *s, const char *delimiters, uint32_t *count, char ***tokens) {
  if (s == nullptr || count == nullptr || tokens == nullptr) {
    INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  // No delimiters means an empty set, so a non-empty s comes back whole as a single token.
  const char *delims = delimiters != nullptr ? delimiters : "";
  const uint64_t nomem = instcomm_status_error(INSTCOMM_E_NOMEM);
  // The vector and strings inside may throw when memory runs out; the guard turns that into the
  // no-memory status for the C caller.
  return inst::CallGuarded(nomem, nomem, [&] { return Split(s, delims, count, tokens); });
}

INST_TRACE_RANGE_CHECK();
