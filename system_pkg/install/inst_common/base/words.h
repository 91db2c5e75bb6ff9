// The one word splitter of text from files and commands.
#ifndef INST_BASE_WORDS_H
#define INST_BASE_WORDS_H

#include <string>
#include <string_view>
#include <vector>

namespace inst {

// The words of s between white space (blank, tab, newline, vertical tab, form
// feed, return), as `in >> word` reads them; any other byte is part of a word.
std::vector<std::string> SplitWords(std::string_view s);

}  // namespace inst

#endif
