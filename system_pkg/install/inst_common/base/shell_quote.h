// Quoting of words that go into a shell command line.
#ifndef INST_BASE_SHELL_QUOTE_H
#define INST_BASE_SHELL_QUOTE_H

#include <string>
#include <string_view>
#include <vector>

namespace inst::runner {

// One shell word that stands for exactly `word`. Words made only of letters,
// digits and _ - . / : , + @ % = come back unchanged, so ordinary command lines
// read as written; anything else is single-quoted (' becomes '\'').
std::string ShellQuote(std::string_view word);

// As ShellQuote, for a path handed to a tool as an operand: a leading '-' gets
// "./" in front so the tool cannot read the path as an option.
std::string ShellQuotePath(std::string_view path);

// An argument vector as one shell-quoted line (for messages, and for a command
// line that must stand for exactly these words).
std::string QuotedCommandLine(const std::vector<std::string> &argv);

}  // namespace inst::runner

#endif
