/*
 * Runs ShmCreate on real shared-memory objects and checks size, mode and mapping, the replacement
 * of an old object, the empty file and a refused name.
 */
#include "shm_store.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace pkgdist::data_recv {
namespace {

class ShmStoreTest : public ::testing::Test {
 protected:
  // Removes the object after each test, also after a failed one. The process id in the name keeps
  // test runs going on at the same time apart.
  void TearDown() override { shm_unlink(name_.c_str()); }
  std::string name_ = "/pkgdist-recv-shm-test-" + std::to_string(getpid());
};

TEST_F(ShmStoreTest, ObjectHasTheFileSizeAndOnlyItsOwnerMayUseIt) {
  inst::UniqueFd fd;
  void *map = nullptr;
  const char *step = nullptr;
  ASSERT_EQ(ShmCreate(name_, 3000, &fd, &map, &step), 0) << step;
  ASSERT_NE(map, kNotMapped);
  memset(map, 'x', 3000);
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 3000);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(munmap(map, 3000), 0);
}

TEST_F(ShmStoreTest, AStaleObjectIsReplaced) {
  inst::UniqueFd fd;
  void *map = nullptr;
  const char *step = nullptr;
  ASSERT_EQ(ShmCreate(name_, 10, &fd, &map, &step), 0);
  memcpy(map, "0123456789", 10);
  munmap(map, 10);
  inst::UniqueFd fd2;
  // The first object is still open through fd, yet the name now leads to a new one.
  ASSERT_EQ(ShmCreate(name_, 4, &fd2, &map, &step), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd2.get(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // Zeros, not "0123": nothing of the old content shows through.
  EXPECT_EQ(memcmp(map, "\0\0\0\0", 4), 0);
  munmap(map, 4);
}

TEST_F(ShmStoreTest, AnEmptyFileHasAnObjectButNoMapping) {
  inst::UniqueFd fd;
  void *map = nullptr;
  const char *step = nullptr;
  ASSERT_EQ(ShmCreate(name_, 0, &fd, &map, &step), 0) << step;
  // map started as null, so this value was set by ShmCreate.
  EXPECT_EQ(map, kNotMapped);
  struct stat st;
  ASSERT_EQ(fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(ShmStoreTest, ANameWithASlashIsRefused) {
  inst::UniqueFd fd;
  void *map = nullptr;
  const char *step = nullptr;
  EXPECT_EQ(ShmCreate(name_ + "/sub", 10, &fd, &map, &step), EINVAL);
  // The step shows that shm_open itself refused the name, before any space was reserved.
  EXPECT_STREQ(step, "shm_open");
}

}  // namespace
}  // namespace pkgdist::data_recv
