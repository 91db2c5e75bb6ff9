// A caller's thread looping on a metadata lookup that runs rpm (the cache is
// emptied before each) and cancelled at random moments: the process lives,
// the thread ends as cancelled, rpm is killed and reaped, no descriptor or
// query folder stays, and the cache answers afterwards.
#include <stdlib.h>
#include <sys/prctl.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cancel_rounds.h"
#include "foundation/log_compressor.h"
#include "inst_pkg_fmt.h"
#include "instcomm_rpm.h"
#include "rpm/rpm_test_support.h"

namespace inst_test {
namespace {

class MdataCancel : public RpmLayerTest {
 protected:
  void SetUp() override {
    RpmLayerTest::SetUp();
    if (IsSkipped()) return;
    // Orphans of the killed commands go to init, as in a caller's process:
    // every child left is one the call did not reap.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
    instcomm_rpm_cleanup_rpm_mdata_list();
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
    g_inst_pkg_fmt_info.new_fmt = 1;
  }
  void TearDown() override {
    instcomm_rpm_cleanup_rpm_mdata_list();
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
};

std::vector<std::string> QueryFolders() {
  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
    if (e.path().filename().string().rfind("rpm_query.", 0) == 0) left.push_back(e.path());
  }
  return left;
}

TEST_F(MdataCancel, ALookupThatRunsRpmLeavesNothing) {
  RpmSpec spec;
  spec.name = "mdata-cancel";
  spec.version = "1.0";
  spec.release = "r1";
  spec.arch = "x86_64";
  spec.group = NewFormatGroup("rovozaza", {{"Packagepresence", "OPTIONAL"}});
  const std::string file = BuildRpm(spec);
  ASSERT_FALSE(file.empty());

  CancelCase c;
  c.name = "GetRpmField";
  c.call = [&file] {
    instcomm_rpm_cleanup_rpm_mdata_list();
    char *value = nullptr;
    (void)get_rpm_field(file.c_str(), "packagepresence", 0, &value, nullptr);
    free(value);
  };
  c.leftovers = QueryFolders;
  c.settle = instcomm::install_log::WaitForCompressions;
  c.rounds = 100;
  c.most_delay = std::chrono::milliseconds(30);
  RunCancelRounds(c);

  instcomm_rpm_cleanup_rpm_mdata_list();
  char *value = nullptr;
  ASSERT_EQ(get_rpm_field(file.c_str(), "packagepresence", 0, &value, nullptr), 0u);
  EXPECT_STREQ(value, "OPTIONAL");
  free(value);
}

}  // namespace
}  // namespace inst_test
