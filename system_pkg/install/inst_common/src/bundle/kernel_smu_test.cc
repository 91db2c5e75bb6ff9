// Kernel SMUs of one type more than once, with the newest of each type.
#include <stdlib.h>

#include <string>
#include <vector>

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

using BundleKernelSmu = inst_test::BundleTest;

TEST_F(BundleKernelSmu, TwoOfOneTypeAndTheNewer) {
  const std::string k = Rpm("kernel-core"), q = Rpm("qemu-tools");
  InfoFields tes;
  tes.type = "SMU";
  tes.os = "tessarin";
  InfoFields ykv = tes;
  ykv.os = "YKV";
  MakeTar("/tmp/bt/k1.tar", InfoText(tes, {k}), {k}, "--mtime=@100");
  MakeTar("/tmp/bt/k2.tar", InfoText(tes, {k}), {k}, "--mtime=@200");
  MakeTar("/tmp/bt/k3.tar", InfoText(ykv, {k}), {k}, "--mtime=@300");
  std::vector<std::string> words = {"k1.tar", "k2.tar", "k3.tar"};
  std::vector<char *> pkgs = {words[0].data(), words[1].data(), words[2].data()};
  uint8_t single = 1;
  kernel_smu_info **info = nullptr;
  int32_t len = 0;
  ASSERT_EQ(instcomm_find_multiple_kernel_smu("/tmp/bt/", 3, pkgs.data(), &single, &info, &len), 0u);
  EXPECT_EQ(single, 0);
  ASSERT_EQ(len, 6);
  ASSERT_EQ(info[0]->count, 2u);
  EXPECT_STREQ(info[0]->items[info[0]->newest]->name, "k2.tar");
  EXPECT_EQ(info[3]->count, 0u);
  EXPECT_EQ(info[3]->items, nullptr);
  free_kernel_smu_info(&info, 6);
  EXPECT_EQ(info, nullptr);
  free_kernel_smu_info(&info, 6);  // a second call does nothing
}

// The type comes from the first kernel RPM and the OS in any case; the check
// of a kernel SMU wants every RPM named thirdparty.
TEST_F(BundleKernelSmu, TypeAndThirdPartyCheck) {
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
