// The listing's mark where the kernel's random pool is not ready, as early in
// a card's boot: no wait, no listing, and the load path still answers from
// rpm, against a real database.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <string>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "fileutil/random_bytes.h"
#include "rpm/installed_facts.h"
#include "rpm/rpm_shared.h"
#include "rpm/rpm_test_support.h"

namespace inst_test {
namespace {

using inst::testing::RandomBytesFn;

// A pool with nothing yet: a caller that would wait for it fails the test
// here, where the kernel would hold it with no bound.
ssize_t PoolNotReady(void *, size_t, unsigned flags) {
  if ((flags & GRND_NONBLOCK) == 0) ADD_FAILURE() << "waited for the random pool";
  errno = EAGAIN;
  return -1;
}

// A pool that gives fewer bytes than a mark takes, a call.
ssize_t ShortOfBytes(void *buf, size_t len, unsigned flags) {
  if ((flags & GRND_NONBLOCK) == 0) ADD_FAILURE() << "waited for the random pool";
  const size_t n = len < 8 ? len : 8;
  memset(buf, 0xab, n);
  return static_cast<ssize_t>(n);
}

// A ready pool whose bytes count up from 0.
ssize_t Ready(void *buf, size_t len, unsigned) {
  for (size_t i = 0; i < len; ++i) static_cast<unsigned char *>(buf)[i] = static_cast<unsigned char>(i);
  return static_cast<ssize_t>(len);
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

TEST_F(FactsMarkTest, WithoutRandomBytesAtOnceTheLabelsAreLookedUp) {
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
    const char *mark;
  } cases[] = {{"not ready", PoolNotReady, ""},
               {"short of bytes", ShortOfBytes, ""},
               {"ready", Ready, "000102030405060708090a0b0c0d0e0f"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pool);
    inst::testing::SetRandomBytes(c.bytes);
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    EXPECT_EQ(inst::rpm::FactsMark(), c.mark);
    morvane_private_rpm_facts *facts = morvane_private_rpm_list_facts(nullptr);
    EXPECT_EQ(facts != nullptr, c.mark[0] != '\0') << InstallLog();
    morvane_private_rpm_free_facts(facts);
    EXPECT_EQ(Contains(InstallLog(), "RPMERROR: morvane_private_rpm_list_facts no mark for the listing"),
              c.mark[0] == '\0');

    // The load path has v-1.0-r1 as rpm has it, listed or looked up.
    instcomm_rpm_cleanup_rpm_mdata_list();
    ExpectReplacedAsRpmHasIt();
  }
}

}  // namespace
}  // namespace inst_test
