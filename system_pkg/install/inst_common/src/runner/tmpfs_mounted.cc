// instcomm_is_tmpfs_mounted: where the install libraries put their temporary files.
#include "instcomm_runner.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

extern "C" bool instcomm_is_tmpfs_mounted(void) {
  const inst::ExportedCall exported;
  const int st = wsystem(INSTCOMM_INSTALL_FUNCTIONS_SOURCE " is_tmpfs_mounted /media/install_tmpfs");
  // wsystem returns a raw wait status, so exit code 1 arrives as 256 and is shifted down. Its -1
  // becomes 255, which lands in the error branch and not in "not found".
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
