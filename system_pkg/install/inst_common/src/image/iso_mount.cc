// Mounting an ISO image read-only on a temporary directory of its own.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "image/image_internal.h"
#include "image/image_member.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"

namespace inst::image {
namespace {

// Mounts ISO images for callers that go on using the mount after the call. MountIso creates a
// directory, mounts on it and hands its path over; the directory leaves its guard only at the end,
// so a failed mount takes it away again. ExtractRpmFromIso works in a directory the caller names,
// mounts there on request and returns the base names of the packages found in the folder RpmDirOf
// picks. A successful call doesn't unmount, and the second also changes the working directory of
// the process.
Status MountIso(const char *iso, char **mount_dir, std::string &msg) {
  static const char fn[] = "instcomm_mount_iso";
  const std::string templ = TempTemplate("iso");
  WorkDir dir(ReportLeftDir);
  if (dir.Make(templ) != 0) {
    IMG_LOG("ss", "%s: failed to mkdtemp %s\n", fn, templ.c_str());
    msg = "ERROR: Failed to create temp for mounting Service Pack\n";
    return Status::Error(INSTCOMM_E_ACCESS);
  }
  (void)inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
  const Status st = MountWithRetry(iso, dir.path(), 3, [&](Status rc) {
    IMG_LOG("sssD", "%s: Failed to mount ISO %s to %s : rc=%ld\n", fn, iso, dir.path().c_str(),
            static_cast<long>(rc.code()));
    msg = std::string("ERROR: Failed to mount ISO ") + iso + "\n";
  });
  if (!st.ok()) return st;  // the directory goes with `dir`
  IMG_LOG("sss", "%s: Mounted ISO %s to %s\n", fn, iso, dir.path().c_str());
  *mount_dir = DupText(dir.path());
  dir.Release();
  return Status::OK();
}

// The array and its strings are allocated one by one and belong to the caller. Failures before the
// copying starts leave count and names untouched.
Status ExtractRpmFromIso(const char *iso, const char *dir, uint32_t vm_kind, int card_type, uint8_t mount,
                         uint8_t *mounted, uint32_t *count, char ***names) {
  static const char fn[] = "instcomm_extract_rpm_from_iso";
  if (access(iso, F_OK) != 0) {
    IMG_LOG("ss", "%s: Error! file %s doesn't exist\n", fn, iso);
    return Status::Failed();
  }
  if (access(dir, F_OK) != 0) {
    IMG_LOG("s", "Failed to access directory %s\n", dir);
    return Status::Failed();
  }
  // With mount 0 the directory is taken as it stands, for an image mounted earlier or a tree
  // already unpacked.
  if (mount != 0) {
    (void)inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
    int err = 0;
    const Status st = MountWithRetry(iso, dir, 3, [&](Status) {
      // errno is saved before logging can change it. The value from the last failed attempt
      // becomes the returned error.
      err = errno != 0 ? errno : EIO;
      IMG_LOG("sssds", "%s: ERROR! failed to mount iso %s to directory %s: %d(%s)\n", fn, iso, dir, err, strerror(err));
    });
    if (!st.ok()) return Status::Errno(err);
    // Set before the steps that can still fail, so the caller knows there is a mount to undo even
    // when this call returns an error.
    if (mounted != nullptr) *mounted = 1;
  }
  // Callers read the listing relative to the directory: it stays the working
  // directory.
  if (chdir(dir) != 0) {
    const Status st = Status::Errno(errno);
    IMG_LOG("sD", "Failed to chdir to %s, %lx\n", dir, static_cast<long>(st.code()));
    return st;
  }
  // A link there would list files of this machine as the image's packages.
  if (const int e = RealMember(dir, RpmDirOf(vm_kind), MemberKind::kFolder); e != 0 && e != ENOENT) {
    // A missing folder (ENOENT) doesn't end up here; it is left to the listing call below to deal
    // with.
    IMG_LOG("sss", "%s: %s of %s is not a folder of the image; refused\n", fn, RpmDirOf(vm_kind), iso);
    IMG_LOG("ss", "Error getting list of rpms from iso %s dir %s\n", iso, dir);
    return Status::Failed();
  }
  uint32_t n = 0;
  char **paths = nullptr;
  char *err_text = nullptr;
  // The folder is a relative path, such as "rpm/ykv", and is found only because of the chdir
  // above.
  const Status st = Status::Code(instcomm_get_rpm_package_list_from_dir(RpmDirOf(vm_kind), &n, &paths,
                                                                        static_cast<uint32_t>(card_type), &err_text));
  free(err_text);
  if (!st.ok()) {
    IMG_LOG("ss", "Error getting list of rpms from iso %s dir %s\n", iso, dir);
    return st;
  }
  // Frees the full paths on each return from here on; the caller gets copies of the names.
  struct Paths {
    uint32_t n;
    char **p;
    ~Paths() { inst_free_string_list(n, &p); }
  } owned{n, paths};
  IMG_LOG("dss", "Read %d RPMs from %s directory %s\n", static_cast<int>(n), iso, dir);
  // Success with no packages writes neither count nor names, so the caller has to set both
  // beforehand.
  if (n == 0) return Status::OK();
  // n is the upper limit: if entries are skipped, the slots at the end stay null and the count is
  // lower.
  char **out = static_cast<char **>(calloc(n, sizeof(char *)));
  if (out == nullptr) {
    IMG_LOG("", "Error allocating memory to rpm list\n");
    return Status::Errno(ENOMEM);
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const char *slash = paths[i] != nullptr ? strrchr(paths[i], '/') : nullptr;
    // An entry without a slash is skipped and k stays put, so the result has no gaps.
    // "rpm/ykv/a.rpm" is returned as "a.rpm".
    if (slash == nullptr) continue;
    if ((out[k] = strdup(slash + 1)) == nullptr) {
      // The names copied so far are handed over along with the error, and the caller has to free
      // them in this case too.
      IMG_LOG("s", "%s: Error allocating memory\n", fn);
      *names = out;
      *count = k;
      return Status::Errno(ENOMEM);
    }
    ++k;
  }
  *names = out;
  *count = k;
  return Status::OK();
}

}  // namespace

// Kinds other than 2 and 3 use the top folder. The path is relative to the root of the image.
const char *RpmDirOf(uint32_t vm_kind) {
  if (vm_kind == 2) return "rpm/tessarin";
  if (vm_kind == 3) return "rpm/ykv";
  return "rpm";
}

}  // namespace inst::image

