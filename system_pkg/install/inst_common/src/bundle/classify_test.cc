// Classification of real package files, the questions about a bundle's kind,
// content details for front ends, and SMUs that may come only once.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle_test_support.h"
#include "image_kit.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_image.h"
#include "instcomm_status.h"

namespace {

using inst_test::BundleTest;
using inst_test::InfoFields;
using inst_test::InfoText;
using inst_test::MakeTar;
using inst_test::Rpm;
using inst_test::Sh;

// Builds small tar bundles, RPMs, text files and an ISO under /tmp/bt and checks how the library
// classifies and describes them. The helper writes one bundle from a type and a package list and
// returns its path, so a table row or a call can build its file in place. With declare false the
// RPMs are still packed, but the metadata names none. HOST-ISO metadata is written without MD5
// sums. The tests preset their outputs to values the library should not return, so an output left
// unwritten shows up as a mismatch.
std::string Bundle(const std::string &out, const char *type, const std::vector<std::string> &rpms, bool declare = true,
                   const std::string &tar_options = "") {
  InfoFields f;
  f.type = type;
  f.with_md5 = std::string(type) != "HOST-ISO";
  MakeTar(out, InfoText(f, declare ? rpms : std::vector<std::string>{}), rpms, tar_options);
  return out;
}

using BundleClassify = BundleTest;

// Each row pairs a path with the type and subtype expected for it. The bundles are made while the
// table is initialised, so every file exists before the loop starts. PLATFORM_NAME is set first
// because the service pack row's file name begins with the platform's name; it is unset after the
// loop so that later tests do not see it.
TEST_F(BundleClassify, TypeOfEachKindOfPackageFile) {
  const std::string a = Rpm("cls-a"), tp = Rpm("cls-thirdparty-b");
  inst_test::WriteText("/tmp/bt/notes.txt", "text\n");
  setenv("PLATFORM_NAME", "selmo", 1);
  inst_test::WriteText("/tmp/bt/selmo-sp2-7.1.1.txt", "service pack\n");
  MakeTar("/tmp/bt/plain.tar", "", {a});
  struct Row {
    std::string path;
    uint32_t type;
    int32_t subtype;
  };
  const Row rows[] = {
      {Bundle("/tmp/bt/pkg.tar", "PACKAGE", {a}), INST_PKG_FILE_BUNDLE_PACKAGE, 0},
      {Bundle("/tmp/bt/smu.tar", "SMU", {a}), INST_PKG_FILE_BUNDLE_SMU, 0},
      {Bundle("/tmp/bt/ksmu.tar", "smu", {a, tp}), INST_PKG_FILE_BUNDLE_KERNEL_SMU, 0},
      {Bundle("/tmp/bt/host.tar", "HOST-ISO", {}), INST_PKG_FILE_BUNDLE_HOST_ISO, 0},
      // Declares packages that a HOST-ISO bundle's listing never shows.
      {Bundle("/tmp/bt/host2.tar", "HOST-ISO", {a}), INST_PKG_FILE_UNKNOWN, 0},
      {Bundle("/tmp/bt/odd.tar", "OTHER", {a}), INST_PKG_FILE_UNKNOWN, 0},
      {"/tmp/bt/plain.tar", INST_PKG_FILE_TAR, 0},
      {a, INST_PKG_FILE_RPM, 0},
      {"/tmp/bt/notes.txt", INST_PKG_FILE_TEXT, 0},
      {"/tmp/bt/selmo-sp2-7.1.1.txt", INST_PKG_FILE_SP, 6},
  };
  for (const Row &r : rows) {
    uint32_t type = 99;
    int32_t sub = 99;
    char *md5 = nullptr;
    bundle_info *info = nullptr;
    char *err = nullptr;
    EXPECT_EQ(instcomm_get_file_package_type(r.path.c_str(), &type, &sub, &md5, &info, &err), 0u)
        << r.path << ": " << (err ? err : "");
    EXPECT_EQ(type, r.type) << r.path;
    EXPECT_EQ(sub, r.subtype) << r.path;
    // Only the PACKAGE row has its digest and bundle information checked; the other rows just
    // release whatever came back.
    if (r.type == INST_PKG_FILE_BUNDLE_PACKAGE) {
      ASSERT_NE(md5, nullptr);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(std::string(md5), inst_test::Md5sum(a));  // one RPM: its own digest
    }
    free(md5);
    free(err);
    free_bundle_info(&info);
  }
  unsetenv("PLATFORM_NAME");
  uint32_t type = 99;
  int32_t sub = 99;
  // A missing file yields the plain errno 22, EINVAL, whereas a null path yields the library's own
  // invalid-argument status. The optional outputs are null in both calls.
  EXPECT_EQ(instcomm_get_file_package_type("/tmp/bt/none", &type, &sub, nullptr, nullptr, nullptr), 22u);
  EXPECT_EQ(instcomm_get_file_package_type(nullptr, &type, &sub, nullptr, nullptr, nullptr),
            instcomm_status_error(INSTCOMM_E_INVALID));
  // The process must still be in the directory it started from, whatever the classification did in
  // between.
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
}

// The number after "Type:" in iso_info.txt is what comes back, both as the subtype and from
// instcomm_get_iso_vm_type, so 3 in the text gives 3 twice. The kit's helpers return an empty
// string on success, hence the comparisons with "".
TEST_F(BundleClassify, ImageIsTypeOneWithItsIsoType) {
  ASSERT_EQ(inst_test::EnterImageKit(), "");
  ASSERT_EQ(inst_test::WriteTree("/tmp/bt/tree", {{"iso_info.txt", "Name: ykv Version: 7.3.2 Type: 3\n"}}), "");
  ASSERT_EQ(inst_test::MakeIso("/tmp/bt/tree", "/tmp/bt/ykv.iso"), "");
  uint32_t type = 99;
  int32_t sub = 99;
  char *err = nullptr;
  EXPECT_EQ(instcomm_get_file_package_type("/tmp/bt/ykv.iso", &type, &sub, nullptr, nullptr, &err), 0u)
      << (err ? err : "");
  free(err);
  EXPECT_EQ(type, INST_PKG_FILE_ISO);
  EXPECT_EQ(sub, 3);
  EXPECT_EQ(instcomm_get_iso_vm_type("/tmp/bt/ykv.iso"), 3u);
  // Reading an image may need a mount; none may remain under either of the two mount point
  // prefixes once the calls have returned.
  EXPECT_TRUE(inst_test::MountsUnder("/tmp/iso.").empty());
  EXPECT_TRUE(inst_test::MountsUnder("/media/install_tmpfs/iso.").empty());
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
}

// One InfoFields is reused for two bundles. The first has thirdparty in its name and gives kind 7;
// the second changes just the name and the restart word and gives kind 4.
TEST_F(BundleClassify, KindRestartAndVmOfABundle) {
  const std::string a = Rpm("cls-k");
  InfoFields f;
  f.type = "SMU";
  f.restart = "Reboot";
  f.os = "tessarin";
  f.name = "cls-thirdparty-smu";
  MakeTar("/tmp/bt/k.tar", InfoText(f, {a}), {a});
  EXPECT_EQ(instcomm_get_bundle_package_type("/tmp/bt/k.tar", nullptr), 7u);
  // "Reboot" with a capital is not recognised and gives 0, while "manual-reload" below gives 2.
  EXPECT_EQ(instcomm_check_reload_type("/tmp/bt/k.tar"), 0u);  // compared as written
  EXPECT_EQ(instcomm_get_bundle_vm_type("/tmp/bt/k.tar"), 2u);
  f.name = "cls-smu";
  f.restart = "manual-reload";
  MakeTar("/tmp/bt/s.tar", InfoText(f, {a}), {a});
  EXPECT_EQ(instcomm_get_bundle_package_type("/tmp/bt/s.tar", nullptr), 4u);
  EXPECT_EQ(instcomm_check_reload_type("/tmp/bt/s.tar"), 2u);
  MakeTar("/tmp/bt/plain.tar", "", {a});
  char *err = nullptr;
  // Without metadata the kind is 0, and the reason arrives as text that the caller must free.
  EXPECT_EQ(instcomm_get_bundle_package_type("/tmp/bt/plain.tar", &err), 0u);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("No metadata information available for bundle /tmp/bt/plain.tar"));
  free(err);

