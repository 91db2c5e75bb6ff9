// The rack serial file: one line naming the rack's serial number.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "instcomm_prefs.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "prefs_write.h"

namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace

extern "C" uint64_t instcomm_write_rack_sl_num(const char* serial, const char* dir, const char* name) {
  if (serial == nullptr || dir == nullptr || name == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 8, "s", "Storing rack serial number :%s \n", serial);
  try {
    return inst::prefs::WritePrefsFile(__func__, dir, name, std::string("Rack Serial No: ") + serial + "\n");
  } catch (...) {
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
}

extern "C" uint64_t instcomm_read_rack_sl_num(char* serial, const char* dir, const char* name) {
  if (serial == nullptr || dir == nullptr || name == nullptr) return instcomm_status_error(INSTCOMM_E_INVALID);
  std::string path;
  try {
    path = std::string(dir) + name;
  } catch (...) {
    return instcomm_status_error(INSTCOMM_E_NOMEM);
  }
  File f(fopen(path.c_str(), "r"));
  if (!f) {
    const int err = errno;
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 2, "ssds", "%s: Error! Can't open file %s (errno=%d: %s)\n",
                        __func__, path.c_str(), err, strerror(err));
    return instcomm_status_errno(err);
  }
  char line[256];
  if (fgets(line, sizeof line, f.get()) == nullptr) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 9, "ss", "%s: Error! Can't read file %s\n", __func__, path.c_str());
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  // The line holds fewer than 256 characters, so the word fits serial.
  const int matched = sscanf(line, "Rack Serial No: %255s\n", serial);
  if (matched != 1) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 10, "ssd", "%s: Error! can't parse line %s (retval=%d)\n", __func__,
                        line, matched);
    return instcomm_status_error(INSTCOMM_E_FAILED);
  }
  return 0;
}
