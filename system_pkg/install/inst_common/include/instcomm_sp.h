/* Service packs: their info files, the service-pack list, validation of a
 * service-pack image and service-pack names, ordering by service-pack number,
 * removal of service-pack RPMs from package lists, and the packages that
 * belong to a service pack.
 *
 * Statuses are the 64-bit install statuses of instcomm_status.h. String lists
 * are heap arrays of heap texts with a separate count, freed with
 * inst_free_string_list. Lines that begin "SPDEBUG:" or "SPDISPLAY:" are
 * written only while "/tmp/enable_sp_debugs" is a regular file owned by root. */
#ifndef INSTCOMM_SP_H
#define INSTCOMM_SP_H
#include <stdint.h>

#include "instcomm_rpm.h"
#include "platform/marsh_inst.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Service-pack info files ---- */

/* The declared package count of VM type 1, 2 or 3 ("Hostcount:",
 * "Rovozazacount:", "Ykvcount:"; the last such line counts). A non-zero count
 * is stored in *count, 0 leaves it alone. 0x803 NULL argument, 0x815 no file,
 * 0x801 unreadable file, another VM type or a negative count. */
uint64_t instcomm_get_pkg_count_from_sp(const char *path, int32_t *count, uint32_t vm_type);

/* The RPM names ("Packagepath:" lines in the VM type's directory with an
 * architecture the platform supports, ".rpm" cut) of VM type 1, 2, 3 or 7 (all
 * three), in file order. A declared count of 0 hands over NULL and 0; lines
 * beyond the declared count are kept. Nothing is handed over on failure. */
uint64_t instcomm_get_sp_rpms_from_info(const char *path, uint32_t vm_type, char ***rpms, uint32_t *count);

/* The YKV, admin-plane and host RPM names of the info files dir/names[i],
 * each merged without repeats. A name count of 0 touches no output. */
uint64_t instcomm_get_sp_rpms_from_info_separate(const char *dir, char **names, int32_t name_count, char ***ykv,
                                                 int32_t *ykv_count, char ***admin, int32_t *admin_count, char ***host,
                                                 int32_t *host_count);

/* ---- The service-pack list ---- */

/* The names of the service-pack info files of dir (by name alone). Outputs
 * untouched when there is none; a directory that cannot be read returns the
 * reader's errno number (22, 5 or 12). */
uint64_t instcomm_get_sp_files_in_dir(const char *dir, char ***names, uint32_t *count);
/* Copies of the entries that are service-pack info file names, and their
 * number (an allocated, empty array when none is). */
uint64_t instcomm_get_sp_count(char **entries, int32_t count, char ***names, int32_t *sp_count);
/* A new list with one entry per info file dir/names[i] holding its RPM names
 * of vm_type (1, 2, 3 or 7); all or nothing. The caller frees it with
 * free_service_pack. */
uint64_t instcomm_fill_splist(char **names, const char *dir, uint32_t count, service_pack **out, uint32_t vm_type);
/* The list of the info files in "/" (all three VM types); *out stays as it was
 * when there is none. unused must not be NULL. */
uint64_t instcomm_memboot_get_sp_list_from_sp_info(void *unused, service_pack **out);
/* Writes the list to the install log (only while the debug marker exists). */
int instmgr_show_serv_pack(const service_pack *sp, const char *caller);
/* Releases the list with all it holds (sp may be NULL). */
void free_service_pack(service_pack *sp);

/* ---- Validation and names ---- */

/* Mounts the service-pack image, asks its name and validates its RPMs, and
 * unmounts it. On success *name is a new heap text; on failure *name is NULL
 * and *err (a buffer of at least 4095 bytes) holds the reason. */
uint64_t instcomm_validate_sp(const char *image, char **name, char **err);
/* Validates the RPMs of the image mounted at dir; on failure *text is a heap
 * copy of the script's output. */
uint64_t instcomm_validate_sp_rpms(const char *dir, char **text);
/* *flag 1 when the installation scripts call name a service pack's file name;
 * 0 whenever both arguments are given. */
uint64_t find_if_file_name_is_service_pack(const char *name, uint8_t *flag);
/* Copies of the package names that are service packs (NULL and 0 for a count
 * of 0; an allocated, empty array when none is). */
uint64_t instcomm_get_sp_names_from_list(char **pkgs, uint32_t count, char ***names, int32_t *out_count);
/* Copies of the names of the list's entries, in list order. */
uint64_t instcomm_get_sp_names_from_sp_list(const service_pack *sp, char ***names, int32_t *count);

/* ---- Ordering ---- */

/* qsort comparison of two service-pack names ("<alnum>-sp<N>-..."): the higher
 * N first; a name without the shape counts as 0. */
int desc_spcompare(const void *a, const void *b);
void sort_spdescending(char **names, int count);
/* A heap copy of the first candidate not in the exclusion list; *out untouched
 * when there is none. */
void find_latest_active_sp(char **exclude, uint32_t exclude_count, char **candidates, uint32_t candidate_count,
                           char **out);

/* ---- Removing service-pack RPMs from package lists ---- */

/* The RPM names of all entries, merged, sorted in descending order, without
 * repeats; with names and name_count (both or neither) a copy of every entry's
 * name as well. */
uint64_t instcomm_get_rpms_from_sp_list(const service_pack *sp, char ***rpms, uint32_t *count, char ***names,
                                        uint32_t *name_count);
/* Each service-pack RPM removes the first package of *pkgs with the same
 * architecture-free name; the RPM names are cut at their architecture in place.
 * The list shrinks in place and is freed (NULL) when nothing is left. */
uint64_t instcomm_delete_sp_rpms_no_arch_match(char ***pkgs, uint32_t *count, char **sp_rpms, uint32_t sp_count);
/* The same, sparing host-OS and other vendors' packages that are not SMUs. */
uint64_t instcomm_delete_sp_nontp_rpms_no_arch_match(char ***pkgs, uint32_t *count, char **sp_rpms, uint32_t sp_count);
/* The two removals with the RPMs of all entries of a service-pack list. */
uint64_t instcomm_filter_sprpms_from_pkg_list(char ***pkgs, uint32_t *count, char ***names, uint32_t *name_count,
                                              const service_pack *sp);
uint64_t instcomm_filter_sp_nontp_rpms_from_pkg_list(char ***pkgs, uint32_t *count, char ***names, uint32_t *name_count,
                                                     const service_pack *sp);
/* Removes the RPMs of one info file (all three VM types). */
uint64_t instcomm_remove_sp_rpms_from_list(const char *info_file, char ***pkgs, uint32_t *count);

/* ---- Packages of a service pack, and the installed list ---- */

/* 0 when no package (wildcards, host-OS and other vendors' packages left out
 * unless kind is 5) is part of a service pack in sp_dir; 0x801 and the
 * script's text in *text when some are. kind: 1 added, 2 prepared,
 * 3 activated, 5 removed, 7 deactivated, else installed. */
uint64_t instcomm_check_if_pkg_part_of_sp(char **pkgs, int32_t count, int32_t kind, const char *sp_dir, char **text);
/* The installed packages (never an empty list: 0x801 then); the caller frees
 * them with instcomm_rpm_pkg_list_delete. */
uint64_t instcomm_wrap_get_installed_rpms(installed_rpm_entry **list, int32_t *count);

#ifdef __cplusplus
}
#endif
#endif