  // The word is converted to upper case in place, so it has to be a writable array and not a
  // string literal.
  char word[] = "ykv";
  EXPECT_EQ(instcomm_get_vm_type_from_os_type(word), 3u);
  EXPECT_STREQ(word, "YKV");
  EXPECT_STREQ(kernel_smu_type_name(1), "Rovozaza Kernel libexec ");
  // An index outside the known types gives "unknown" instead of reading past the names.
  EXPECT_STREQ(kernel_smu_type_name(-1), "unknown");
  EXPECT_STREQ(kernel_smu_type_name(5), "YKV Kernel qemu");
}

// The call unpacks the bundle into the directory it is given and leaves the files there. The test
// therefore looks for the RPM on disk after the call, and frees the name list and bundle
// information itself.
TEST_F(BundleClassify, ContentDetailsLeaveTheBundleForTheCaller) {
  const std::string a = Rpm("cls-cd-a"), tp = Rpm("cls-cd-thirdparty");
  Bundle("/tmp/bt/cd.tar", "SMU", {a, tp});
  Sh("mkdir -p /tmp/bt/iso /tmp/bt/bundle");
  // mounted starts at 9 and has at 0, so the expected 0 and 1 prove that both were written.
  uint8_t mounted = 9, has = 0;
  int32_t type = -1;
  iso_info *iso = nullptr;
  bundle_info *info = nullptr;
  char **names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(instcomm_get_package_content_details("/tmp/bt/cd.tar", "/tmp/bt/iso", "/tmp/bt/bundle", &mounted, &type,
                                                 &has, &iso, &info, nullptr, &names, &count),
            0u);
  EXPECT_EQ(type, static_cast<int32_t>(INST_PKG_FILE_BUNDLE_KERNEL_SMU));
  EXPECT_EQ(has, 1);
  EXPECT_EQ(mounted, 0);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(names[0], "cls-cd-a-1.0-1.noarch.rpm");
  EXPECT_TRUE(std::filesystem::exists("/tmp/bt/bundle/cls-cd-a-1.0-1.noarch.rpm"));
  // rfind with position 0 is a prefix test: the record of the package type must begin with the
  // bundle's path on a line of its own.
  EXPECT_EQ(inst_test::ReadFile("/install/tmp/pkg_type.txt").rfind("/tmp/bt/cd.tar\n", 0), 0u);
  inst_free_string_list(count, &names);
  free_bundle_info(&info);
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
}

