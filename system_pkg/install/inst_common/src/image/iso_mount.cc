// Mounting an ISO image read-only on a temporary directory of its own.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "c_boundary.h"
#include "image/image_internal.h"
#include "instcomm_runner.h"

namespace inst::image {
namespace {

uint64_t MountIso(const char *iso, char **mount_dir, std::string &msg) {
  static const char fn[] = "instcomm_mount_iso";
  const std::string templ = TempTemplate("iso");
  TempDir dir;
  if (!dir.Make(templ)) {
    IMG_LOG("ss", "%s: failed to mkdtemp %s\n", fn, templ.c_str());
    msg = "ERROR: Failed to create temp for mounting Service Pack\n";
    return instcomm_status_error(INSTCOMM_E_ACCESS);
  }
  (void)inst_runcmd_outbuff(nullptr, 0, "losetup -a 2>&1");
  const uint64_t st = MountWithRetry(iso, dir.path(), 3, [&](uint64_t rc) {
    IMG_LOG("sssD", "%s: Failed to mount ISO %s to %s : rc=%ld\n", fn, iso, dir.path().c_str(), static_cast<long>(rc));
    msg = std::string("ERROR: Failed to mount ISO ") + iso + "\n";
  });
  if (st != 0) return st;  // the directory goes with `dir`
  IMG_LOG("sss", "%s: Mounted ISO %s to %s\n", fn, iso, dir.path().c_str());
  *mount_dir = DupText(dir.path());
  dir.Release();
  return 0;
}

}  // namespace
}  // namespace inst::image

using namespace inst::image;

extern "C" uint64_t instcomm_mount_iso(const char *iso, char **mount_dir, char **msg) {
  if (iso == nullptr || msg == nullptr || mount_dir == nullptr) {
    IMG_NULL_PTR_LOG("instcomm_mount_iso");
    if (msg != nullptr && iso == nullptr) *msg = strdup("");
    return Invalid();
  }
  std::string text;
  const uint64_t st = inst::CallGuarded(NoMemory(), Failed(), [&] { return MountIso(iso, mount_dir, text); });
  if (st != 0) {
    if (st == NoMemory() && text.empty()) text = "ERROR: Insuffficient memory for iso mount\n";
    *msg = strdup(text.c_str());
  }
  return st;
}
