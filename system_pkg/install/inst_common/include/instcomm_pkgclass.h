/* Special packages recognised by name (admin-plane and kernel packages, the
 * RPMs of a service pack) and the build time of a package (morvane). */
#ifndef INSTCOMM_PKGCLASS_H
#define INSTCOMM_PKGCLASS_H
#include <stdint.h>

#include "platform/marsh_inst.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Kernel package classes, by the first of "kernel", "libexec", "qemu" that the
 * name holds. */
#define INST_KERNEL_PKG_BASE 1
#define INST_KERNEL_PKG_LIBEXEC 2
#define INST_KERNEL_PKG_QEMU 3
#define INST_KERNEL_PKG_NONE 4

/* 1 when the name holds "<platform name>-rovozaza". */
uint8_t instcomm_is_admin_pkg(const char *name);
/* 1 for a name holding "thirdparty", or a package of another vendor (new
 * package format); the load path forgives such a package that cannot load. */
uint8_t instcomm_is_kernel_pkg(const char *name);
/* *pkg_class becomes the class (INST_KERNEL_PKG_NONE first); 0x801 for a NULL
 * name. */
uint64_t instcomm_get_kernel_pkg_class(const char *name, int32_t *pkg_class);
/* The type of the kernel SMU bundle dir + file (dir ends in '/'): 0 to 2 for
 * the admin plane's kernel base, libexec and qemu, 3 to 5 for YKV's, by the
 * first kernel RPM of the bundle and its OS; -1 otherwise. *type is always
 * written; *time (when given) gets the bundle's time. 0x801 for a missing
 * bundle, or the reader's status. */
uint64_t instcomm_get_kernel_smu_type(const char *dir, const char *file, int32_t *type, int64_t *time);
/* *valid = 1 when every RPM of the bundle is named "thirdparty", 0 at the first
 * that is not; a bundle without RPMs leaves *valid as it was. The plain 22 for
 * a missing path, or the reader's status. */
uint64_t instcomm_validate_kernel_smu(const char *path, uint8_t *valid);
/* *found = 1 when an RPM name of the service pack holds pattern; 0x803 for a
 * NULL argument. */
uint64_t instcomm_is_sp_rpm(const sp_detail *sp, const char *pattern, uint8_t *found);

/* *valid = 0 when an entry of no_base_smus (SMUs whose base RPM is missing)
 * holds the RPM's name, else 1; RPMs of other vendors and host-OS RPMs are
 * always valid. ctx is only tested for NULL. 0x803 (valid 1) for a NULL
 * argument. */
uint64_t instcomm_is_sp_rpm_valid_to_be_installed(const void *ctx, const char *rpm, char **no_base_smus, uint32_t count,
                                                  uint8_t *valid);

/* When the package was built, in seconds since the epoch. installed 1: the
 * installed package `package` under root; 0: the package file at that path.
 * New package format: its BUILDTIME (0 for an installed host-OS package whose
 * record cannot be read); old format: the modification time of
 * "<dir>/bundle_info.txt". *buildtime is written only on success. */
uint64_t instcomm_get_package_buildtime(const char *dir, const char *package, uint64_t *buildtime, const char *root,
                                        uint8_t installed, char **err);

#ifdef __cplusplus
}
#endif
#endif
