// The type of a kernel SMU bundle, and whether it carries only kernel RPMs of
// other vendors.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "foundation/util_trace.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace {

// Names and record of one bundle, freed with the holder.
struct BundleRead {
  // The destructor frees names by this count, so the two must stay in step.
  uint32_t count = 0;
  char **names = nullptr;
  bundle_info *info = nullptr;
  // Runs on every way out of the callers, so whatever a failed read had already stored is released
  // too.
  ~BundleRead() {
    inst_free_string_list(count, &names);
    free_bundle_info(&info);
  }
  // Call this once per object, since a second read would store new pointers over those still to be
  // freed. The error text is dropped because the callers use only the status.
  uint64_t Read(const char *path, uint64_t *time) {
    uint8_t found = 0;
    char *err = nullptr;
    const uint64_t st =
        instcomm_get_bundle_info_all(path, nullptr, &found, &count, &names, nullptr, nullptr, &info, time, &err);
    free(err);
    return st;
  }
};

}  // namespace

extern "C" {

// Derives the type from the first package name that has a kernel class, together with the bundle's
// os. The type is -1 if reading fails, no name has a class or the os is not one of the two
// compared; the last two cases still return 0. type is written on failure too, time only after a
// successful read.
uint64_t instcomm_get_kernel_smu_type(const char *dir, const char *file, int32_t *type, int64_t *time) {
  int32_t found = -1;
  const uint64_t status = inst::CallGuarded(
      instcomm_status_error(INSTCOMM_E_NOMEM), instcomm_status_error(INSTCOMM_E_FAILED), [&]() -> uint64_t {
        if (dir == nullptr || file == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
        char path[256];
        // The two parts are joined without a separator, so dir has to end with a slash.
        snprintf(path, sizeof path, "%s%s", dir, file);
        if (access(path, F_OK) != 0) {
          INST_TRACE("ss", "Error: Package %s does not exist at %s path\n", file, dir);
          return instcomm_status_error(INSTCOMM_E_FAILED);
        }
        BundleRead bundle;
        uint64_t when = 0;
        const uint64_t st = bundle.Read(path, time != nullptr ? &when : nullptr);
        if (st != 0) {
          INST_TRACE("ss", "%s: failed to get information for tar file %s\n", "instcomm_get_kernel_smu_type", path);
          return st;
        }
        if (time != nullptr) *time = static_cast<int64_t>(when);
        for (uint32_t i = 0; i < bundle.count; ++i) {
          int32_t cls = INST_KERNEL_PKG_NONE;
          (void)instcomm_get_kernel_pkg_class(bundle.names[i], &cls);
          if (cls == INST_KERNEL_PKG_NONE) continue;
          std::string os = bundle.info != nullptr && bundle.info->os != nullptr ? bundle.info->os : "";
          // The cast to unsigned char is needed because toupper is undefined for negative values
          // other than EOF. Upper case makes the comparison below ignore case.
          for (char &c : os) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
          // The two systems take separate ranges, 0 to 2 and 3 to 5. A libexec package has class
          // 2, so it gives 2 - 1 = 1 for the first and 3 + 2 - 1 = 4 for the second.
          if (os == "TESSARIN")
            found = cls - INST_KERNEL_PKG_BASE;
          else if (os == "YKV")
            found = 3 + cls - INST_KERNEL_PKG_BASE;
          // The first package with a class settles the matter, even if the os was not recognised.
          break;
        }
        return 0;
      });
  // Placed after the guard, so type is also set when an exception was caught.
  INST_TRACE("s", "ksmu type : %s\n", kernel_smu_type_name(found));
  if (type != nullptr) *type = found;
  return status;
}

// Only a bundle that was read and holds at least one package sets valid. In the other cases the
// caller's value stays, so it should be preset. A null valid still gets the status of the read.
uint64_t instcomm_validate_kernel_smu(const char *path, uint8_t *valid) {
  using inst::Status;
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (path == nullptr || access(path, F_OK) != 0) {
      INST_TRACE("ss", "%s: Error! file %s doesn't exist\n", "instcomm_validate_kernel_smu", path ? path : "(null)");
      return Status::PlainErrno(EINVAL);
    }
    BundleRead bundle;
    const uint64_t st = bundle.Read(path, nullptr);
    if (st != 0) {
      INST_TRACE("s", "Error: failed to get information for file %s\n", path);
      return Status::Code(st);
    }
    if (bundle.count == 0 || valid == nullptr) return Status::OK();
    *valid = 1;
    for (uint32_t i = 0; i < bundle.count; ++i) {
      // One name without the word is enough for 0. Only the text of the name counts here; the
      // third-party check that instcomm_is_kernel_pkg falls back on is not asked.
      if (strstr(bundle.names[i], "thirdparty") == nullptr) {
        INST_TRACE("s", "Error: Found a non-thirdparty rpm  in the kernel SMU %s", path);
        *valid = 0;
        break;
      }
    }
    return Status::OK();
  });
}

}  // extern "C"
