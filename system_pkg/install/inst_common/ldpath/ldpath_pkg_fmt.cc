// The load path's setter of the package format. The record itself belongs to
// morvane; belkamir binds it from there and never defines its own.
#include <string.h>

#include "inst_pkg_fmt.h"
#include "base/c_boundary.h"

extern "C" void instcomm_ldpath_set_pkg_fmt_info(const inst_pkg_fmt_info *fmt) {
  const inst::ExportedCall exported;
  if (fmt == nullptr) return;
  g_inst_pkg_fmt_info.new_fmt = fmt->new_fmt;
  const size_t n = strnlen(fmt->group, sizeof g_inst_pkg_fmt_info.group - 1);
  memcpy(g_inst_pkg_fmt_info.group, fmt->group, n);
  g_inst_pkg_fmt_info.group[n] = '\0';
}
