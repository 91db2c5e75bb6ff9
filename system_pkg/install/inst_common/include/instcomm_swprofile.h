/* Package-set rules: package versions and compatibility metadata, SMU
 * supersedence, multiple-version SMUs and package-name patterns, software
 * profiles compared, rendered and listed. Statuses are
 * the install libraries' 64-bit codes (instcomm_status.h). */
#ifndef INSTCOMM_SWPROFILE_H
#define INSTCOMM_SWPROFILE_H
#include <stdbool.h>
#include <stdint.h>

#include "inst_strlist.h"
#include "platform/marsh_swp.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Versions and compatibility metadata ---- */

/* The extraction directory the gathering fills and hands back. */
#define INSTCOMM_COMPAT_XML_DIR "/var/XML_EXTRACT_DIR_YKVISSU/"

/* Version of a package file (RPM, bundle or ISO image; a file missing at path is
 * looked for under "/install/instmgr_cache/"): *version receives a heap copy
 * (the caller frees it), NULL on any failure. 0x803 for NULL arguments, 0x801
 * for a missing file or an unsupported kind, else the metadata reader's status. */
uint64_t instcomm_pkg_get_version(const char *path, char **version);

/* Runs cmd through the shell with its output copied into the install log.
 * 0, or 0x801 when the command or the copy failed. */
uint64_t instcomm_exec_cmd_with_output_redirect(const char *cmd);

/* Compatibility metadata of the installed software into out_dir. 0 or 0x801. */
uint64_t instcomm_get_installed_compat_info(const char *out_dir);

/* Compatibility metadata of an image (is_iso non-zero) or another package file
 * into out_dir. 0 or 0x801. */
uint64_t instcomm_get_compat_info_frm_image(int is_iso, const char *out_dir, const char *path);

/* Empties and recreates INSTCOMM_COMPAT_XML_DIR and gathers into it the
 * metadata of the image (or NULL), of the count package files and of the
 * installed software. On 0 *dir receives a heap copy of the directory (the
 * caller frees it); otherwise *dir is NULL. */
uint64_t instcomm_extract_compat_mdata_xml_files(const char *iso, char **pkgs, int32_t count, char **dir);

/* ---- Supersedence ---- */

/* One package of the new-supersedes-active check. Its list file is
 * "/install/tmp/<name>", sorted. supersedes must have room for one more entry
 * per other record; the check appends heap copies. */
typedef struct sup_pkg_info {
  char *name;
  uint32_t type; /* 6 and 7 take no part */
  uint64_t time_stamp;
  uint8_t check_superseded;
  uint8_t superseded;
  char **supersedes;
  uint32_t supersedes_count;
} sup_pkg_info;

/* The SMUs the package file obsoletes, as the scripts' inst_get_obsoletes_from_rpm
 * writes them to "/tmp/obsoletes_smus_data_in_bundle": a heap list the caller
 * frees with inst_free_string_list. For the run, that path is a link to a
 * private file, so only what the script wrote in this call is read; whatever
 * was at the path before is removed, and nothing is left there after. The
 * status is the script's, or 0x801 for a NULL path, a script that wrote no
 * answer or a directory at the path, 0x802 for no memory; a list read is
 * handed over whatever the status. */
uint64_t instcomm_get_superseded_relations(char ***list, uint32_t *count, const char *pkg_path, uint8_t flag1,
                                           uint8_t flag2);

/* True when a non-NULL pattern of the list is a substring of name. */
bool instcomm_get_sup_check_needed(const char *name, char **patterns, uint32_t count);

/* Decides between the new package and every other selected record which one
 * fully supersedes the other (their list files compared); *superseded is 1 when
 * an active package fully supersedes the new one. 0, or 0x802 for a failed
 * copy. */
uint64_t instcomm_check_new_supersedes_active(sup_pkg_info **pkgs, uint32_t count, const char *new_name,
                                              uint64_t new_time_stamp, uint32_t pattern_count, char **patterns,
                                              uint8_t *superseded);

/* Checks an `rpm -V` report (rpm run under root when root is given): every file
 * whose digest changed must be owned by at least two packages. 0, 0x82b when
 * one is not, 0x801 when the report cannot be read. */
uint64_t instcomm_verify_rpm_checksup(const char *root, const char *report);

/* Fills sup_pkgs of every package of the profile from the scripts. */
void instcomm_verify_superseded_data(inst_sw_profile_sdr_ext *profile);

/* Sets or clears is_superseded of every package of the profile. */
void instcomm_filter_superseded_smus(inst_sw_profile_sdr_ext *profile);

/* True when the scripts say that the package is fully superseded. */
bool instcomm_is_smu_superseded(const char *name);

/* Has the scripts validate their supersedence cache (old package format). */
void instcomm_need_sup_cache_refresh(void);

