// Mount points: disk1, stale mounts and the RPM layer's temporary outputs.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/file_ops.h"
#include "base/std_fds.h"
#include "disk_settings.h"
#include "instcomm_disk.h"
#include "instcomm_runner.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

namespace inst::disk {
namespace {
std::atomic<long long> g_disk1_pause_ms{2000};
}  // namespace

std::chrono::milliseconds Disk1RetryPause() { return std::chrono::milliseconds(g_disk1_pause_ms.load()); }

void testing::SetDisk1RetryPause(std::chrono::milliseconds pause) { g_disk1_pause_ms.store(pause.count()); }

}  // namespace inst::disk

extern "C" bool instcomm_is_disk1_exists(void) {
  const inst::ExportedCall exported;
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (inst_runcmd_outbuff(nullptr, 0, "%s", INSTCOMM_INSTALL_FUNCTIONS_SOURCE "install_verify_disk") == 0)
      return true;
    INST_TRACE("", "disk1 not mounted, Sleep for 2 sec and retry \n");
    inst::SleepCancellably(inst::disk::Disk1RetryPause());
  }
  return false;
}

extern "C" bool instcomm_is_mountpoint_valid(const char* path) {
  const inst::ExportedCall exported;
  if (path == nullptr) return true;
  INST_TRACE("s", "Check %s is valid mount point\n", path);
  struct stat st {};
  if (::access(path, F_OK) != 0 || ::stat(path, &st) != 0) return false;
  INST_TRACE("D", "INFO: number of links %lu\n", static_cast<unsigned long>(st.st_nlink));
  if (st.st_nlink != 0) return true;
  // The directory mounted here has been removed: the mount is stale.
  if (::umount(path) != 0) {
    INST_TRACE("ss", "Error: Failed to unmount %s(%s)\n", path, strerror(errno));
  }
  return false;
}

// "rm -f" of the RPM layer's outputs: 0, or the errno of the first that
// would not go.
extern "C" int instcomm_tmpfs_cleanup(void) {
  const inst::ExportedCall exported;
  if (instcomm_is_tmpfs_mounted()) return inst::RemoveMatching("/media/install_tmpfs/rpm_*", false);
  int first = 0;
  for (const char* f : {"/tmp/rpm_output", "/tmp/rpm_grp_cmd.log"}) {
    if (unlink(f) != 0 && errno != ENOENT && first == 0) first = errno;
  }
  return first;
}