// The file times 100 and 200 make h2.tar the newer bundle. Both HOST-ISO bundles are built with
// declare false, because one that declares packages is classified as unknown, which would end the
// search with an error.
TEST_F(BundleClassify, SeveralHostIsoSmusAndTheNewest) {
  const std::string a = Rpm("cls-h");
  Bundle("/tmp/bt/h1.tar", "HOST-ISO", {a}, false, "--mtime=@100");
  Bundle("/tmp/bt/h2.tar", "HOST-ISO", {a}, false, "--mtime=@200");
  Bundle("/tmp/bt/p.tar", "PACKAGE", {a});
  std::vector<std::string> words = {"h1.tar", "p.tar", "h2.tar"};
  std::vector<char *> pkgs = {words[0].data(), words[1].data(), words[2].data()};
  uint8_t single = 1;
  char msg[512] = "";
  smu_time_entry **list = nullptr;
  int32_t n = -5, newest = -5;
  ASSERT_EQ(
      instcomm_find_multiple_host_iso_smu("/tmp/bt/", 3, pkgs.data(), &single, msg, sizeof msg, &list, &n, &newest),
      0u);
  EXPECT_EQ(single, 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0]->name, "h1.tar");
  EXPECT_STREQ(list[1]->name, "h2.tar");
  // The index refers to the returned list, not to the input: h2.tar is third among the words but
  // second in the list, so 1 is right.
  EXPECT_EQ(newest, 1);
  // The caller owns the entries, their two strings and the array, and frees them in that order.
  for (int i = 0; i < n; ++i) {
    free(list[i]->name);
    free(list[i]->time_text);
    free(list[i]);
  }
  free(list);

  // The library only ever clears this flag, so it must be set again before the next call. With
  // h1.tar and p.tar there is one HOST-ISO bundle, and nothing is listed.
  single = 1;
  EXPECT_EQ(
      instcomm_find_multiple_host_iso_smu("/tmp/bt/", 2, pkgs.data(), &single, msg, sizeof msg, &list, &n, &newest),
      0u);
  EXPECT_EQ(single, 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(newest, -1);

  words.push_back("gone.tar");
  // Adding a word can move the strings and their characters, so all the pointers are taken afresh.
  pkgs = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
  EXPECT_EQ(
      instcomm_find_multiple_host_iso_smu("/tmp/bt/", 4, pkgs.data(), &single, msg, sizeof msg, &list, &n, &newest),
      instcomm_status_error(INSTCOMM_E_PKG_NOT_IN_REPO));
  EXPECT_STREQ(msg, "Error: Package gone.tar does not exist in repository \n");

  uint8_t flag = 0;
  // Only the first package name listed decides. Here thirdparty comes first and the flag is set;
  // in tp2.tar it comes second and the flag stays 0.
  Bundle("/tmp/bt/tp.tar", "SMU", {Rpm("a-thirdparty-x"), a});
  EXPECT_EQ(instcomm_has_thirdparty_smu("/tmp/bt/tp.tar", &flag), 0u);
  EXPECT_EQ(flag, 1);
  flag = 0;
  Bundle("/tmp/bt/tp2.tar", "SMU", {a, Rpm("z-thirdparty-y")});
  EXPECT_EQ(instcomm_has_thirdparty_smu("/tmp/bt/tp2.tar", &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(instcomm_has_thirdparty_smu("/tmp/bt/none.tar", &flag), 22u);
}

}  // namespace
