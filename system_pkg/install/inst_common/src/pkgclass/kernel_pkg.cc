// Special packages recognised by name: admin-plane and kernel packages, and
// the RPMs of a service pack.
#include <stdio.h>
#include <string.h>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "instcomm_pkgclass.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"

extern "C" {

// Classifies packages by looking for substrings in their names, and for some answers also asks the
// third-party and host-OS checks. Matching is case-sensitive and may hit anywhere in the name. The
// functions do not call one another. Those that answer directly give 0 for a null name; the others
// return a status and set their output argument even when another argument is null, as long as the
// output pointer itself is not.
uint8_t instcomm_is_admin_pkg(const char *name) {
  const inst::ExportedCall exported;
  if (name == nullptr) return 0;
  const char *platform = instcomm_platform_get_name();
  char text[128];
  // A null platform name is replaced by text, since passing null for %s is undefined.
  snprintf(text, sizeof text, "%s-rovozaza", platform != nullptr ? platform : "(null)");
  return strstr(name, text) != nullptr ? 1 : 0;
}

uint8_t instcomm_is_kernel_pkg(const char *name) {
  const inst::ExportedCall exported;
  if (name == nullptr) {
    INST_TRACE("", "pkg_name passed is NULL pointer\n");
    return 0;
  }
  uint8_t result = 0;
  // The name is tested first, so the third-party check runs only for names without this word.
  if (strstr(name, "thirdparty") != nullptr) {
    result = 1;
  } else if (instcomm_is_tp_pkg(name, 0) != 0) {
    INST_TRACE("s", "%s: is a thirdparty package\n", name);
    result = 1;
  }
  INST_TRACE("sd", "%s is_kernel_pkg=%d\n", name, static_cast<int>(result));
  return result;
}

uint64_t instcomm_get_kernel_pkg_class(const char *name, int32_t *pkg_class) {
  const inst::ExportedCall exported;
  if (pkg_class == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  *pkg_class = INST_KERNEL_PKG_NONE;
  if (name == nullptr) return instcomm_status_error(INSTCOMM_E_FAILED);
  // The order decides when a name holds several of the words: "kernel-qemu" is BASE because kernel
  // is tested first. A name with none of them keeps NONE, and that is still a success.
  if (strstr(name, "kernel") != nullptr) {
    *pkg_class = INST_KERNEL_PKG_BASE;
  } else if (strstr(name, "libexec") != nullptr) {
    *pkg_class = INST_KERNEL_PKG_LIBEXEC;
  } else if (strstr(name, "qemu") != nullptr) {
    *pkg_class = INST_KERNEL_PKG_QEMU;
  }
  return 0;
}

uint64_t instcomm_is_sp_rpm(const sp_detail *sp, const char *pattern, uint8_t *found) {
  const inst::ExportedCall exported;
  if (sp == nullptr || pattern == nullptr || found == nullptr) {
    INST_TRACE("sd", "Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    if (found != nullptr) *found = 0;
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  *found = 0;
  for (uint32_t i = 0; i < sp->rpm_count; ++i) {
    // A match is never taken back by a later entry. Null entries, or a null list with a count
    // above 0, are passed over.
    if (sp->rpms != nullptr && sp->rpms[i] != nullptr && strstr(sp->rpms[i], pattern) != nullptr) *found = 1;
  }
  return 0;
}

uint64_t instcomm_is_sp_rpm_valid_to_be_installed(const void *ctx, const char *rpm, char **no_base_smus, uint32_t count,
                                                  uint8_t *valid) {
  const inst::ExportedCall exported;
  if (ctx == nullptr || rpm == nullptr || valid == nullptr || no_base_smus == nullptr) {
    INST_TRACE("sd", "Unexpected NULL pointer found in function %s:%d\n", __func__, __LINE__);
    // A refused call also answers 1, so a caller that looks only at valid sees the RPM as
    // installable.
    if (valid != nullptr) *valid = 1;
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  *valid = 1;
  // Third-party and host-OS packages are exempt: they stay valid even if the list names them.
  if (instcomm_is_tp_pkg(rpm, 0) != 0 || instcomm_is_hostos_pkg(rpm) != 0) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The RPM name is looked for inside the list entry, not the other way round, so "fix-2.0" is
    // found in "fix-2.0-1.x86_64.rpm other".
    if (no_base_smus[i] != nullptr && strstr(no_base_smus[i], rpm) != nullptr) {
      INST_TRACE("s", "SPINFO: Skipping smu not having base rpm : %s\n", rpm);
      *valid = 0;
      break;
    }
  }
  return 0;
}

}  // extern "C"
