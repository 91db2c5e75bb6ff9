// Kernel packages and service-pack RPMs recognised by name.
#include <stdint.h>

#include <gtest/gtest.h>

#include "inst_pkg_fmt.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace {

// Calls the name checks with literal names and compares the returned status and the output
// argument. Some outputs are preset to a value the call must change, so a call that writes nothing
// is noticed. The global format flag is 0 during the test and is put back to 0 afterwards.
const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

class KernelPkgTest : public ::testing::Test {
 protected:
  void TearDown() override { g_inst_pkg_fmt_info.new_fmt = 0; }
};

TEST_F(KernelPkgTest, NamesClassesAndServicePackRpms) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  EXPECT_EQ(instcomm_is_kernel_pkg("thirdparty-kmod"), 1);
  EXPECT_EQ(instcomm_is_kernel_pkg("base"), 0);
  EXPECT_EQ(instcomm_is_kernel_pkg(nullptr), 0);
  int32_t c = 0;
  // The classes are written as plain numbers, so a change to the constants shows up here.
  // "kernel-qemu" holds two of the words and must give the first class.
  const struct {
    const char *name;
    int32_t cls;
  } cases[] = {{"kernel-qemu", 1}, {"x-libexec", 2}, {"qemu-img", 3}, {"plain", 4}};
  for (const auto &k : cases) {
    EXPECT_EQ(instcomm_get_kernel_pkg_class(k.name, &c), 0u);
    EXPECT_EQ(c, k.cls) << k.name;
  }
  EXPECT_EQ(instcomm_get_kernel_pkg_class(nullptr, &c), kFailed);
  EXPECT_EQ(c, 4);

  // Service-pack RPMs: a name inside an entry of the SMUs without base.
  char *no_base[] = {const_cast<char *>("fix-2.0-1.x86_64.rpm other"), const_cast<char *>("more")};
  uint8_t valid = 9;
  // Only the address is used: the function tests it for null and never reads the value.
  int ctx = 0;
  EXPECT_EQ(instcomm_is_sp_rpm_valid_to_be_installed(&ctx, "fix-2.0", no_base, 2, &valid), 0u);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(instcomm_is_sp_rpm_valid_to_be_installed(&ctx, "base-1.0", no_base, 2, &valid), 0u);
  EXPECT_EQ(valid, 1);
  // With a count of 0 no entry is looked at, but the list pointer must still not be null.
  EXPECT_EQ(instcomm_is_sp_rpm_valid_to_be_installed(&ctx, "base-1.0", no_base, 0, &valid), 0u);
  EXPECT_EQ(valid, 1);
  // Starting from 0 proves that the refused call itself writes the 1.
  valid = 0;
  EXPECT_EQ(instcomm_is_sp_rpm_valid_to_be_installed(nullptr, "x", no_base, 2, &valid),
            instcomm_status_error(INSTCOMM_E_INVALID));
  EXPECT_EQ(valid, 1);
  sp_detail sp{};
  char *rpms[] = {const_cast<char *>("a-kernel-1.0"), const_cast<char *>("b-1.0")};
  sp.rpms = rpms;
  sp.rpm_count = 2;
  uint8_t found = 9;
  // The first entry matches and the second does not, so this also shows that a later miss leaves
  // the result alone.
  EXPECT_EQ(instcomm_is_sp_rpm(&sp, "kernel", &found), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(instcomm_is_sp_rpm(&sp, "zzz", &found), 0u);
  EXPECT_EQ(found, 0);
}

}  // namespace
