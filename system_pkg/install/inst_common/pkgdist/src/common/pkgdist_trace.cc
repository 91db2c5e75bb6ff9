/*
 * Formats a message once, cut at 1023 characters, and sends the text to a trace buffer and the
 * debug echo, both chosen by whether the format begins "ERR:". errno is restored at the end, so
 * callers may trace before they read it.
 */
#include "pkgdist_trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "base/inst_debug.h"

extern "C" void pkgdist_trace(uint32_t tp, uint32_t level, const char *func, int line, const char *fmt, ...) {
  const int saved_errno = errno;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);

  const bool is_err = strncmp(fmt, "ERR:", 4) == 0;
  krono_internal(is_err ? G_pkgdist_krono_err_hdl : G_pkgdist_krono_lib_hdl, tp, 4, 1, "s", "%s", text);
  inst_debug_echo(is_err ? 1 : level, func, line, "%s", text);
  errno = saved_errno;
}
