// The base's guards against real directories and mounts: each is undone on
// every way out of its scope, and what cannot be undone is reported, not
// assumed done.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file_ops.h"
#include "base/mount_points.h"
#include "base/scoped_mount.h"
#include "base/unique_fd.h"
#include "base/work_dir.h"
#include "private_mounts.h"

namespace {

namespace fs = std::filesystem;

constexpr const char kTop[] = "/tmp/guards";

class GuardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    ASSERT_TRUE(inst_test::MountTmpfs(kTop));
  }
  void TearDown() override {
    if (inst_test::HavePrivateMounts()) (void)umount2(kTop, MNT_DETACH);
  }
  static std::string At(const std::string &name) { return std::string(kTop) + "/" + name; }
};

void Fill(const inst::WorkDir &d) {
  fs::create_directories(d.File("sub/deeper"));
  std::ofstream(d.File("sub/deeper/f")) << "x";
  std::ofstream(d.File("name with\nnewline")) << "x";
}

TEST_F(GuardsTest, WorkDirGoesOnEveryWayOut) {
  std::ofstream(At("outside")) << "kept";
  // Each way out of the owner's scope; the link out of the directory must not
  // be followed by the removal.
  enum Exit { kEnd, kEarlyReturn, kThrow };
  for (Exit exit : {kEnd, kEarlyReturn, kThrow}) {
    std::string path;
    auto run = [&]() -> int {
      inst::WorkDir d;
      EXPECT_EQ(d.Make(At("w.XXXXXX")), 0);
      path = d.path();
      Fill(d);
      fs::create_directory_symlink(kTop, d.File("link_out"));
      if (exit == kEarlyReturn) return 1;
      if (exit == kThrow) throw std::runtime_error("out");
      return 0;
    };
    try {
      (void)run();
    } catch (const std::runtime_error &) {
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << exit;
    EXPECT_TRUE(fs::exists(At("outside"))) << exit;
  }
}

TEST_F(GuardsTest, WorkDirReleasedOrNeverMade) {
  std::string kept;
  {
    inst::WorkDir d;
    ASSERT_EQ(d.Make(At("w.XXXXXX")), 0);
    kept = d.Release();
    EXPECT_FALSE(d.made());
  }
  EXPECT_TRUE(fs::is_directory(kept));
  inst::WorkDir none;
  errno = 0;
  EXPECT_EQ(none.Make(At("missing/w.XXXXXX")), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(none.made());
  EXPECT_EQ(none.Remove(), 0);
}

// A mount at the directory or anywhere below it keeps the directory and what
// the mount holds; the owner is told.
TEST_F(GuardsTest, WorkDirHoldingAMountStays) {
  for (const char *where : {"", "/sub/mnt"}) {
    std::vector<std::pair<std::string, int>> told;
    std::string path, mnt;
    {
      inst::WorkDir d([&](const std::string &p, int err) { told.emplace_back(p, err); });
      ASSERT_EQ(d.Make(At("w.XXXXXX")), 0);
      path = d.path();
      mnt = path + where;
      fs::create_directories(mnt);
      ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr), 0);
      std::ofstream(mnt + "/on_mount") << "x";
    }
    ASSERT_EQ(told.size(), 1u) << where;
    EXPECT_EQ(told[0].first, path);
    EXPECT_EQ(told[0].second, EBUSY);
    EXPECT_TRUE(fs::exists(mnt + "/on_mount")) << where;
    ASSERT_EQ(umount(mnt.c_str()), 0);
  }
}

