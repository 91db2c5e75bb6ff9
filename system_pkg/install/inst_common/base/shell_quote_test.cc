/*
 * Checks the quoting in two ways: against expected strings written out, and by giving quoted words
 * to a real bash and comparing what it prints. The round trip rests on BashOut, which runs a
 * script in a child process and collects its output through a pipe, so bash must be found on the
 * PATH.
 */
#include "base/shell_quote.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace inst::runner {
namespace {

// What `bash -c script` writes to its standard output.
std::string BashOut(const std::string &script) {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execlp("bash", "bash", "-c", script.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent's copy of the write end has to go before the read loop, or read would never see end
  // of file.
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(ShellQuote, OrdinaryWordsStayAsTheyAre) {
  for (const char *w : {"all", "/install/zip/base-1.2.3.x86_64.rpm", "a=b", "user@host:/p,q+r%s", "-v"}) {
    EXPECT_EQ(ShellQuote(w), w);
  }
  EXPECT_EQ(ShellQuotePath("/var/lib/rpm/x"), "/var/lib/rpm/x");
}

TEST(ShellQuote, OtherWordsAreSingleQuoted) {
  EXPECT_EQ(ShellQuote(""), "''");
  EXPECT_EQ(ShellQuote("a b"), "'a b'");
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(ShellQuote("$(touch /tmp/x)"), "'$(touch /tmp/x)'");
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
    // printf %s adds no newline, so the output must equal the word byte for byte, a newline inside
    // it included.
    EXPECT_EQ(BashOut("printf %s " + ShellQuote(w)), w) << ShellQuote(w);
  }
}

}  // namespace
}  // namespace inst::runner
