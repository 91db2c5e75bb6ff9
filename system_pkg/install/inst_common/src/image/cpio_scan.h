// A look at the members of a cpio archive (newc, as initrds are written)
// before any is extracted: cpio writes through a symbolic link that an earlier
// member of the same archive made, and keeps ".." in names, so an initrd taken
// from an untrusted image is refused when a member could land outside the
// directory it is unpacked in.
#ifndef INST_IMAGE_CPIO_SCAN_H
#define INST_IMAGE_CPIO_SCAN_H

#include <stddef.h>
#include <stdio.h>

#include <set>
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

// A member's name as extractors write it: the header's name field up to its
// first NUL (cpio and libarchive both cut it there), the rest never seen.
std::string_view WrittenName(std::string_view field);

// Follows the members of one archive in order, as they would be written.
class MemberGuard {
 public:
  // Whether the member (its written name) stays inside the directory: a safe
  // name, not below a link an earlier member made. A link is remembered.
  bool Admit(std::string_view name, bool is_link);

 private:
  std::set<std::string> links_;
};

}  // namespace inst::image

#endif
