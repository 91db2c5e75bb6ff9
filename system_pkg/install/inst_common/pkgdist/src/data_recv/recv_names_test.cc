#include "recv_names.h"

#include <string>

#include <gtest/gtest.h>

namespace pkgdist::recv {
namespace {

struct NameCase {
  const char *name;
  NameFault want;
};

TEST(RecvNames, ShapeOfRelativeNames) {
  const NameCase cases[] = {
      {"a", NameFault::kNone},
      {"dir/sub/file.rpm", NameFault::kNone},
      {"..x/y..", NameFault::kNone},
      {".hidden", NameFault::kNone},
      {"", NameFault::kEmpty},
      {"/etc/passwd", NameFault::kAbsolute},
      {"a//b", NameFault::kEmptyComponent},
      {"a/", NameFault::kEmptyComponent},
      {"..", NameFault::kDotComponent},
      {"../x", NameFault::kDotComponent},
      {"a/../../x", NameFault::kDotComponent},
      {"a/./b", NameFault::kDotComponent},
      {".", NameFault::kDotComponent},
      {"a/..", NameFault::kDotComponent},
      {"new\nline", NameFault::kControlChar},
      {"tab\there", NameFault::kControlChar},
      {"del\x7f", NameFault::kControlChar},
      {"\x1b[31m", NameFault::kControlChar},
  };
  for (const NameCase &c : cases) EXPECT_EQ(CheckRelativeName(c.name), c.want) << "'" << c.name << "'";
}

TEST(RecvNames, LocationNamesFitTheirPathWithTheTempSuffix) {
  const std::string prefix = "/var/r/";                        // 7 characters
  const std::string fits(255 - prefix.size() - 4, 'n');        // 244: the ".tmp" path is 255
  EXPECT_EQ(CheckLocationName(prefix, fits, false), NameFault::kNone);
  EXPECT_EQ(CheckLocationName(prefix, fits + "n", false), NameFault::kTooLong);
  // In memory there is no ".tmp", but no '/' either.
  EXPECT_EQ(CheckLocationName("/shm_", std::string(250, 'm'), true), NameFault::kNone);
  EXPECT_EQ(CheckLocationName("/shm_", std::string(251, 'm'), true), NameFault::kTooLong);
  EXPECT_EQ(CheckLocationName("/shm_", "a/b", true), NameFault::kSlashInMemory);
  // A location never set refuses every file.
  EXPECT_EQ(CheckLocationName("", "a", false), NameFault::kEmpty);
  EXPECT_EQ(CheckLocationName(prefix, "../a", false), NameFault::kDotComponent);
}

TEST(RecvNames, LinkTargetsAreRelativeAndShort) {
  EXPECT_EQ(CheckLinkTarget("libfoo.so.1"), NameFault::kNone);
  EXPECT_EQ(CheckLinkTarget("sub/dir/file"), NameFault::kNone);
  EXPECT_EQ(CheckLinkTarget("/etc"), NameFault::kAbsolute);
  EXPECT_EQ(CheckLinkTarget("../../etc"), NameFault::kDotComponent);
  EXPECT_EQ(CheckLinkTarget(std::string(255, 't')), NameFault::kNone);
  EXPECT_EQ(CheckLinkTarget(std::string(256, 't')), NameFault::kTooLong);
  EXPECT_EQ(CheckLinkTarget(""), NameFault::kEmpty);
}

}  // namespace
}  // namespace pkgdist::recv
