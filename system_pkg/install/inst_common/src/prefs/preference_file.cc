// The preference file: the new value and the one it replaced.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "durable_file.h"
#include "instcomm_prefs.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "prefs_write.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kLineChars = 256;

}  // namespace

extern "C" uint64_t instcomm_write_preference_file(int old_value, int new_value, const char* dir,
                                                   const char* name) {
  if (dir == nullptr || name == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 1, "dd", "pref old:%d, new:%d\n", old_value, new_value);
  char text[96];
  snprintf(text, sizeof text, "New Preference Val: %d\nOld Preference Val: %d\n", new_value, old_value);
  try {
    return inst::prefs::WritePrefsFile(__func__, dir, name, text);
  } catch (...) {
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
}

extern "C" uint64_t instcomm_read_preference_file(int* old_value, int* new_value, const char* dir,
                                                  const char* name) {
  if (old_value == nullptr || new_value == nullptr || dir == nullptr || name == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  std::string path;
  try {
    path = std::string(dir) + name;
  } catch (...) {
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  File f(fopen(path.c_str(), "r"));
  if (!f) {
    const int err = errno;
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 4, "ssds", "%s: File %s does not exist (errno=%d: %s)\n", __func__,
                        path.c_str(), err, strerror(err));
    return instcomm_status_errno(err);
  }
  char line[kLineChars];
  if (fgets(line, sizeof line, f.get()) == nullptr) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 5, "ss", "%s: Cannot read file %s \n", __func__, path.c_str());
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  int value = 0;
  int matched = sscanf(line, "New Preference Val: %d\n", &value);
  if (matched != 1) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 6, "ssd", "%s: Cannot parse line %s (retval=%d)\n", __func__, line,
                        matched);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  *new_value = value;
  if (fgets(line, sizeof line, f.get()) == nullptr) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 7, "ss", "%s: Error! Can't read file %s\n", __func__, path.c_str());
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  matched = sscanf(line, "Old Preference Val: %d\n", &value);
  if (matched != 1) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 6, "ssd", "%s: Cannot parse line %s (retval=%d)\n", __func__, line,
                        matched);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  *old_value = value;
  return 0;
}
