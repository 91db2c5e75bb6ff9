// The listing's mark from each of its sources, and where the kernel's random
// pool is not ready, as early in a card's boot: no wait, a mark all the same,
// and the listing made against a real database.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "fileutil/random_bytes.h"
#include "rpm/installed_facts.h"
#include "rpm/listing_mark.h"
#include "rpm/rpm_shared.h"
#include "rpm/rpm_test_support.h"

namespace inst_test {
namespace {

using inst::testing::RandomBytesFn;

// A draw that would wait for the pool fails the test here, where the kernel
// would hold it with no bound.
void ExpectNoWait(unsigned flags) {
  unsigned no_wait = GRND_NONBLOCK;
#ifdef GRND_INSECURE
  no_wait |= GRND_INSECURE;
#endif
  if ((flags & no_wait) == 0) ADD_FAILURE() << "waited for the random pool";
}

// A pool with nothing yet, for any kind of draw.
ssize_t PoolNotReady(void *, size_t, unsigned flags) {
  ExpectNoWait(flags);
  errno = EAGAIN;
  return -1;
}

// A pool that gives fewer bytes than a mark takes, a call.
ssize_t ShortOfBytes(void *buf, size_t len, unsigned flags) {
  ExpectNoWait(flags);
  const size_t n = len < 8 ? len : 8;
  memset(buf, 0xab, n);
  return static_cast<ssize_t>(n);
}

// A ready pool whose bytes count up from 0.
ssize_t Ready(void *buf, size_t len, unsigned) {
  for (size_t i = 0; i < len; ++i) static_cast<unsigned char *>(buf)[i] = static_cast<unsigned char>(i);
  return static_cast<ssize_t>(len);
}

// A pool not ready whose draws that do not wait for it give 0xcd bytes, as
// GRND_INSECURE does; a kernel without the flag refuses it.
ssize_t InsecureOnly(void *buf, size_t len, unsigned flags) {
  ExpectNoWait(flags);
#ifdef GRND_INSECURE
  if ((flags & GRND_INSECURE) != 0) {
    memset(buf, 0xcd, len);
    return static_cast<ssize_t>(len);
  }
#endif
  errno = EAGAIN;
  return -1;
}

bool IsMark(const std::string &m) {
  return m.size() == 32 && m.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ListingMarkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    inst::testing::SetRandomBytes(nullptr);
    inst::testing::SetRandomDevice(nullptr);
  }
};

// Each source in its turn: the pool, the draw that does not wait for it, the
// kernel's random device; anything else at the device's name (a file, a
// FIFO, a device that gives zeros or nothing) is passed over, never waited
// on.
TEST_F(ListingMarkTest, ComesFromTheFirstSourceThatAnswers) {
  const std::string plain = ::testing::TempDir() + "/not-a-device";
  std::ofstream(plain) << std::string(64, 'z');
  const std::string fifo = ::testing::TempDir() + "/fifo-device";
  (void)unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char *what;
    RandomBytesFn pool;
    const char *device;
    const char *mark;  // nullptr: any, never the same twice
  } cases[] = {
      {"pool ready", Ready, "/dev/zero", "000102030405060708090a0b0c0d0e0f"},
#ifdef GRND_INSECURE
      {"draw without waiting", InsecureOnly, "/dev/zero", "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd"},
#endif
      {"device", PoolNotReady, "/dev/urandom", nullptr},
      {"pool short of bytes, device", ShortOfBytes, "/dev/urandom", nullptr},
      {"no device", PoolNotReady, "/nonexistent/urandom", nullptr},
      {"a regular file at the device's name", PoolNotReady, plain.c_str(), nullptr},
      {"a FIFO at the device's name", PoolNotReady, fifo.c_str(), nullptr},
      {"a device that gives zeros", PoolNotReady, "/dev/zero", nullptr},
      {"a device that gives nothing", PoolNotReady, "/dev/null", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    inst::testing::SetRandomBytes(c.pool);
    inst::testing::SetRandomDevice(c.device);
    errno = 0;
    std::set<std::string> marks;
    for (int i = 0; i < 4; ++i) {
      const std::string m = inst::rpm::DrawListingMark();
      EXPECT_TRUE(IsMark(m)) << m;
      if (c.mark != nullptr) {
        EXPECT_EQ(m, c.mark);
      }
      marks.insert(m);
    }
    if (c.mark == nullptr) {
      EXPECT_EQ(marks.size(), 4u);
    }
    EXPECT_EQ(errno, 0);
    // The export gives the same kind of mark.
    char out[MORVANE_PRIVATE_RPM_MARK_LEN + 1];
    ASSERT_EQ(morvane_private_rpm_listing_mark(out), 1);
    EXPECT_TRUE(IsMark(out)) << out;
    EXPECT_EQ(inst::rpm::ListingMark().size(), 32u);
  }
  EXPECT_EQ(morvane_private_rpm_listing_mark(nullptr), 0);
}

// With no source of the kernel's at all, the marks still differ each time and
// from process to process.
TEST_F(ListingMarkTest, WithEverySourceFailingMarksStillDiffer) {
  inst::testing::SetRandomBytes(PoolNotReady);
  inst::testing::SetRandomDevice("/nonexistent/urandom");
  std::set<std::string> marks;
  for (int i = 0; i < 64; ++i) {
    const std::string m = inst::rpm::DrawListingMark();
    ASSERT_TRUE(IsMark(m)) << m;
    marks.insert(m);
  }
  EXPECT_EQ(marks.size(), 64u);
  // A child's first mark is not its parent's next one.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string m = inst::rpm::DrawListingMark();
    _exit(write(fds[1], m.data(), m.size()) == static_cast<ssize_t>(m.size()) ? 0 : 1);
  }
  close(fds[1]);
  char child[32];
  EXPECT_EQ(read(fds[0], child, sizeof child), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string parent = inst::rpm::DrawListingMark();
  EXPECT_NE(std::string(child, sizeof child), parent);
  EXPECT_EQ(marks.count(std::string(child, sizeof child)), 0u);
}

class FactsMarkTest : public RpmLayerTest {
 protected:
  void SetUp() override {
    RpmLayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    instcomm_rpm_cleanup_rpm_mdata_list();
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    g_inst_pkg_fmt_info.new_fmt = 1;
  }
  void TearDown() override {
    inst::testing::SetRandomBytes(nullptr);
    instcomm_rpm_cleanup_rpm_mdata_list();
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
};

TEST_F(FactsMarkTest, WithoutRandomBytesAtOnceTheListingIsMadeAllTheSame) {
  RpmSpec s;
  s.name = "v";
  s.version = "1.0";
  s.release = "r1";
  s.group = NewFormatGroup("rovozaza", {{"Packagetype", "BASE"}, {"Packagepresence", "OPTIONAL"}});
  s.buildtime = 1700000000;
  const std::string file = BuildRpm(s);
  ASSERT_NE(file, "");
  ASSERT_EQ(InstallRpms({file}), "");

  const struct {
    const char *pool;
    RandomBytesFn bytes;
  } cases[] = {{"not ready", PoolNotReady}, {"short of bytes", ShortOfBytes}, {"ready", Ready}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pool);
    inst::testing::SetRandomBytes(c.bytes);
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    morvane_private_rpm_facts *facts = morvane_private_rpm_list_facts(nullptr);
    ASSERT_NE(facts, nullptr) << InstallLog();
    morvane_private_rpm_fact f{};
    EXPECT_EQ(morvane_private_rpm_find_fact(facts, "v", &f), 1);
    EXPECT_STREQ(f.release, "r1");
    EXPECT_EQ(f.buildtime, 1700000000u);
    morvane_private_rpm_free_facts(facts);
    EXPECT_TRUE(Contains(InstallLog(), "RPMINFO: morvane_private_rpm_list_facts listed 1 installed packages"))
        << InstallLog();

    // The load path has v-1.0-r1 as rpm has it.
    instcomm_rpm_cleanup_rpm_mdata_list();
    ExpectReplacedAsRpmHasIt();
  }
}

}  // namespace
}  // namespace inst_test
