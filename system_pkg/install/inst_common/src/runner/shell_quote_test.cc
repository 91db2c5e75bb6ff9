/*
 * Checks the quoting helpers against fixed expected strings, then has bash itself parse quoted
 * words and compares what it prints with the originals.
 */
#include "runner/shell_quote.h"

#include <string>

#include <gtest/gtest.h>

#include "runner/argv_runner.h"

namespace inst::runner {
namespace {

TEST(ShellQuote, OrdinaryWordsStayAsTheyAre) {
  for (const char *w : {"all", "/install/zip/base-1.2.3.x86_64.rpm", "a=b", "user@host:/p,q+r%s", "-v"}) {
    EXPECT_EQ(ShellQuote(w), w);
  }
  EXPECT_EQ(ShellQuotePath("/var/lib/rpm/x"), "/var/lib/rpm/x");
}

TEST(ShellQuote, OtherWordsAreSingleQuoted) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  // Nothing can be escaped inside single quotes, so the quoting closes, adds \' and reopens: 'it',
  // \', 's'.
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(touch /tmp/x)"), "'$(touch /tmp/x)'");
  // A leading dash would be read as an option; ./ names the same file without one.
  EXPECT_EQ(ShellQuotePath("-rf"), "./-rf");
  EXPECT_EQ(ShellQuotePath("-a b"), "'./-a b'");
}

// bash reads every quoted word back as exactly the word.
TEST(ShellQuote, RoundTripThroughBash) {
  const std::string words[] = {
      "plain",    "a b", "it's",  "say \"hi\"", "x;touch /tmp/x", "$(touch /tmp/x)", "`touch /tmp/x`", "a|b&c>d<e",
      "$HOME",    "*",   "~root", "tab\there",  "new\nline",      "back\\slash",     "!event",         "{a,b}",
      "#comment", "'",   "''",    "\\'"};
  for (const std::string &w : words) {
    // printf %s adds no newline, so the output can be compared exactly.
    const ArgvRun r = RunArgv({"bash", "-c", "printf %s " + ShellQuote(w)});
    EXPECT_EQ(r.out, w) << ShellQuote(w);
  }
}

}  // namespace
}  // namespace inst::runner
