// Disk space and file sizes on real file systems mounted for the test: tmpfs
// mounts of known sizes, and a 1K-block ext2 image for exact free-space edges.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>

#include "gtest/gtest.h"
#include "instcomm_disk.h"
#include "instcomm_status.h"
#include "disk_settings.h"
#include "private_mounts.h"
#include "stage.h"

namespace {

namespace fs = std::filesystem;

// Writes a file of exactly kb KiB of real (not sparse) data.
void WriteKb(const std::string& path, long kb) {
  // O_TRUNC empties a file that is already there, and with kb 0 the loop writes nothing, so the
  // call just leaves an empty file.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string block(1024, 'z');
  // A full file system gives a short write or -1, and either fails here. The ASSERT leaves only
  // this helper; the calling test carries on.
  for (long i = 0; i < kb; ++i) ASSERT_EQ(write(fd, block.data(), block.size()), 1024) << path;
  ASSERT_EQ(close(fd), 0);
}

// f_bavail counts blocks of f_frsize bytes, so the product is bytes and the division gives whole
// KB. It asks statvfs directly, so a test can confirm its setup without the functions it is
// testing. A failed statvfs gives -1.
long AvailKb(const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.f_bavail * st.f_frsize / 1024);
}

// The fifth blank-separated field of a mountinfo line is the mount point. The comparison is on
// exact text, so path must be absolute and without a trailing slash; the kernel writes blanks in
// that field as octal escapes.
bool IsMountPoint(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    f >> id >> parent >> dev >> root >> point;
    if (point == path) return true;
  }
  return false;
}

// Returns the wait status from system(), so 0 means that the shell ran and the whole command
// succeeded.
int Shell(const std::string& cmd) { return system(cmd.c_str()); }

// The tests mount over fixed system paths such as /tmp and /install and leave most of those mounts
// in place when they end, so SetUp makes its demand for private mounts before any test body runs.
// A later test can find an earlier one's mounts still there.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_PRIVATE_MOUNTS(); }
};

// Walks free space down to the 10240 KB minimum: 12288 KB less a 2048 KB file is exactly 10240 and
// passes, and one further page fails.
TEST_F(DiskTest, SpaceCheckOnATwelveMegabyteTmpfs) {
  const std::string dir = "/var/log/space12";
  ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=12m"));
  int avail = 0;
  ASSERT_EQ(instcomm_get_avail_disk_space_in_kb(dir.c_str(), &avail), 0u);
  EXPECT_EQ(avail, 12288);
  // The same space in bytes: 12288 * 1024 = 12582912.
  EXPECT_EQ(instcomm_get_free_disk_space(dir.c_str()), 12582912u);

  WriteKb(dir + "/fill", 2048);
  char msg[256] = "";
  EXPECT_EQ(instcomm_check_and_report_disk_space_err(dir.c_str(), msg, sizeof msg), 0u);
  // A successful check does not write to the message buffer, so it still holds its initial empty
  // string.
  EXPECT_STREQ(msg, "");
  // tmpfs counts whole 4 KiB pages: one more page leaves 10236 KB.
  WriteKb(dir + "/page", 4);
  EXPECT_EQ(instcomm_check_and_report_disk_space_err(dir.c_str(), msg, sizeof msg),
            INSTCOMM_ERROR(INSTCOMM_E_LOW_SPACE));
  EXPECT_STREQ(
      msg,
      "Available free space in /var/log/space12 is 10236 KB. At least 10240 KB required in /var/log/space12 to "
      "proceed install operation");
  // The message is cut to the caller's buffer and stays terminated.
  char small[16];
  // Filling the buffer with 'x' removes any zero byte that could end the string by chance, so the
  // length below depends on the terminator written by the call.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(instcomm_check_and_report_disk_space_err(dir.c_str(), small, sizeof small),
            INSTCOMM_ERROR(INSTCOMM_E_LOW_SPACE));
  // Sixteen bytes hold 15 characters and the terminator.
  EXPECT_EQ(strlen(small), 15u);
}

