/*
 * Helpers shared by the image operations: heap copies for C records, temporary path templates, and
 * mounting with retries. MountWithRetry builds its command once through MountCommand, which quotes
 * both paths for the shell, and hands each failed status to the caller's callback. DupText
 * allocates with malloc, so its result is released with free, as CFree does.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "image/image_internal.h"
#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "runner/runner_settings.h"
#include "base/shell_quote.h"
#include "base/cancel_points.h"

namespace inst::image {

char *DupText(std::string_view s) {
  char *p = static_cast<char *>(malloc(s.size() + 1));
  if (p == nullptr) throw std::bad_alloc();
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void CFree::operator()(void *p) const { free(p); }

void ReportLeftDir(const std::string &path, int err) {
  // A directory that still carries a mount keeps it: removing below it would
  // reach into the mounted file system.
  if (err == EBUSY) IMG_LOG("s", "%s is still mounted; left in place\n", path.c_str());
}

std::string TempTemplate(const char *name) { return runner::InstallTmpDir() + "/" + name + ".XXXXXX"; }

std::string MountCommand(const std::string &image, const std::string &dir) {
  return std::string("mount -o ") + kImageMountOptions + " " + runner::ShellQuotePath(image) + " " +
         runner::ShellQuotePath(dir) + " 2>&1";
}

Status MountWithRetry(const std::string &image, const std::string &dir, int attempts,
                      const std::function<void(Status)> &on_fail) {
  const std::string cmd = MountCommand(image, dir);
  // This is the result when attempts is 0 or less, as the loop then never runs.
  Status st = Status::Failed();
  for (int i = 0; i < attempts; ++i) {
    // Waits only between attempts: three failures mean two pauses but three calls of on_fail.
    if (i > 0) inst::SleepCancellably(std::chrono::seconds(1));
    st = Status::Code(inst_runcmd_outbuff(nullptr, 0, "%s", cmd.c_str()));
    if (st.ok()) return st;
    on_fail(st);
  }
  return st;
}

}  // namespace inst::image
