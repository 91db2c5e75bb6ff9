// Test markers of the load path: files that force a failure. Only a regular
// file of root's counts, so nobody else can steer a run through /tmp.
#ifndef INST_LDPATH_LDPATH_MARKERS_H
#define INST_LDPATH_LDPATH_MARKERS_H

#include <sys/stat.h>
#include <unistd.h>

namespace inst::ldpath {

inline constexpr const char kMarkerParse[] = "/tmp/err_msg_UT_stub_in_rpm_cmd_parse";
inline constexpr const char kMarkerParseAssert[] = "/tmp/err_msg_UT_stub_assert_in_rpm_cmd_parse";
inline constexpr const char kMarkerFileOpen[] = "/tmp/err_msg_UT_stub_in_ldpath_file_open";
inline constexpr const char kMarkerLoadList[] = "/tmp/err_msg_UT_stub_load_files_from_ldpath";

inline bool RootMarkerPresent(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// True (and the marker gone) when the marker was there.
inline bool TakeRootMarker(const char *path) {
  if (!RootMarkerPresent(path)) return false;
  unlink(path);
  return true;
}

}  // namespace inst::ldpath

#endif
