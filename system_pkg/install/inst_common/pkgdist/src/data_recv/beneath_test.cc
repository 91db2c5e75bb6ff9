/*
 * Runs the calls of beneath.h on a real scratch directory and judges them both by the errno value
 * they return and by what a separate look at the disk shows. A test resolves a name under the root
 * to a Place, creating the root on the way, then passes that Place to a create, rename, link, stat
 * or unlink call. The teardown inspects what lies beside the root, so a call that strayed through
 * a link fails the test even when its own return value looked right.
 */
#include "beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "recv_test_dir.h"

namespace pkgdist::data_recv {
namespace {

using testing::ReadFile;
using testing::TestDir;
using testing::WriteFile;

// A storage root inside a scratch directory, and a canary beside it that no
// operation may touch.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash matters: text after the last slash of the prefix starts the file name, so
    // "root" would put "f" at "rootf", beside the canary. The directory itself is left for the
    // first creating resolve to make.
    root_ = dir_ / "root/";
    canary_ = dir_ / "canary";
    WriteFile(canary_, "canary");
    ASSERT_EQ(mkdir((dir_ / "outside").c_str(), 0755), 0);
  }
  void TearDown() override {
    EXPECT_EQ(ReadFile(canary_), "canary");
    struct stat st;
    // lstat exposes a canary that was swapped for a link, which the stat call would follow.
    ASSERT_EQ(lstat(canary_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~CurrentUmask());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "outside/f"));
  }
  // umask() has no form that just reads, so the mask of the whole process is zero between the two
  // calls.
  static mode_t CurrentUmask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
  }
  Place Resolve(const std::string &name, const std::string &suffix = "", bool create = true) {
    Place p;
    EXPECT_EQ(ResolvePlace(root_, name, suffix, create, &p), 0) << name;
    return p;
  }

  TestDir dir_;
  std::string root_;
  std::string canary_;
};

