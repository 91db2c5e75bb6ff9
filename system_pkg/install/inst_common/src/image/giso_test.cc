// Golden ISOs of each layout, built in the test with initrds of their own, and
// the processing of a golden ISO's RPMs.
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/image_test_support.h"
#include "image/image_testing.h"
#include "inst_strlist.h"

namespace {

using namespace image_test;
using inst_test::TreeEntry;
namespace fs = std::filesystem;

// Unpack directories the tests expect: layouts 2 and 3 end with content in the first, layout 1 in
// the second.
constexpr const char kCd1[] = "/install/tmp/initrd_iso_content_dir/";
constexpr const char kCd2[] = "/install/tmp/initrd_iso_content_dir2/";

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails without an exception.
std::string Read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Initrd members for the unpacking tests. The last one is there to show that a file nobody asks
// for is not unpacked.
const std::vector<TreeEntry> kPayload = {
    {"ykv_rpms", "", TreeEntry::kDir},
    {"ykv_rpms/a-1.0-1.x86_64.rpm", "rpm a"},
    {"router.cfg", "hostname r1\n"},
    {"giso_summary.txt", "summary\n"},
    {"okmykv_image_mdata.yml", "giso_label: gl\n"},
    {"other/ignored.txt", "not asked for\n"},
};

// A golden ISO of a layout: giso_info.txt names it, boot/initrd.img holds
// initrd (when given) and the tree gets extra.
std::string MakeGiso(const std::string &iso, int layout, const std::vector<TreeEntry> &initrd,
                     const std::vector<TreeEntry> &extra = {}) {
  // The tree has a fixed place and is emptied first, so nothing from an earlier image slips into
  // this one. The result is an empty string on success, otherwise the helper's error text.
  const std::string dir = "/tmp/giso-tree";
  fs::remove_all(dir);
  std::vector<TreeEntry> tree = {{"giso_info.txt", "GISO_LAYOUT: " + std::to_string(layout) + "\n"},
                                 {"iso_info.txt", "Name: xr-golden Version: 7.3.2 Type: 3\n"}};
  tree.insert(tree.end(), extra.begin(), extra.end());
  if (std::string e = inst_test::WriteTree(dir, tree); !e.empty()) return e;
  // Without initrd entries no boot directory is made here. A test can then supply its own
  // "boot/initrd.img" through extra, even a broken one.
  if (!initrd.empty()) {
    fs::create_directories(dir + "/boot");
    if (std::string e = inst_test::MakeInitrd(initrd, dir + "/boot/initrd.img", true); !e.empty()) return e;
  }
  return inst_test::MakeIso(dir, iso);
}

// The bytes of a finished ISO, to be used as the content of a member in another image's initrd.
std::string ImageBytes(const std::string &iso) { return Read(iso); }

// Detect runs the detection and Release undoes what it handed over. A test that gets paths back
// must call Release before it ends, because TearDown checks that no mount or directory stayed
// behind.
class GisoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_IMAGE_KIT();
    fs::create_directories("/install/images");
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when there is nothing to check.
    if (IsSkipped()) return;
    // An extraction can leave the process inside a content directory, which would keep a file
    // system mounted there busy.
    ASSERT_EQ(chdir("/"), 0);
    // After a fatal failure the test broke off before its cleanup, so leftovers would only add
    // noise to the real error.
    if (!HasFatalFailure()) ExpectNothingLeft();
  }
  // Both paths are heap strings owned by the test. They can be one and the same pointer, as with
  // layouts 1 and 3.
  struct Result {
    uint64_t st;
    uint8_t is_giso = 0;
    char *mount_path = nullptr;
    char *extract_path = nullptr;
  };
  static Result Detect(const std::string &iso) {
    Result r{};
    r.st = instcomm_is_golden_iso(iso.c_str(), &r.mount_path, &r.is_giso, &r.extract_path);
    return r;
  }
  // A shared pointer is freed once, through extract_path, and has no mount to undo. For layout 2
  // the unmount must come before the removal, since the mounted image file lies in the first
  // content directory. The fields are not cleared, so call this once per result.
  static void Release(Result &r) {
    if (r.mount_path != nullptr && r.mount_path != r.extract_path) {
      umount(r.mount_path);
      rmdir(r.mount_path);
      free(r.mount_path);
    }
    free(r.extract_path);
    fs::remove_all(kCd1);
    fs::remove_all(kCd2);
  }
};

