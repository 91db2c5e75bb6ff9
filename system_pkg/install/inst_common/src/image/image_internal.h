// Shared by the image metadata sources: the log macro, heap copies for the C
// records, statuses, and the temporary directory and mount that every image
// operation undoes before it returns.
#ifndef INST_IMAGE_IMAGE_INTERNAL_H
#define INST_IMAGE_IMAGE_INTERNAL_H

#include <errno.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "instcomm_image.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "base/status.h"
#include "base/trace_site.h"
// The base's guards and file work, used unqualified throughout inst::image.
#include "base/file_ops.h"
#include "base/mount_points.h"
#include "base/scoped_mount.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"

// One message to the utilities' trace handle and the install log; letters name
// the arguments ('s' text, 'd' 32-bit, 'D' 64-bit).
#define IMG_LOG(letters, ...) instcomm_util_trace(INST_TRACE_SITE(), letters, __VA_ARGS__)

#define IMG_NULL_LOG(fn) IMG_LOG("sd", "Unexpected NULL pointer found in function %s:%d\n", fn, __LINE__)
#define IMG_NULL_PTR_LOG(fn) IMG_LOG("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", fn, __LINE__)

namespace inst::image {

// A heap copy for a C record; throws std::bad_alloc.
char *DupText(std::string_view s);

struct IsoInfoFree {
  void operator()(iso_info *p) const { free_iso_info(&p); }
};
using IsoInfoPtr = std::unique_ptr<iso_info, IsoInfoFree>;

struct CFree {
  void operator()(void *p) const;
};
// A heap text the C side hands over (error texts, outputs).
using CText = std::unique_ptr<char, CFree>;

// The report of an image work directory that stayed: a mount still on it.
void ReportLeftDir(const std::string &path, int err);

// "/media/install_tmpfs/<name>.XXXXXX" while the install tmpfs is mounted,
// else "/tmp/<name>.XXXXXX".
std::string TempTemplate(const char *name);

// Mount options of an image: read-only, and nothing on it may run, be a
// device or raise privileges.
inline constexpr const char kImageMountOptions[] = "ro,loop,nosuid,nodev,noexec";

// The mount command of an image on dir, the words quoted.
std::string MountCommand(const std::string &image, const std::string &dir);

// Up to `attempts` runs of the mount command, one second apart; nothing is
// unmounted after a failed attempt, as a failed attempt mounts nothing (and an
// unmount there could take down a mount of the caller's). 0, or the runner's
// status of the last attempt; on_fail runs after each failed attempt.
Status MountWithRetry(const std::string &image, const std::string &dir, int attempts,
                      const std::function<void(Status)> &on_fail);

// The folder of an image that holds the RPMs of a VM kind (ISO type): 2
// "rpm/tessarin", 3 "rpm/ykv", any other "rpm".
const char *RpmDirOf(uint32_t vm_kind);
// The netboot metadata reader (the shape of "iso_info.txt", any type).
Status ReadNbiInfo(const char *path, iso_info **out);

}  // namespace inst::image

#endif
