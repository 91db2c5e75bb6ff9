/* Load-path interface (exported by belkamir and morvane): the package and view
 * roots of each domain, the debug echo, the file table of a package set, the
 * load-path string and its local file, and the symbolic links of a domain's
 * view.
 *
 * Statuses are the 64-bit install statuses of instcomm_status.h. Error texts
 * (char **err) follow inst_errmsg.h. Domains are virtual-machine kinds: 2 the
 * admin plane, 3 YKV, 4 line-card YKV, 6 ZEB. */
#ifndef INSTCOMM_LDPATH_H
#define INSTCOMM_LDPATH_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Settings ---- */

extern uint16_t g_inst_common_debug_verbosity_level;
extern uint32_t g_inst_common_debug_prefix;

/* Package root (where a package's files lie) and view root (where the domain
 * sees them) of each domain. */
extern const char *g_install_tessarin_package_root; /* "/opt/vexil/tessarin/packages" */
extern const char *g_install_view_tessarin_root;    /* "/opt/vexil/tessarin" */
extern const char *g_install_ykv_package_root;      /* "/opt/vexil/YKV/packages" */
extern const char *g_install_view_ykv_root;         /* "/pkg" */
extern const char *g_install_zeb_package_root;      /* "/opt/vexil/ZEB/packages" */
extern const char *g_install_view_zeb_root;         /* "/pkg" */

#define LDPATH_CARD_TYPE_COUNT 255
/* Card-type directory names of new-format packages by card-type index; 17 are
 * filled ("lc", "rp", ... "max" at 254), the rest stay NULL. */
extern char *ldpath_card_type_str[LDPATH_CARD_TYPE_COUNT];

/* Statistics cells of "INSTCOMM_LDPH" (NULL until instcomm_ldpath_init):
 * row 0 the file-list queries of one package, row 1 the header queries of
 * package files. */
extern uint32_t *icldph_rpm_op_counter_hdl;
extern uint32_t *icldph_rpm_op_time_hdl;

/* Registers the statistics and fills the card-type names; the registry's
 * result of the last registration made (0 when both worked). */
int64_t instcomm_ldpath_init(void);
/* The name for card_type up to 254 (NULL for indexes without one); "" for a
 * larger value. */
const char *instcomm_ldpath_get_card_type_str(uint32_t card_type);
/* Keep a private copy of root for the YKV view and package roots (domains 3
 * and 4); NULL leaves the root as it was. */
void instcomm_set_install_view_root(const char *root);
void instcomm_set_install_package_root(const char *root);
void instcomm_ldpath_set_debug_verbosity_level(uint16_t level);
uint16_t instcomm_ldpath_get_debug_verbosity_level(void);
void instcomm_ldpath_set_debug_prefix_type(uint32_t type);
int inst_ldpath_card_type_str_init(void);
/* "Host", "Admin", "YKV", "LC YKV", "Service VM", "ZEB" for kinds 1 to 6,
 * "unknown" otherwise. */
const char *inst_ldpath_domain_name(uint32_t kind);

/* The load path's own log "/var/log/inst_loadpath_log": the text is appended
 * as it is. */
#define INST_LDPATH_LOG_FILE "/var/log/inst_loadpath_log"

/* ---- File table ---- */

typedef struct inst_file {
  char *path;      /* the file as the RPM database lists it */
  char *view_path; /* where the domain sees it: [root] view root, rest */
  char md5[33];    /* the listed digest, cut to 32 characters; "" for a link */
} inst_file;

typedef struct inst_file_list_node {
  inst_file *file; /* not owned */
  struct inst_file_list_node *next;
} inst_file_list_node;

typedef struct inst_file_table {
  uint32_t capacity; /* record slots in files */
  uint32_t map_size; /* buckets of map; 0 without a map */
  uint32_t count;    /* records in files */
  inst_file **files; /* records in the order they were added */
  inst_file_list_node **map;
} inst_file_table;

uint64_t inst_file_table_new(inst_file_table **out, uint8_t create_map, uint32_t table_size, uint32_t map_size,
                             char **err);
void instcomm_file_table_delete(inst_file_table **table);
void inst_file_delete(inst_file **file);
uint64_t inst_file_list_new(inst_file_list_node **out, inst_file *file, inst_file_list_node *next);
void inst_file_list_node_delete(inst_file_list_node **node);
/* Bucket of a view path: 32-bit little-endian words and signed tail bytes
 * summed with wrap-around, modulo map_size (0 for a missing text or table). */
