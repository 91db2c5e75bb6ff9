/* The RPM layer's core: initialisation, the rpm runner with its stall deadline
 * and retry, rpm command lines by mode and option, the maker's packages and
 * images, architectures, versions, package names and file types, and
 * software-profile entries.
 *
 * Statuses are the 64-bit install statuses of instcomm_status.h unless a
 * function says otherwise. Every path, name or option that reaches a command
 * line is quoted; a command that does not fit its buffer is refused. */
#ifndef INSTCOMM_RPM_H
#define INSTCOMM_RPM_H
#include <pthread.h>
#include <stdint.h>

#include "inst_pkg_fmt.h"
#include "platform/krono.h"
#include "platform/marsh_inst.h"
#ifdef __cplusplus
extern "C" {
#endif

struct wheel;

/* ---- Initialisation ---- */

extern krono_hdl_t instcomm_rpm_krono_hdl_g; /* trace handle "instcomm_rpm"; NULL until opened */
extern uint32_t *rpm_op_counter_hdl;         /* "RPM_OP_Counters" of "RPM_LIB" (20 bytes a row) */
extern uint32_t *rpm_op_time_hdl;            /* "RPM_OP_Timers" of "RPM_LIB" (8 buckets a row) */
#define RPM_CARD_TYPE_COUNT 255
extern char *rpm_card_type_str[RPM_CARD_TYPE_COUNT];

/* Rows of both statistics tables. */
enum {
  RPM_OP_INSTALL = 0,
  RPM_OP_ERASE,
  RPM_OP_QUERY,
  RPM_OP_VERIFY,
  RPM_OP_INIT_DB,
  RPM_OP_REBUILD_DB,
  RPM_OP_VERIFY_DB,
  RPM_OP_QUERY_PKG_CNT,
  RPM_OP_QUERY_ALL,
  RPM_OP_ROWS
};

/* Opens the trace handle, registers both tables and fills the card-type names;
 * the result of the histogram registration (0 on success). */
int instcomm_rpm_lib_init(void *trace_arg, struct wheel *loop);
/* 0; 0x811 when the handle cannot be opened; the facility's result when its
 * configuration cannot be enabled. */
uint64_t instcomm_rpm_krono_init(void *trace_arg, struct wheel *loop);
void rpm_card_type_str_init(void);

/* ---- Runner ---- */

/* Runs cmd with "/bin/bash -c" as a child in a process group of its own,
 * within a deadline of 300 s for the run and its one retry; a failed run is
 * retried once after the database check. A run past the deadline has its whole
 * group killed and reaped; then the database is checked (one 1-second pause
 * while in use), its lock files removed and the command run once more. 0 on
 * success; debug 1: 0x801 for a failure; debug 0: the wait status. */
uint64_t instcomm_rpm_retry_on_failure(const char *cmd, uint8_t debug);
/* One guarded run (with its own retry); *stalled = 1 only when the deadline
 * ended it. */
uint64_t instcomm_rpm_worker_thread(const char *cmd, uint8_t debug, uint8_t *stalled);
/* Joins argv (each word quoted where needed) into one line, runs it through the
 * runner with debug 1 and counts it in row INSTALL. 0, the low 32 bits of the
 * runner's status, or 0xFFFFFFFF when no line could be made. */
uint32_t instcomm_rpm_process_cli(uint32_t argc, char **argv, char **err);
/* Two attempts on the calling thread (the second with " -v"). */
uint32_t instcomm_rpm_retry(const char *cmd);
uint64_t instcomm_rebuild_rpmdb(void);
/* 0, or 0x813 while an rpm process runs (lock files then left in place). */
uint64_t rpm_remove_stale_db_lock(void);
uint8_t rpm_process_running(void);

/* ---- Command lines ---- */

typedef struct rpm_option_list_entry {
  uint32_t ol_option_bit;
  const char *ol_option_name;
} rpm_option_list_entry;

#define RPM_SUPPORTED_OPTION_COUNT 6
extern const rpm_option_list_entry supported_rpm_option_list_g[RPM_SUPPORTED_OPTION_COUNT];

#define RPM_OPTION_TEST 0x1u
#define RPM_OPTION_NODEPS 0x2u
#define RPM_OPTION_NOSCRIPTS 0x8u
#define RPM_OPTION_ALLMATCHES 0x20u
#define RPM_OPTION_INFO 0x80u
#define RPM_OPTION_LIST 0x100u

#define RPM_MODE_INSTALL 1u
#define RPM_MODE_ERASE 2u
#define RPM_MODE_QUERY_ALL 16u
#define RPM_MODE_QUERY 32u
#define RPM_MODE_VERIFY_ALL 256u
#define RPM_MODE_VERIFY 512u

/* Results of the builders: 0, 22 (bad argument), 12 (no memory), or the low 32
 * bits of the runner's status. */
#define RPM_CMD_EINVAL 22u
#define RPM_CMD_ENOMEM 12u

#define RPM_DEBUG_INFO_SIZE 1024
extern char rpm_debug_info_g[RPM_DEBUG_INFO_SIZE];

int RPM_PRINT_DEBUG(const char *text);
uint32_t check_package_list(uint32_t pkg_count, char **pkgs);
uint32_t instcomm_rpm_get_supported_rpm_option_list(const rpm_option_list_entry **list, uint32_t *count);
uint32_t instcomm_rpm_get_user_specified_rpm_options(uint32_t mask, uint32_t *user_option_count_p,
                                                     char ***user_option_names_p);
uint32_t instcomm_rpm_create_rpm_command_by_mode(uint32_t mode, uint32_t mask, uint32_t pkg_count, char **pkgs);
uint32_t instcomm_rpm_run_command_with_options(uint32_t option_count, char **options, uint32_t pkg_count, char **pkgs,
                                               char **err);

uint32_t instcomm_rpm_install_with_options(uint32_t mask, uint32_t count, char **pkgs);
uint32_t instcomm_rpm_install(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_install_test(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_install_no_deps(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_install_no_deps_test(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_erase_with_options(uint32_t mask, uint32_t count, char **pkgs);
uint32_t instcomm_rpm_erase(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_erase_test(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_query_all(void);
uint32_t instcomm_rpm_query_with_options(uint32_t mask, uint32_t count, char **pkgs);
uint32_t instcomm_rpm_query_package_info(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_query_package_file_list(uint32_t count, char **pkgs);
uint32_t instcomm_rpm_verify_all(void);
uint32_t instcomm_rpm_verify_with_options(uint32_t mask, uint32_t count, char **pkgs);
uint32_t instcomm_rpm_verify_package(uint32_t count, char **pkgs);

struct installed_rpm_entry;

/* ---- Host packages and peers, VM-partition installs, SMU bases, service
 * packs and host SMU lists ---- */

/* 1 for a package of the host operating system / a boot-infrastructure
 * package / a host package of another vendor (VM part "host"); 0 in the old
 * format and for NULL. */
uint8_t instcomm_is_hostos_pkg(const char *name);
uint8_t instcomm_is_vantor_boot_pkg(const char *name);
uint8_t instcomm_is_host_pkg(const char *name);

/* Checks that every maker's admin-plane file comes with the files of all the
 * architectures of its VM type (peers: the same path but for architecture and
 * extension). types (one per file) may be NULL. *msg (required) receives a
 * heap text when there is something to say. With a missing list the absent
 * peers are appended to it (heap array grown here; NULL or a heap array on
 * entry) instead of failing; with a hook list the files of other vendors go to
 * the package hook and its output words are appended. 0; 0x801 for an
 * incomplete group without a missing list; 0x802; all bits set for a name that
 * cannot be parsed. */
uint64_t instcomm_check_for_rpm_peers(char **files, const uint32_t *types, int32_t count, char **msg, char ***missing,
                                      int32_t *missing_count, char ***hook, int32_t *hook_count);
/* Asks the RPM tool for the peers of each host file and stores the present
 * ones in list_out (and the absent ones in missing) at the current counts; the
 * caller sizes both arrays. The first failure is the status: 0x815 for a file
 * the tool could not answer for, 0x803 for bad arguments. */
uint64_t instcomm_get_host_rpm_peers(const char *prefix, char **files, int32_t count, char **list_out,
                                     int32_t *out_count, char **missing, int32_t *missing_count, uint8_t relative,
                                     char **archs, uint32_t arch_count);
uint64_t instcomm_list_operable_files(const char *dir, const char *pkg, char **list_out, int32_t *out_count,
                                      char **missing, int32_t *missing_count, uint8_t relative, char **archs,
                                      uint32_t arch_count);
uint64_t instcomm_list_operable_files_tp_host_pkgs(const char *dir, const char *pkg, char **list_out,
                                                   int32_t *out_count, char **missing, int32_t *missing_count,
                                                   uint8_t relative, char **archs, uint32_t arch_count);

/* Installed packages of the host (reached by ssh in batch mode; the name must
 * be a dotted IPv4 address or a host name) or, for NULL, the local admin-plane
 * packages of other vendors: a heap text of names, NULL in the old format or
 * when the host name is refused. */
char *instcomm_host_smu_get_list(const char *host);
int32_t instcomm_host_smu_get_count(const char *host);
/* Stores the words of the host list, without architecture, as heap texts into
 * items (sized by the caller) and returns their number. */
int32_t instcomm_host_smu_append_list(const char *host, char **items);
/* Appends the ".admin" variant of every ".host" host-OS package in the list
 * (and the reverse) that is not there yet; the parallel list, when given, gets
 * the same value as its host-OS entry. 0, 0x802 or 0x803. */
uint64_t instcomm_append_associate_rpm_of_hostos_rpm(char ***list, void ***parallel, uint32_t *count);
uint8_t is_associate_rpm_present(const char *name, char **list, uint32_t count);

/* The base of an SMU of another vendor (asked of the RPM tool, with path as its
 * -p option when given) or of the host operating system (its release without
 * the defect id). *base (heap) and *len are set only when a base is found. */
void instcomm_get_release_base_pkg(const char *smu, char **base, int32_t *len, const char *path, uint8_t keep_arch);
/* *is_base = 1 when pkg is the base of smu. 0; 0x801 when the base cannot be
 * found; 0x803 for NULL arguments; the split's status. */
uint64_t is_base_pkg_for_smu(const char *pkg, const char *smu, uint8_t *is_base, uint8_t keep_arch);
/* The SMUs of other vendors in pkgs whose base cannot be found (heap list,
 * handed out only when not empty). 0x801 when there is one; 0x802. */
uint64_t instcomm_find_tp_smu_nobase(char **pkgs, uint32_t count, char ***out, uint32_t *out_count);
/* Removes from pkgs (and the parallel array, when given) every base whose SMU
 * is in the list; *count follows. 0; 0x802; 0x803. */
uint64_t instcomm_remove_base_pkg_if_smu_present(char **pkgs, uint32_t *parallel, uint32_t *count);

/* The downloaded service-pack packages whose optional base is given nowhere:
 * not on the command line, not installed, not in the image (NULL for none).
 * Package names are taken relative to dir (the process's working directory is
 * left alone); words of the image's package list that are no package name are
 * dropped. The result (heap list, caller frees) is handed out also when a
 * package's metadata could not be read; the status then is the first such
 * failure. 0x803 for NULL arguments; 0x802; the listing's status. */
uint64_t instcomm_find_incompat_ykv_sp_rpms(char **sp_pkgs, uint32_t count, char ***out, uint32_t *out_count,
                                            const struct installed_rpm_entry *installed, uint32_t installed_count,
                                            char **cli_pkgs, uint32_t cli_count, const char *dir, const char *image);

/* Supported cards of a package file (its SUPPCARDS, split at ','). 0; 22
 * (plain) without metadata or for more than 16 cards or a card name longer than
 * 15 characters; 12 (plain) without SUPPCARDS. */
#define RPM_SUPP_CARD_MAX 16
#define RPM_SUPP_CARD_SIZE 16
uint32_t rpm_split_supported_cards(const char *pkg, uint32_t *count, char cards[RPM_SUPP_CARD_MAX][RPM_SUPP_CARD_SIZE]);
/* One text of "--excludepath=<prefix>/<card> " options per package that is not
 * another vendor's, excluding every supported card but the local one and
 * "all". 0, 22 or 12 (plain). */
uint32_t instcomm_rpm_create_exclude_path(uint32_t count, char **pkgs, uint32_t card_type, uint32_t *out_count,
                                          char ***out, char **err);
/* Installs the package files into the partition at root: in the new format
 * through a private staging directory bind-mounted into the partition and a
 * chrooted rpm, with the files of the cards the packages do not serve here left
 * out; in the old format with rpm --root. The staging directory is removed
 * only once its unmount is verified. 0; 22 (plain); a status. */
uint32_t instcomm_rpm_install_ykv_vm_prep(const char *root, uint32_t count, char **pkgs, uint32_t card_type,
                                          char **err);

/* ---- The maker's packages and images, tool location ---- */

#define INST_SYMLINK_FARM_SIZE 256
extern char tessarin_symlink_farm[INST_SYMLINK_FARM_SIZE]; /* "/opt/vexil/tessarin/" */
extern char ykv_symlink_farm[INST_SYMLINK_FARM_SIZE];      /* "/pkg/" */

const char *instcomm_platform_get_name(void);
uint8_t instcomm_is_vexil_pkg(const char *name);
uint8_t instcomm_is_vexil_iso(const char *path, char **vm_type);
uint8_t instcomm_is_vexil_host_iso(const char *name);
uint8_t instcomm_is_common_iso(const char *path);
uint8_t instcomm_is_supported_bundle_iso(const char *name);
uint8_t string_ends_with(const char *path, const char *name);
void instcomm_get_rpm_tool_location(char *out, uint32_t out_size, char *vm, uint32_t vm_size);
int32_t instcomm_str_list_append_entry(char *text, char **items, uint32_t max_words, const char *prefix);
int32_t instcomm_str_list_get_items_count(char *text);
uint64_t instcomm_is_safe_for_ignoresize(const char *path, const char *pkg, uint8_t *safe, char *msg,
                                         uint32_t msg_size);

/* ---- Architectures ---- */

typedef struct plat_arch_info {
  uint32_t admin_count;
  char **admin_archs;
  uint32_t ykv_count;
  char **ykv_archs;
  uint32_t host_count;
  char **host_archs; /* the same array as admin_archs */
} plat_arch_info;

void instcomm_get_arch_info(plat_arch_info *info);
uint64_t instcomm_set_default_arch(plat_arch_info *info, uint32_t vm_kind);
char **instcomm_get_arch_list(uint32_t vm_kind, const plat_arch_info *info, uint8_t *count);
void free_plat_arch_info(plat_arch_info *info);
void update_check_marks(uint32_t vm_kind, uint8_t *marks, const char *arch);
char *instcomm_get_arch_from_pkg_name(char *name);
void instcomm_strip_arch_from_package_name(char *name);
void instcomm_strip_arch_from_package_name2(char *name);
uint64_t instcomm_get_local_card_arch(char **out);
uint8_t instcomm_is_pkg_compatible(const char *name, const char *arch);
/* Every package name, stripped of its architecture, with each of the m
 * architectures: "name.arch", record by record, n * m texts in all (a record
 * without a name counts as an empty name). Sets *count (when given) and returns
 * the list, to be freed with inst_free_string_list; n or m of 0 gives an empty
 * list. NULL when out of memory, or when pkgs or archs is NULL with a count. */
char **instcomm_update_pkg_arch(const inst_swp_package *pkgs, uint32_t n, int32_t *count, char **archs, uint32_t m);

/* ---- Versions and package kinds ---- */

uint64_t instcomm_compare_versions(const char *new_pkg_version, const char *present_version, int32_t *diff, char **err);
uint8_t instcomm_is_sp(const char *path);
uint8_t instcomm_is_tp_pkg(const char *name, uint8_t unused);
/* Sets *flag when the package's PACKAGETYPE (read through the metadata cache)
 * is "SMU"; installed 1: the installed package under root, 0: a package file.
 * 0x801 for a NULL name or flag; a failed fetch passes its status through. */
uint64_t instcomm_is_smu_package(const char *root, const char *name, uint8_t *flag, uint8_t installed);

/* ---- Package names ---- */

typedef struct rpm_name_mdata {
  char *name;
  char *version;
  char *release;
  char *ddts;
  char *vm;
  char *arch;
  char *extension;
  char *text; /* owns the storage */
} rpm_name_mdata;

#define INST_IMG_NAME_SIZE 50
extern char img_name[INST_IMG_NAME_SIZE];
extern char img_version[INST_IMG_NAME_SIZE];
extern char release[INST_IMG_NAME_SIZE];
extern char new_release[INST_IMG_NAME_SIZE];

int32_t instcomm_get_rpm_mdata_from_filename(const char *name, rpm_name_mdata *md, uint32_t file_type);
int32_t instcomm_get_rpm_mdata_from_rpmname(const char *name, rpm_name_mdata *md);
uint32_t instcomm_get_vm_type_for_repo(const rpm_name_mdata *md, uint32_t *vm_kind);
void free_rpm_mdata(rpm_name_mdata *md);
uint32_t check_hypen_count(const char *text);
void replace_dots(char *text);
uint64_t instcomm_rpm_get_name_version_from_rpm(const char *rpm_in, char *rpm_name_out, char *rpm_version_out);

/* ---- File types and architecture checks ---- */

#define INST_FILE_TYPE_UNKNOWN 0u
#define INST_FILE_TYPE_ISO 1u
#define INST_FILE_TYPE_TAR 2u
#define INST_FILE_TYPE_TEXT 5u
#define INST_FILE_TYPE_RPM 8u
#define INST_FILE_TYPE_SP 11u

uint64_t instcomm_get_file_type(const char *path, uint32_t *type);
char **instcomm_get_arch_list_by_pkg_name(const char *name, const plat_arch_info *info, uint8_t *count, uint8_t parse);
uint8_t instcomm_is_rpm_arch_supported(const char *name, const char *arch, const plat_arch_info *info);
uint64_t instcomm_filter_rpm_list_on_arch(char **names, uint32_t n, char ***supported, uint32_t *supported_count,
                                          char ***unsupported, uint32_t *unsupported_count, const plat_arch_info *info);
void instcomm_list_operable_files_vexil_pkgs(const char *dir, const char *name, char **found, int32_t *found_count,
                                             char **missing, int32_t *missing_count, uint8_t relative, char **archs,
                                             uint32_t arch_count);

/* ---- Software-profile entries ---- */

/* Splits "name-version-release" into heap copies of the parts asked for; on
 * failure no part is handed out. */
uint64_t instcomm_split_swp_pkg_entry(const char *entry, char **name, char **version, char **rel, char **err);

/* ---- Package metadata record ---- */

/* An owned list of texts: every entry and the array belong to the record. */
typedef struct rpm_mdata_str_list {
  uint32_t count;
  char **list; /* may be NULL when count is 0 */
} rpm_mdata_str_list;

typedef struct provide_info {
  char *name;
  char *version; /* "" when the line has none */
  char *relop;   /* "=", "<", ">", "<=", ">=", or "" */
} provide_info;

typedef struct conflicts_info {
  char *name;    /* one line of the conflicts query, without its line feed */
  char *package; /* final path component of the queried package */
} conflicts_info;

/* Text capacities of the record's buffers, terminating zero included. */
#define RPM_MDATA_NAME_SIZE 500
#define RPM_MDATA_FIELD_SIZE 64
#define RPM_MDATA_LICENSE_SIZE 256
#define RPM_MDATA_VENDOR_SIZE 25
#define RPM_MDATA_SUMMARY_SIZE 256
#define RPM_MDATA_DESCRIPTION_SIZE 2048
#define RPM_MDATA_BUILD_SIZE 128
#define RPM_MDATA_PLATFORM_SIZE 25
#define RPM_MDATA_OS_SIZE 20
#define RPM_MDATA_PREFIXES_SIZE 512

typedef struct rpm_mdata {
  char *name;
  char *version;
  char *release;
  char *tp_release;
  char *arch;
  char *license;
  char *vendor;
  char *summary;
  char *description;
  char *package_type;
  char *package_presence;
  char *pipd;
  char *restart_type;
  char *install_method;
  uint64_t buildtime;
  char *build_host;
  char *build_user;
  char *platform;
  char *card_type;
  char *os;
  char *parent_version;
  char *suppcards;
  char *prefixes;
  rpm_mdata_str_list prerequisites_all;
  rpm_mdata_str_list prerequisites;
  rpm_mdata_str_list supercedes_all;
  rpm_mdata_str_list supercedes;
  provide_info *provides;
  uint32_t provides_count;
  conflicts_info *conflicts;
  uint32_t conflicts_count;
} rpm_mdata;

/* Allocate the zero-filled buffers of *md (a zero-filled record of the
 * caller's): the group subset only, or every text. 0x803 for a NULL address or
 * record; 0x802 when out of memory, the record then released and *md NULL. */
uint64_t instcomm_alloc_pkg_group_mdata(rpm_mdata **md);
uint64_t instcomm_alloc_pkg_mdata_all(rpm_mdata **md);
/* Clears every pointer and count without freeing. */
void init_package_mdata(rpm_mdata *md);
/* Frees the record and all it owns; *md becomes NULL. NULL is ignored. */
void instcomm_rpm_cleanup_package_mdata(rpm_mdata **md);
/* Debug dump while "/tmp/debug_rpm_install" exists. */
void print_package_mdata(const rpm_mdata *md);

/* ---- Package metadata query and cache ---- */

typedef struct rpm_mdata_node {
  char *name_with_arch; /* the cache key */
  char *root;           /* NULL when queried without a root */
  rpm_mdata *mdata;
  struct rpm_mdata_node *next;
} rpm_mdata_node;

typedef struct rpm_mdata_info {
  rpm_mdata_node *head;
  pthread_mutex_t lock;
} rpm_mdata_info;

/* The process-wide cache. Records in it are read by every thread and never
 * changed or freed by a user. */
extern rpm_mdata_info gl_mdata_info;

#define RPM_MDATA_KEY_SIZE 500

/* Looks pkg up in the cache (installed 1: an installed package, under root when
 * given; 0: a package file), querying rpm once on a miss. *out receives the
 * cached record. 0x803 for NULL arguments, a failed query or a package file
 * path that is there but no regular file (refused before the lock); the key's status;
 * the errno-form status when the cache lock cannot be had within 100 s. */
uint64_t search_in_list(const char *pkg, uint8_t installed, rpm_mdata **out, const char *root);
/* A heap copy of one field by tag ("restarttype", "release", "packagetype",
 * "license", "vmtype", "name", "arch", "packagepresence"). 5 (plain) when the
 * lookup fails, 22 (plain) for an unknown tag, 0x803 for a NULL tag. */
uint64_t get_rpm_field(const char *pkg, const char *tag, uint8_t installed, char **value, const char *root);
/* Queries pkg and adds its record to the cache; the caller holds the cache
 * lock. The cached record, or NULL. */
rpm_mdata *do_rpm_query(const char *pkg, uint8_t installed, const char *root);
/* Pushes a node for md at the head of the cache; the caller holds the lock. */
uint64_t add_to_rpm_mdata_list(rpm_mdata *md, const char *pkg, const char *root);
/* The cache key of pkg into key (RPM_MDATA_KEY_SIZE bytes): its final path
 * component with ".rpm" or ".<arch>.rpm" added. 12 (plain) when it would not
 * fit. */
uint64_t add_arch_to_rpm_name(const char *pkg, char *key);
/* Reads a requires or obsoletes output file into all (every line) and kept
 * (the lines naming the system's own packages). */
uint64_t read_prereq_n_obsoletes_outfile(rpm_mdata_str_list *all, rpm_mdata_str_list *kept, const char *path);
uint64_t get_manual_input_pkgs(uint32_t count, char **in, uint32_t *out_count, char ***out);
void instcomm_rpm_cleanup_rpm_mdata_list_td_node(rpm_mdata_node *node);
void instcomm_rpm_cleanup_rpm_mdata_list(void);
void display_list(void);
void RPM_PRINT_DEBUGI(const char *text);

/* ---- Metadata of package files ---- */

/* One caller-owned copy of the cached record of each path, in order (in the
 * old package format the type is item 4 of the package's GROUP); the caller
 * frees each with
 * instcomm_rpm_cleanup_package_mdata, then the array. 22 (plain) for a bad
 * list, 12 (plain) without memory for the array, else a status; a failed path
 * fails the call and nothing is handed over. */
uint64_t instcomm_rpm_get_rpm_mdata_from_files(uint32_t count, char **paths, rpm_mdata ***out, char **err);
uint64_t instcomm_rpm_get_rpm_mdata_from_file(const char *path, rpm_mdata **out);

/* ---- Metadata of an installed package ---- */

/* The lines "rpm -qi" prints for pkg (under root when given), without line
 * feeds; the caller frees each and the array. 0x801 on any failure, outputs
 * untouched. */
uint64_t instcomm_rpm_get_rpm_mdata_for_installed_pkg(const char *pkg, const char *root, char ***lines, int32_t *count);

/* ---- Service-pack names of an RPM ---- */

/* The names of the service packs with an RPM entry containing rpm (any entry
 * when rpm is NULL), with a codec duplicate of each; the caller frees the names
 * with inst_free_string_list and each duplicate with marsh_sp_detail_free_ext.
 * 0x803 for a NULL names or count address; 0x802 when out of memory. */
uint64_t instcomm_get_sp_names_from_rpm(const service_pack *sp, const char *rpm, char ***names, uint32_t *count,
                                        sp_detail **details);

/* ---- GROUP attributes and package predicates ---- */

#define RPM_GROUP_ITEM_TYPE 4
#define RPM_GROUP_ITEM_PRESENCE 5
#define RPM_GROUP_ITEM_PI 6
#define RPM_GROUP_ITEM_COUNT 9

uint8_t instcomm_is_group_index_valid(uint32_t index);
/* The GROUP tag of an installed package (cut at its first ',' when it carries
 * custom metadata) as a heap text; 12 (plain) on any failure. */
uint64_t instcomm_rpm_get_group_str(const char *name, const char *version, const char *root, char **group);
uint64_t instcomm_rpm_get_group_items(const char *group, uint32_t *count, char ***items);
uint64_t instcomm_rpm_get_group_item(const char *group, int32_t index, char **item);
uint8_t is_pi_pkg(const char *name, const char *group);
uint8_t is_optional_pkg(const char *root, const char *name, const char *text);
uint8_t is_smu_pkg(const char *name, const char *text);
#define RPM_PKG_OPTIONAL_BIT 0x1u
#define RPM_PKG_SMU_BIT 0x2u
uint16_t is_optional_smu_pkg(const char *name, const char *root, const char *presence);
uint8_t is_host_iso(const char *name, uint32_t kind);

/* ---- Installed-package lists ---- */

typedef struct installed_rpm_entry {
  char *pkg_name;
  char *pkg_ver;
  char *install_path; /* the load-path entry name */
  char *release;      /* NULL in the old package format */
  int64_t buildtime;  /* BUILDTIME; 0 when not known */
  uint8_t valid;
  uint8_t is_pi_pkg;
  uint8_t is_optional_pkg;
  uint8_t is_smu_pkg;
} installed_rpm_entry;

/* Set by the hosting program: non-zero selects the chroot form of old-format
 * queries under a root. */
extern uint16_t g_inst_common_instagt_su_mode;

uint64_t instcomm_get_all_installed_rpms(installed_rpm_entry **list, const char *root, int32_t *count,
                                         provide_info **provides, int32_t *provides_count, conflicts_info **conflicts,
                                         uint32_t *conflicts_count, char **err);
uint64_t instcomm_get_provides_from_installed_rpms(installed_rpm_entry **list, const char *root, int32_t *count);
uint64_t instcomm_get_rpm_provides_count(uint32_t *count, char **err);
uint64_t instcomm_get_rpm_conflicts_count(uint32_t *count, char **err);
void instcomm_rpm_pkg_list_delete(installed_rpm_entry **list, uint32_t count);

/* ---- Active package list ---- */

/* NAME-VERSION-RELEASE of the installed admin-plane and YKV packages (empty in
 * the old package format). 0, 22 (plain) for a NULL out argument, 12 (plain)
 * without memory, or the low 32 bits of a status. */
uint32_t instcomm_rpm_get_active_pkg_list(char ***list, uint32_t *count);

#ifdef __cplusplus
}
#endif
#endif
