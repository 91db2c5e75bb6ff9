/*
 * Tries CheckLocationName with names on both sides of each rule, on disk and in memory. No file is
 * touched, since the check works on the strings alone.
 */
#include "recv_names.h"

#include <string>

#include <gtest/gtest.h>

namespace pkgdist::data_recv {
namespace {

TEST(RecvNames, NamesLeavingTheLocationAreRefused) {
  for (const char *name : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/", ".", "new\nline", "\x1b[31m"}) {
    EXPECT_EQ(CheckLocationName("/var/r/", name, false), NameFault::kUnsafe) << "'" << name << "'";
  }
  // Dots count only when they form a whole component, so "..x" and ".hidden" are ordinary names.
  for (const char *name : {"a", "dir/sub/file.rpm", "..x/y..", ".hidden"}) {
    EXPECT_EQ(CheckLocationName("/var/r/", name, false), NameFault::kNone) << name;
  }
}

TEST(RecvNames, LocationNamesFitTheirPathWithTheTempSuffix) {
  const std::string prefix = "/var/r/";                  // 7 characters
  const std::string fits(255 - prefix.size() - 4, 'n');  // 244: the ".tmp" path is 255
  EXPECT_EQ(CheckLocationName(prefix, fits, false), NameFault::kNone);
  EXPECT_EQ(CheckLocationName(prefix, fits + "n", false), NameFault::kTooLong);
  // In memory there is no ".tmp", but no '/' either.
  EXPECT_EQ(CheckLocationName("/shm_", std::string(250, 'm'), true), NameFault::kNone);
  // The prefix has 5 characters: 250 more reach the limit of 255 exactly, and 251 go one over.
  EXPECT_EQ(CheckLocationName("/shm_", std::string(251, 'm'), true), NameFault::kTooLong);
  EXPECT_EQ(CheckLocationName("/shm_", "a/b", true), NameFault::kSlashInMemory);
  // A location never set refuses every file.
  EXPECT_EQ(CheckLocationName("", "a", false), NameFault::kNoPrefix);
}

}  // namespace
}  // namespace pkgdist::data_recv