uint32_t inst_ldpath_file_map_hash(const inst_file_table *table, const char *view_path);
/* Enters file into the map unless its view path is there; *duplicate tells. */
uint64_t inst_ldpath_file_map_insert_file(inst_file_table *table, inst_file *file, uint8_t *duplicate);

/* ---- View paths and file records ---- */

/* View path of a file below the package root of domain 2, 3 or 6, with prefix
 * in front; a new heap text. 0x801 for a file outside the package root. */
uint64_t inst_ldpath_get_view_path(const char *path, const char *prefix, uint32_t domain, char **view_path);
/* The card instances of "<root>/root/card_instances.txt" into list; a missing
 * file leaves list as it was and is no failure. */
uint64_t read_card_instance_from_file(const char *root, char *list, uint32_t list_size);
/* Adds the record of one listed file of package to table, unless the file is
 * not this card's or its view path is taken (both 0). */
uint64_t inst_ldpath_file_table_insert_file(const char *package, inst_file_table *table, const char *path,
                                            const char *md5, const char *root, uint32_t domain, uint32_t card_type);

/* ---- Files of installed packages ---- */

/* Loads the files of the installed package (a load-path entry) into table. */
uint64_t instcomm_ldpath_load_files_from_rpm(inst_file_table *table, const char *package, const char *root,
                                             int32_t domain, uint32_t card_type, char **err);
/* A new table in *table with the files of the listed packages, the first
 * package of a view path winning; on failure *table is NULL. */
uint64_t instcomm_ldpath_load_files_from_rpm_list(inst_file_table **table, char **rpm_package_list, int32_t count,
                                                  const char *root, uint32_t domain, uint32_t card_type, char **err);
uint64_t instcomm_ldpath_load_files_from_ldpath_str(const char *ldpath, const char *root, uint32_t domain,
                                                    inst_file_table **table, uint32_t card_type, char **err);

/* ---- Load-path string and file ---- */

struct installed_rpm_entry;
/* Joins the load-path entries (install_path) of the records with ':' into a new
 * heap text; records without an entry are skipped. */
uint64_t instcomm_ldpath_create_ldpath_str(struct installed_rpm_entry *list, uint32_t count, char **ldpath, char **err);
/* Joins the entries (NULL ones skipped) with ':' into a new heap text. */
uint64_t instcomm_ldpath_create_ldpath_str2(char **entries, uint32_t count, char **ldpath);

/* ---- Packages in load-path order ---- */

/* Records (name, version, entry, release, build time and kind) of the listed
 * RPM files, queried under root, into a new heap array; no files give 0 and
 * leave the outputs as they were. A file that cannot be read fails the call. */
uint64_t instcomm_ldpath_get_pkg_list_from_rpms(struct installed_rpm_entry **list, uint32_t *count, const char *root,
                                                char **rpm_files, uint32_t num_files, char **err);
/* Frees the texts of count records and the array; *list becomes NULL. */
void instcomm_ldpath_pkg_list_delete(struct installed_rpm_entry **list, uint32_t count);
/* Classifies the records not yet marked valid and sorts all of them into
 * load-path order. */
uint64_t instcomm_ldpath_sort_package_list(struct installed_rpm_entry *list, uint32_t count, const char *root,
                                           char **err);
/* The order of two records, as qsort takes it: negative when a comes first in
 * a load path (PI packages last; the same package by version, newest first; then
 * SMUs, optional packages, SMUs by build time, names). */
int inst_ldpath_pkg_package_compare(const void *a, const void *b);
/* Splits a load path at ':' (runs and ends separate nothing) into a heap array
 * of heap texts; no entries give NULL and 0. */
uint64_t instcomm_ldpath_get_packages_from_ldpath_str(const char *ldpath, char ***entries, uint32_t *count, char **err);
/* Replaces the domain's local load-path file under root (whole, never half
 * written). */
uint64_t instcomm_ldpath_write_local_ldpath(const char *ldpath, const char *root, uint32_t domain, char **err);
/* The last load-path line of the domain's file; *ldpath untouched when there is
 * none. */
uint64_t instcomm_ldpath_get_local_ldpath_str(char **ldpath, const char *root, uint32_t domain, char **err);
uint64_t instcomm_ldpath_get_local_ldpath_default_file(const char *root, char **name, uint32_t domain);

