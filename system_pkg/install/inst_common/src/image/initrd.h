// Unpacking members of an initrd (a gzip'd or plain cpio archive) taken from an
// untrusted image: the archive is looked at first and refused when a member
// would land outside the target directory, then cpio unpacks the members that
// match into the target with absolute names made relative.
#ifndef INST_IMAGE_INITRD_H
#define INST_IMAGE_INITRD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "image/cpio_scan.h"

namespace inst::image {

// The initrd (a regular file, gzip'd or plain) scanned through "zcat -f".
CpioScan ScanInitrd(const std::string &path);

struct InitrdUnpack {
  enum Outcome { kDone, kRefused, kCommandFailed };
  Outcome outcome = kCommandFailed;
  int wait_status = -1;   // of the unpack command
  std::string command;    // as run
  std::string why;        // for kRefused
};

// Unpacks the members of initrd that match patterns (cpio glob patterns, each
// handed over as one word) into dir; cpio's messages are appended to log_path.
InitrdUnpack UnpackInitrd(const std::string &initrd, const std::vector<std::string> &patterns,
                          const std::string &dir, const std::string &log_path);

}  // namespace inst::image

#endif
