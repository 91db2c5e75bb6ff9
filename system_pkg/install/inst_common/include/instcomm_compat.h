/* Package-set rules: whether a set of package files (lone, in bundles, or with
 * the ISO image that comes with them) may join the active software or the
 * image's; the requires, provides and conflicts rules of both package formats;
 * the packages an image will install; what installed SMUs supersede; and
 * whether packages may be deactivated.
 *
 * The checks answer with a status, a compatible flag (1 may go ahead, 0
 * refused) and a message for the user (a heap text the caller frees, NULL when
 * there is nothing to say). A refusal is status 0 with the flag 0; a non-zero
 * status means the check could not decide, and then neither output is written
 * unless a function says otherwise. Statuses are the 64-bit install statuses
 * of instcomm_status.h; where a function returns a plain number (22, 12) it
 * says so. */
#ifndef INSTCOMM_COMPAT_H
#define INSTCOMM_COMPAT_H
#include <stdint.h>

#include "instcomm_bundle.h"
#include "instcomm_image.h"
#include "instcomm_rpm.h"
#include "platform/marsh_swp.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- The check of a package set ---- */

/* Unpacks the bundles (the RPMs that suit card_type) into a private work
 * directory and checks them as instcomm_pkg_compat_check_iso does. No bundles:
 * *compatible = 1, status 0. A missing bundle: 22 (plain). When the unpacking
 * failed, its error text ("E:" entries) goes to *message if that is NULL. */
uint64_t instcomm_pkg_compat_check_with_bundles(const char *iso, uint32_t bundle_count, char **bundles,
                                                uint8_t *compatible, char **message, uint32_t card_type,
                                                inst_sw_profile_sdr_ext *profile);
/* The package files against the image's software (when iso is given) or the
 * installed software. origins (required) names the file that carried each
 * package, for the messages. */
uint64_t instcomm_pkg_compat_check_iso(const char *iso, uint32_t pkg_count, char **pkgs, char **origins,
                                       uint8_t *compatible, char **message, inst_sw_profile_sdr_ext *profile);
/* The core: iso_info_file is the image's "iso_info.txt" (NULL without an
 * image) and iso the image itself. 22 (plain) for an empty or invalid package
 * list without an image; 0x801 for an empty installed set, or (new format)
 * when nothing at all is provided. */
uint64_t instcomm_pkg_compat_check(const char *iso_info_file, uint32_t pkg_count, char **pkgs, char **origins,
                                   uint8_t *compatible, char **message, inst_sw_profile_sdr_ext *profile,
                                   const char *iso);

/* ---- Provides and conflicts of package files ---- */

/* The provides (conflicts) of the package files, one flat array in file order;
 * a common ISO adds nothing. The array and the number of entries filled go to
 * the caller whatever the status (the caller frees each entry's texts and the
 * array). 22 (plain) for no files or a NULL array or count address; the
 * lookup's status, or 0x801 when a file has no metadata; 0x802 or 12 (plain)
 * without memory. */
uint64_t instcomm_get_provides_info_from_files(uint32_t file_count, char **files, provide_info **provides,
                                               uint32_t *count, char **err);
uint64_t instcomm_get_conflicts_info_from_files(uint32_t file_count, char **files, conflicts_info **conflicts,
                                                uint32_t *count, char **err);

/* ---- Requires, old package format ---- */

/* Every requirement of every record must be an entry of base_list (an SMU's
 * name, or "name-version"); the first unmet one refuses the set with the
 * composer's text. Without any requirement, the records' version must be the
 * active software's. 22 (plain) for an empty base list or an incomplete
 * requirement; the composer's status. */
uint64_t instcomm_pkg_compat_check_requires(uint32_t pkg_count, pkg_require_info *records, uint32_t base_count,
                                            char **base_list, uint8_t *compatible, char **message,
                                            inst_sw_profile_sdr_ext *profile, iso_info *image);
/* The user's text for one unmet requirement of new_pkg: *message receives a
 * heap text on every return (empty when composing failed). 0x803 for a missing
 * argument; 22 (plain) for a profile without the version or image the text
 * needs; 12 (plain) when the copy fails. */
uint64_t instcomm_compose_n_print_errors(const char *new_pkg, const provide_info *require_pkg,
                                         const char *require_pkg_nv, char **message, inst_sw_profile_sdr_ext *profile,
                                         iso_info *image);

/* ---- Requires, new package format ---- */

/* Mandatory packages, releases against the active software or the image, and
 * requirements against the provides (new packages' and installed or target
 * packages'). installed and provides are the addresses of the arrays. The
 * callers' texts are never changed. 22 (plain) for an empty installed set or
 * an incomplete requirement; 0x803 for a record without release; 0x801 when
 * the base release cannot be found; 12 (plain); a callee's status. */
