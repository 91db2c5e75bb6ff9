// The common write path of the preference and rack serial files.
#ifndef INST_PREFS_PREFS_WRITE_H
#define INST_PREFS_PREFS_WRITE_H

#include <cstdint>
#include <string_view>

namespace inst::prefs {

// Replaces dir+name with content durably and logs a failure under func's name.
// Returns the status the exported writers return.
uint64_t WritePrefsFile(const char* func, const char* dir, const char* name, std::string_view content);

}  // namespace inst::prefs

#endif
