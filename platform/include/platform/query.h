/* Platform queries. Answers come from environment settings (see docs/platform.md). */
#ifndef PLATFORM_QUERY_H
#define PLATFORM_QUERY_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Writes the multicast burst size when the platform has one (PLATFORM_PKGDIST_BATCH_SIZE). */
int platform_get_pkgdist_batch_size(uint32_t *out);
/* Non-zero on a simulation platform (PLATFORM_SIM=1). */
int platform_is_sim_platform(void);
/* Text put before a command run on another card, possibly empty; static storage. */
const char *platform_get_chvrf_cmd(int arg);
/* The platform's model name, or NULL when none is set (PLATFORM_NAME). */
const char *platform_get_name(void);
/* Heap array of heap texts for `key`; 0 on success. */
int platform_get_supported_architectures(const char *key, char ***list, uint32_t *count);
/* Heap text of the platform-dependent install path for a VM kind; 0 on success. */
int inst_pd_set_local_install_pd_path(char **out, uint32_t vm_kind);

#ifdef __cplusplus
}
#endif
#endif