// An ordinary product image is no error: the status is 0, the flag stays 0 and no path is handed
// out, so there is nothing to release.
TEST_F(GisoTest, PlainImageIsNoGoldenIso) {
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/plain.iso", ""), "");
  Result r = Detect("/install/images/plain.iso");
  EXPECT_EQ(r.st, 0u);
  EXPECT_EQ(r.is_giso, 0);
  EXPECT_EQ(r.mount_path, nullptr);
  EXPECT_EQ(r.extract_path, nullptr);
  fs::remove_all("/tmp/tree");
}

// The packages lie directly on this ISO and it has no initrd, so only a mount path comes back.
TEST_F(GisoTest, LayoutFourMountsTheGoldenIsoItself) {
  ASSERT_EQ(MakeGiso("/install/images/g4-golden.iso", 4, {}, {{"ykv_rpms/a-1.0-1.x86_64.rpm", "a"}}), "");
  Result r = Detect("/install/images/g4-golden.iso");
  ASSERT_EQ(r.st, 0u);
  EXPECT_EQ(r.is_giso, 1);
  ASSERT_NE(r.mount_path, nullptr);
  EXPECT_EQ(r.extract_path, nullptr);
  EXPECT_TRUE(fs::exists(std::string(r.mount_path) + "/ykv_rpms/a-1.0-1.x86_64.rpm"));
  Release(r);
}

TEST_F(GisoTest, LayoutThreeUnpacksTheAskedFilesOfItsInitrd) {
  ASSERT_EQ(MakeGiso("/install/images/g3-golden.iso", 3, kPayload), "");
  Result r = Detect("/install/images/g3-golden.iso");
  ASSERT_EQ(r.st, 0u);
  EXPECT_EQ(r.is_giso, 1);
  ASSERT_NE(r.extract_path, nullptr);
  // On char pointers EXPECT_EQ compares addresses. This asserts that both outputs are the same
  // allocation, which Release relies on.
  EXPECT_EQ(r.mount_path, r.extract_path);
  EXPECT_STREQ(r.extract_path, kCd1);
  EXPECT_EQ(Read(std::string(kCd1) + "ykv_rpms/a-1.0-1.x86_64.rpm"), "rpm a");
  EXPECT_TRUE(fs::exists(std::string(kCd1) + "router.cfg"));
  EXPECT_TRUE(fs::exists(std::string(kCd1) + "giso_summary.txt"));
  EXPECT_FALSE(fs::exists(std::string(kCd1) + "other"));
  Release(r);
}

// Builds an image within an image: the golden ISO's initrd holds a system ISO, whose own initrd
// holds the payload. Layout 2 stops at mounting the inner ISO, while layout 1 goes on to unpack
// its initrd as well.
TEST_F(GisoTest, LayoutsOneAndTwoReachTheSystemImageInside) {
  // The system image: a product ISO whose own initrd holds the packages.
  fs::remove_all("/tmp/sys");
  ASSERT_EQ(inst_test::WriteTree("/tmp/sys", {{"iso_info.txt", "Name: sys Version: 7.3.2 Type: 3\n"}}), "");
  fs::create_directories("/tmp/sys/boot");
  ASSERT_EQ(inst_test::MakeInitrd(kPayload, "/tmp/sys/boot/initrd.img", true), "");
  ASSERT_EQ(inst_test::MakeIso("/tmp/sys", "/tmp/system_image.iso"), "");
  const std::vector<TreeEntry> outer = {{"iso", "", TreeEntry::kDir},
                                        {"iso/system_image.iso", ImageBytes("/tmp/system_image.iso")}};

  ASSERT_EQ(MakeGiso("/install/images/g2-golden.iso", 2, outer), "");
  Result r = Detect("/install/images/g2-golden.iso");
  ASSERT_EQ(r.st, 0u);
  EXPECT_STREQ(r.extract_path, kCd1);
  ASSERT_NE(r.mount_path, nullptr);
  // Here the two outputs differ: the mount is the inner ISO, the extract path the directory it was
  // unpacked into.
  EXPECT_NE(r.mount_path, r.extract_path);
  EXPECT_TRUE(fs::exists(std::string(kCd1) + "iso/system_image.iso"));
  EXPECT_THAT(Read(std::string(r.mount_path) + "/iso_info.txt"), testing::HasSubstr("Name: sys"));
  Release(r);
  // Checked between the layouts too, so that leftovers of the first cannot be blamed on the
  // second.
  ExpectNothingLeft();

  ASSERT_EQ(MakeGiso("/install/images/g1-golden.iso", 1, outer), "");
  r = Detect("/install/images/g1-golden.iso");
  ASSERT_EQ(r.st, 0u);
  EXPECT_STREQ(r.extract_path, kCd2);
  EXPECT_EQ(r.mount_path, r.extract_path);
  EXPECT_EQ(Read(std::string(kCd2) + "ykv_rpms/a-1.0-1.x86_64.rpm"), "rpm a");
  // The first content directory only carried the inner ISO and must be gone once the second holds
  // the payload.
  EXPECT_FALSE(fs::exists(kCd1));
  Release(r);
  fs::remove_all("/tmp/sys");
  fs::remove("/tmp/system_image.iso");
}