// Checks both sides of the limit one kilobyte apart, a step that tmpfs with its 4 KiB pages cannot
// make: 10240 KB passes and 10239 KB does not.
TEST_F(DiskTest, SpaceCheckAtTheExactKilobyteEdge) {
  // An ext2 file system of 1 KiB blocks can be brought to 10240 and 10239 KB.
  const std::string work = "/var/log/edge";
  ASSERT_TRUE(inst_test::MountTmpfs(work, "size=32m"));
  const std::string img = work + "/fs.img", mnt = work + "/mnt";
  // The image is a regular file, which mkfs accepts quietly with -F. With -m 0 no blocks are
  // reserved for root, so the space available to ordinary users is all the free space.
  ASSERT_EQ(Shell("truncate -s 12M " + img + " && mkfs.ext2 -q -F -b 1024 -m 0 " + img), 0);
  fs::create_directories(mnt);
  ASSERT_EQ(Shell("mount -o loop " + img + " " + mnt), 0) << "loop mount of an ext2 image failed";
  // Bring free space down to exactly 10240 KB: a file of k KiB takes k blocks
  // up to 12 KiB and k + 1 beyond (its indirect block) for small k.
  for (int i = 0; AvailKb(mnt) > 10240 && i < 50; ++i) {
    const long over = AvailKb(mnt) - 10240;
    // A large step holds back 200 KB to leave room for the extra indirect blocks of a big file.
    // With 1500 KB over, it writes 1300 KB, which takes 1307 blocks; the remaining 193 are met by
    // a 192 KB file and its one indirect block.
    const long kb = over <= 12 ? over : over > 200 ? over - 200 : over - 1;
    WriteKb(mnt + "/f" + std::to_string(i), kb);
  }
  ASSERT_EQ(AvailKb(mnt), 10240);
  char msg[256] = "";
  EXPECT_EQ(instcomm_check_and_report_disk_space_err(mnt.c_str(), msg, sizeof msg), 0u);
  // A 1 KiB file needs one direct block and no indirect one, so free space drops by exactly 1 KB.
  WriteKb(mnt + "/one_more", 1);
  ASSERT_EQ(AvailKb(mnt), 10239);
  EXPECT_EQ(instcomm_check_and_report_disk_space_err(mnt.c_str(), msg, sizeof msg),
            INSTCOMM_ERROR(INSTCOMM_E_LOW_SPACE));
  EXPECT_EQ(std::string(msg), "Available free space in " + mnt + " is 10239 KB. At least 10240 KB required in " + mnt +
                                  " to proceed install operation");
  // A plain umount fails with EBUSY while a file inside is open, so success also shows that no
  // descriptor was left there.
  EXPECT_EQ(umount(mnt.c_str()), 0);
}

