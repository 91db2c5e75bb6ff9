/* Bundles and package files: the bundle record and its reader of
 * "bundle_info.txt", the bundle information of any package file with its RPMs
 * and digests, package-file classification, extraction of tarballs and
 * bundles, RPM lists of directories and bundles, records of several bundles in
 * activation order, and the signature check of package files.
 *
 * Bundles are untrusted archives: they are unpacked without their owners and
 * modes, only regular files count as RPMs (a link inside a bundle never does),
 * digests are computed in process, and every operation leaves the process's
 * working directory as it found it.
 *
 * Statuses are the 64-bit install statuses of instcomm_status.h; where a
 * function also returns a plain number (22) or a raw value, it says so. */
#ifndef INSTCOMM_BUNDLE_H
#define INSTCOMM_BUNDLE_H
#include <stdbool.h>
#include <stdint.h>

#include "instcomm_rpm.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ---- The bundle record ---- */

/* One RPM of a bundle; its texts belong to the array that holds it. */
typedef struct bundle_pkg_info {
  char *name;      /* RPM file name as the bundle's builder recorded it */
  char *md5;       /* its MD5 digest */
  char *card_type; /* card type it is for ("all" for a lone RPM) */
  char *pi_pd;     /* PI/PD marker */
  char *arch;      /* architecture; set only for a lone RPM */
} bundle_pkg_info;

/* What a bundle (or a lone RPM) is and carries; freed with free_bundle_info. */
typedef struct bundle_info {
  char *name;
  char *version;
  char *parent_version;
  char *release;
  char *os; /* "HOST", "TESSARIN", "YKV" in any case */
  char *platform;
  char *package_type; /* "SMU", "PACKAGE" or "HOST-ISO" */
  char *package_presence;
  char *restart_type; /* "reboot", "manual-reload" or "dependent" */
  char *install_method;
  char *md5; /* digest recorded for the bundle; empty for a lone RPM */
  uint32_t package_count;
  bundle_pkg_info *packages; /* sorted by name; NULL when package_count is 0 */
} bundle_info;

/* Buffer sizes of a record made for a lone RPM (room for one character less). */
#define BUNDLE_RPM_NAME_SIZE 500
#define BUNDLE_RPM_FIELD_SIZE 64
#define BUNDLE_RPM_OS_SIZE 20
#define BUNDLE_RPM_PLATFORM_SIZE 25
#define BUNDLE_RPM_PIPD_SIZE 10
#define BUNDLE_RPM_ARCH_SIZE 16

/* A record of zero-filled buffers of the sizes above and one zero-filled entry
 * (package_count 0). 0, or 0x802 with *out untouched. */
uint64_t inst_common_alloc_bundle_info_for_rpm(bundle_info **out);
void print_bundle_info(bundle_info *info); /* does nothing */
/* Frees the five texts of one entry (not the entry); NULL is ignored. */
void free_bundle_pkg_info(bundle_pkg_info *entry);
/* Frees the first count entries' texts and the array, then sets *list to NULL;
 * nothing at all for a count of 0 or a NULL address. */
void free_bundle_pkg_info_list(uint32_t count, bundle_pkg_info **list);
/* Frees the record and everything it holds; *info becomes NULL. */
void free_bundle_info(bundle_info **info);
/* Sets every text and the entries of *info to NULL and the count to 0 without
 * freeing anything. */
void init_bundle_info(bundle_info **info);
/* Sorts the entries by name in byte order. */
void instcomm_bundle_pkg_list_sort(bundle_pkg_info *list, uint32_t count);

/* Reads a "bundle_info.txt" into a new record (*out, freed by the caller).
 * 0x803 NULL argument; 0x801 missing file, a line longer than 1023
 * characters, a NUL byte, more than 65536 package lines or a file over 1 MiB;
 * the errno form when the file cannot be read or a required value is missing
 * (EINVAL then); 0x802 no memory. *out is untouched on failure. */
uint64_t instcomm_get_bundle_info_from_mdata_file(const char *path, bundle_info **out, char **err);

/* ---- Bundle information of a package file ---- */

/* What a package file (lone RPM, bundle, service pack) is and carries.
 * found: 1 when metadata was found, 0 for a file
 * inspected as a bundle without it. The names and digests (rpm_count with
 * rpm_names, rpm_md5s as well) and the bundle digest are handed over when their
 * addresses are given; time is the build time of a lone RPM or the
 * modification time of a bundle's "bundle_info.txt". dir (or NULL for a
 * temporary directory of the call's own) receives the bundle's content.
 * 0; the plain number 22 for a missing file or an unknown file type; 0x801,
 * 0x802, 0x803, 0x81c, the errno form, or a callee's status. */
