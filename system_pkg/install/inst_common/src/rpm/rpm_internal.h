// Functions of the RPM layer that the library uses but does not export.
#ifndef INST_RPM_RPM_INTERNAL_H
#define INST_RPM_RPM_INTERNAL_H

#include <stdint.h>

#define INST_RPM_HIDDEN __attribute__((visibility("hidden")))

extern "C" {
// 1 when text is a leading part of some entry of list.
uint8_t is_name_prefix_in_list(const char *text, char **list, int32_t count) INST_RPM_HIDDEN;
// Sets whether dir+name exists and whether name ends in one of archs (and, when
// it exists, is an RPM); cuts that suffix from name in place.
void instcomm_check_if_valid_arch_and_access(const char *dir, char *name, uint8_t *exists, uint8_t *suffixed,
                                             char **archs, uint32_t arch_count) INST_RPM_HIDDEN;
}

#endif
