/*
 * Builds one debug line from the local time, a prefix that gains process, thread and call-site
 * details as the global prefix setting rises, and the caller's printf text, then sends it to
 * standard error. The clock helper is asked only once a message has passed the level test.
 */
#include "base/inst_debug.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <string>

extern "C" void inst_debug_clock_text(char *when, size_t size, long *msec) {
  struct timespec ts;
  struct tm tm;
  *msec = 0;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && localtime_r(&ts.tv_sec, &tm) != nullptr &&
      strftime(when, size, "%b %d %H:%M:%S", &tm) > 0) {
    *msec = ts.tv_nsec / 1000000;
  } else {
    snprintf(when, size, "<Unknown Time>       : ");
  }
}

extern "C" void inst_debug_echo(uint32_t level, const char *func, int line, const char *fmt, ...) {
  // Level 0 is dropped even at verbosity 0; at verbosity 2, levels 1 and 2 print.
  if (g_inst_common_debug_verbosity_level < level || level == 0) return;

  char when[64];
  long msec = 0;
  inst_debug_clock_text(when, sizeof when, &msec);

  char prefix[512];
  const uint32_t type = g_inst_common_debug_prefix;
  if (type == 0) {
    snprintf(prefix, sizeof prefix, "DEBUG %s.%03zd : ", when, static_cast<ssize_t>(msec));
  } else if (type == 1) {
    snprintf(prefix, sizeof prefix, "DEBUG %s.%03zd pid %d, tid %ld : ", when, static_cast<ssize_t>(msec),
             static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
  } else {
    snprintf(prefix, sizeof prefix, "DEBUG %s.%03zd pid %d, tid %ld, %s, %d : ", when, static_cast<ssize_t>(msec),
             static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)), func, line);
  }

  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  // Measuring uses up the list it is given, so it gets the copy and ap stays unread for the real
  // pass.
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(prefix);
  if (n > 0) {
    const size_t at = text.size();
    // Room for the terminating null: n = 5 grows the text by 6, then the last resize drops one.
    text.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(text.data() + at, static_cast<size_t>(n) + 1, fmt, ap);
    text.resize(at + static_cast<size_t>(n));
  }
  va_end(ap);
  // One write, so lines of concurrent threads do not interleave.
  fputs(text.c_str(), stderr);
}
