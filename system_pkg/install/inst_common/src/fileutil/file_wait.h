// Test setting of instcomm_check_file_exists_wait (not exported).
#ifndef INST_FILEUTIL_FILE_WAIT_H
#define INST_FILEUTIL_FILE_WAIT_H

#include <chrono>

namespace inst::fileutil::testing {
// The pause between two checks (1 s); tests shorten it.
void SetFileWaitInterval(std::chrono::milliseconds interval);
}  // namespace inst::fileutil::testing

#endif
