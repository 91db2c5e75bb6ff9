// The install log: one file per program, rotated into numbered gzip archives.
//
// Threads of a process are serialised by one mutex. Processes of the same
// program share the file: each entry is written with one append while holding
// flock() on the file, after checking that the file is still the current log, so
// a rotation (a rename under that lock) never strands an entry in an archive
// that is being compressed. gzip runs as a child process; a background thread
// waits for it.
#include "install_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "base/fork_locks.h"
#include "instcomm_log.h"
#include "log_compressor.h"

namespace instcomm::install_log {
namespace {

int g_fd = -1;  // the open current log, or -1; guarded by g_log_lock

// The child must not share the parent's open file: flock() locks belong to the
// open file, so sharing it would let both write during a rotation.
void CloseInChild() {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

inst::ForkLock g_log_lock(inst::ForkLock::Kind::kPlain, CloseInChild);

std::string Prog() { return program_invocation_short_name; }

// The name in the making first: gzip creates the archive before it removes
// that name, so an index whose gzip ends between the two looks is still seen.
bool ArchivePresent(uint8_t i) { return inst::Exists(MakingName(i)) || inst::Exists(ArchiveName(i)); }

// "mkdir -p" of the log directory, without a shell.
void MakeDir() {
  std::string dir = kDir;
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      mkdir(dir.substr(0, at).c_str(), 0755);
    }
  }
}

std::string TimePrefix() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  memset(&tm, 0, sizeof tm);
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lu ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(tv.tv_usec));
  return buf;
}

std::string Format(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // write errors are not reported
    done += static_cast<size_t>(w);
  }
}

void LockFile(int fd, int op) {
  while (flock(fd, op) != 0 && errno == EINTR) {
  }
}

// True when fd is still the file that the current log name points at.
bool IsCurrent(int fd, const std::string& path) {
  struct stat open_st, path_st;
  if (fstat(fd, &open_st) != 0 || stat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Called with the mutex and the file lock held, after an entry took the file
// past the limit.
void Rotate(const std::string& current) {
  const uint8_t n = NextIndex();
  // Keep archives n-15 .. n; remove every other index. This comes before the
  // rename: once the log is renamed another process may fill a new one and
  // rotate it into n+1, which a later pass here would remove.
  const uint8_t stop = static_cast<uint8_t>(n - (kKeep - 1));
  uint8_t j = static_cast<uint8_t>(n + 1);
  for (int step = 0; step < 256 && j != stop; ++step, ++j) {
    unlink(ArchiveName(j).c_str());
    unlink(MakingName(j).c_str());
  }
  const std::string making = MakingName(n);
  const bool renamed = rename(current.c_str(), making.c_str()) == 0;
  LockFile(g_fd, LOCK_UN);
  close(g_fd);
  g_fd = -1;
  if (renamed) StartCompression(making);
}

// Opens the current log for appending, creating directory and file. Returns
// false (after telling standard error) when it cannot.
bool Open(const std::string& current) {
  MakeDir();
  g_fd = open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (g_fd >= 0) return true;
  static const char kMsg[] = "Unable to create log file.\n";
  ssize_t ignored = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  (void)ignored;
  return false;
}

// Writes text, whole entries each with its time prefix, with one append.
void AppendEntries(const std::string& text) {
  const std::string current = CurrentName();
  // Another process may rotate between open and lock; a few tries settle it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (g_fd < 0 && !Open(current)) return;
    LockFile(g_fd, LOCK_EX);
    if (!IsCurrent(g_fd, current)) {
      LockFile(g_fd, LOCK_UN);
      close(g_fd);
      g_fd = -1;
      continue;
    }
    WriteAll(g_fd, text);
    const off_t end = lseek(g_fd, 0, SEEK_END);
    if (end > kRotateAbove) {
      Rotate(current);
    } else {
      LockFile(g_fd, LOCK_UN);
    }
    return;
  }
}

// Runs write with the log's mutex held, cancellation held off and errno kept;
// the result of the unlock.
template <typename Write>
int UnderLogMutex(Write write) {
  const int saved_errno = errno;
  // A cancel must not land in the write with the log locked: it waits for the
  // caller's next cancellation point.
  int cancel_state = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
  const int rc = g_log_lock.Lock();
  if (rc != 0) {
    pthread_setcancelstate(cancel_state, nullptr);
    errno = saved_errno;
    return rc;
  }
  // Out of memory: the entry is lost, the caller is not disturbed.
  inst::CallGuardedVoid(write);
  const int unlock_rc = g_log_lock.Unlock();
  pthread_setcancelstate(cancel_state, nullptr);
  errno = saved_errno;
  return unlock_rc;
}

constexpr size_t kBatchAppend = 65536;

}  // namespace

std::string CurrentName() { return std::string(kDir) + "/" + Prog() + ".log"; }

std::string MakingName(uint8_t index) { return std::string(kDir) + "/" + Prog() + ".log." + std::to_string(index); }

std::string ArchiveName(uint8_t index) { return MakingName(index) + ".gz"; }

uint8_t NextIndex() {
  uint8_t n = 0;
  for (int i = 0; i < 256; ++i) {
    if (!ArchivePresent(static_cast<uint8_t>(i))) continue;
    n = static_cast<uint8_t>(i + 1);
    if (!ArchivePresent(n)) break;
  }
  return n;
}

void Batch::Add(const char* fmt, ...) {
  const int saved_errno = errno;
  va_list ap;
  va_start(ap, fmt);
  inst::CallGuardedVoid([&] { text_ += TimePrefix() + Format(fmt, ap); });
  va_end(ap);
  errno = saved_errno;
  if (text_.size() >= kBatchAppend) Flush();
}

void Batch::Flush() {
  if (text_.empty()) return;
  UnderLogMutex([&] { AppendEntries(text_); });
  text_.clear();
}

}  // namespace instcomm::install_log

extern "C" int instcomm_log(const char* fmt, ...) {
  // Callers log from their destructors and cleanup handlers: no cancellation point.
  const inst::CancelHold logging(inst::CancelHold::kNotAPoint);
  using namespace instcomm::install_log;
  if (fmt == nullptr) return UnderLogMutex([] {});
  va_list ap;
  va_start(ap, fmt);
  const int rc = UnderLogMutex([&] { AppendEntries(TimePrefix() + Format(fmt, ap)); });
  va_end(ap);
  return rc;
}
