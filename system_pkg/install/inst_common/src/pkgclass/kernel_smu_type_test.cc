// The type of a kernel SMU and the check of a third-party one, on real bundles.
#include <stdint.h>

#include <string>

#include <gtest/gtest.h>

#include "bundle/bundle_test_support.h"
#include "instcomm_bundle.h"
#include "instcomm_pkgclass.h"
#include "instcomm_status.h"

namespace {

using inst_test::InfoFields;
using inst_test::InfoText;
using inst_test::MakeTar;
using inst_test::Rpm;

using KernelSmuType = inst_test::BundleTest;

// The type comes from the first kernel RPM and the OS in any case; the check
// of a kernel SMU wants every RPM named thirdparty.
TEST_F(KernelSmuType, TypeAndThirdPartyCheck) {
  const std::string lib = Rpm("kmod-libexec"), plain = Rpm("tools"), tp = Rpm("thirdparty-kmod");
  InfoFields f;
  f.type = "SMU";
  f.os = "ykv";
  MakeTar("/tmp/bt/t1.tar", InfoText(f, {plain, lib}), {plain, lib}, "--mtime=@400");
  f.os = "host";
  MakeTar("/tmp/bt/t2.tar", InfoText(f, {lib}), {lib});
  MakeTar("/tmp/bt/t3.tar", InfoText(f, {tp}), {tp});
  int32_t type = 7;
  int64_t when = 0;
  ASSERT_EQ(instcomm_get_kernel_smu_type("/tmp/bt/", "t1.tar", &type, &when), 0u);
  EXPECT_EQ(type, 4);
  EXPECT_STREQ(kernel_smu_type_name(type), "YKV Kernel libexec");
  ASSERT_EQ(instcomm_get_kernel_smu_type("/tmp/bt/", "t2.tar", &type, nullptr), 0u);
  EXPECT_EQ(type, -1);
  EXPECT_EQ(instcomm_get_kernel_smu_type("/tmp/bt/", "none.tar", &type, nullptr),
            instcomm_status_error(INSTCOMM_E_FAILED));
  EXPECT_EQ(type, -1);
  uint8_t valid = 9;
  ASSERT_EQ(instcomm_validate_kernel_smu("/tmp/bt/t3.tar", &valid), 0u);
  EXPECT_EQ(valid, 1);
  ASSERT_EQ(instcomm_validate_kernel_smu("/tmp/bt/t1.tar", &valid), 0u);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(instcomm_validate_kernel_smu("/tmp/bt/none.tar", &valid), 22u);
}

}  // namespace
