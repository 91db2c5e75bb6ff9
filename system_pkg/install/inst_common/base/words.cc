/*
 * Hops from the first non-blank to the next blank and back, so a run of blanks never yields an
 * empty word.
 */
#include "base/words.h"

namespace inst {

std::vector<std::string> SplitWords(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::vector<std::string> out;
  for (size_t at = s.find_first_not_of(kBlanks); at != std::string_view::npos;) {
    const size_t end = s.find_first_of(kBlanks, at);
    out.emplace_back(s.substr(at, end - at));
    at = end == std::string_view::npos ? end : s.find_first_not_of(kBlanks, end);
  }
  return out;
}

}  // namespace inst
