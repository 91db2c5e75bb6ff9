/*
 * Turns a machine kind number into a fixed name; 1 gives "Host", while 7 and above give "unknown".
 */
#include <stdint.h>

#include "instcomm_status.h"
#include "base/cancel_points.h"

extern "C" const char* inst_ldpath_domain_name(uint32_t vm_kind) {
  const inst::CancelHold exported;
  static const char* const kNames[] = {"unknown", "Host", "Admin", "YKV", "LC YKV", "Service VM", "ZEB"};
  return vm_kind < sizeof kNames / sizeof kNames[0] ? kNames[vm_kind] : "unknown";
}
