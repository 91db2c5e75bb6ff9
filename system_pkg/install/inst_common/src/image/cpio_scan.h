// A look at the members of a cpio archive (newc, as initrds are written)
// before any is extracted: cpio writes through a symbolic link that an earlier
// member of the same archive made, and keeps ".." in names, so an initrd taken
// from an untrusted image is refused when a member could land outside the
// directory it is unpacked in.
#ifndef INST_IMAGE_CPIO_SCAN_H
#define INST_IMAGE_CPIO_SCAN_H

#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace inst::image {

struct CpioScan {
  enum Result { kSafe, kUnsafe, kNotCpio };
  Result result = kNotCpio;
  std::string member;  // the first member that made it unsafe
  size_t members = 0;
};

// Reads a newc archive from in (to its trailer or end).
CpioScan ScanCpio(FILE *in);

// The same over bytes held in memory.
CpioScan ScanCpio(std::string_view bytes);

// Whether a member name stays inside the extraction directory by itself: not
// empty, not absolute, no ".." component.
bool SafeMemberName(std::string_view name);

}  // namespace inst::image

#endif