// A missing path is reported in two ways: the getter succeeds and stores -1, while the check turns
// that -1 into an access error with a message. The second half shows that the skip marker counts
// only when root owns it.
TEST_F(DiskTest, SpaceCheckRefusesMissingPathsAndHonoursOnlyRootMarkers) {
  // The empty tmpfs hides any marker that already exists in /tmp, which would otherwise make the
  // checks below return 0.
  ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
  char msg[256] = "";
  int avail = 0;
  EXPECT_EQ(instcomm_get_avail_disk_space_in_kb("/no/such/path", &avail), 0u);
  EXPECT_EQ(avail, -1);
  EXPECT_EQ(instcomm_check_and_report_disk_space_err("/no/such/path", msg, sizeof msg),
            INSTCOMM_ERROR(INSTCOMM_E_ACCESS));
  EXPECT_THAT(std::string(msg), testing::HasSubstr("/no/such/path"));
  EXPECT_EQ(instcomm_check_and_report_disk_space_err(nullptr, msg, sizeof msg), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
  EXPECT_EQ(instcomm_get_avail_disk_space_in_kb("/", nullptr), INSTCOMM_ERROR(INSTCOMM_E_INVALID));

  const char* marker = "/tmp/inst_debug_skip_disk_space_check";
  WriteKb(marker, 0);
  // 4321 is just a user other than root. The marker exists from here on, yet the missing path must
  // still be refused.
  ASSERT_EQ(chown(marker, 4321, 4321), 0);
  EXPECT_EQ(instcomm_check_and_report_disk_space_err("/no/such/path", msg, sizeof msg),
            INSTCOMM_ERROR(INSTCOMM_E_ACCESS))
      << "a marker another user could plant was honoured";
  ASSERT_EQ(chown(marker, 0, 0), 0);
  // With root as owner the marker is honoured before the path is looked at, so even a missing path
  // gives 0.
  EXPECT_EQ(instcomm_check_and_report_disk_space_err("/no/such/path", msg, sizeof msg), 0u);
}

// Covers the two ways of handling sizes here: an int result that turns to -1 when the size does
// not fit, and a 64-bit sum that must keep its full width.
TEST_F(DiskTest, FileSizesAreSixtyFourBitInsideAndNeverWrapped) {
  const std::string dir = "/var/log/sizes";
  ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=8m"));
  std::ofstream(dir + "/small") << std::string(1234, 'a');
  EXPECT_EQ(instcomm_get_file_size_on_disk((dir + "/small").c_str()), 1234);
  EXPECT_EQ(instcomm_get_file_size_on_disk((dir + "/missing").c_str()), -1);
  std::ofstream(dir + "/sparse").close();
  ASSERT_EQ(truncate((dir + "/sparse").c_str(), 3LL << 30), 0);  // 3 GiB, sparse
  // 3 GiB is 3221225472, above INT_MAX; cut to 32 bits it would come out as -1073741824 instead of
  // the expected -1.
  EXPECT_EQ(instcomm_get_file_size_on_disk((dir + "/sparse").c_str()), -1);

  struct Delta {
    uint64_t base, unit;
    uint32_t count;
    uint64_t want;
  };
  // 100 + 4096 * 3 is 12388. The third row has a product of 2^33, which 32-bit arithmetic would
  // lose, and the last reaches 2^64 - 2^32 + 5, which still fits in 64 bits.
  for (const Delta d :
       {Delta{0, 0, 0, 0}, Delta{100, 4096, 3, 12388}, Delta{1ull << 40, 1ull << 31, 4, (1ull << 40) + (1ull << 33)},
        Delta{5, 4294967296ull, 4294967295u, 5 + 4294967296ull * 4294967295ull}}) {
    EXPECT_EQ(instcomm_get_file_delta_size_on_disk(d.base, d.unit, d.count), d.want);
  }
}

// Only regular files directly in the directory compete: b wins with 300 bytes, although sub/huge
// has 5000 and the link points to a file of 9000.
TEST_F(DiskTest, LargestFileScansWithoutChangingDirectoryOrFollowingLinks) {
  const std::string dir = "/var/log/largest";
  ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=8m"));
  fs::create_directories(dir + "/d/sub");
  std::ofstream(dir + "/d/a") << std::string(100, 'a');
  std::ofstream(dir + "/d/b") << std::string(300, 'b');
  std::ofstream(dir + "/d/sub/huge") << std::string(5000, 'h');
  std::ofstream(dir + "/outside") << std::string(9000, 'o');
  fs::create_symlink(dir + "/outside", dir + "/d/link");
  const fs::path cwd = fs::current_path();
  // The old content shows that the call overwrites the buffer.
  char name[64] = "junk";
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/d").c_str(), sizeof name, name), 300);
  EXPECT_STREQ(name, "b");
  EXPECT_EQ(fs::current_path(), cwd);
  // The name is cut to the caller's buffer.
  std::ofstream(dir + "/d/a_much_longer_name") << std::string(400, 'c');
  char tiny[5];
  // Five bytes hold the first four characters of the name and the terminator; the returned size is
  // unaffected by the cut.
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/d").c_str(), sizeof tiny, tiny), 400);
  EXPECT_STREQ(tiny, "a_mu");
  // Only empty files: size 0 and one of their names; none at all: empty name.
  fs::create_directories(dir + "/empty_files");
  std::ofstream(dir + "/empty_files/e1").close();
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/empty_files").c_str(), sizeof name, name), 0);
  EXPECT_STREQ(name, "e1");
  // The path is resolved by the system, so "..//sub" leads back to d/sub, where huge is a direct
  // entry and now counts.
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/d/sub/..//sub").c_str(), sizeof name, name), 5000);
  fs::create_directories(dir + "/none");
  // A directory without regular files is a valid result of 0 with an empty name, whereas one that
  // cannot be opened gives -1.
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/none").c_str(), sizeof name, name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/missing").c_str(), sizeof name, name), -1);
  EXPECT_EQ(instcomm_retrieve_largest_file(nullptr, sizeof name, name), -1);
  std::ofstream(dir + "/d/sparse").close();
  ASSERT_EQ(truncate((dir + "/d/sparse").c_str(), 3LL << 30), 0);
  // The sparse 3 GiB file is now the largest, and its size does not fit the int result.
  EXPECT_EQ(instcomm_retrieve_largest_file((dir + "/d").c_str(), sizeof name, name), -1);
}

