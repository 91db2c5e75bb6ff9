// Images for the install side's tests: ISO images built with genisoimage from a
// tree of files, initrds (newc cpio, gzip'd or plain) written member by member,
// and the `mount` stand-in for kernels that cannot mount ISO 9660.
#ifndef INST_TESTKIT_IMAGE_KIT_H
#define INST_TESTKIT_IMAGE_KIT_H

#include <string>
#include <vector>

#include "install_kit.h"

namespace inst_test {

// The install kit, and when the kernel cannot mount an ISO 9660 image (tried
// once with a tiny image), the `mount` stand-in first in PATH. "" on success.
const std::string& EnterImageKit();

// Whether mounts of ISO images go through the stand-in.
bool IsoMountStandIn();

// A file of a tree or a member of an archive.
struct TreeEntry {
  enum Kind { kFile, kDir, kLink };
  std::string path;  // relative (archives may hold any name)
  std::string data;  // content of a file, target of a link
  Kind kind = kFile;
};

// Writes the entries below dir (made as needed). "" on success.
std::string WriteTree(const std::string& dir, const std::vector<TreeEntry>& entries);

// An ISO 9660 image with Rock Ridge names of the tree at dir. "" on success.
std::string MakeIso(const std::string& dir, const std::string& iso);

// A newc cpio archive of the entries, in order, names as given (absolute and
// ".." names included), gzip'd when asked. "" on success.
std::string MakeInitrd(const std::vector<TreeEntry>& entries, const std::string& path, bool gzip);

// Mount points at or below prefix (from /proc/self/mountinfo).
std::vector<std::string> MountsUnder(const std::string& prefix);

// Names in dir that begin with prefix.
std::vector<std::string> EntriesStartingWith(const std::string& dir, const std::string& prefix);

// MD5 of a file as md5sum prints it ("" when unreadable).
std::string Md5Of(const std::string& path);

}  // namespace inst_test

#define REQUIRE_IMAGE_KIT()                                                                        \
  do {                                                                                             \
    if (!::inst_test::HavePrivateMounts()) GTEST_SKIP() << ::inst_test::PrivateMountsSkipReason(); \
    ASSERT_EQ(::inst_test::EnterImageKit(), "");                                                   \
  } while (0)

#endif