uint64_t instcomm_get_bundle_info_all(const char *path, const char *dir, uint8_t *found, uint32_t *rpm_count,
                                      char ***rpm_names, char ***rpm_md5s, char **bundle_md5, bundle_info **info,
                                      uint64_t *time, char **err);

/* MD5 of the regular files of dir whose names end in ".rpm", taken together in
 * byte order of their names, as 32 hex characters (*md5, caller frees). The
 * plain number 22 for a missing directory; 0x801 when it holds no such file or
 * one cannot be read; 0x802; 0x803. */
uint64_t instcomm_compute_bundle_md5_in_dir(const char *dir, char **md5, char **err);

/* ---- Classification ---- */

/* Package-file types. */
#define INST_PKG_FILE_UNKNOWN 0u
#define INST_PKG_FILE_ISO 1u
#define INST_PKG_FILE_TAR 2u
#define INST_PKG_FILE_BUNDLE_PACKAGE 3u
#define INST_PKG_FILE_BUNDLE_SMU 4u
#define INST_PKG_FILE_TEXT 5u
#define INST_PKG_FILE_BUNDLE_HOST_ISO 6u
#define INST_PKG_FILE_BUNDLE_KERNEL_SMU 7u
#define INST_PKG_FILE_RPM 8u
#define INST_PKG_FILE_SP 11u

/* Type and subtype of a package file (subtype: the ISO type of an image, 6 for
 * a service pack, else 0), written whenever their addresses are set; the
 * bundle digest and record only on success. 0 also for a bundle that is not as
 * it declares (type 0). 0x803; 22 (plain) for a missing file or an image
 * without metadata; a callee's status. */
uint64_t instcomm_get_file_package_type(const char *path, uint32_t *type, int32_t *subtype, char **bundle_md5,
                                        bundle_info **info, char **err);
/* VM kind of an OS word (upper-cased in place): HOST 1, TESSARIN 2, YKV 3,
 * else 0. */
uint32_t instcomm_get_vm_type_from_os_type(char *os);
/* VM kind of an image (0 on any failure). */
uint32_t instcomm_get_iso_vm_type(const char *path);
/* VM kind of a bundle or RPM from its OS field (0 on any failure). */
uint32_t instcomm_get_bundle_vm_type(const char *path);
/* 4 SMU bundle, 7 SMU bundle named as a kernel package, 1 HOST-ISO bundle, 0
 * otherwise. */
uint32_t instcomm_get_bundle_package_type(const char *path, char **err);
/* 3 "reboot", 2 "manual-reload", 1 "dependent", 0 otherwise. */
uint32_t instcomm_check_reload_type(const char *path);
/* Printable name of a kernel-SMU type; "unknown" outside 0 to 5. */
const char *kernel_smu_type_name(int32_t type);

struct iso_info;

/* Everything an installation front end asks about a file offered for
 * installation: its type (as above), and by type the image's record (*iso,
 * handed over whenever read; *mounted whether the reader mounted it on
 * iso_dir), the bundle or RPM record (*info) with its RPM names (*rpm_names
 * when given, *rpm_count), and the YAML text of an image or service pack (new
 * package format, when yaml is given). A bundle is unpacked into bundle_dir,
 * where its RPMs stay. *has_mdata becomes 1 when bundle or RPM metadata was
 * found. 0x803, 22 (plain) for a missing file or an image without metadata,
 * 0x801, the errno form, or a callee's status. */
uint64_t instcomm_get_package_content_details(const char *pkg, const char *iso_dir, const char *bundle_dir,
                                              uint8_t *mounted, int32_t *type, uint8_t *has_mdata,
                                              struct iso_info **iso, bundle_info **info, char **yaml, char ***rpm_names,
                                              uint32_t *rpm_count);

/* ---- SMUs that may come only once ---- */

/* One SMU found more than once. */
typedef struct smu_time_entry {
  char *name;      /* as in the input list */
  char *time_text; /* its time stamp, local time "%Y-%m-%d %H:%M:%S" */
} smu_time_entry;

/* The SMUs of one kernel-SMU type. */
typedef struct kernel_smu_info {
  smu_time_entry **items; /* only for a type found more than once, in input order */
  uint32_t count;
  uint32_t newest; /* index of the latest time stamp; 0 without entries */
} kernel_smu_info;

/* Host-ISO SMU bundles among the packages dir+name (dir ends in '/'). With more
 * than one: *single = 0, *list and *list_count name them with their times and
 * *newest is the latest's index; otherwise NULL, 0 and -1. 0x81e for a missing
 * package (msg then tells the user), 0x81c for no disk space, 0x801 for a
 * package of no known type, or a callee's status. */
uint64_t instcomm_find_multiple_host_iso_smu(const char *dir, uint32_t count, char **pkgs, uint8_t *single, char *msg,
                                             uint32_t msg_size, smu_time_entry ***list, int32_t *list_count,
                                             int32_t *newest);