TEST_F(BeneathTest, MakesTheRootAndDirectoriesOnTheWay) {
  Place p = Resolve("a/b/c.rpm", ".tmp");
  EXPECT_EQ(p.leaf, "c.rpm.tmp");
  struct stat st;
  ASSERT_EQ(stat((root_ + "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~CurrentUmask());
}

TEST_F(BeneathTest, WithoutCreateAMissingDirectoryIsENOENT) {
  Place p;
  // Nothing has made the root yet, so it is missing as well as "a".
  EXPECT_EQ(ResolvePlace(root_, "a/b", "", false, &p), ENOENT);
}

TEST_F(BeneathTest, PrefixTextAfterTheLastSlashStartsTheName) {
  Place p = Resolve("a", "", true);
  Place q;
  ASSERT_EQ(ResolvePlace(root_ + "pre_", "x", "", true, &q), 0);
  EXPECT_EQ(q.leaf, "pre_x");
  inst::UniqueFd fd;
  ASSERT_EQ(CreateExclusive(q, 0644, &fd), 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "pre_x"));
}

TEST_F(BeneathTest, CreatedFilesGetTheirPermissionBitsExactly) {
  const mode_t old = umask(077);
  // File type, set-id and sticky bits are dropped and the permission bits kept: 0104755 gives 0755
  // and 01600 gives 0600. Under mask 077 a plain creation would turn 0644 into 0600, so the mask
  // must not decide the result.
  struct Case {
    mode_t sent;
    mode_t want;
  } cases[] = {{0100644, 0644}, {0104755, 0755}, {0102777, 0777}, {01600, 0600}, {0, 0}};
  for (const Case &c : cases) {
    Place p = Resolve("f");
    inst::UniqueFd fd;
    // From the second round on "f" already exists, so this also shows that creation replaces an
    // old file and its mode.
    ASSERT_EQ(CreateExclusive(p, c.sent, &fd), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << std::oct << c.sent;
  }
  // Has to precede the teardown, which derives the canary's expected mode from the current mask:
  // with 077 it would expect 0600 for a file made under the old mask.
  umask(old);
}

TEST_F(BeneathTest, APlantedTempLinkIsReplacedNotFollowed) {
  Place p = Resolve("name", ".tmp");
  // The link can be planted once Resolve has made the root. Were it followed, "data" would land in
  // the canary.
  ASSERT_EQ(symlink(canary_.c_str(), (root_ + "name.tmp").c_str()), 0);
  inst::UniqueFd fd;
  ASSERT_EQ(CreateExclusive(p, 0644, &fd), 0);
  ASSERT_EQ(write(fd.get(), "data", 4), 4);
  struct stat st;
  ASSERT_EQ(lstat((root_ + "name.tmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(root_ + "name.tmp"), "data");
}

TEST_F(BeneathTest, NoPathResolvesThroughALink) {
  Resolve("x");
  // A link the lead sent earlier, and one planted by someone else.
  ASSERT_EQ(symlink((dir_ / "outside").c_str(), (root_ + "d").c_str()), 0);
  ASSERT_EQ(symlink("../outside", (root_ + "rel").c_str()), 0);
  // "d/sub/f" would need a directory made behind the link. The emptiness check below catches such
  // an "outside/sub", which the teardown does not look for.
  for (const char *name : {"d/f", "rel/f", "d/sub/f"}) {
    Place p;
    EXPECT_EQ(ResolvePlace(root_, name, "", true, &p), ELOOP) << name;
    EXPECT_EQ(ResolvePlace(root_, name, "", false, &p), ELOOP) << name;
  }
  // Nothing was created through them.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside"));
}

TEST_F(BeneathTest, ParentComponentsNeverLeaveTheRoot) {
  Place p;
  // Which error comes back is left open here; just success is ruled out.
  EXPECT_NE(ResolvePlace(root_, "../outside/f", "", true, &p), 0);
  EXPECT_NE(ResolvePlace(root_, "a/../../outside/f", "", true, &p), 0);
  EXPECT_NE(ResolvePlace(root_, "..", "", true, &p), 0);
}

TEST_F(BeneathTest, ANonDirectoryOnTheWayIsENOTDIR) {
  Place f = Resolve("file");
  inst::UniqueFd fd;
  ASSERT_EQ(CreateExclusive(f, 0644, &fd), 0);
  Place p;
  EXPECT_EQ(ResolvePlace(root_, "file/x", "", true, &p), ENOTDIR);
}

TEST_F(BeneathTest, RenameReplacesAFileOrLinkButNotADirectory) {
  Place tmp = Resolve("f", ".tmp");
  Place fin = Resolve("f");
  inst::UniqueFd fd;
  ASSERT_EQ(CreateExclusive(tmp, 0600, &fd), 0);
  ASSERT_EQ(write(fd.get(), "new", 3), 3);
  WriteFile(root_ + "f", "old");
  // The source is given as a bare leaf name, so the temporary file has to sit in the same
  // directory as the final one.
  ASSERT_EQ(RenameInto(fin, tmp.leaf), 0);
  EXPECT_EQ(ReadFile(root_ + "f"), "new");
  EXPECT_FALSE(std::filesystem::exists(root_ + "f.tmp"));

  // A link at the final name is replaced itself; its target is left alone.
  ASSERT_EQ(CreateExclusive(tmp, 0600, &fd), 0);
  // symlink() fails with EEXIST on a taken name, so the file renamed above has to go first.
  ASSERT_EQ(unlink((root_ + "f").c_str()), 0);
  ASSERT_EQ(symlink(canary_.c_str(), (root_ + "f").c_str()), 0);
  ASSERT_EQ(RenameInto(fin, tmp.leaf), 0);
  struct stat st;
  ASSERT_EQ(lstat((root_ + "f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  ASSERT_EQ(mkdir((root_ + "d").c_str(), 0755), 0);
  Place dtmp = Resolve("d", ".tmp");
  Place dfin = Resolve("d");
  ASSERT_EQ(CreateExclusive(dtmp, 0600, &fd), 0);
  EXPECT_EQ(RenameInto(dfin, dtmp.leaf), EISDIR);
}

TEST_F(BeneathTest, StatSeesTheEntryItself) {
  Place p = Resolve("l");
  struct stat st;
  EXPECT_EQ(StatLeaf(p, &st), ENOENT);
  ASSERT_EQ(symlink(canary_.c_str(), (root_ + "l").c_str()), 0);
  ASSERT_EQ(StatLeaf(p, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(BeneathTest, LinksAreMadeAsSentAndReplaceWhatIsThere) {
  Place p = Resolve("sub/l");
  ASSERT_EQ(SymlinkLeaf(p, "target"), 0);
  char buf[64] = {};
  // readlink() returns the length and adds no terminator; the zeroed buffer and the byte held back
  // end the string.
  ASSERT_EQ(readlink((root_ + "sub/l").c_str(), buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "target");
  // A file, then a link, of that name are replaced.
  ASSERT_EQ(unlink((root_ + "sub/l").c_str()), 0);
  WriteFile(root_ + "sub/l", "file");
  ASSERT_EQ(SymlinkLeaf(p, "other"), 0);
  ASSERT_EQ(SymlinkLeaf(p, "third"), 0);
  // Without clearing, the 5 bytes of "third" written over "target" would read "thirdt".
  memset(buf, 0, sizeof buf);
  ASSERT_EQ(readlink((root_ + "sub/l").c_str(), buf, sizeof buf - 1), 5);
  EXPECT_STREQ(buf, "third");
}

TEST_F(BeneathTest, LinkTimesAreTheLinksOwn) {
  Place p = Resolve("l");
  ASSERT_EQ(symlink(canary_.c_str(), (root_ + "l").c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(canary_.c_str(), &before), 0);
  ASSERT_EQ(SetLeafTimes(p, 1000000), 0);
  struct stat st;
  ASSERT_EQ(lstat((root_ + "l").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
  ASSERT_EQ(stat(canary_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, before.st_mtime);
}

TEST_F(BeneathTest, ReopeningRefusesLinksAndOtherKinds) {
  Place l = Resolve("l");
  ASSERT_EQ(symlink(canary_.c_str(), (root_ + "l").c_str()), 0);
  inst::UniqueFd fd;
  EXPECT_EQ(OpenExisting(l, &fd), ELOOP);
  Place fifo = Resolve("fifo");
  ASSERT_EQ(mkfifo((root_ + "fifo").c_str(), 0600), 0);
  // A blocking read-only open of a FIFO waits for a writer, so an EINVAL here also shows that the
  // call does not hang.
  EXPECT_EQ(OpenExisting(fifo, &fd), EINVAL);
  Place missing = Resolve("missing");
  EXPECT_EQ(OpenExisting(missing, &fd), ENOENT);
}

TEST_F(BeneathTest, UnlinkRemovesTheEntryNotItsTarget) {
  Place p = Resolve("l");
  ASSERT_EQ(symlink(canary_.c_str(), (root_ + "l").c_str()), 0);
  EXPECT_EQ(UnlinkLeaf(p), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root_ + "l")));
  EXPECT_EQ(UnlinkLeaf(p), ENOENT);
}

}  // namespace
}  // namespace pkgdist::data_recv
