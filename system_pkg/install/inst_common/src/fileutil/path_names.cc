// Taking paths apart, and the executable of a process.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

namespace {

// Splits paths in place, upper-cases text and reads which executable a process runs. The two name
// functions return pointers into the caller's string, so nothing is to be freed and the result
// lives as long as the path. CopyCut supplies the fallback text when the process link cannot be
// read.
void CopyCut(char *buf, int size, const char *text) {
  if (buf == nullptr || size <= 0) return;
  snprintf(buf, static_cast<size_t>(size), "%s", text);
}
}  // namespace

// A path without a slash gives nullptr here, while instcomm_get_file_basename returns the path
// itself; "/a/" gives "" in both.
extern "C" char *instcomm_extract_file_name_from_path(char *path) {
  const inst::CancelHold exported;
  if (path == nullptr) return nullptr;
  char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : nullptr;
}

extern "C" char *instcomm_get_file_basename(char *path) {
  const inst::CancelHold exported;
  if (path == nullptr) return nullptr;
  char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

extern "C" size_t instcomm_convert_to_uppercase(char *s) {
  const inst::CancelHold exported;
  if (s == nullptr) return 0;
  size_t n = 0;
  for (; s[n] != '\0'; ++n) s[n] = static_cast<char>(toupper(static_cast<unsigned char>(s[n])));
  return n;
}

extern "C" uint64_t instcomm_get_local_proc_exe(int pid, char *buf, int size) {
  const inst::ExportedCall exported;
  if (buf == nullptr || size <= 0) return instcomm_status_error(INSTCOMM_E_INVALID);
  char link[64];
  snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(pid));
  // readlink adds no NUL, so one byte is held back for it and buf[n] stays inside the buffer.
  const ssize_t n = readlink(link, buf, static_cast<size_t>(size) - 1);
  if (n < 0) {
    // Saved first, as tracing may change errno before the status is built.
    const int err = errno;
    INST_TRACE("dd", "Failed to read exe link for proc %u, errno=%d\n", static_cast<unsigned>(pid), err);
    CopyCut(buf, size, "UNKNOWN");
    return instcomm_status_errno(err);
  }
  buf[n] = '\0';
  return 0;
}

extern "C" int package_comp(char **a, char **b) { return strcmp(*a, *b); }