TEST_F(GisoTest, MaliciousInitrdWritesNothingOutside) {
  fs::create_directories("/tmp/evil-dir");
  // The sets try an absolute path, a climb with "..", and twice a link followed by a member below
  // it. The explicit length 9 keeps the NUL inside the name: six characters, the NUL and two more.
  // Without it the string would end at "giso_l".
  const std::vector<std::vector<TreeEntry>> evil = {
      {{"router.cfg", "x"}, {"/tmp/evil-abs", "x"}},
      {{"router.cfg", "x"}, {"../../../../../tmp/evil-dotdot", "x"}},
      {{"giso_link", "/tmp/evil-dir", TreeEntry::kLink}, {"giso_link/evil", "x"}},
      // The name field says "giso_l\0zz"; the link is written as "giso_l".
      {{std::string("giso_l\0zz", 9), "/tmp/evil-dir", TreeEntry::kLink}, {"giso_l/evil", "x"}},
  };
  for (const auto &initrd : evil) {
    // Names the last member of the set in a failure message, which tells the rounds apart.
    SCOPED_TRACE(initrd.back().path);
    ASSERT_EQ(MakeGiso("/install/images/evil-golden.iso", 3, initrd), "");
    Result r = Detect("/install/images/evil-golden.iso");
    EXPECT_NE(r.st, 0u);
    EXPECT_EQ(r.extract_path, nullptr);
    EXPECT_EQ(r.mount_path, nullptr);
    EXPECT_FALSE(fs::exists("/tmp/evil-abs"));
    EXPECT_FALSE(fs::exists("/tmp/evil-dotdot"));
    EXPECT_TRUE(fs::is_empty("/tmp/evil-dir"));
    ExpectNothingLeft();

    // The same initrd through the exported unpack, every member asked for.
    char mount_dir[] = "/install/iso.XXXXXX";
    char *extracted = nullptr;
    // Asking for "*" rules out that a member stayed away merely because no pattern matched it.
    // This call leaves its mount to the caller even when it fails, so the unmount and rmdir below
    // must succeed.
    EXPECT_EQ(instmgr_mount_extract_giso("/install/images/evil-golden.iso", "*", mount_dir, &extracted, kCd1), kFailed);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(umount(mount_dir), 0);
    EXPECT_EQ(rmdir(mount_dir), 0);
    free(extracted);
    EXPECT_FALSE(fs::exists("/tmp/evil-abs"));
    EXPECT_FALSE(fs::exists("/tmp/evil-dotdot"));
    EXPECT_TRUE(fs::is_empty("/tmp/evil-dir"));
    fs::remove_all(kCd1);
  }
  fs::remove_all("/tmp/evil-dir");
}

// The system image unpacked from a golden ISO's initrd is mounted (layout 2)
// or unpacked (layout 1) as the offered image: a link there must not offer an
// image of this machine instead.
TEST_F(GisoTest, LinkedSystemImageIsRefused) {
  // The ISO behind the link is complete and would serve as a system image. A refusal can thus only
  // come from the link, not from a broken target.
  fs::remove_all("/tmp/sys");
  ASSERT_EQ(inst_test::WriteTree("/tmp/sys", {{"iso_info.txt", "Name: host Version: 6.6.6 Type: 3\n"}}), "");
  fs::create_directories("/tmp/sys/boot");
  ASSERT_EQ(inst_test::MakeInitrd(kPayload, "/tmp/sys/boot/initrd.img", true), "");
  ASSERT_EQ(inst_test::MakeIso("/tmp/sys", "/tmp/system_image.iso"), "");
  const std::vector<TreeEntry> outer = {{"iso", "", TreeEntry::kDir},
                                        {"iso/system_image.iso", "/tmp/system_image.iso", TreeEntry::kLink}};
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    ASSERT_EQ(MakeGiso("/install/images/linked-golden.iso", layout, outer), "");
    Result r = Detect("/install/images/linked-golden.iso");
    EXPECT_EQ(r.st, kFailed);
    EXPECT_EQ(r.mount_path, nullptr);
    EXPECT_EQ(r.extract_path, nullptr);
    // Layout 1 must stop before its second unpack, so that directory may not even have been
    // created.
    EXPECT_FALSE(fs::exists(kCd2));
    ExpectNothingLeft();
    // Both paths are null here, so this only clears the content directories.
    Release(r);
  }
  fs::remove_all("/tmp/sys");
  fs::remove("/tmp/system_image.iso");
}