// The search returns the index of the smallest partition that fits: 0 for /, 1 for /install_repo,
// 2 for /misc/scratch and 3 for /misc/disk1, or -1 when none does.
TEST_F(DiskTest, BestFitPartitionOverSeveralTmpfs) {
  const long root_kb = AvailKb("/");
  // Root must stay larger than the three tmpfs mounts, so that it is chosen only when none of them
  // fits.
  ASSERT_GT(root_kb, 40000) << "the root file system needs more than 40 MB free for this test";
  ASSERT_TRUE(inst_test::MountTmpfs("/install_repo", "size=8m"));
  ASSERT_TRUE(inst_test::MountTmpfs("/misc/scratch", "size=16m"));
  ASSERT_TRUE(inst_test::MountTmpfs("/misc/disk1", "size=12m"));
  EXPECT_EQ(instcomm_get_part_free_size(0, "/install_repo"), 8192);
  EXPECT_EQ(instcomm_get_part_total_size("/misc/scratch"), 16384);
  EXPECT_EQ(instcomm_get_part_free_size(0, "/no/such"), -1);
  EXPECT_EQ(instcomm_get_part_total_size("/no/such"), -1);

  struct Case {
    int required;
    bool use_total;
    int kind;
    int want;
  };
  // Free: / large, repo 8192, scratch 16384, disk1 12288; each needs required + 18.
  const Case empty_cases[] = {
      {5000, false, 0, 1},           {8174, false, 0, 1},  {8175, false, 0, 3},  {9000, false, 0, 3},
      {13000, false, 0, 2},          {13000, false, 1, 0}, {13000, false, 4, 0}, {16366, false, 0, 2},
      {INT_MAX - 100, false, 0, -1}, {-18, false, 1, 2},
  };
  // 8174 + 18 is exactly the 8192 KB of the repo, while 8175 needs 8193 and moves on to disk1.
  // 13000 fits scratch, but kinds 1 and 4 count scratch as 0 and so fall back to root. With -18
  // the need is 0, which that scratch size of 0 satisfies as the smallest.
  for (const Case& c : empty_cases) {
    EXPECT_EQ(instcomm_find_available_space(c.required, c.use_total, c.kind), c.want)
        << "required " << c.required << " kind " << c.kind;
  }
  // Half the scratch partition used: its free size no longer fits, its total does.
  WriteKb("/misc/scratch/half", 8192);
  const Case half_cases[] = {
      {9000, false, 0, 3}, {13000, false, 0, 0}, {13000, true, 0, 2}, {9000, true, 0, 3}, {7000, false, 0, 1},
  };
  // Scratch now has 8192 KB free of 16384 in total. 13000 therefore goes to root by free size and
  // to scratch by total, 9000 still prefers the smaller disk1, and 7000 finds repo and scratch
  // equal at 8192 and takes repo.
  for (const Case& c : half_cases) {
    EXPECT_EQ(instcomm_find_available_space(c.required, c.use_total, c.kind), c.want)
        << "required " << c.required << " use_total " << c.use_total;
  }
  // Equal sizes: the lower index wins.
  ASSERT_TRUE(inst_test::MountTmpfs("/install_repo", "size=12m"));
  // The new mount covers the 8 MB one, so repo and disk1 both offer 12288 KB.
  EXPECT_EQ(instcomm_find_available_space(9000, false, 0), 1);
}