/* ---- Links of the view ---- */

/* Links every view path of the listed packages to the file of the first
 * package that has it, beneath the domain's view root under root. */
uint64_t instcomm_ldpath_update_symlinks_from_rpm_list(char **rpm_list, uint32_t count, const char *root,
                                                       uint32_t domain, uint32_t card_type, char **err);
uint64_t instcomm_ldpath_update_symlinks_from_ldpath_str(const char *ldpath, const char *root, uint32_t domain,
                                                         uint32_t card_type, char **err);
/* The domain's load path from every package installed under root, written to
 * its local file and, with update_symlinks, applied to its view. rpm_list is
 * not read; num_rpms is the expected package count (0: counted). */
uint64_t instcomm_ldpath_create_ldpath_from_rpm_list(char **rpm_list, int32_t num_rpms, const char *root,
                                                     uint32_t domain, uint8_t update_symlinks, uint32_t card_type,
                                                     char **err);

/* ---- Changes of a load path ---- */

/* A package and its build time, as a software profile lists it (264 bytes). */
typedef struct inst_pkg_info {
  char name[256]; /* package or RPM name, NUL-terminated */
  uint64_t buildtime;
} inst_pkg_info;

/* New format: the package list of the next load path when new_pkgs are
 * activated: the new packages first, then the current entries no new package
 * replaces (an SMU is added beside its base, a host-OS SMU and any other package
 * replace it). *replaced gets the replaced entries joined by ':' (NULL for
 * none). pkg_info is not read. Outputs written only on success. */
uint64_t instcomm_ldpath_replace_pkg_list(struct installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath,
                                          struct installed_rpm_entry **out, uint32_t *out_count, char **replaced,
                                          inst_pkg_info **pkg_info, uint32_t pkg_info_count, const char *root,
                                          char **err);
/* Every current entry (build time from pkg_info; in the new format name,
 * version and release apart, as the removal has them), then each new package
 * not there yet. */
uint64_t instcomm_ldpath_add_pkg_list(struct installed_rpm_entry *new_pkgs, uint32_t num_new, const char *ldpath,
                                      struct installed_rpm_entry **out, uint32_t *out_count, inst_pkg_info **pkg_info,
                                      uint32_t pkg_info_count, char **err);
/* The current entries that no name of names (a known architecture suffix cut
 * off in place in the new format) equals. */
uint64_t instcomm_ldpath_remove_pkg(char **names, uint32_t num_names, const char *ldpath,
                                    struct installed_rpm_entry **out, uint32_t *out_count, char **err);
/* Rewrites the list in place: each name without the last '.' field before its
 * last '-', duplicates dropped. */
uint64_t instcomm_ldpath_mod_pkg_list(char ***pkg_list_p, uint32_t *pkg_count_p);

/* Re-points the view links of the files of the packages of changed_ldpath to
 * their winners in ldpath, removing those no package provides any more. Only
 * links are replaced or removed. */
uint64_t instcomm_ldpath_update_pkg_symlinks(const char *changed_ldpath, const char *ldpath, const char *root,
                                             uint32_t domain, uint32_t card_type);
/* The domain's stored load path grows by the packages of the RPM files, or
 * loses the named entries; the file is written, then (update_symlinks) the
 * links of the changed packages follow. */
uint64_t instcomm_ldpath_add_ldpath_from_rpm_list(char **rpm_list, uint32_t num_rpms, const char *root, uint32_t domain,
                                                  uint8_t update_symlinks, uint32_t card_type);
uint64_t instcomm_ldpath_remove_ldpath_from_rpm_list(char **rpm_list, uint32_t num_rpms, const char *root,
                                                     uint32_t domain, uint8_t update_symlinks, uint32_t card_type);

/* The load path an activation of rpm_files would give (and the new packages'
 * string, and in the new format the replaced entries); nothing is stored. */
uint64_t instcomm_ldpath_acti_create_ldpath(char **rpm_files, uint32_t num_files, const char *root, const char *ldpath,
                                            char **new_ldpath, char **new_pkgs, char **replaced_pkgs, void *unused,
                                            inst_pkg_info **pkg_info, uint32_t pkg_info_count, char **err);
/* The load path a deactivation of the named packages would give, and the names
 * joined. */
