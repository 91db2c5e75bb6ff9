// Tokens read out of text that comes from files and commands: any bytes at all
// must be read safely.
#ifndef INST_FILEUTIL_TOKEN_TEXT_H
#define INST_FILEUTIL_TOKEN_TEXT_H

#include <stdio.h>

#include <string>
#include <vector>

namespace inst::fileutil {

// The words of s between any of the delimiters; runs of delimiters make no
// empty words.
std::vector<std::string> SplitTokens(const char *s, const char *delimiters);

struct TokenLine {
  bool found = false;      // a line holds the pattern
  bool has_value = false;  // ... and the separator after it
  std::string value;       // what follows the separator and its blanks, up to the line end
};

// The first line of f that holds pattern. Lines are read in pieces of at most
// 1023 characters, each piece looked at on its own. A separator of 0 is never
// found.
TokenLine FindTokenLine(FILE *f, const char *pattern, int separator);

}  // namespace inst::fileutil

#endif
