/* Image metadata: the "iso_info.txt" record of an ISO image and its reader,
 * inspection of an image by extraction or mount, the component image names
 * file, netboot image information, the image YAML and golden-ISO label, image
 * names, labels and versions, mounting an ISO and listing a domain's RPMs in
 * it, golden ISOs (detection, mounting, RPM processing), key ids of active
 * packages and the installer version of an image.
 *
 * Statuses are the 64-bit install statuses of instcomm_status.h. Every
 * "char **err" is an error-message text of inst_errmsg.h (may be NULL). Images
 * are untrusted: they are mounted read-only with nosuid, nodev and noexec, and
 * every temporary directory a call makes is removed before it returns. */
#ifndef INSTCOMM_IMAGE_H
#define INSTCOMM_IMAGE_H
#include <stdint.h>

#include "platform/marsh_swp.h"
#ifdef __cplusplus
extern "C" {
#endif

/* ISO types of iso_info.type. */
#define INST_ISO_TYPE_BUNDLE 1u
#define INST_ISO_TYPE_ADMIN 2u
#define INST_ISO_TYPE_YKV 3u
#define INST_ISO_TYPE_HOST 4u
#define INST_ISO_TYPE_ZEB 5u
#define INST_ISO_TYPE_NO_VM 6u

/* Content of an image's "iso_info.txt"; every text and the packages array are
 * heap copies owned by the record, freed with free_iso_info. */
typedef struct iso_info {
  char *name;             /* the word after "Name:" */
  char *version;          /* the word after "Version:" */
  uint32_t type;          /* ISO type 1 to 6 (0 in a netboot record) */
  uint32_t package_count; /* entries of packages */
  char **packages;        /* package names in file order; NULL when none */
  char *pkg_format_ver;   /* value of a "PKG_FORMAT_VER:" first line, or NULL */
  char *giso_label;       /* golden-ISO label set by the inspection by mount, or NULL */
} iso_info;

/* Component image names; each a heap text owned by the record. */
typedef struct iso_names {
  char *host_iso;         /* always set ("" when the file has none) */
  char *admin_iso;        /* always set */
  char *sdr_iso;          /* always set */
  char *admin_nbi;        /* set only together with admin_nbi_initrd */
  char *admin_nbi_initrd; /* set only together with admin_nbi */
  char *common_iso;       /* set only when non-empty */
} iso_names;

/* --- "iso_info.txt" --- */

/* Parses the file at path into a new record (*out, freed with free_iso_info).
 * 0x803 for a NULL argument, 0x801 for a missing file, an unparsable header or
 * an ISO type outside 1 to 6, the errno form when the file cannot be opened,
 * 0x802 for no memory. On failure *out is left alone. */
uint64_t instcomm_get_iso_info_from_mdata_file(const char *path, iso_info **out, char **err);
/* Frees the record and its texts and sets *p to NULL; NULL p or *p is fine. */
void free_iso_info(iso_info **p);
/* Does nothing. */
void print_iso_info(const iso_info *info);

/* --- Inspection of an image --- */

/* Extracts the image's ISO_INFO.TXT with isoinfo into out_dir (made when
 * missing) or "/install/tmp/" as "iso_info.txt". */
uint64_t instcomm_get_iso_info_file_by_isoinfo(const char *iso, const char *out_dir, char **err);
/* Extracts, reads and removes the copy; *out on success. */
uint64_t instcomm_get_iso_info_by_isoinfo(const char *iso, const char *out_dir, iso_info **out, char **err);
/* Mounts the image (on mount_dir, or on a directory of its own that is
 * unmounted and removed before the return) and copies "iso_info.txt" (and a
 * golden ISO's "okmykv_image_mdata.yml") into out_dir or "/install/tmp/".
 * *mounted (when given) becomes 1 once a mount succeeded. */
uint64_t instcomm_get_iso_info_file_by_mount(const char *iso, const char *out_dir, const char *mount_dir,
                                             uint8_t *mounted, char **err);
/* Mounts, reads, adds the golden-ISO label, validates the image (0x821 for a
 * corrupt one) and removes the copies; *out on success. */
uint64_t instcomm_get_iso_info_by_mount(const char *iso, const char *mount_dir, iso_info **out, uint8_t *mounted,
                                        char **err);
/* instcomm_get_iso_info_file_by_mount(iso, out_dir, NULL, NULL) without error text. */
uint64_t instcomm_get_iso_info_file(const char *iso, const char *out_dir);
/* instcomm_get_iso_info_by_mount; a failure adds "Failed to get ISO information by mount". */
uint64_t instcomm_get_iso_info_from_iso(const char *iso, const char *mount_dir, iso_info **out, uint8_t *mounted,
                                        char **err);

/* --- Component image names file --- */

/* Reads the names file at path into a new record (*out, freed with
 * free_iso_names). 0x803, 0x801 (missing file), errno form (open), 0x802. */
uint64_t instcomm_get_iso_names_from_mdata_file(const char *path, iso_names **out);
/* Sets all six fields of *p to NULL (frees nothing); NULL p or *p is fine. */
void init_iso_names(iso_names **p);
/* Frees every field that is set and the record; sets *p to NULL. */
void free_iso_names(iso_names **p);

/* --- Netboot images --- */

/* Reads a netboot metadata file (the shape of "iso_info.txt"; any type is
 * accepted and type stays 0) into a new record. */
uint64_t instcomm_get_nbi_info_from_mdata_file(const char *path, iso_info **out);
/* Extracts member from the (gzip'd or plain) cpio initrd into a private
 * directory, reads it as netboot metadata and hands a heap copy of its version
 * to *version. The wait status of a failed extraction, 0x803 for a NULL
 * argument or a member name that is absolute or holds "..", else a status. */
uint64_t instcomm_get_nbi_initrd_version_info(const char *initrd, const char *member, char **version);

/* --- Image YAML and golden-ISO label --- */

/* Runs the image-metadata tool for image (a service pack's YAML in
 * "/misc/disk1/tftpboot/", else the image's own "okmykv_image_mdata.yml");
 * *found 1 and *meta (heap text) when its output was obtained, else *found 0.
 * Always 0 (0x803 for a NULL argument). */
uint64_t instcomm_get_bundle_meta(const char *image, uint8_t *found, char **meta, uint8_t all, const char *vm_type,
                                  char **err);
/* The golden-ISO label of the YAML file into label (size bytes), "__None__"
 * when empty. 0x803, or 0x801 when the tool's output holds no label. */
uint64_t instcomm_get_giso_label(const char *yml, char *label, int size);

/* --- Image names, labels and versions --- */

/* "name-version[-release][.arch]" into full_name, bounded by size. */
void instcomm_calc_pkg_name(const char *name, const char *version, const char *release, const char *arch,
                            char *full_name, int size);
/* The version of an image from its metadata, or else from its file name; *version a heap text. */
uint64_t instcomm_get_version_from_iso(const char *iso, char **version);
/* "name-version[-label]" of an image as a heap text in *name. */
uint64_t instcomm_get_iso_name_with_ver(const char *iso, char **name);
/* The golden-ISO label at the end of an image file name ("" when it ends with a version). */
uint64_t instcomm_get_label_from_giso_name(const char *name, char *label, int size);
/* The version field of an image file name. */
uint64_t instcomm_get_version_from_iso_name(const char *name, char *version, int size);

/* --- Mounting an ISO --- */

/* Mounts the image read-only on a new temporary directory, handed back in
 * *mount_dir (the caller unmounts it and frees the text). On failure *msg gets
 * a heap message for the user and no directory is left behind. */
uint64_t instcomm_mount_iso(const char *iso, char **mount_dir, char **msg);

/* Lists the RPM files of a domain's RPM folder of an image ("rpm/tessarin" for
 * VM kind 2, "rpm/ykv" for 3, else "rpm") that fit card_type, as file names:
 * with mount 1 the image is first mounted read-only on dir (and *mounted, when
 * given, becomes 1; the caller unmounts it), with 0 dir already holds its
 * contents. dir stays the process's working directory. *count and *names (the
 * caller frees them with inst_free_string_list) are written only when a
 * package was found. */
uint64_t instcomm_extract_rpm_from_iso(const char *iso, const char *dir, uint32_t vm_kind, int card_type, uint8_t mount,
                                       uint8_t *mounted, uint32_t *count, char ***names);

/* --- Golden ISOs --- */

/* Mounts the image read-only on mount_dir: an existing directory, or a
 * template ending in XXXXXX completed in place. 0x805 when the directory
 * cannot be made; a failed mount removes a directory this call made. */
uint64_t instmgr_mount_giso(const char *iso, char *mount_dir);
/* Empties (or makes) iso_content_dir, mounts iso (unless NULL) on mount_dir
 * and unpacks the entries of "boot/initrd.img" that match patterns into
 * iso_content_dir; *extracted_initrd receives a heap copy of iso_content_dir. */
uint64_t instmgr_mount_extract_giso(const char *iso, const char *patterns, char *mount_dir, char **extracted_initrd,
                                    const char *iso_content_dir);
/* Whether iso is a golden ISO (*is_giso), and for one its contents prepared by
 * the layout its giso_info.txt names: 1 the packages of the system image inside
 * unpacked into "/install/tmp/initrd_iso_content_dir2/"; 2 the system image
 * inside mounted on *mount_path, *extract_path the content directory holding
 * it; 3 the packages of its own initrd unpacked into
 * "/install/tmp/initrd_iso_content_dir/"; 4 the image itself mounted on
 * *mount_path (no extract path). In layouts 1 and 3 both pointers hold one
 * text. The caller frees the texts and unmounts what is mounted; after a
 * failure neither path is set. 0 with *is_giso 0 for any other image. */
uint64_t instcomm_is_golden_iso(const char *iso, char **mount_path, uint8_t *is_giso, char **extract_path);
/* Copies the domain's RPMs (vm_type 1 host, 2 admin plane, 3 YKV) of the
 * given architectures out of a prepared golden ISO into target_dir without
 * their ".rpm" extension, keeps the image YAML for packages without custom
 * tags, links them below the SDR's package directory when sdr_key is given,
 * and hands the names back when both names and count are given. */
uint64_t instcomm_process_giso_rpms(const char *giso_dir, const char *sdr_key, int vm_type, const char *target_dir,
                                    char ***names, uint32_t *count, char **archs, int arch_count);

/* --- Key ids of active packages --- */

/* Completes the SDR's software profile: its packages, then the other vendors'
 * active packages, each with the signing-key identity the platform's scripts
 * report (members 9 to 12; "empty" when they cannot tell). The profile's
 * package array is replaced once the new one is made; nothing is reported. */
void instcomm_yang_update_keyid_vexil_non_vexil_active_pkgs(inst_sw_profile_sdr_ext *ext);

/* --- Installer version --- */

/* Checks that the image belongs to the build described by build-info.txt in
 * the zip archive and copies the image name from the build's version on into
 * version (50 bytes). */
uint64_t instcomm_get_installer_version(const char *archive, const char *image, char *version);

#ifdef __cplusplus
}
#endif
#endif
