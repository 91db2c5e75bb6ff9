// The package-format record belongs to the RPM layer; until that layer is linked
// in, this zeroed copy (old format) stands for it and gives way to its own.
#include "inst_pkg_fmt.h"

__attribute__((weak)) inst_pkg_fmt_info g_inst_pkg_fmt_info = {};
