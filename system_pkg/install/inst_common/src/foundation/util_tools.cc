// Small tools of the utilities that feed the tracing facility or follow copies.
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/c_boundary.h"
#include "base/std_fds.h"
#include "base/unique_fd.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"

namespace {

constexpr const char* kStrdupLog = "/var/log/inst_strdup_log";

// First failure of the walk below; nftw gives its callback no user pointer.
thread_local int t_touch_error = 0;

int TouchControlFile(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (strcmp(path + ftw->base, "krono.ctrl") == 0 && utimensat(AT_FDCWD, path, nullptr, 0) != 0 && t_touch_error == 0) {
    t_touch_error = errno;
  }
  return 0;
}

}  // namespace

extern "C" int instcomm_dump_file_to_trace(const char* title, const char* path) {
  const inst::ExportedCall exported;
  INST_TRACE("s", "%s:\n", title != nullptr ? title : "");
  const inst::UniqueFile f(path != nullptr ? fopen(path, "re") : nullptr);
  if (!f) {
    const char* why = path != nullptr ? strerror(errno) : strerror(EINVAL);
    INST_TRACE("ss", "Error opening %s for including in krono (%s)\n", path != nullptr ? path : "(null)", why);
    return 0;
  }
  char chunk[512];  // lines longer than 511 characters come in several chunks
  while (fgets(chunk, sizeof chunk, f.get()) != nullptr) {
    INST_TRACE("s", "  %s", chunk);
  }
  return 0;
}

// Touches every "krono.ctrl" below dir, walking in process (no shell, no
// following of symbolic links into other trees).
extern "C" uint64_t instcomm_dump_kronos(const char* dir) {
  const inst::ExportedCall exported;
  if (dir == nullptr) {
    INST_TRACE("ssd", "Unexpected NULL pointer %s found in %s:%d\n", "_PTR_", __func__, __LINE__);
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  struct stat st;
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    INST_TRACE("s", "No dumping of %s krono (directory not found)\n", dir);
    return instcomm_status_error(INSTCOMM_E_ACCESS);
  }
  t_touch_error = 0;
  int walk_error = 0;
  if (nftw(dir, TouchControlFile, 32, FTW_PHYS) != 0) walk_error = errno != 0 ? errno : EIO;
  const int err = t_touch_error != 0 ? t_touch_error : walk_error;
  if (err != 0) {
    const uint64_t rc = instcomm_status_errno(err);
    INST_TRACE("D", "unable to grab install krono ctrl files rc=%ld\n", static_cast<long>(rc));
    return rc;
  }
  return 0;
}

// A debugging aid: the copy's address and text are appended to a fixed file.
extern "C" char* instcomm_track_STRDUP(const char* where, int line, const char* s) {
  if (s == nullptr) return nullptr;
  char* copy = strdup(s);
  if (copy == nullptr) return nullptr;
  const inst::UniqueFd fd(open(kStrdupLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) {
    // The copy is what the caller asked for; the tracking line is best effort.
    inst::CallGuardedVoid([&] {
      const int n = snprintf(nullptr, 0, "[STRDUP] %lx %s %d, %s\n", reinterpret_cast<unsigned long>(copy),
                             where != nullptr ? where : "(null)", line, copy);
      if (n <= 0) return;
      std::string text(static_cast<size_t>(n) + 1, '\0');
      snprintf(text.data(), text.size(), "[STRDUP] %lx %s %d, %s\n", reinterpret_cast<unsigned long>(copy),
               where != nullptr ? where : "(null)", line, copy);
      text.resize(static_cast<size_t>(n));
      ssize_t ignored = write(fd.get(), text.data(), text.size());  // one write per call
      (void)ignored;
    });
  }
  return copy;
}