TEST_F(GisoTest, FullDiskIsToldFromThisUnpackAlone) {
  // The member of 256 KiB cannot fit into the 64 KiB tmpfs mounted below, which makes the unpack
  // run out of space for certain.
  ASSERT_EQ(MakeGiso("/install/images/big-golden.iso", 3, {{"router.cfg", std::string(256 * 1024, 'x')}}), "");
  fs::create_directories(kCd1);
  ASSERT_EQ(mount("tmpfs", kCd1, "tmpfs", 0, "size=64k"), 0);
  Result r = Detect("/install/images/big-golden.iso");
  EXPECT_EQ(r.st, instcomm_status_error(INSTCOMM_E_NO_SPACE));
  ASSERT_EQ(chdir("/"), 0);  // the extraction leaves the process in the content directory
  ASSERT_EQ(umount(kCd1), 0);
  // The log still holds that line; an unlike failure is no full disk.
  ASSERT_THAT(Read("/install/tmp/system_image_iso.log"), testing::HasSubstr("No space left on device"));
  // A broken initrd fails for another reason while the old message is still in the log. Reporting
  // a full disk again would mean that the earlier run's line was read.
  ASSERT_EQ(MakeGiso("/install/images/cut-golden.iso", 3, {}, {{"boot/initrd.img", "not an initrd at all"}}), "");
  r = Detect("/install/images/cut-golden.iso");
  EXPECT_EQ(r.st, kFailed);
  fs::remove_all(kCd1);
}

// An unknown layout is still flagged as a golden ISO although the call fails. With the marker file
// present, a layout 3 image that otherwise unpacks is refused with the same status and leaves no
// content directory.
TEST_F(GisoTest, UnknownLayoutAndTestMarker) {
  ASSERT_EQ(MakeGiso("/install/images/g5-golden.iso", 5, {}), "");
  Result r = Detect("/install/images/g5-golden.iso");
  EXPECT_EQ(r.st, instcomm_status_error(INSTCOMM_E_ACCESS));
  EXPECT_EQ(r.is_giso, 1);
  ASSERT_EQ(MakeGiso("/install/images/g3m-golden.iso", 3, kPayload), "");
  inst_test::PutMarker("/tmp/inst_check_giso_test", 0);
  r = Detect("/install/images/g3m-golden.iso");
  EXPECT_EQ(r.st, instcomm_status_error(INSTCOMM_E_ACCESS));
  EXPECT_EQ(r.extract_path, nullptr);
  EXPECT_FALSE(fs::exists(kCd1));
  // The marker would make detection fail in every later test as well.
  unlink("/tmp/inst_check_giso_test");
}

// Lays out an already prepared golden ISO as a plain directory with two packages, since the RPM
// processing takes a directory and mounts nothing.
class GisoRpmTest : public GisoTest {
 protected:
  void SetUp() override {
    GisoTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    inst_test::RpmSpec a, b;
    a.name = "gpa";
    a.arch = "x86_64";
    b.name = "gpb";
    a.files = {{"/opt/gpa/file", inst_test::RpmEntry::kFile, "a"}};
    b.files = {{"/opt/gpb/file", inst_test::RpmEntry::kFile, "b"}};
    const std::string pa = inst_test::BuildRpm(a), pb = inst_test::BuildRpm(b);
    ASSERT_FALSE(pa.empty());
    ASSERT_FALSE(pb.empty());
    fs::remove_all("/tmp/giso");
    fs::create_directories("/tmp/giso/ykv_rpms");
    // The architecture is matched on the file name, so the copies get exact names whatever the
    // builder called its files.
    fs::copy_file(pa, "/tmp/giso/ykv_rpms/gpa-1.0-1.x86_64.rpm");
    fs::copy_file(pb, "/tmp/giso/ykv_rpms/gpb-1.0-1.noarch.rpm");
    std::ofstream("/tmp/giso/okmykv_image_mdata.yml") << "giso_label: gl\n";
    fs::remove_all("/tmp/target");
    fs::create_directories("/tmp/target");
    fs::create_directories("/install/instdb/local");
    // A copy kept by an earlier test would end the downgrade handling early, and cp_all_tes would
    // not run.
    fs::remove("/install/instdb/local/okmykv_image_mdata.yml_r1");
    // The links go below the kit's tmpfs, never into the machine's own tree.
    inst::image::testing::SetSdrRoots("/install/repo/gl/instdb/sdr/", "/install/repo/gl/ykv/");
    unlink("/tmp/install-functions.record");
  }
};

