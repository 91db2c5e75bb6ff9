// The preference file: the new value and the one it replaced.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/durable_file.h"
#include "base/c_boundary.h"
#include "base/unique_fd.h"
#include "instcomm_prefs.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "prefs_write.h"
#include "foundation/util_trace.h"

namespace {

// fgets stores at most 255 characters and the terminator in such a buffer; the rest of a longer
// line would come back from the next read.
constexpr size_t kLineChars = 256;

}  // namespace

// The arguments run old then new, but the file holds the new value first, and the reader relies on
// that order.
extern "C" uint64_t instcomm_write_preference_file(int old_value, int new_value, const char* dir, const char* name) {
  if (dir == nullptr || name == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&, func = __func__] {
    INST_TRACE("dd", "pref old:%d, new:%d\n", old_value, new_value);
    // Each line takes at most 20 characters of label, 11 of number and a newline, so the text
    // needs 65 bytes with its terminator.
    char text[96];
    snprintf(text, sizeof text, "New Preference Val: %d\nOld Preference Val: %d\n", new_value, old_value);
    return inst::prefs::WritePrefsFile(func, dir, name, text);
  });
}

extern "C" uint64_t instcomm_read_preference_file(int* old_value, int* new_value, const char* dir, const char* name) {
  if (old_value == nullptr || new_value == nullptr || dir == nullptr || name == nullptr) {
    return instcomm_status_error(INSTCOMM_E_INVALID);
  }
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&, func = __func__]() -> uint64_t {
    // The two parts are joined as they are, so dir has to end in a slash.
    const std::string path = std::string(dir) + name;
    inst::UniqueFile f(fopen(path.c_str(), "r"));
    if (!f) {
      // Saved first, since the trace call could change errno before it is turned into the status.
      const int err = errno;
      INST_TRACE("ssds", "%s: File %s does not exist (errno=%d: %s)\n", func, path.c_str(), err, strerror(err));
      return instcomm_status_errno(err);
    }
    char line[kLineChars];
    if (fgets(line, sizeof line, f.get()) == nullptr) {
      INST_TRACE("ss", "%s: Cannot read file %s \n", func, path.c_str());
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    int value = 0;
    int matched = sscanf(line, "New Preference Val: %d\n", &value);
    // A wrong label or a non-number gives 0 and an input that ends early gives EOF, so only 1
    // means that value was set.
    if (matched != 1) {
      INST_TRACE("ssd", "%s: Cannot parse line %s (retval=%d)\n", func, line, matched);
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    *new_value = value;
    // The new value is already with the caller here: a failure from this point on leaves
    // *new_value changed and *old_value untouched.
    if (fgets(line, sizeof line, f.get()) == nullptr) {
      INST_TRACE("ss", "%s: Error! Can't read file %s\n", func, path.c_str());
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    matched = sscanf(line, "Old Preference Val: %d\n", &value);
    if (matched != 1) {
      INST_TRACE("ssd", "%s: Cannot parse line %s (retval=%d)\n", func, line, matched);
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    *old_value = value;
    return 0;
  });
}
