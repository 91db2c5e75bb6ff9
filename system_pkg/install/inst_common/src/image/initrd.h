// Unpacking members of an initrd (a cpio archive of the newc format, plain or
// gzip/xz-compressed) taken from an untrusted image. libarchive reads it and
// writes the members in one pass, refusing by itself to write through a
// symbolic link or to an absolute or ".." path; every member, asked for or
// not, is also looked at by its written name first, and an archive with a
// member that would land outside the target directory is refused there.
#ifndef INST_IMAGE_INITRD_H
#define INST_IMAGE_INITRD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "image/cpio_scan.h"

namespace inst::image {

struct InitrdUnpack {
  enum Outcome { kDone, kRefused, kCommandFailed };
  Outcome outcome = kCommandFailed;
  int wait_status = -1;  // no command runs: -1 for a failed unpack
  std::string command;   // what was unpacked where, for the log
  std::string why;       // for kRefused
};

// Unpacks the members of initrd (a regular file) whose names match one of
// patterns (glob patterns as cpio takes them: '*' matches '/' too; none: every
// member) into dir; a failure's messages are appended to log_path. The work
// is done on a thread of its own with a working directory of its own: the
// process's never changes.
InitrdUnpack UnpackInitrd(const std::string &initrd, const std::vector<std::string> &patterns, const std::string &dir,
                          const std::string &log_path);

}  // namespace inst::image

#endif
