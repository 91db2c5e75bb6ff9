// The package-format record: zero (old format, no group) until set.
#include "inst_pkg_fmt.h"

extern "C" {
inst_pkg_fmt_info g_inst_pkg_fmt_info = {};
}
