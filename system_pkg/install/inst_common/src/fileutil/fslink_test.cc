// Directory chains and links on real trees.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "instcomm_fileutil.h"
#include "instcomm_status.h"

namespace {

// Checks on real directories how instcomm_create_filepath_dirs builds the chain leading to a file
// and how inst_symlink places a link at the end of such a chain. Each test works below a new
// directory in /tmp that TearDown deletes. The type checks use lstat, so a link to a directory
// does not pass for a directory. Tests that expect a certain errno set it to 0 first, so an old
// value can't satisfy them.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fslink.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    if (!root_.empty()) (void)!system(("rm -rf '" + root_ + "'").c_str());
  }
  std::string P(const std::string &rel) const { return root_ + "/" + rel; }
  static bool IsDir(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  static bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static void Touch(const std::string &p) { close(open(p.c_str(), O_CREAT | O_WRONLY, 0644)); }
  // The function takes a writable char pointer, so it gets a local copy of the path.
  int Dirs(const std::string &rel) {
    std::string p = P(rel);
    return instcomm_create_filepath_dirs(p.data());
  }
  std::string root_;
};

TEST_F(TreeTest, CreatesTheChainButNotTheFile) {
  // What follows the last slash is the file name and is not created, so "d/e/f/" makes all three
  // directories. Empty and "." components are passed over: "g//h/./i/x" gives g, g/h and g/h/i.
  const struct {
    const char *path;
    const char *dirs[3];
    const char *absent;
  } cases[] = {
      {"a/b/c/file", {"a", "a/b", "a/b/c"}, "a/b/c/file"},
      {"d/e/f/", {"d", "d/e", "d/e/f"}, nullptr},
      {"g//h/./i/x", {"g", "g/h", "g/h/i"}, "g/h/i/x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Dirs(c.path), 0) << c.path;
    for (const char *d : c.dirs) EXPECT_TRUE(IsDir(P(d))) << c.path << ": " << d;
    if (c.absent != nullptr) {
      EXPECT_FALSE(Exists(P(c.absent))) << c.path;
    }
  }
  EXPECT_EQ(instcomm_create_filepath_dirs(nullptr), 0);
  // Relative to the working directory as well.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char rel[] = "r1/r2/name";
  EXPECT_EQ(instcomm_create_filepath_dirs(rel), 0);
  EXPECT_TRUE(IsDir(P("r1/r2")));
  // The call must leave the caller's path unchanged.
  EXPECT_STREQ(rel, "r1/r2/name");
  // The working directory belongs to the whole process, so it is moved out before TearDown deletes
  // the tree.
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(TreeTest, LinkInTheChainBecomesADirectory) {
  ASSERT_EQ(mkdir(P("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("a").c_str(), 0755), 0);
  ASSERT_EQ(symlink(P("elsewhere").c_str(), P("a/link").c_str()), 0);
  // The link at a/link is removed and a real directory is made in its place, so sub ends up below
  // a/link.
  EXPECT_EQ(Dirs("a/link/sub/file"), 0);
  EXPECT_TRUE(IsDir(P("a/link")));
  struct stat st;
  ASSERT_EQ(stat(P("a/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(Exists(P("elsewhere/sub")));  // nothing went through the link
}

TEST_F(TreeTest, FileInTheChainFails) {
  ASSERT_EQ(mkdir(P("a").c_str(), 0755), 0);
  Touch(P("a/file"));
  errno = 0;
  // a/file is left as it is, and the failure comes one step later, when a/file/b can't be made
  // below a regular file.
  EXPECT_EQ(Dirs("a/file/b/x"), -1);
  EXPECT_EQ(errno, ENOTDIR);
  struct stat st;
  ASSERT_EQ(lstat(P("a/file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(TreeTest, DotDotAndOverlongPathsAreRefused) {
  for (const char *rel : {"a/../b/x", "../escape/x", "a/..", "a/b/../../../x"}) {
    errno = 0;
    EXPECT_EQ(Dirs(rel), -1) << rel;
    EXPECT_EQ(errno, EINVAL) << rel;
  }
  // The whole path is checked before the first mkdir, so even the leading "a" of a refused path is
  // not created.
  EXPECT_FALSE(Exists(P("a")));
  EXPECT_FALSE(Exists(root_ + "/../escape"));

  std::string longp = P("");
  while (longp.size() < 4097) longp += "d/";
  // 4097 characters is one more than the longest accepted path.
  longp.resize(4097);
  errno = 0;
  EXPECT_EQ(instcomm_create_filepath_dirs(longp.data()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_FALSE(Exists(P("d")));  // no directory made for a cut name
  // A name with ".." inside a component is an ordinary name.
  EXPECT_EQ(Dirs("a..b/..c/x"), 0);
  EXPECT_TRUE(IsDir(P("a..b/..c")));
}

TEST_F(TreeTest, SymlinkCases) {
  // New, into a missing chain.
  EXPECT_EQ(inst_symlink("/target/one", P("x/y/link").c_str()), 0u);
  char buf[64] = {};
  ASSERT_GT(readlink(P("x/y/link").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/target/one");
  // Over a link and over a file.
  EXPECT_EQ(inst_symlink("/target/two", P("x/y/link").c_str()), 0u);
  Touch(P("x/file"));
  EXPECT_EQ(inst_symlink("/target/three", P("x/file").c_str()), 0u);
  struct stat st;
  ASSERT_EQ(lstat(P("x/file").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Over a directory: refused with the errno form of EEXIST.
  ASSERT_EQ(mkdir(P("x/dir").c_str(), 0755), 0);
  errno = 0;
  // A directory is never replaced, unlike the link and the file above, and errno matches the
  // returned status.
  EXPECT_EQ(inst_symlink("/target", P("x/dir").c_str()), instcomm_status_errno(EEXIST));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(IsDir(P("x/dir")));
  // Through a ".." the chain is not made.
  EXPECT_EQ(inst_symlink("/t", P("x/../nope/l").c_str()), instcomm_status_errno(ENOENT));
  // The caller sees ENOENT from the missing nope directory, not the EINVAL with which the chain is
  // refused.
  EXPECT_FALSE(Exists(P("nope")));
}

}  // namespace
