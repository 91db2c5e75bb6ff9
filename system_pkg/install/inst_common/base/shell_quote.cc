/*
 * Quotes words for a shell command line by testing each character against a fixed plain set and
 * single-quoting the whole word when one falls outside it.
 */
#include "base/shell_quote.h"

namespace inst::runner {
namespace {

bool IsPlain(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '-':
    case '.':
    case '/':
    case ':':
    case ',':
    case '+':
    case '@':
    case '%':
    case '=':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  // An empty word counts as not plain, so it becomes '' instead of vanishing from the line.
  bool plain = !word.empty();
  for (char c : word) plain = plain && IsPlain(c);
  if (plain) return std::string(word);
  std::string q;
  q.reserve(word.size() + 2);
  q += '\'';
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so a ' closes them, adds \' and opens them
    // again.
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  q += '\'';
  return q;
}

std::string ShellQuotePath(std::string_view path) {
  if (!path.empty() && path.front() == '-') return ShellQuote("./" + std::string(path));
  return ShellQuote(path);
}

std::string QuotedCommandLine(const std::vector<std::string> &argv) {
  std::string line;
  for (const std::string &a : argv) {
    if (!line.empty()) line += ' ';
    line += ShellQuote(a);
  }
  return line;
}

}  // namespace inst::runner