uint64_t instcomm_pkg_compat_check_requires2(uint32_t pkg_count, char **pkgs, pkg_require_info *records,
                                             uint32_t installed_count, installed_rpm_entry **installed,
                                             uint32_t provides_count, provide_info **provides, uint8_t *compatible,
                                             char **message, inst_sw_profile_sdr_ext *profile, iso_info *image,
                                             uint8_t release_check);

/* ---- Conflicts ---- */

/* A conflict whose name is provided (and whose version, when it has one, the
 * provide meets) refuses the set; the message names each pair once. Flag and
 * message are written only on a refusal. 0x803 for a NULL array; 0x802. */
uint64_t instcomm_pkg_compat_check_conflicts(uint32_t conflicts_count, conflicts_info **conflicts,
                                             uint32_t provides_count, provide_info **provides, uint8_t *compatible,
                                             char **message);

/* ---- Packages of an image ---- */

/* The RPM files of the image (under "rpm/tessarin", "rpm/ykv" or "rpm" by the
 * image's type) as an installed-package list, and their provides when
 * provides is given; the image is mounted for the call only. The caller frees
 * the list with instcomm_rpm_pkg_list_delete and the provides entry by entry.
 * 0x803; the errno value (plain) when no mount directory can be made; the
 * mount's or query's status; 22 (plain) for an empty or malformed query
 * output; 0x801 when an output cannot be read. */
uint64_t instcomm_get_installed_rpms_from_iso(const iso_info *image, const char *iso, installed_rpm_entry **list,
                                              uint32_t *count, provide_info **provides, uint32_t *provides_count);

/* ---- Supersedence ---- */

/* What one installed package supersedes: one entry (name and version) per
 * obsoletes line of its metadata. */
typedef struct pkg_supercede_info {
  char *name;
  char *version; /* never filled: NULL */
  uint32_t supercede_count;
  provide_info *supercede_list; /* NULL when supercede_count is 0 */
} pkg_supercede_info;

/* One record per installed package name, in order; freed with
 * free_pkg_supercede_info and the same count. 0x803; 12 (plain) when the
 * array cannot be allocated; 0x802; the lookup's status, or 0x801 when a
 * package has no metadata. On failure *out is untouched. */
uint64_t instcomm_get_supercede_info_from_installed_rpms(uint32_t count, char **names, pkg_supercede_info **out);
void free_pkg_supercede_info(pkg_supercede_info **p, uint32_t count);
/* Formats the record into rpm_debug_info_g, line by line. */
void print_pkg_supercede_info(const pkg_supercede_info *info);
/* A new kernel package that an installed SMU supersedes refuses the set,
 * naming the software package of the profile that carries the SMU. The flag is
 * only ever set to 0; the message is written only on a refusal. */
uint64_t instcomm_pkg_compat_check_kernel_supercede(uint32_t pkg_count, rpm_mdata **pkgs, char **origins,
                                                    uint32_t sup_count, pkg_supercede_info *sups, uint8_t *compatible,
                                                    char **message, inst_sw_profile_sdr_ext *profile);
/* The profile's package that carries the SMU RPM (the last one found): a heap
 * copy in *parent, which is left alone when none does. 0x803; 22 (plain) for
 * an RPM name without a defect id; 0x802. */
uint64_t instcomm_get_parent_pkg_for_rpm(const char *rpm, inst_sw_profile_sdr_ext *profile, char **parent);
/* Splits an SMU text at its last '-': the defect id before, the version after
 * (NULL when nothing follows). Both heap copies. 0x803 for a NULL argument or
 * a text without '-'. */
uint64_t instcomm_get_ddts_and_version_from_smu(const char *smu, char **ddts, char **version);

/* ---- Deactivation ---- */

/* Whether the active software can do without what is deactivated. New format:
 * the package files' names through rpm's test erase, rpm's complaint being the
 * message. Old format: an active bundle's RPM that requires a plain package of
 * a bundle being deactivated refuses. The active list is taken over: its paths
 * and the array are freed on every path. Both outputs are written on every
 * return once their addresses are valid. 0x803; 22 (plain) for missing or
 * absent files and for a kernel bundle; the errno form when a work directory
 * cannot be made; 0x801 when rpm failed without saying why; a callee's
 * status. */
uint64_t instcomm_pkg_compat_check_for_deact(uint32_t deact_count, char **deact_list, uint32_t active_count,
                                             char **active_list, uint8_t *compatible, char **message,
                                             uint32_t card_type);

#ifdef __cplusplus
}
#endif
#endif
