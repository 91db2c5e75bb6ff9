#include "base/octal_escape.h"

namespace inst {

std::string OctalEscaped(std::string_view s, bool blank_too) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c < 0x20 || c == 0x7f || (blank_too && c == ' ')) {
      const char esc[] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                          static_cast<char>('0' + (c & 7))};
      out.append(esc, sizeof esc);
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// The bytes OctalEscaped writes as \ooo; any other is written as it is.
bool Escaped(unsigned char c) { return c == '\\' || c < 0x20 || c == 0x7f || c == ' '; }

}  // namespace

bool OctalUnescape(std::string_view s, std::string *out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto raw = static_cast<unsigned char>(s[i]);
    if (raw != '\\') {
      // A control byte or DEL is never written as it is.
      if (raw < 0x20 || raw == 0x7f) return false;
      out->push_back(s[i]);
      continue;
    }
    if (s.size() - i < 4) return false;
    unsigned v = 0;
    for (size_t k = 1; k <= 3; ++k) {
      const char d = s[i + k];
      if (d < '0' || d > '7') return false;
      v = v * 8 + static_cast<unsigned>(d - '0');
    }
    // A NUL would cut the text where it is used as a C string, and an escape
    // the writer never makes is no text of its.
    if (v == 0 || v > 0xff || !Escaped(static_cast<unsigned char>(v))) return false;
    out->push_back(static_cast<char>(v));
    i += 3;
  }
  return true;
}

}  // namespace inst
