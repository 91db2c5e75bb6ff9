/*
 * Takes the available kilobytes from df output by splitting the last non-empty line at white space
 * and parsing its fourth field strictly.
 */
#include "df_output.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace inst::disk {

std::optional<long long> DfAvailableKb(std::string_view out) {
  std::string last;
  std::istringstream lines{std::string(out)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) last = line;
  }
  std::istringstream fields(last);
  std::vector<std::string> cols;
  for (std::string f; fields >> f;) cols.push_back(f);
  if (cols.size() < 6) return std::nullopt;
  const std::string& avail = cols[3];
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(avail.c_str(), &end, 10);
  // Text such as 12K stops at the K and is refused; errno catches overflow.
  if (avail.empty() || *end != '\0' || errno != 0 || v < 0) return std::nullopt;
  return v;
}

}  // namespace inst::disk