/* ---- Multiple-version SMUs and name patterns ---- */

/* Mappings from a name to the full names that carry it (names point into the
 * caller's lists; free with inst_free_one_to_n_mapping_td_list): *map1 the
 * names of the first list that the second holds, *map2 the names repeated in
 * the second list. A count of 0 hands over no array. 0, 0x803, 0x802. */
uint64_t instcomm_check_for_multiple_version_smu(char **names1, uint32_t count1, char **full1, char **names2,
                                                 uint32_t count2, char **full2, inst_one_to_n_mapping **map1,
                                                 uint32_t *map1_count, inst_one_to_n_mapping **map2,
                                                 uint32_t *map2_count);

/* Tests pkg_name against a shell-style pattern ('*' any run, '?' zero or one
 * character, the rest as in an extended regular expression, anchored). Sets
 * *match to 1 on a match and leaves it otherwise. 0, 0x803, 0x802, or 0x801
 * for a pattern that does not compile. */
uint64_t instcomm_pattern_match(const char *pkg_name, const char *pattern, uint8_t *match);

/* ---- Software profiles: comparison, text, lists ---- */

/* Compares the master profile (src) with a node's local one (dst): version,
 * image, image md5, packages (in the new package format only those that apply
 * to the node) and service packs. *match (required) and *image_match (when
 * given) are always written, *sp_match only when the service packs were
 * compared; compare_flag is not read. 0, 0x803, 0x81d for different versions,
 * 0x801 when the applicability tool failed. */
uint64_t instcomm_cmp_swprofile_ext(const inst_sw_profile_sdr_ext *src, const inst_sw_profile_sdr_ext *dst,
                                    const inst_node_id *node, uint8_t *match, uint8_t *image_match,
                                    uint8_t compare_flag, uint8_t *sp_match);

/* Compares two profiles without location-specific parts under a compare type
 * (0 host packages, 1 the others, 2 all, position by position). *match is
 * always written. 0, 0x803. */
uint64_t instcomm_compare_swp_profiles(const inst_sw_profile_sdr_ext *a, const inst_sw_profile_sdr_ext *b,
                                       uint8_t *match, uint32_t compare_type);

/* 1 when every package of the tested list that the compare type selects has a
 * partner in the searched list, else 0. */
uint8_t instcomm_compare_commitswp_activeswp(uint32_t searched_count, const inst_swp_package *searched,
                                             uint32_t tested_count, const inst_swp_package *tested,
                                             uint32_t compare_type);

/* Service packs agree when both name the same number and every destination
 * name is among the source names. Sets *match. 0, 0x803 (*match untouched). */
uint64_t inst_compare_sps_in_swprofile(const inst_sw_profile *src, const inst_sw_profile *dst, uint8_t *match);

/* The whole profile (NULL or empty: "Empty\n") as a heap text in *out that the
 * caller frees (verbose non-zero: the long form). 0, 0x803, 0x802. */
uint64_t instcomm_get_swprofile_sdr_str(const inst_sw_profile_sdr_ext *ext, char **out, uint8_t verbose, char **err);

/* One profile as text into buf (size bytes, always terminated; a longer text
 * is cut). 0, 0x803. */
uint64_t instcomm_get_swprofile_str(const inst_sw_profile *profile, char *buf, uint32_t size, uint8_t verbose);

/* The RPM names of the profile's package called name: *found set to 1 and a
 * copy of its non-empty RPM list handed over (the last such package decides).
 * Nothing written when no package has the name. 0, or the copy's status. */
uint64_t instcomm_get_swprofile_pkg_rpms(const inst_sw_profile_sdr_ext *ext, const char *name, uint8_t *found,
                                         char ***list, uint32_t *count);

/* The package's RPM names, each followed by "\n", as one heap text. 0, 0x803,
 * 0x802. */
uint64_t instcomm_get_build_info(const inst_swp_package *pkg, char **text);

/* The profile's version text, owned by the record (not copied). */
char *instcomm_version_str_from_marsh_inst_sw_profile_sdr_ext(const inst_sw_profile_sdr_ext *ext);

/* The RPMs of the profile's image followed by those of its packages (none when
 * the profile has no image), as a new list the caller frees. 0, 0x803, 0x802. */
uint64_t instcomm_get_rpms_in_swprofile(const inst_sw_profile_sdr_ext *ext, char ***list, uint32_t *count);

/* The names of the main profile's packages followed by those of the node's
 * location profile, as a new list the caller frees. 0, 0x803, 0x802. */
uint64_t instcomm_get_bundles_from_swprofile(const inst_sw_profile_sdr_ext *ext, char ***list, uint32_t *count,
                                             const inst_node_id *node);

#ifdef __cplusplus
}
#endif
#endif
