// The two settings the debug echo reads. Defined once here, in the libraries
// that own them (morvane and belkamir); the others resolve them from the process.
#include <stdint.h>

#include "base/inst_debug.h"

extern "C" {

uint16_t g_inst_common_debug_verbosity_level = 0;
uint32_t g_inst_common_debug_prefix = 0;

}  // extern "C"
