/* Load-path interface (exported by belkamir and morvane). */
#ifndef INSTCOMM_LDPATH_H
#define INSTCOMM_LDPATH_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

extern uint16_t g_inst_common_debug_verbosity_level;
extern uint32_t g_inst_common_debug_prefix;

void instcomm_ldpath_set_debug_verbosity_level(uint16_t level);
uint16_t instcomm_ldpath_get_debug_verbosity_level(void);
void instcomm_ldpath_set_debug_prefix_type(uint32_t type);

#ifdef __cplusplus
}
#endif
#endif