// Only the last component of the path is used; it is looked up in the directory that zip_dir
// selects, and its size in KB is compared with the expected one.
TEST_F(DiskTest, CompareFileSizeInTheZipDirectories) {
  ASSERT_TRUE(inst_test::MountTmpfs("/install", "size=8m"));
  ASSERT_TRUE(inst_test::MountTmpfs("/misc/scratch", "size=8m"));
  fs::create_directories("/install/zip");
  fs::create_directories("/misc/scratch/zip");
  std::ofstream("/install/zip/image.tar") << std::string(1025, 'i');
  // The quote would break a command line that did not escape it, so this name checks that such
  // files are found too.
  std::ofstream("/misc/scratch/zip/it's a.tar") << std::string(2048, 'i');
  struct Case {
    const char* path;
    int zip_dir;
    int expected;
    bool want;
  };
  const Case cases[] = {
      {"/anywhere/image.tar", 0, 2, true},  // 1025 bytes: 2 KB, rounded up as du does
      {"image.tar", 0, 1, false},
      {"/x/it's a.tar", 2, 2, true},
      {"image.tar", 1, 2, false},  // no such file there
      {"image.tar", 3, 2, false},  // no such zip directory
      {"image.tar", -1, 2, false},
      {"/install/zip/", 0, 0, false},
      {"..", 0, 0, false},
      {nullptr, 0, 0, false},
  };
  // The last three rows expect 0 KB and still get false: a trailing slash or a null path leaves no
  // name, and ".." is not accepted as one.
  for (const Case& c : cases) {
    EXPECT_EQ(instcomm_compare_file_size(c.path, c.zip_dir, c.expected), c.want)
        << (c.path ? c.path : "(null)") << " in " << c.zip_dir;
  }
}

