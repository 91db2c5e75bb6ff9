// What the load path's operations share: the load-path log, the package
// format and the roots of a domain.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "base/unique_fd.h"
#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"
#include "ldpath/ldpath_internal.h"

namespace inst::ldpath {

void LogLine(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *text = nullptr;
  const int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Appended whole with one write; a log that cannot be opened loses the line.
  if (const inst::UniqueFile f(fopen(INST_LDPATH_LOG_FILE, "ae")); f) fwrite(text, 1, static_cast<size_t>(n), f.get());
  free(text);
}

bool NewFormat() { return g_inst_pkg_fmt_info.new_fmt != 0; }

bool DomainRoots(uint32_t domain, bool accept_lc, Roots *out) {
  switch (domain) {
    case 2:
      *out = {g_install_tessarin_package_root, g_install_view_tessarin_root};
      return true;
    case 3:
      *out = {g_install_ykv_package_root, g_install_view_ykv_root};
      return true;
    case 4:
      if (!accept_lc) return false;
      *out = {g_install_ykv_package_root, g_install_view_ykv_root};
      return true;
    case 6:
      *out = {g_install_zeb_package_root, g_install_view_zeb_root};
      return true;
    default:
      return false;
  }
}

}  // namespace inst::ldpath