/* Kernel SMU bundles among the packages dir+name (dir ends in '/'), by their
 * kernel-SMU type: *single = 0 when a type comes more than once; *out gets one
 * record per type (*out_len of them) naming the SMUs of a type found more than
 * once and the newest of them. Nothing in the new package format. */
uint64_t instcomm_find_multiple_kernel_smu(const char *dir, uint32_t count, char **pkgs, uint8_t *single,
                                           kernel_smu_info ***out, int32_t *out_len);
/* Frees count records (absent ones passed over) and the array; *p NULL. */
void free_kernel_smu_info(kernel_smu_info ***p, uint32_t count);
/* *flag = 1 when the bundle's first RPM (in byte order) names "thirdparty";
 * left alone otherwise. 22 (plain) for a missing file. */
uint64_t instcomm_has_thirdparty_smu(const char *bundle, uint8_t *flag);

/* ---- Extraction ---- */

/* Unpacks a tarball into dir after checking that dir's file system has room
 * for its size plus 20 MiB; *count and *paths (every regular file of dir
 * afterwards) only on success. 0x803, 0x801, 0x81c, the errno form. */
uint64_t instcomm_extract_packages_from_tarball(const char *tarball, const char *dir, uint32_t *count, char ***paths);
/* Unpacks a bundle into dir (in the new package format an RPM file is copied
 * there instead). 0; 0x803; 0x801; 0x81c for a full disk; 0x82c for a damaged
 * or truncated archive; otherwise the raw wait status of the command. */
uint64_t instcomm_extract_rpm_packages_from_bundle(const char *bundle, const char *dir, char **err);
/* The same without the log analysis and error text. */
uint64_t instcomm_extract_rpm_packages_from_bundle2(const char *bundle, const char *dir);

/* ---- RPM lists ---- */

/* Old package format: whether an RPM file name fits a card type (0 lc, 1 rp,
 * 2 sc, 4 cc, 254 every ".rpm" name). New format: always 1. */
uint8_t is_package_matching(const char *file_name, uint32_t card_type);
/* Paths "dir/name" of the regular files of dir that fit the card type, in byte
 * order of their names; 0 and NULL for none. */
uint64_t instcomm_get_rpm_package_list_from_dir(const char *dir, uint32_t *count, char ***paths, uint32_t card_type,
                                                char **err);
/* Unpacks the bundle into dir and lists the files of dir that fit the card
 * type (as above); *buildtime gets the bundle's build time. */
uint64_t instcomm_get_rpm_package_list_from_bundle(const char *bundle, const char *dir, int32_t *count, char ***paths,
                                                   uint32_t card_type, uint64_t *buildtime, char **err);
/* Every RPM file (regular file with the RPM lead) of dir with its MD5, in byte
 * order of the names: two parallel arrays (names without the directory, 32-hex
 * digests); 0 and NULL arrays for none. */
uint64_t instcomm_get_rpm_packages_with_md5(const char *dir, uint32_t *count, char ***names, char ***md5s, char **err);
/* Unpacks several bundles into dir and lists the RPMs of all of them that fit
 * the card type, each with the path of its bundle (parallel arrays). A file
 * name that two bundles bring, or that dir already holds, stops the call with
 * 0x801 (nothing is overwritten). 0x801 for no bundles; the first failure's
 * status otherwise. */
uint64_t instcomm_get_rpm_list_from_bundle_list(char **bundles, uint32_t bundle_count, const char *dir, uint32_t *count,
                                                char ***rpms, char ***rpm_bundles, uint32_t card_type, char **err);

/* ---- Several bundles in activation order ---- */

/* The requirements of one package file; an array of them is freed with
 * free_pkg_require_info. */
typedef struct pkg_require_info {
  char *name;
  char *version; /* an old-format SMU's parent version */
  char *release;
  char *tp_release;
  char *file_name; /* base name of the caller's path; points into it, not owned */
  uint32_t require_count;
  provide_info *require_list; /* NULL when require_count is 0 */
} pkg_require_info;

/* One record per package file, in order, from the package's metadata; the
 * record of a common ISO, and of a file for which the metadata query hands back
 * none (the old package format), stays zeroed. 22 (plain) for no files or a
 * NULL out, 12 (plain) without memory for the array, 0x802, the metadata
 * query's status, or the SMU name rule's. New format: a requirement line of
 * fewer than three words gives empty operator and version texts. */
uint64_t instcomm_get_require_info_from_files(uint32_t count, char **pkgs, char **file_paths, pkg_require_info **out,
                                              char **err);
