// calculate_md5sum against the md5sum tool, and inst_get_md5.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "runner/runner_test_support.h"

namespace {

// Checks the in-process digest, the exported tool wrapper and a direct md5sum run against each
// other on files made in a fresh directory. Md5Test creates that directory in SetUp and Make fills
// it, so each test starts with no files of its own. The second test covers refused arguments,
// names and unreadable paths, comparing most of them with kFailed.
const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

// Feeds the file through stdin, so its name never reaches md5sum's output. The path stands in
// single quotes and must hold none itself. If the tool gives nothing, the zeroed buffer yields an
// empty string beside the recorded failure.
std::string ToolDigest(const std::string &path) {
  const std::string cmd = "md5sum < '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  char buf[64] = {};
  if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) ADD_FAILURE() << "md5sum did not run";
  if (p != nullptr) pclose(p);
  return std::string(buf, strcspn(buf, " "));
}

class Md5Test : public inst_test::SystemPathsTest {
 protected:
  void SetUp() override {
    inst_test::SystemPathsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it is tested
    // here before anything is created.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/md5.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // Creates no directories: a name with a slash needs its directory made first. A sparse file
  // needs a size of at least 4, as the tail is placed at size - 4.
  std::string Make(const std::string &name, size_t size, bool sparse) {
    const std::string p = root_ + "/" + name;
    const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    if (sparse) {
      // A few bytes at both ends of a hole.
      EXPECT_EQ(pwrite(fd, "head", 4, 0), 4);
      // For 100,000,000 bytes the tail lands at offset 99,999,996; the unwritten middle reads as
      // zeros.
      EXPECT_EQ(pwrite(fd, "tail", 4, static_cast<off_t>(size - 4)), 4);
    } else {
      std::string data(size, '\0');
      // Gives 7, 138, 13 and so on, so neighbouring bytes differ and misplaced data would change
      // the digest.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
      EXPECT_EQ(write(fd, data.data(), size), static_cast<ssize_t>(size));
    }
    close(fd);
    return p;
  }
  std::string root_;
};

TEST_F(Md5Test, EqualsTheToolForEverySize) {
  const struct {
    const char *name;
    size_t size;
    bool sparse;
  } files[] = {
      {"zero", 0, false}, {"one", 1, false}, {"page-plus-one", 4097, false}, {"sparse-100M", 100u * 1000 * 1000, true}};
  // Only the sparse file is larger than one 64 KiB read, so it is the one that exercises repeated
  // updates.
  for (const auto &f : files) {
    const std::string p = Make(f.name, f.size, f.sparse);
    char out[33];
    ASSERT_EQ(calculate_md5sum(out, sizeof out, p.c_str()), 0u) << f.name;
    EXPECT_EQ(std::string(out), ToolDigest(p)) << f.name;
    char via_tool[33];
    EXPECT_EQ(inst_get_md5(p.c_str(), via_tool, sizeof via_tool), 0) << f.name;
    EXPECT_STREQ(via_tool, out) << f.name;
  }
  char out[33];
  ASSERT_EQ(calculate_md5sum(out, sizeof out, (root_ + "/zero").c_str()), 0u);
  // A fixed value, so one result is checked without relying on the tool.
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(Md5Test, RefusalsAndFailures) {
  const std::string p = Make("f", 10, false);
  char out[64];
  // The size passed decides, not the 64 bytes really there: 32 is refused and 33 is just enough.
  EXPECT_EQ(calculate_md5sum(out, 32, p.c_str()), kFailed);
  EXPECT_THAT(Log(), testing::HasSubstr("Buffer too small to hold md5sum value\n"));
  EXPECT_EQ(calculate_md5sum(out, 33, p.c_str()), 0u);
  EXPECT_EQ(strlen(out), 32u);
  EXPECT_EQ(calculate_md5sum(nullptr, 33, p.c_str()), instcomm_status_error(INSTCOMM_E_INVALID));
  EXPECT_EQ(calculate_md5sum(out, 33, (root_ + "/missing").c_str()), kFailed);
  // A file still being received ends in ".tmp"; ".tmp" elsewhere is a name.
  Make("part.tmp", 3, false);
  EXPECT_EQ(calculate_md5sum(out, 33, (root_ + "/part.tmp").c_str()), kFailed);
  ASSERT_EQ(mkdir((root_ + "/.tmp").c_str(), 0755), 0);
  const std::string inner = Make(".tmp/x", 3, false);
  EXPECT_EQ(calculate_md5sum(out, 33, inner.c_str()), 0u);
  // A read error is no end of file: a directory opens but cannot be read.
  EXPECT_EQ(calculate_md5sum(out, 33, root_.c_str()), kFailed);

  char tool[33] = "unchanged";
  // The text set above must survive, since inst_get_md5 writes out only after the command
  // succeeded.
  EXPECT_NE(inst_get_md5((root_ + "/missing").c_str(), tool, sizeof tool), 0);
  EXPECT_STREQ(tool, "unchanged");
}

}  // namespace
