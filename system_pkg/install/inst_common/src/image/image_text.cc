/*
 * Turns image metadata held in memory into structs, reading it the way fgets and scanf would. The
 * parsers take the text from FgetsLines piece by piece, and the small helpers peel keys and words
 * off the front of a string_view that they move forward as they go. ParseInfoText records a
 * failure in the result it returns, while the other readers leave fields empty or return nullopt.
 */
#include "image/image_text.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

namespace inst::image {
namespace {

// The cast keeps bytes above 127 from reaching isspace as negative values, which would be
// undefined.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

// A word as "%s" takes it: blanks skipped first, then up to the next blank.
std::optional<std::string> Word(std::string_view &s) {
  s = SkipSpace(s);
  // A NUL ends the word too, so text behind an embedded NUL never joins it.
  size_t n = 0;
  while (n < s.size() && !IsSpace(s[n]) && s[n] != '\0') ++n;
  if (n == 0) return std::nullopt;
  std::string w(s.substr(0, n));
  s.remove_prefix(n);
  return w;
}

// On a mismatch lit is not consumed, but blanks already skipped stay skipped.
bool Literal(std::string_view &s, std::string_view lit, bool skip_space) {
  if (skip_space) s = SkipSpace(s);
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

// "Name: %s Version: %s Type: %d": how many fields convert.
int ParseHeader(std::string_view line, InfoText &t) {
  std::string_view s = line;
  if (!Literal(s, "Name:", false)) return 0;
  auto name = Word(s);
  if (!name) return 0;
  t.name = *name;
  if (!Literal(s, "Version:", true)) return 1;
  auto version = Word(s);
  if (!version) return 1;
  t.version = *version;
  if (!Literal(s, "Type:", true)) return 2;
  s = SkipSpace(s);
  size_t n = 0;
  if (n < s.size() && (s[n] == '-' || s[n] == '+')) ++n;
  // Marks the end of an optional sign, so a lone "-" has no digits and does not convert.
  const size_t digits = n;
  while (n < s.size() && isdigit(static_cast<unsigned char>(s[n])) != 0) ++n;
  // Ten digits are enough for any 32-bit value: 99999999999 (eleven) stops here, 9999999999 passes
  // and fails the range check below.
  if (n == digits || n - digits > 10) return 2;
  const std::string num(s.substr(0, n));
  errno = 0;
  const long v = strtol(num.c_str(), nullptr, 10);
  if (errno != 0 || v < -2147483648L || v > 2147483647L) return 2;
  t.type = v;
  return 3;
}

}  // namespace

bool FgetsLines::Next(std::string_view &line) {
  if (rest_.empty()) return false;
  size_t n = rest_.find('\n');
  n = n == std::string_view::npos ? rest_.size() : n + 1;
  // The line end counts towards the limit, so a line that is cut comes without one.
  if (n > 1023) n = 1023;
  line = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return true;
}

std::optional<std::string> KeyWord(std::string_view line, std::string_view key) {
  if (!Literal(line, key, false)) return std::nullopt;
  return Word(line);
}

InfoText ParseInfoText(std::string_view text, InfoShape shape) {
  InfoText t;
  FgetsLines all(text);
  std::string_view line;
  // A pass of its own, because the list loop may stop early and the header checks may return;
  // has_initrd holds in those cases too.
  while (all.Next(line)) {
    if (line.find("Initrd") != std::string_view::npos) t.has_initrd = true;
  }
  FgetsLines lines(text);
  if (!lines.Next(line)) line = {};
  const size_t key = line.find("PKG_FORMAT_VER:");
  if (key != std::string_view::npos) {
    std::string_view rest = line.substr(key + 15);
    t.pkg_format_ver = Word(rest);
    // An empty string tells a key without a value from a missing key, which stays nullopt.
    if (!t.pkg_format_ver) t.pkg_format_ver = std::string();
    if (!lines.Next(line)) line = {};
  }
  t.converted = ParseHeader(line, t);
  if (t.converted < 3) {
    t.error = InfoText::kHeader;
    t.bad_line = std::string(line);
    return t;
  }
  if (shape == InfoShape::kIso && (t.type < 1 || t.type > 6)) {
    t.error = InfoText::kType;
    return t;
  }
  while (lines.Next(line)) {
    if (auto pkg = KeyWord(line, "Package:")) {
      t.packages.push_back(std::move(*pkg));
    } else if (shape == InfoShape::kIso && line.find("Initrd") != std::string_view::npos) {
      continue;
    } else {
      t.list_cut = true;
      break;
    }
  }
  return t;
}

NamesText ParseNamesText(std::string_view text) {
  NamesText n;
  struct Key {
    std::string_view key;
    std::string NamesText::*field;
  };
  // Order does not matter: the colon keeps "ADMIN_NBI:" from matching an "ADMIN_NBI_INITRD:" line.
  static const Key kKeys[] = {
      {"HOST_ISO:", &NamesText::host_iso},   {"ADMIN_ISO:", &NamesText::admin_iso},
      {"SDR_ISO:", &NamesText::sdr_iso},     {"COMMON_ISO:", &NamesText::common_iso},
      {"ADMIN_NBI:", &NamesText::admin_nbi}, {"ADMIN_NBI_INITRD:", &NamesText::admin_nbi_initrd},
  };
  FgetsLines lines(text);
  for (std::string_view line; lines.Next(line);) {
    for (const Key &k : kKeys) {
      if (auto w = KeyWord(line, k.key)) {
        // A repeated key overwrites the earlier value, but one without a word yields nullopt above
        // and leaves it alone.
        n.*k.field = std::move(*w);
        break;
      }
    }
  }
  return n;
}

std::optional<std::string> GisoLabel(std::string_view output) {
  constexpr std::string_view kKey = "GISO Label: ";
  const size_t at = output.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view s = output.substr(at + kKey.size());
  size_t n = 0;
  while (n < s.size() && n < 127 && (isalnum(static_cast<unsigned char>(s[n])) != 0 || s[n] == '_')) ++n;
  return std::string(s.substr(0, n));
}

}  // namespace inst::image
