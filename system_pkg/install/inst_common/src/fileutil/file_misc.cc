// Permission bits, mount points, and waiting for a file to appear.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fileutil/file_wait.h"
#include "instcomm_fileutil.h"
#include "runner/runner_settings.h"
#include "base/c_boundary.h"
#include "foundation/util_trace.h"

namespace {
// Sets a file's mode from octal text, tells whether a directory is on another device than its
// parent, and polls for a path with a bounded number of pauses. The functions share no data except
// the pause length, which the test setter changes and the polling loop reads. Failures are traced
// and end in a plain return or false, so callers get no error code.
constexpr const char kFailMarker[] = "/tmp/inst_ut_dev_file_fail";
constexpr int kChecks = 5;

// Atomic because the setter may run while another thread waits. The loop loads it before each
// pause, so a new value counts from the next pause on.
std::atomic<long long> g_wait_ms{1000};
}  // namespace

namespace inst::fileutil::testing {
void SetFileWaitInterval(std::chrono::milliseconds interval) { g_wait_ms.store(interval.count()); }
}  // namespace inst::fileutil::testing

extern "C" void instcomm_set_permissions(const char *path, const char *mode) {
  const inst::ExportedCall exported;
  if (path == nullptr) {
    INST_TRACE("", "WARNING: File path is NULL\n");
    return;
  }
  if (mode == nullptr) {
    INST_TRACE("", "WARNING: Mode is NULL\n");
    return;
  }
  // Only a whole octal number is a mode: "abc" must not become 0000.
  char *end = nullptr;
  // strtol reports overflow only through errno, so a stale value would make a good mode look bad.
  errno = 0;
  const long bits = strtol(mode, &end, 8);
  // "640" gives 0640, "abc" stops at its first character, and "649" stops at the 9, which is not
  // octal. The limit 07777 admits the set-id and sticky bits.
  if (errno != 0 || end == mode || *end != '\0' || bits < 0 || bits > 07777) {
    INST_TRACE("sdss", "WARNING: Error in chmod for  file %s error %d (%s)\n", path, EINVAL, strerror(EINVAL));
    return;
  }
  if (chmod(path, static_cast<mode_t>(bits)) != 0) {
    const int err = errno;
    INST_TRACE("sds", "WARNING: Error in chmod for  file %s error %d (%s)\n", path, err, strerror(err));
    return;
  }
  INST_TRACE("ss", "INFO: Successfully changed permission for %s with mode %s\n", path, mode);
}

extern "C" bool instcomm_is_this_mountpoint(const char *path) {
  if (path == nullptr) {
    INST_TRACE("", "Given path is NULL\n");
    return false;
  }
  if (access(path, F_OK) != 0) return false;
  struct stat self, parent;
  if (stat(path, &self) != 0) {
    INST_TRACE("s", "stat failed for path: %s\n", path);
    return false;
  }
  return inst::CallGuarded(false, [&] {
    // stat follows links, so for a link to a directory both the target and the target's own parent
    // are examined. For a regular file "/.." fails, and the answer is false.
    const std::string up = std::string(path) + "/..";
    if (stat(up.c_str(), &parent) != 0) {
      INST_TRACE("s", "stat failed for parent path: %s\n", path);
      return false;
    }
    return self.st_dev != parent.st_dev;
  });
}

extern "C" bool instcomm_check_file_exists_wait(const char *path) {
  const inst::ExportedCall exported;
  static const char kFn[] = "instcomm_check_file_exists_wait";
  if (path == nullptr) {
    INST_TRACE("", "Error: input param device_file is NULL\n");
    INST_TRACE("sss", "DEBUG:%s: %s file %s exists \n", kFn, "NULL", "does not");
    return false;
  }
  if (inst::runner::RootMarkerPresent(kFailMarker)) {
    INST_TRACE("", "UT: skiping file check ,return fail\n");
    INST_TRACE("sss", "DEBUG:%s: %s file %s exists \n", kFn, path, "does not");
    return false;
  }
  bool found = false;
  // A file already there is found without delay. A pause follows each failed check, the fifth
  // included, so an absent file costs five pauses, about 5 s at the default setting.
  for (int i = 0; i < kChecks && !found; ++i) {
    if (access(path, F_OK) == 0) {
      found = true;
      break;
    }
    INST_TRACE("ssd", "DEBUG:%s: %s file does not exists, sleep for second : %d \n", kFn, path, i);
    inst::SleepCancellably(std::chrono::milliseconds(g_wait_ms.load()));
  }
  INST_TRACE("sss", "DEBUG:%s: %s file %s exists \n", kFn, path, found ? " " : "does not");
  return found;
}