uint64_t instcomm_ldpath_deacti_create_ldpath(char **names, uint32_t num_names, const char *root, const char *ldpath,
                                              char **new_ldpath, char **removed_pkgs, void *unused, char **err);

/* ---- File differences and the processes they impact ---- */

/* Difference tags. */
#define INST_FILE_DIFF_SAME 1u    /* in both tables, same digest */
#define INST_FILE_DIFF_CHANGED 2u /* in both tables, digests differ */
#define INST_FILE_DIFF_ADDED 3u   /* only in the new table */
#define INST_FILE_DIFF_REMOVED 4u /* not in the new table */

typedef struct inst_file_diff {
  char *real_path; /* the new table's file, else the old one's; NULL when neither has it */
  char *view_path;
  uint32_t tag;
} inst_file_diff;

/* The record of table whose view path is view_path (by the table's map), or
 * NULL. */
inst_file *instcomm_ldpath_find_file_by_view_path(const inst_file_table *table, const char *view_path);
/* One record per file of candidates, then per file of extra (may be NULL) whose
 * view path candidates lack, tagged by old and new. */
uint64_t instcomm_ldpath_get_files_diff(const inst_file_table *old_table, const inst_file_table *new_table,
                                        const inst_file_table *candidates, const inst_file_table *extra,
                                        inst_file_diff **list, uint32_t *count, char **err);
void instcomm_ldpath_free_file_diff_list(inst_file_diff **list, uint32_t count);
/* Applies a difference list to the view: tags 1 to 3 link view_path to
 * real_path, tag 4 removes the link. Only links are replaced or removed. */
uint64_t instcomm_ldpath_update_changed_symlinks(inst_file_diff *changed_file_list, uint32_t count, char **err);

/* A running process of the package area ("/opt/vexil") and the package
 * libraries it maps. */
typedef struct inst_proc_info {
  uint32_t pid;
  char *name; /* file name of exe_path */
  uint32_t exe_tag;
  char *exe_path; /* without " (deleted)" */
  char **libs;    /* full paths as they are (blanks, newlines), without " (deleted)" */
  uint32_t lib_count;
  int32_t *lib_tags;
  uint32_t impacted_lib_count;
  uint8_t impacted;
} inst_proc_info;
void install_free_inst_proc_info_list(inst_proc_info **list, uint32_t count);

/* A process a change impacts, or a changed executable no process runs (pid 0). */
typedef struct inst_impacted_proc {
  uint32_t pid;
  char *name;
  char *view_path;
  uint32_t tag; /* 2 or 4: its executable's; 5: only libraries; not running: 2 */
  char **libs;  /* file names of its changed libraries */
  int32_t *lib_tags;
  uint32_t lib_count;
} inst_impacted_proc;
uint64_t instcomm_ldpath_get_impacted_procs2(inst_file_diff *diffs, uint32_t count, uint32_t domain,
                                             inst_impacted_proc **list, uint32_t *list_count, char **err);
/* The same for domain 3. */
uint64_t instcomm_ldpath_get_impacted_procs(inst_file_diff *diffs, uint32_t count, inst_impacted_proc **list,
                                            uint32_t *list_count);
void instcomm_ldpath_free_impacted_proc_list(inst_impacted_proc **list, uint32_t count);

/* ---- Lookups ---- */

/* A heap copy of the package root of domain 2 or 3. */
uint64_t instcomm_get_package_root_path(uint32_t domain, char **root);
/* The first file named name in the package directories of the domain's
 * current load path, in load-path order; *found 1 when one was handed out. */
uint64_t instcomm_get_full_filepath_from_ldpath(const char *name, uint32_t domain, uint8_t *found, char **path);
/* The load-path entries of the RPM files, in their order (free with
 * inst_free_string_list). */
uint64_t instcomm_ldpath_get_rpm_names_from_rpms(char ***names, uint32_t *count, char **rpm_files, uint32_t num_files,
                                                 char **err);
struct inst_sw_profile_sdr_ext;
/* Each package of the profile, followed by its RPM names, with the package's
 * build time; the caller frees each record and the array. */
uint64_t instcomm_ldpath_get_pkgs_info_from_swprofile(struct inst_sw_profile_sdr_ext *profile, inst_pkg_info ***list,
                                                      uint32_t *count, char **err);

#ifdef __cplusplus
}
#endif
#endif