// A path passes when it exists and its link count is not zero, whether or not something is mounted
// there; a null path passes as well.
TEST_F(DiskTest, StaleMountPointIsFoundAndUnmounted) {
  const std::string dir = "/var/log/stale";
  ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=1m"));
  fs::create_directories(dir + "/src");
  fs::create_directories(dir + "/mnt");
  EXPECT_TRUE(instcomm_is_mountpoint_valid(nullptr));
  EXPECT_FALSE(instcomm_is_mountpoint_valid((dir + "/missing").c_str()));
  EXPECT_TRUE(instcomm_is_mountpoint_valid((dir + "/mnt").c_str()));
  ASSERT_EQ(mount((dir + "/src").c_str(), (dir + "/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
  // The bound directory still has its links, so the mount is left alone.
  EXPECT_TRUE(instcomm_is_mountpoint_valid((dir + "/mnt").c_str()));
  // Removing the bound directory leaves a mount of an unlinked directory.
  ASSERT_EQ(rmdir((dir + "/src").c_str()), 0);
  ASSERT_TRUE(IsMountPoint(dir + "/mnt"));
  // The link count is now 0, so the call reports false and also unmounts the path, as the next
  // check confirms.
  EXPECT_FALSE(instcomm_is_mountpoint_valid((dir + "/mnt").c_str()));
  EXPECT_FALSE(IsMountPoint(dir + "/mnt"));
  // With the mount gone, the ordinary directory beneath it is visible again and passes.
  EXPECT_TRUE(instcomm_is_mountpoint_valid((dir + "/mnt").c_str()));
}

// Takes away whatever earlier tests of this process mounted at path.
void UnmountAll(const std::string& path) {
  // Mounts can be stacked on one path and each call removes the top one, so the loop runs until
  // umount2 fails because none is left. MNT_DETACH works even while the mount is busy.
  while (umount2(path.c_str(), MNT_DETACH) == 0) {
  }
}

// Counts lines equal to the whole text, not those that merely contain it; a file that cannot be
// opened counts as 0.
int CountLines(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

TEST_F(DiskTest, Disk1IsAskedForUpToTenTimes) {
  ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
  ASSERT_TRUE(inst_test::MountTmpfs("/opt", "size=1m"));
  ASSERT_EQ(inst_test::StageInstallFunctions(), "");
  // At the default pause of 2000 ms, ten failed attempts would take about 20 seconds; at 10 ms
  // they take about a tenth of a second.
  inst::disk::testing::SetDisk1RetryPause(std::chrono::milliseconds(10));
  // The partition test mounts a tmpfs here, which would make disk1 look present if both run in one
  // process.
  UnmountAll("/misc/disk1");
  fs::create_directories("/misc/disk1");
  EXPECT_FALSE(instcomm_is_disk1_exists());
  EXPECT_EQ(CountLines("/tmp/install-functions.record", "install_verify_disk 0"), 10);
  ASSERT_TRUE(inst_test::MountTmpfs("/misc/disk1", "size=1m"));
  EXPECT_TRUE(instcomm_is_disk1_exists());
  // The first attempt now succeeds and ends the loop, adding one record to the earlier ten.
  EXPECT_EQ(CountLines("/tmp/install-functions.record", "install_verify_disk 0"), 11);
}

// Cleanup has two modes. While /media/install_tmpfs is a plain directory it removes two fixed
// names from /tmp; once a tmpfs is mounted there it removes rpm_* from that mount and leaves /tmp
// alone.
TEST_F(DiskTest, TmpfsCleanupRemovesFromTheCurrentTemporaryLocation) {
  ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
  ASSERT_TRUE(inst_test::MountTmpfs("/opt", "size=1m"));
  ASSERT_EQ(inst_test::StageInstallFunctions(), "");
  ASSERT_TRUE(inst_test::MountTmpfs("/media", "size=1m"));
  fs::create_directories("/media/install_tmpfs");
  // rpm_other shows that cleanup in /tmp goes by exact name and not by the rpm_ prefix.
  for (const char* f : {"/tmp/rpm_output", "/tmp/rpm_grp_cmd.log", "/tmp/rpm_other"}) std::ofstream(f) << "x";
  EXPECT_EQ(instcomm_tmpfs_cleanup(), 0);
  EXPECT_FALSE(fs::exists("/tmp/rpm_output"));
  EXPECT_FALSE(fs::exists("/tmp/rpm_grp_cmd.log"));
  EXPECT_TRUE(fs::exists("/tmp/rpm_other"));

  ASSERT_TRUE(inst_test::MountTmpfs("/media/install_tmpfs", "size=1m"));
  for (const char* f :
       {"/media/install_tmpfs/rpm_a", "/media/install_tmpfs/rpm_b", "/media/install_tmpfs/other", "/tmp/rpm_output"}) {
    std::ofstream(f) << "x";
  }
  EXPECT_EQ(instcomm_tmpfs_cleanup(), 0);
  EXPECT_FALSE(fs::exists("/media/install_tmpfs/rpm_a"));
  EXPECT_FALSE(fs::exists("/media/install_tmpfs/rpm_b"));
  EXPECT_TRUE(fs::exists("/media/install_tmpfs/other"));
  // This file was created again after the first cleanup, so its survival shows that the second one
  // did not touch /tmp.
  EXPECT_TRUE(fs::exists("/tmp/rpm_output"));
}

}  // namespace
