// Kernel SMUs of one type more than once, with the newest of each type.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/bundle_test_support.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"

namespace {

using inst_test::InfoFields;
using inst_test::InfoText;
using inst_test::MakeTar;
using inst_test::Rpm;

using BundleKernelSmu = inst_test::BundleTest;

// Builds two bundles for one OS type and a third for another from the same RPM, then checks that
// only the pair is reported, with k2.tar as the newer. It also checks that the records can be
// released twice.
TEST_F(BundleKernelSmu, TwoOfOneTypeAndTheNewer) {
  const std::string k = Rpm("kernel-core"), q = Rpm("qemu-tools");
  InfoFields tes;
  tes.type = "SMU";
  tes.os = "tessarin";
  InfoFields ykv = tes;
  ykv.os = "YKV";
  MakeTar("/tmp/bt/k1.tar", InfoText(tes, {k}), {k}, "--mtime=@100");
  MakeTar("/tmp/bt/k2.tar", InfoText(tes, {k}), {k}, "--mtime=@200");
  // This bundle has the latest time of all, 300, yet must not become the newest of record 0,
  // because its OS gives it another type.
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
  // The record itself exists, but items are allocated only for types counted more than once.
  EXPECT_EQ(info[3]->count, 0u);
  EXPECT_EQ(info[3]->items, nullptr);
  free_kernel_smu_info(&info, 6);
  EXPECT_EQ(info, nullptr);
  free_kernel_smu_info(&info, 6);  // a second call does nothing
}

}  // namespace