TEST_F(GisoRpmTest, DomainPackagesOfTheWantedArchitectures) {
  // No package exists for armv7hl: an architecture without a match must not fail the call while
  // others have some.
  char *archs[] = {const_cast<char *>("x86_64"), const_cast<char *>("armv7hl"), const_cast<char *>("noarch")};
  char **names = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(instcomm_process_giso_rpms("/tmp/giso", "sdr1", 3, "/tmp/target", &names, &count, archs, 3), 0u);
  ASSERT_EQ(count, 2u);
  std::vector<std::string> got(names, names + count);
  // Names come in directory order, which is not fixed, so they are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"gpa-1.0-1.x86_64", "gpb-1.0-1.noarch"}));
  EXPECT_TRUE(fs::exists("/tmp/target/gpa-1.0-1.x86_64"));
  EXPECT_TRUE(fs::exists("/tmp/target/gpb-1.0-1.noarch"));
  EXPECT_EQ(fs::read_symlink("/install/repo/gl/instdb/sdr/sdr1/pkg/gpa-1.0-1.x86_64"),
            "/install/repo/gl/ykv/gpa-1.0-1.x86_64");
  // Packages without custom tags: the image YAML is kept under their release.
  EXPECT_EQ(Read("/install/instdb/local/okmykv_image_mdata.yml_r1"), "giso_label: gl\n");
  EXPECT_THAT(Read("/tmp/install-functions.record"), testing::HasSubstr("cp_all_tes 2"));
  inst_free_string_list(count, &names);

  // Kept once: a second run copies nothing more.
  unlink("/tmp/install-functions.record");
  // Without a key no links are made, and without outputs the list is freed inside the call. The
  // target still holds the first run's files, so copying over them must work too.
  ASSERT_EQ(instcomm_process_giso_rpms("/tmp/giso", nullptr, 3, "/tmp/target", nullptr, nullptr, archs, 3), 0u);
  EXPECT_THAT(Read("/tmp/install-functions.record"), testing::Not(testing::HasSubstr("cp_all_tes")));
  fs::remove_all("/install/repo");
}

TEST_F(GisoRpmTest, RefusalsAndMissingDomains) {
  char *archs[] = {const_cast<char *>("x86_64")};
  // Neither value is a possible result, so the checks after the call prove that both outputs were
  // really written.
  char **names = reinterpret_cast<char **>(1);
  uint32_t count = 7;
  // Type 1 looks for "host_rpms/", which this tree lacks: success with an empty list.
  EXPECT_EQ(instcomm_process_giso_rpms("/tmp/giso", nullptr, 1, "/tmp/target", &names, &count, archs, 1), 0u);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(instcomm_process_giso_rpms("/tmp/giso", nullptr, 4, "/tmp/target", &names, &count, archs, 1), kFailed);
  // The slash in the key is refused before any directory is created or package copied.
  EXPECT_EQ(instcomm_process_giso_rpms("/tmp/giso", "../escape", 3, "/tmp/target", &names, &count, archs, 1), kInvalid);
  EXPECT_FALSE(fs::exists("/install/repo"));
  // No package of the wanted architectures: nothing to hand out.
  char *none[] = {const_cast<char *>("ppc64")};
  // Nothing is staged for ppc64, and the empty stage is reported as ENOENT.
  EXPECT_NE(instcomm_process_giso_rpms("/tmp/giso", nullptr, 3, "/tmp/target", &names, &count, none, 1), 0u);
  EXPECT_TRUE(fs::is_empty("/tmp/target"));

  // A domain folder that links out of the image lists none of this machine's
  // packages.
  fs::rename("/tmp/giso/ykv_rpms", "/tmp/host_rpms");
  fs::create_symlink("/tmp/host_rpms", "/tmp/giso/ykv_rpms");
  EXPECT_EQ(instcomm_process_giso_rpms("/tmp/giso", nullptr, 3, "/tmp/target", &names, &count, archs, 1), kFailed);
  EXPECT_TRUE(fs::is_empty("/tmp/target"));
  fs::remove_all("/tmp/host_rpms");
}

}  // namespace
