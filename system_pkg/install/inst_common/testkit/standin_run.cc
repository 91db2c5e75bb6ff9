/*
 * Runs a child program with its output captured through a pipe, and supplies the file, output and
 * UTF-8 text helpers that go with it. Begin() changes the signal handling of the whole process,
 * and Run() undoes that for the child alone. The read and write loops retry calls that a signal
 * interrupted. StripSpace() relies on DecodeUtf8() to step over whole characters, so a byte inside
 * a longer character is not taken for white space.
 */
#include "standin_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace inst_standin {
namespace {

// Closes fd on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // Resetting fd keeps the destructor from closing the same number again, when it might already
  // belong to another file.
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

}  // namespace

void Begin() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

bool Run(const std::vector<std::string> &argv, bool quiet_stderr, Ended &ended, std::string *why) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    if (why != nullptr) *why = Errno("pipe");
    return false;
  }
  Fd in{p[0]}, out{p[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out.fd, STDOUT_FILENO);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so this must follow the dup2: it closes the
  // pipe's original descriptors in the child, along with everything else from 3 up.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t dfl;
  sigemptyset(&dfl);
  // An ignored signal stays ignored across exec, so without this the child would inherit what
  // Begin() set.
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go before the read loop: while it is open, the pipe never
  // reports its end and the loop would hang.
  out.Close();
  if (rc != 0) {
    // posix_spawnp returns the error number, so the message is built from rc and not through
    // Errno().
    if (why != nullptr) *why = argv[0] + ": " + strerror(rc);
    return false;
  }
  ended.out.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in.fd, buf, sizeof buf);
    if (n > 0) {
      ended.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  in.Close();
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      if (why != nullptr) *why = Errno("waitpid");
      return false;
    }
  }
  // An exit with 3 gives 3; an end by SIGKILL gives -9.
  ended.code = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return true;
}

bool AppendLine(const std::string &path, std::string_view line, std::string *why) {
  Fd f{open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)};
  if (f.fd < 0) {
    if (why != nullptr) *why = Errno(path);
    return false;
  }
  std::string text(line);
  text += '\n';
  // Line and newline go out in a single append, so that lines of several processes do not mix. A
  // short write counts as a failure.
  if (write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    if (why != nullptr) *why = Errno(path);
    return false;
  }
  return true;
}

bool ReadFile(const std::string &path, std::string &text) {
  text.clear();
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(f.fd, buf, sizeof buf);
    if (n > 0) {
      // On a later read error, text keeps what had arrived by then.
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

bool WriteOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

size_t DecodeUtf8(std::string_view s, size_t i, char32_t &cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  // 0xc0 and 0xc1 could begin only overlong forms, so they fall through to 0, as do continuation
  // bytes and anything above 0xf4.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, min = 0x80, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, min = 0x800, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of s is refused before its missing bytes are read.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for 0xc3 0x9f, cp goes from 0x03 to 0xdf.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Overlong forms, surrogates and code points past the last are no
  // characters to Python's decoder either.
  if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return 0;
  return len;
}

namespace {

bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

std::string_view StripSpace(std::string_view s) {
  // Forwards over the characters: where the text's last non-space one ends.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    const bool space = n != 0 && IsSpace(cp);
    if (n == 0) n = 1;
    if (!space) {
      // begin equal to s.size() means no non-space character so far. For " a b ", begin becomes 1
      // and end finishes at 4, which leaves "a b".
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  // A path that ends in '/' gives an empty view.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace inst_standin
