// The rack serial file: one line naming the rack's serial number.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/c_boundary.h"
#include "base/unique_fd.h"
#include "instcomm_prefs.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "prefs_write.h"
#include "foundation/util_trace.h"

// The reader takes a single word from a line of at most 255 characters, so a serial comes back
// whole only if it has no whitespace and at most 239 characters.
extern "C" uint64_t instcomm_write_rack_sl_num(const char* serial, const char* dir, const char* name) {
  if (serial == nullptr || dir == nullptr || name == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&, func = __func__] {
    INST_TRACE("s", "Storing rack serial number :%s \n", serial);
    return inst::prefs::WritePrefsFile(func, dir, name, std::string("Rack Serial No: ") + serial + "\n");
  });
}

// No size is passed for serial: the caller has to provide 256 bytes, as much as the %255s
// conversion may fill with its terminator.
extern "C" uint64_t instcomm_read_rack_sl_num(char* serial, const char* dir, const char* name) {
  if (serial == nullptr || dir == nullptr || name == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  return inst::CallGuarded(instcomm_status_error(INSTCOMM_E_NOMEM), [&, func = __func__]() -> uint64_t {
    const std::string path = std::string(dir) + name;
    inst::UniqueFile f(fopen(path.c_str(), "r"));
    if (!f) {
      // Taken before the trace call, which could overwrite errno.
      const int err = errno;
      INST_TRACE("ssds", "%s: Error! Can't open file %s (errno=%d: %s)\n", func, path.c_str(), err, strerror(err));
      return instcomm_status_errno(err);
    }
    char line[256];
    // Only the first line counts; an empty file fails here, before any parsing.
    if (fgets(line, sizeof line, f.get()) == nullptr) {
      INST_TRACE("ss", "%s: Error! Can't read file %s\n", func, path.c_str());
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    // The line holds fewer than 256 characters, so the word fits serial.
    const int matched = sscanf(line, "Rack Serial No: %255s\n", serial);
    // A line with another label gives 0 and one with nothing but whitespace after the prefix gives
    // EOF. In both cases serial has not been written.
    if (matched != 1) {
      INST_TRACE("ssd", "%s: Error! can't parse line %s (retval=%d)\n", func, line, matched);
      return instcomm_status_error(INSTCOMM_E_FAILED);
    }
    return 0;
  });
}
