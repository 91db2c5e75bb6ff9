// Service packs ordered by their number, highest first, and the next service
// pack to become active.
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/c_boundary.h"
#include "instcomm_sp.h"
#include "servicepack/sp_common.h"

namespace {

// Compiled once for the process; sorting calls the comparison many times.
const regex_t *SpNumberRegex() {
  // The static storage keeps the returned pointer valid after the call. The initialiser of ok runs
  // a single time even when threads race here, and a failed compile is remembered too: later calls
  // get nullptr without trying again.
  static regex_t re;
  static const bool ok = [] {
    // Group 1 holds the digits: "abc-sp12-x" gives "12". The part before "-sp" must be purely
    // alphanumeric and a hyphen must follow the digits, so "a-b-sp12-x" and "abc-sp12" do not
    // match.
    const int rc = regcomp(&re, "^[[:alnum:]]+-sp([[:digit:]]+)-.*", REG_EXTENDED);
    if (rc != 0) INST_TRACE("d", "Could not compile regex: %d\n", rc);
    return rc == 0;
  }();
  return ok ? &re : nullptr;
}

// The service-pack number of name; 0 without the shape or with 10 or more
// digits.
int SpNumber(const char *name) {
  const regex_t *re = SpNumberRegex();
  if (re == nullptr || name == nullptr) return 0;
  regmatch_t m[2];
  if (regexec(re, name, 2, m, 0) != 0 || m[1].rm_so < 0) return 0;
  const size_t len = static_cast<size_t>(m[1].rm_eo - m[1].rm_so);
  // Nine digits reach at most 999999999, which fits an int, so atoi below cannot overflow.
  if (len >= 10) {
    INST_TRACE("", "WARNING: Failed to copy sp number\n");
    return 0;
  }
  return atoi(std::string(name + m[1].rm_so, len).c_str());
}

}  // namespace

// qsort passes pointers to the array elements, and these are char pointers themselves, hence the
// extra dereference.
extern "C" int desc_spcompare(const void *a, const void *b) {
  return inst::CallGuarded(0, [&]() -> int {
    const char *x = a != nullptr ? *static_cast<char *const *>(a) : nullptr;
    const char *y = b != nullptr ? *static_cast<char *const *>(b) : nullptr;
    const int nx = SpNumber(x);
    const int ny = SpNumber(y);
    INST_TRACE("sdsd", "%s -> %d :: %s -> %d\n", x != nullptr ? x : "(nil)", nx, y != nullptr ? y : "(nil)", ny);
    // The signs are reversed for descending order: 3 against 12 gives 1, so 12 goes first. Names
    // without a usable number count as 0 and sink to the end.
    return nx < ny ? 1 : nx > ny ? -1 : 0;
  });
}

extern "C" void sort_spdescending(char **names, int count) {
  const inst::CancelHold exported;
  if (names == nullptr || count <= 1) return;
  qsort(names, static_cast<size_t>(count), sizeof(char *), desc_spcompare);
}

// Picks the first candidate, in array order, that equals no excluded name. Nothing is sorted here,
// so "latest" holds only if the candidates arrive highest first. *out is written only with a fresh
// strdup copy, which the caller must free; otherwise it keeps its old value.
extern "C" void find_latest_active_sp(char **exclude, uint32_t exclude_count, char **candidates,
                                      uint32_t candidate_count, char **out) {
  inst::CallGuardedVoid([&] {
    if (out == nullptr || candidates == nullptr) return;
    if (exclude_count == 0 || exclude == nullptr) {
      if (candidate_count > 0 && candidates[0] != nullptr) {
        if (char *c = strdup(candidates[0]); c != nullptr) *out = c;
      }
      return;
    }
    for (uint32_t i = 0; i < candidate_count; ++i) {
      const char *c = candidates[i];
      if (c == nullptr) continue;
      bool excluded = false;
      for (uint32_t j = 0; j < exclude_count && !excluded; ++j)
        excluded = exclude[j] != nullptr && strcmp(c, exclude[j]) == 0;
      if (excluded) {
        INST_TRACE("", "MATCHED.. hence ignoring");
        continue;
      }
      INST_TRACE("s", "THis will be next active SP %s\n", c);
      if (char *copy = strdup(c); copy != nullptr) *out = copy;
      return;
    }
  });
}
