// Bases of SMUs of other vendors (asked of the RPM tool's stand-in) and of the
// host operating system, and package lists checked against them.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "rpm/rpm_test_support.h"

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

const char kTpSmu[] = "tpx-2.1.0-r3.QMTcd67890.ykv.x86_64";
const char kHostOsSmu[] = "selmo-rovozaza-hostos-6.1.1-r1.QMTab12345.host.x86_64";

class SmuBaseTest : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    // A skip or fatal failure in the parent's SetUp does not end this function by itself.
    if (IsSkipped() || HasFatalFailure()) return;
    // The answer belongs to the exact command line, so the test also pins down that the
    // architecture is stripped from the SMU and that "ykv" is passed as the VM part. The second
    // word checks that only the first one is used.
    inst_test::AnswerTool("get_rpms.py -b -v ykv tpx-2.1.0-r3.QMTcd67890.ykv", 0, "tpx-2.1.0-r1.x86_64 second-word\\n");
    inst_test::AnswerTool("get_rpms.py -b -v ykv tpx-2.1.0-r3.QMTcd67890.ykv -p /p/q", 0, "tpx-2.1.0-r2.arm\\n");
    // A failing tool stands for an SMU without a known base.
    inst_test::AnswerTool("get_rpms.py -b -v ykv tpy-1.0.0-r1.QMTef11111.ykv", 1, "");
  }
};

struct Base {
  std::string text;
  // Still -1 after the call when the function did not write its outputs, which a length of 0 could
  // not show.
  int32_t len = -1;
};

Base BaseOf(const char *smu, const char *path, uint8_t keep_arch) {
  char *base = nullptr;
  Base b;
  instcomm_get_release_base_pkg(smu, &base, &b.len, path, keep_arch);
  if (base != nullptr) b.text = base;
  free(base);
  return b;
}

// The lengths count the text without its NUL: "tpx-2.1.0-r1.ykv" is 16, and ".x86_64" adds 7 to
// make 23. The "/p/q" case gets a different release from the tool, which shows that the path
// reached the command line.
TEST_F(SmuBaseTest, BasesOfSmus) {
  struct Case {
    const char *smu, *path;
    uint8_t keep;
    std::string base;
    int32_t len;
  } const cases[] = {
      {kHostOsSmu, nullptr, 0, "r1.host", 7},
      {"selmo-rovozaza-hostos-6.1.1-r1.QMTab12345", nullptr, 0, "r1", 2},
      {kTpSmu, nullptr, 0, "tpx-2.1.0-r1.ykv", 16},
      {kTpSmu, nullptr, 1, "tpx-2.1.0-r1.ykv.x86_64", 23},
      {kTpSmu, "/p/q", 1, "tpx-2.1.0-r2.ykv.arm", 20},
      // The tool knows no base; not an SMU; not another vendor's nor the host's.
      {"tpy-1.0.0-r1.QMTef11111.ykv.x86_64", nullptr, 0, "", -1},
      {"tpx-2.1.0-r3.ykv.x86_64", nullptr, 0, "", -1},
      {"selmo-fwd-1.0.0-r1.QMTab12345.x86_64", nullptr, 0, "", -1},
  };
  for (const Case &c : cases) {
    const Base b = BaseOf(c.smu, c.path, c.keep);
    EXPECT_EQ(b.text, c.base) << c.smu;
    EXPECT_EQ(b.len, c.len) << c.smu;
  }
}

// The pairs differ from a match in one respect at a time: the release for "r2.host" and "r0.ykv",
// the name for "other". The last pair fails because the tool gives no base for that SMU.
TEST_F(SmuBaseTest, WhichPackageIsTheBase) {
  struct Case {
    const char *pkg, *smu;
    uint64_t status;
    uint8_t base;
  } const cases[] = {
      {"selmo-rovozaza-hostos-6.1.1-r1.host.x86_64", kHostOsSmu, 0, 1},
      {"selmo-rovozaza-hostos-6.1.1-r2.host.x86_64", kHostOsSmu, 0, 0},
      {"tpx-2.1.0-r1.ykv.x86_64", kTpSmu, 0, 1},
      {"tpx-2.1.0-r0.ykv.x86_64", kTpSmu, 0, 0},
      {"other-1.0.0-r1.ykv.x86_64", kTpSmu, 0, 0},
      {"tpy-1.0.0-r0.ykv.x86_64", "tpy-1.0.0-r1.QMTef11111.ykv.x86_64", kFailed, 0},
  };
  for (const Case &c : cases) {
    // Neither 0 nor 1, so a call that forgot to clear the flag would show up.
    uint8_t flag = 7;
    EXPECT_EQ(is_base_pkg_for_smu(c.pkg, c.smu, &flag, 0), c.status) << c.pkg;
    EXPECT_EQ(flag, c.base) << c.pkg;
  }
  EXPECT_EQ(is_base_pkg_for_smu(nullptr, kTpSmu, nullptr, 0), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
}

// The bases at 0 and 3 leave, and with them the numbers 10 and 13. "a-1.0.0-r1.ykv" stays, as it
// does not contain the name of either SMU. Both removals happen below their SMU, so the index
// correction in the outer loop is exercised too.
TEST_F(SmuBaseTest, BasesLeaveAListWhoseSmuIsInIt) {
  const Strings in = {"tpx-2.1.0-r1.ykv.x86_64", "a-1.0.0-r1.ykv", kTpSmu, "selmo-rovozaza-hostos-6.1.1-r1.host.x86_64",
                      kHostOsSmu};
  std::vector<char *> list;
  // The function frees what it removes, so the entries have to be heap copies; the three that
  // remain are freed at the end.
  for (const std::string &s : in) list.push_back(strdup(s.c_str()));
  uint32_t parallel[] = {10, 11, 12, 13, 14};
  uint32_t count = 5;
  EXPECT_EQ(instcomm_remove_base_pkg_if_smu_present(list.data(), parallel, &count), 0u);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(list[0], "a-1.0.0-r1.ykv");
  EXPECT_STREQ(list[1], kTpSmu);
  EXPECT_STREQ(list[2], kHostOsSmu);
  EXPECT_EQ((std::vector<uint32_t>(parallel, parallel + 3)), (std::vector<uint32_t>{11, 12, 14}));
  for (uint32_t i = 0; i < count; ++i) free(list[i]);
}

TEST_F(SmuBaseTest, SmusOfOtherVendorsWithoutBase) {
  // One SMU with a base, one without, and one package that is no SMU: only the middle one may be
  // listed.
  inst_test::Args pkgs({kTpSmu, "tpy-1.0.0-r1.QMTef11111.ykv.x86_64", "selmo-fwd-1.0.0-r1.x86_64"});
  char **out = nullptr;
  uint32_t n = 9;
  EXPECT_EQ(instcomm_find_tp_smu_nobase(pkgs.get(), pkgs.count(), &out, &n), kFailed);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(out[0], "tpy-1.0.0-r1.QMTef11111.ykv.x86_64");
  inst_free_string_list(n, &out);

  // With a count of 1 only the SMU that has a base is looked at. The count is then reset to 0,
  // while the list pointer must keep the caller's value.
  char *untouched[] = {nullptr};
  out = untouched;
  EXPECT_EQ(instcomm_find_tp_smu_nobase(pkgs.get(), 1, &out, &n), 0u);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(out, untouched);
}

}  // namespace
}  // namespace inst_test