TEST_F(GuardsTest, MountGoesOnEveryWayOut) {
  const std::string mnt = At("m");
  fs::create_directory(mnt);
  for (bool thrown : {false, true}) {
    try {
      inst::ScopedMount m;
      ASSERT_EQ(m.Mount("tmpfs", mnt, "tmpfs", 0), 0);
      ASSERT_TRUE(inst::IsMountPoint(mnt));
      // A file held open keeps the mount busy: it is detached, still gone.
      inst::UniqueFd busy(open((mnt + "/f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
      ASSERT_TRUE(busy.valid());
      if (thrown) throw std::runtime_error("out");
    } catch (const std::runtime_error &) {
    }
    EXPECT_FALSE(inst::IsMountPoint(mnt)) << thrown;
  }
}

// Two mounts stacked on one directory: the scope's (on top) goes, the one
// below stays, and the directory still being a mount point is reported.
TEST_F(GuardsTest, MountThatStaysIsReported) {
  const std::string mnt = At("m");
  fs::create_directory(mnt);
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr), 0);
  std::ofstream(mnt + "/below") << "x";
  std::vector<int> told;
  {
    inst::ScopedMount m([&](const std::string &dir, int err) {
      EXPECT_EQ(dir, mnt);
      told.push_back(err);
    });
    ASSERT_EQ(m.Mount("tmpfs", mnt, "tmpfs", 0), 0);
    EXPECT_FALSE(fs::exists(mnt + "/below"));
  }
  EXPECT_EQ(told, std::vector<int>{0});  // umount itself went
  EXPECT_TRUE(fs::exists(mnt + "/below"));
  EXPECT_TRUE(inst::IsMountPoint(mnt));
  inst::ScopedMount again;
  again.Hold(mnt);
  EXPECT_EQ(again.Unmount(), 0);
  EXPECT_FALSE(inst::IsMountPoint(mnt));
}

// The shell's file commands done with system calls: what each does with the
// cases a shell would have handled for it.
TEST_F(GuardsTest, FileWorkWithoutAShell) {
  // mkdir -p: every missing level, an existing one is fine, a file in the way
  // is not.
  EXPECT_EQ(inst::MakeDirs(At("a/b c/d")), 0);
  EXPECT_EQ(inst::MakeDirs(At("a/b c/d/")), 0);
  EXPECT_TRUE(fs::is_directory(At("a/b c/d")));
  std::ofstream(At("file")) << "x";
  EXPECT_EQ(inst::MakeDirs(At("file/sub")), ENOTDIR);
  EXPECT_EQ(inst::MakeDirs(At("file")), ENOTDIR);

  // cp: into a directory under the source's name, the mode kept; a FIFO is
  // refused at once instead of hanging; O_NOFOLLOW refuses a link.
  std::ofstream(At("src")) << "payload";
  ASSERT_EQ(chmod(At("src").c_str(), 0640), 0);
  EXPECT_EQ(inst::CopyFile(At("src"), At("a")), 0);
  EXPECT_EQ(inst::CopyFile(At("src"), At("copy")), 0);
  for (const char *to : {"a/src", "copy"}) {
    std::ifstream in(At(to));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload") << to;
    EXPECT_EQ(fs::status(At(to)).permissions() & fs::perms::all, fs::perms(0640)) << to;
  }
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
  EXPECT_EQ(inst::CopyFile(At("fifo"), At("fifo_copy")), EINVAL);
  fs::create_symlink(At("src"), At("link"));
  EXPECT_EQ(inst::CopyFile(At("link"), At("via_link"), O_NOFOLLOW), ELOOP);
  EXPECT_EQ(inst::CopyFile(At("missing"), At("x")), ENOENT);

  // rm -f pattern: files go, a directory stays and is a failure; rm -rf
  // pattern takes the directory too; no match is no failure.
  fs::create_directories(At("r/rpm_dir/in"));
  std::ofstream(At("r/rpm_a")) << "x";
  std::ofstream(At("r/other")) << "x";
  EXPECT_EQ(inst::RemoveMatching(At("r/rpm_*"), false), EISDIR);
  EXPECT_FALSE(fs::exists(At("r/rpm_a")));
  EXPECT_TRUE(fs::exists(At("r/rpm_dir/in")));
  EXPECT_EQ(inst::RemoveMatching(At("r/rpm_*"), true), 0);
  EXPECT_FALSE(fs::exists(At("r/rpm_dir")));
  EXPECT_TRUE(fs::exists(At("r/other")));
  EXPECT_EQ(inst::RemoveMatching(At("r/none_*"), false), 0);
}

TEST(MountPoints, EscapesReadRight) {
  const std::string text =
      "22 1 0:21 / / rw - tmpfs t rw\n"
      "23 22 0:22 / /a\\040b rw - tmpfs t rw\n"
      "24 22 0:23 / /tab\\011nl\\012bs\\134end rw - tmpfs t rw\n"
      "25 22 0:24 / /not\\9escape\\04 rw - tmpfs t rw\n"
      "short line\n"
      "26 22 0:25 /x /last";
  EXPECT_EQ(inst::ParseMountPoints(text),
            (std::vector<std::string>{"/", "/a b", "/tab\tnl\nbs\\end", "/not\\9escape\\04", "/last"}));
}

TEST_F(GuardsTest, MountPointWithBlanksIsFound) {
  const std::string mnt = At("a b");
  fs::create_directories(mnt + "/in");
  fs::create_directories(At("a"));
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, nullptr), 0);
  fs::create_directories(mnt + "/in");
  EXPECT_TRUE(inst::IsMountPoint(mnt));
  EXPECT_TRUE(inst::IsMountPoint(mnt + "/"));
  EXPECT_FALSE(inst::IsMountPoint(mnt + "/in"));
  EXPECT_FALSE(inst::IsMountPoint(At("a")));  // a prefix of the name only
  EXPECT_FALSE(inst::HoldsMount(At("a")));
  EXPECT_TRUE(inst::HoldsMount(kTop));
  EXPECT_FALSE(inst::IsMountPoint(At("missing")));
  ASSERT_EQ(umount(mnt.c_str()), 0);
  EXPECT_FALSE(inst::HoldsMount(At("a b")));
}

}  // namespace