using namespace inst::image;
using inst::Status;

extern "C" uint64_t instcomm_extract_rpm_from_iso(const char *iso, const char *dir, uint32_t vm_kind, int card_type,
                                                  uint8_t mount, uint8_t *mounted, uint32_t *count, char ***names) {
  return inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] {
    if (iso == nullptr || dir == nullptr || count == nullptr || names == nullptr) return Status::Invalid();
    return ExtractRpmFromIso(iso, dir, vm_kind, card_type, mount, mounted, count, names);
  });
}

// The message is a malloc'ed string for the caller to free. After a successful mount it isn't
// written.
extern "C" uint64_t instcomm_mount_iso(const char *iso, char **mount_dir, char **msg) {
  if (iso == nullptr || msg == nullptr || mount_dir == nullptr) {
    IMG_NULL_PTR_LOG("instcomm_mount_iso");
    if (msg != nullptr && iso == nullptr) *msg = strdup("");
    return Status::Invalid().code();
  }
  // Declared outside the guard so that a message from a failed mount outlives an exception.
  std::string text;
  const uint64_t st =
      inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&] { return MountIso(iso, mount_dir, text); });
  if (st != 0) {
    // The memory message is used only if no mount failure has left a more precise one.
    if (st == Status::NoMemory().code() && text.empty()) text = "ERROR: Insuffficient memory for iso mount\n";
    *msg = strdup(text.c_str());
  }
  return st;
}
