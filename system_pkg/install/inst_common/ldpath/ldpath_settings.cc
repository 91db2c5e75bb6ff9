// The load path's setters and getter of the debug settings (the settings
// themselves are the base's).
#include <stdint.h>

#include "base/inst_debug.h"
#include "base/cancel_points.h"

extern "C" {

void instcomm_ldpath_set_debug_verbosity_level(uint16_t level) {
  const inst::CancelHold exported;
  g_inst_common_debug_verbosity_level = level;
  INST_DEBUG(2, "Set verbose level %d\n", level);
}

uint16_t instcomm_ldpath_get_debug_verbosity_level(void) {
  const inst::CancelHold exported;
  return g_inst_common_debug_verbosity_level;
}

void instcomm_ldpath_set_debug_prefix_type(uint32_t type) {
  const inst::CancelHold exported;
  g_inst_common_debug_prefix = type;
  INST_DEBUG(2, "Set debug prefix type %d\n", type);
}

}  // extern "C"
