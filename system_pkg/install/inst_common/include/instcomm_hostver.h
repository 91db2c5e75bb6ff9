/* Helpers the installation tools call around an operation: the install-path
 * mounts, the host and admin-plane versions of the host OS package, file
 * listings by pattern and the names of install actions. */
#ifndef INSTCOMM_HOSTVER_H
#define INSTCOMM_HOSTVER_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Buffer sizes that hold any version these functions hand back. */
#define INSTCOMM_HOST_VERSION_SIZE 8192
#define INSTCOMM_ROVOZAZA_VERSION_SIZE 1024

/* Creates local_path and, for the install work paths with a platform-dependent
 * twin, bind-mounts the twin over it (once: an existing mount is kept). 0x803
 * for NULL; the runner's status when local_path cannot be created; 0 otherwise
 * (a failed twin or mount is only logged). */
uint64_t instcomm_mount_install_path(const char *local_path, uint32_t vm_kind);

/* 0 for the card types 0, 2, 3 and 15; 1 for every other. */
int inst_is_rp_install(uint32_t card_type);

/* Version of the host OS package on host (a dotted IPv4 address or a DNS-style
 * name; anything else is refused with 0x803), asked over ssh with up to five
 * attempts; the version of the first matching package goes into version
 * (INSTCOMM_HOST_VERSION_SIZE bytes). 0 or 0x801. */
uint64_t instcomm_get_host_version(const char *host, char *version);

/* The same for the admin plane's own package database (no ssh);
 * INSTCOMM_ROVOZAZA_VERSION_SIZE bytes. */
uint64_t instcomm_get_rovozaza_hostos_version(char *version);

/* The regular files directly in dir: with a pattern the base names of those
 * whose full path contains it, without the full paths. The caller owns the list
 * (free with inst_free_string_list). 0; 0x803 for a NULL dir, count or list;
 * the listing's status; 12 when the result array cannot be allocated. */
uint64_t instcomm_list_file_in_dir_matching_pattern(const char *dir, const char *pattern, uint32_t *count,
                                                    char ***list);

/* "add", "prepare", "activate", "commit", "remove", "prepare clean",
 * "deactivate", "verify", "extract" for 1 to 8 and 10; "unknown" otherwise. */
const char *instmgr_fsm_get_action_string(uint32_t action);

#ifdef __cplusplus
}
#endif
#endif
