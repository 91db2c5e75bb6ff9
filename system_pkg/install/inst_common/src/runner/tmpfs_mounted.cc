// instcomm_is_tmpfs_mounted: where the install libraries put their temporary files.
#include "instcomm_runner.h"
#include "runner/trace_site.h"

namespace {
constexpr uint32_t kTraceBase = INSTCOMM_TP_BASE_DISK + 90;
constexpr uint32_t kTraceEnd = INSTCOMM_TP_BASE_DISK + 100;
}  // namespace

extern "C" bool instcomm_is_tmpfs_mounted(void) {
  const int st = wsystem(INSTCOMM_INSTALL_FUNCTIONS_SOURCE " is_tmpfs_mounted /media/install_tmpfs");
  const int code = st == -1 ? 255 : (st >> 8) & 0xFF;
  if (code == 0) {
    INST_TRACE("", "INFO: tmpfs found\n");
    return true;
  }
  if (code == 1) {
    INST_TRACE("", "INFO: tmpfs not found \n");
  } else {
    INST_TRACE("d", "ERROR: Unknown return value %d from is_tmpfs_mounted \n", code);
  }
  return false;
}

INST_TRACE_RANGE_CHECK();