/* Frees the first count records' texts and entries, then the array; *p NULL. */
void free_pkg_require_info(pkg_require_info **p, uint32_t count);
/* Formats the record into rpm_debug_info_g, line by line. */
void print_pkg_require_info(const pkg_require_info *r);
/* Whether the record's package type is exactly "SMU". */
bool is_smu_package(const rpm_mdata *m);
/* The parent version in an SMU's name (pkg-6.2.1.QMTab12345-1.0.0 gives
 * 6.2.1), as a heap text. 0; 0x803 for a NULL name or no "QMT"; 22 (plain) for
 * a name that does not follow the rule. */
uint64_t get_smu_parent_version_from_name(const char *name, char **parent_version);
uint64_t get_smu_parent_version_from_mdata(const rpm_mdata *m, char **parent_version);

/* One bundle of a list that the caller allocates as one heap array. */
typedef struct bundle_info_ext {
  char *name; /* file name of the bundle */
  bundle_info *info;
#ifdef __cplusplus
  struct pkg_require_info *requires_; /* "requires" is a keyword of C++20 */
#else
  struct pkg_require_info *requires; /* one record per RPM of the bundle */
#endif
  uint32_t rpm_count;
  int64_t time;           /* tie-break of the order */
  provide_info *provides; /* what the bundle provides (new format) */
  uint32_t provides_count;
} bundle_info_ext;

/* Orders the list for activation (flag non-zero) or the reverse (flag 0):
 * plain bundles before SMU bundles; within each group a bundle after the
 * bundles it needs, older first, then by name (old format, plain bundles: by
 * name only). Deterministic. 0, or 0x801 when some bundles need each other (the
 * list is still complete, those in time and name order). */
uint64_t instcomm_bundle_info_ext_list_sort(bundle_info_ext *list, uint32_t count, uint8_t activate);
/* 2 when any record asks "manual-reload", else 3 when any asks "reboot", else
 * 1. Always 0. */
uint64_t instcomm_bundle_info_check_restart(bundle_info_ext *list, uint32_t count, int32_t *restart);
/* Copies of the records' names. 0, or 0x802 (the array then holds the names
 * copied so far). */
uint64_t instcomm_bundle_info_get_pkg_names(bundle_info_ext *list, uint32_t count, char ***names, char **err);
void free_bundle_info_ext_list(bundle_info_ext **list, uint32_t count);
void print_bundle_info_ext_list(bundle_info_ext *list, uint32_t count); /* does nothing */
/* 1 when two host-OS RPM names differ once their architecture is cut off. */
uint8_t instcomm_detect_multiple_hostos_rpms(char **names, uint32_t count);

/* 1 while a reader of the second form reads requirement records (taken and
 * given back atomically). */
extern uint8_t lock;

/* Reads one bundle (in the new package format an RPM file) into *rec: name,
 * info, requirement records of its RPMs and time, in a temporary directory of
 * its own. The record's previous contents are overwritten, not freed; its
 * provides are left alone. 0x803; 22 (plain) for a missing file; the errno
 * form; 0x801; a callee's status. */
uint64_t instcomm_get_bundle_info_ext(const char *path, bundle_info_ext *rec, char **err);
/* The same in dir (which must exist), whose entries are removed afterwards
 * (names beginning with '.' excepted); callers on several threads take turns
 * for the requirement records. */
uint64_t instcomm_get_bundle_info_ext2(const char *path, const char *dir, bundle_info_ext *rec);

/* ---- Signatures, RPM files, package text ---- */

/* Checks the signature of every RPM of a package file of the given type
 * (1 ISO, 3/4/7 bundles, 6 host SMU, 8 RPM). 0 only when every RPM checked has
 * a good signature; 0x820 when one has not, when the file holds no RPM, or
 * when its type or format cannot be checked. */
uint64_t instcomm_verify_signature(const char *path, uint32_t type, char **err);
/* Logs that image-level checks are not done; always 0. */
uint64_t instcomm_verify_iso_signature(const char *dir);
/* *supported = 1 when the image's "PKG_FORMAT_VER:" is 1.2 or later (never
 * cleared). 0, 0x801 when the value is missing or malformed, 0x803. */
uint64_t instcomm_is_single_initrd_supported(const char *path, uint8_t is_directory, uint8_t *supported);

/* Paths of the non-directory entries of an RPM file (symbolic links with
 * " -> target"), as a heap array of heap texts. 0; 0x801, 0x803; the errno form
 * when memory runs out while reading (the entries read so far are handed
 * over). */
uint64_t instcomm_extract_filesincluded_in_rpm(const char *path, int *count, char ***files);

/* Appends the "Name:" and "Version:" lines of a bundle's metadata and the build
 * user and host of its first RPM to out (size bytes, always terminated). 0;
 * 0x801 when the package file is missing; the errno form; a callee's status. */
uint64_t instcomm_get_pkg_info(const char *pkg, const char *dir, char *out, int size);

#ifdef __cplusplus
}
#endif
#endif
