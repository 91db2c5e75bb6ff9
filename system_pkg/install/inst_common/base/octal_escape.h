// Bytes that would break a line or a word of a text file, written as \ooo.
#ifndef INST_BASE_OCTAL_ESCAPE_H
#define INST_BASE_OCTAL_ESCAPE_H

#include <string>
#include <string_view>

namespace inst {

// s with a backslash, every control byte and DEL as \ooo (and the blank too
// when blank_too, so the text is one word).
std::string OctalEscaped(std::string_view s, bool blank_too = false);

// The text OctalEscaped made; false for a backslash without three octal digits
// after it, an escape OctalEscaped never writes (NUL among them: the text is
// used as a C string), or a control byte or DEL written as it is.
bool OctalUnescape(std::string_view s, std::string *out);

}  // namespace inst

#endif
