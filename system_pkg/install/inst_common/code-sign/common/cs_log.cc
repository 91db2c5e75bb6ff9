/*
 * Appends messages to three log files and formats them. LogF and LogHexDump build the whole text
 * first and hand it to LogText, which opens the file anew for each message, so checks and rotation
 * apply every time. Logging is best effort: when a log cannot be opened or written, the message is
 * dropped and the caller is not told.
 */
#include "common/cs_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/unique_fd.h"
#include "code_sign.h"
#include "common/cs_api.h"

namespace cs {
namespace {

std::atomic<bool> g_logs_enabled{true};

// The logs sit in a world-writable directory and are appended by root: never
// follow a planted link, never block on a planted FIFO, and write only into a
// regular file of our own with a single name.
inst::UniqueFd OpenLog(const char* path) {
  // The first pass may find a full log and move it aside; the second then creates a fresh one. A
  // log that is full again on the second pass is used as it is, so the loop ends.
  for (int attempt = 0; attempt < 2; ++attempt) {
    inst::UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return fd;
    struct stat st;
    // The checks look at the open descriptor, not the path, so they hold for the very file that is
    // written.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
      return {};
    }
    if (st.st_size < kLogRotateBytes || attempt == 1) return fd;
    fd.reset();
    const std::string old = std::string(path) + ".old";
    // rename replaces an earlier ".old", so one old log is kept at most.
    if (rename(path, old.c_str()) != 0) return {};
  }
  return {};
}

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring call uses up its argument list, so it gets a copy and ap stays fresh for the
  // second call.
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return {};
  // The extra octet is for the terminator vsnprintf writes: "two 2\n" measures 6, is formatted
  // into 7 and is cut back to 6.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), fmt, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

const char* LogPath(Log log) {
  switch (log) {
    case Log::kVerify:
      return kVerifyLogPath;
    case Log::kDebug1:
      return kDebug1LogPath;
    case Log::kDebug2:
      return kDebug2LogPath;
  }
  return kVerifyLogPath;
}

void LogText(Log log, std::string_view text) {
  if (!g_logs_enabled.load(std::memory_order_relaxed) || text.empty()) return;
  const inst::UniqueFd fd = OpenLog(LogPath(log));
  if (!fd) return;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    // The rest of the message is given up, with what was written left in place.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void LogF(Log log, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = VFormat(fmt, ap);
  va_end(ap);
  LogText(log, text);
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = VFormat(fmt, ap);
  va_end(ap);
  return text;
}

void LogHexDump(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Three characters per octet, a line break per 16, and two more for the first and last breaks:
  // 17 octets need 51 + 1 + 2 = 54.
  text.reserve(bytes.size() * 3 + bytes.size() / 16 + 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) text.push_back('\n');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xF]);
    text.push_back(':');
  }
  text.push_back('\n');
  LogText(Log::kDebug2, text);
}

void SetLogsEnabledForTest(bool enabled) { g_logs_enabled.store(enabled); }

}  // namespace cs

extern "C" int cs_print_binary(const uint8_t* bytes, int32_t len) {
  return cs::Guarded(0, [&] {
    // A negative length would turn into a huge size_t below, so it is dumped as empty, like a null
    // pointer.
    if (bytes == nullptr || len < 0) len = 0;
    cs::LogHexDump({bytes, static_cast<size_t>(len)});
    return 0;
  });
}
