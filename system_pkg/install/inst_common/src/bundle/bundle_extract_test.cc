// Unpacking real bundles and tarballs, and the RPM lists of what they held.
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle_test_support.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"

namespace {

namespace fs = std::filesystem;
using inst_test::BundleTest;
using inst_test::Has;
using inst_test::MakeTar;
using inst_test::Md5sum;
using inst_test::Rpm;
using inst_test::Sh;

// Built with the library's own helper, so the tests compare complete status values and not just
// the bare error code.
const uint64_t kNoSpace = instcomm_status_error(INSTCOMM_E_NO_SPACE);
const uint64_t kCorrupt = instcomm_status_error(INSTCOMM_E_BUNDLE_EXTRACT);

// Holds the results of a digest listing and frees both lists even when an ASSERT leaves the test
// early. The two lists share one count, as names[i] and md5s[i] belong to the same RPM.
struct Listed {
  uint32_t count = 0;
  char **names = nullptr;
  char **md5s = nullptr;
  ~Listed() {
    inst_free_string_list(count, &names);
    inst_free_string_list(count, &md5s);
  }
};

using BundleExtract = BundleTest;

// The RPMs that one listing of bundles into "/tmp/bt/work" hands out, and the
// bundle each came from, the lists freed.
struct BundleList {
  // Parallel lists: owners[i] is the bundle that brought rpms[i].
  std::vector<std::string> rpms, owners;
};
// The paths are taken by value because the C interface wants writable char pointers, and these
// point into this function's own copies.
BundleList ListBundles(std::vector<std::string> paths) {
  std::vector<char *> bundles;
  for (auto &p : paths) bundles.push_back(p.data());
  uint32_t n = 0;
  char **rpms = nullptr, **owners = nullptr;
  BundleList out;
  // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT; after a
  // failure the caller's size checks catch the missing entries.
  EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles.data(), static_cast<uint32_t>(bundles.size()),
                                                   "/tmp/bt/work", &n, &rpms, &owners, 254, nullptr),
            0u);
  for (uint32_t i = 0; i < n; ++i) {
    out.rpms.emplace_back(rpms[i]);
    out.owners.emplace_back(owners[i]);
  }
  inst_free_string_list(n, &rpms);
  inst_free_string_list(n, &owners);
  return out;
}

// An archive with two RPMs, a link named like an RPM that points at /dev/zero
// and a set-uid file owned by someone else: the RPMs come out, the link is no
// RPM, and owners and modes are not taken from the archive.
TEST_F(BundleExtract, UnpacksRealBundleWithoutItsOwnersAndListsOnlyRegularRpms) {
  const std::string a = Rpm("bx-alpha"), b = Rpm("bx-beta");
  // Mode 4755 carries the set-uid bit, which must be gone after unpacking.
  Sh("ln -s /dev/zero /tmp/bt/evil.rpm; printf x > /tmp/bt/tool; chmod 4755 /tmp/bt/tool");
  // The archive says owner 1234, so a file that still has this owner would show that tar took it
  // over.
  MakeTar("/tmp/bt/b.tar", "Name: b\n", {a, b, "/tmp/bt/evil.rpm", "/tmp/bt/tool"}, "--owner=1234 --group=1234");
  char *err = nullptr;
  ASSERT_EQ(instcomm_extract_rpm_packages_from_bundle("/tmp/bt/b.tar", "/tmp/bt/work", &err), 0u) << err;
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
  struct stat sb {};
  ASSERT_EQ(stat("/tmp/bt/work/tool", &sb), 0);
  // The test runs as root, so files unpacked without their stored owner belong to uid 0.
  EXPECT_EQ(sb.st_uid, 0u);
  // 07000 covers the set-uid, set-gid and sticky bits; a kept 4755 would leave 04000 here.
  EXPECT_EQ(sb.st_mode & 07000, 0u);
  // The link itself does come out of the archive, which makes the counts below meaningful: it is
  // the listing that leaves it out.
  EXPECT_TRUE(fs::is_symlink("/tmp/bt/work/evil.rpm"));

  Listed l;
  ASSERT_EQ(instcomm_get_rpm_packages_with_md5("/tmp/bt/work", &l.count, &l.names, &l.md5s, nullptr), 0u);
  // Of the RPMs, the link, the tool and bundle_info.txt only the two RPMs count, in name order:
  // bx-alpha before bx-beta.
  ASSERT_EQ(l.count, 2u);
  // The digest list gives bare file names, whereas the directory list further down gives full
  // paths.
  EXPECT_STREQ(l.names[0], fs::path(a).filename().c_str());
  EXPECT_STREQ(l.names[1], fs::path(b).filename().c_str());
  EXPECT_EQ(l.md5s[0], Md5sum(a));
  EXPECT_EQ(l.md5s[1], Md5sum(b));
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");

  uint32_t n = 0;
  char **paths = nullptr;
  ASSERT_EQ(instcomm_get_rpm_package_list_from_dir("/tmp/bt/work", &n, &paths, 254, nullptr), 0u);
  ASSERT_EQ(n, 2u);  // the link and the non-RPM names are not listed
  EXPECT_EQ(std::string(paths[0]), "/tmp/bt/work/" + fs::path(a).filename().string());
  inst_free_string_list(n, &paths);
}

TEST_F(BundleExtract, DigestListHoldsEveryRpmBeyondOneHundredTwentyEight) {
  const std::string a = Rpm("bx-many");
  // The names run from p100.rpm to p229.rpm. All numbers have three digits, so name order is
  // number order and index 129 is 100 + 129 = 229.
  for (int i = 0; i < 130; ++i) fs::copy(a, "/tmp/bt/work/p" + std::to_string(100 + i) + ".rpm");
  Listed l;
  ASSERT_EQ(instcomm_get_rpm_packages_with_md5("/tmp/bt/work", &l.count, &l.names, &l.md5s, nullptr), 0u);
  ASSERT_EQ(l.count, 130u);
  EXPECT_STREQ(l.names[129], "p229.rpm");
  // All copies have the same content, so one digest is right for every entry; the last one shows
  // that the digests reach the end of the list too.
  EXPECT_EQ(l.md5s[129], Md5sum(a));

  // No RPM at all is a failure, as there is nothing to list.
  Listed none;
  char *err = nullptr;
  EXPECT_EQ(instcomm_get_rpm_packages_with_md5("/tmp/bt/cwd", &none.count, &none.names, &none.md5s, &err),
            instcomm_status_errno(ENOENT));
  free(err);
}

TEST_F(BundleExtract, FullDiskAndTruncatedArchiveGiveTheirStatuses) {
  // The payload is 2 MiB, twice the size of the file system mounted below, so tar runs out of room
  // while writing it.
  Sh("head -c 2097152 /dev/urandom > /tmp/bt/payload.bin");
  MakeTar("/tmp/bt/big.tar", "Name: big\n", {Rpm("bx-small"), "/tmp/bt/payload.bin"});
  fs::create_directories("/install/small");
  // A small tmpfs gives a disk that really fills up. Mounting it needs root.
  ASSERT_EQ(mount("tmpfs", "/install/small", "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  char *err = nullptr;
  EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle("/tmp/bt/big.tar", "/install/small", &err), kNoSpace);
  free(err);
  // The tarball form refuses before writing anything.
  uint32_t n = 0;
  char **paths = nullptr;
  // Removes what the failed unpack left, so that the emptiness check after the next call speaks
  // for that call alone.
  Sh("rm -rf /install/small/*");
  EXPECT_EQ(instcomm_extract_packages_from_tarball("/tmp/bt/big.tar", "/install/small", &n, &paths), kNoSpace);
  EXPECT_TRUE(fs::is_empty("/install/small"));
  umount("/install/small");

  // 1500000 bytes are fewer than the payload's 2097152, so the cut archive must end early,
  // whatever the order of its members.
  Sh("head -c 1500000 /tmp/bt/big.tar > /tmp/bt/cut.tar");
  err = nullptr;
  EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle("/tmp/bt/cut.tar", "/tmp/bt/work", &err), kCorrupt);
  ASSERT_NE(err, nullptr);
  // The directory and the bundle are joined as they were given, hence the double slash in the
  // middle.
  EXPECT_THAT(err, testing::HasSubstr("E:Failed to untar file /tmp/bt/work//tmp/bt/cut.tar"));
  free(err);
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
}

TEST_F(BundleExtract, TarballIsUnpackedByTheInstallScripts) {
  MakeTar("/tmp/bt/t.tar", "", {Rpm("bx-tar")});
  uint32_t n = 0;
  char **paths = nullptr;
  ASSERT_EQ(instcomm_extract_packages_from_tarball("/tmp/bt/t.tar", "/tmp/bt/work", &n, &paths), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(std::string(paths[0]), "/tmp/bt/work/bx-tar-1.0-1.noarch.rpm");
  inst_free_string_list(n, &paths);
  // The record holds the function name, the number of arguments and each argument in brackets. The
  // path shows up without quotes, so the shell took the quoting off again and passed it as one
  // word.
  EXPECT_THAT(inst_test::ReadFile("/tmp/install-functions.record"),
              testing::HasSubstr("extract_tar 2\n[/tmp/bt/t.tar]\n"));
}

TEST_F(BundleExtract, BareNameAndNullArgumentsAreRefused) {
  char *err = nullptr;
  EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle(nullptr, "/tmp/bt/work", &err),
            instcomm_status_error(INSTCOMM_E_INVALID));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("Hit an unexpected error while extracting RPM packages from bundle"));
  free(err);
  // The archive is put into the working directory so that the bare name does exist; the refusal
  // below is then due to the missing slash and not to a missing file.
  MakeTar("/tmp/bt/cwd/here.tar", "Name: x\n", {});
  EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle("here.tar", "/tmp/bt/work", nullptr),
            instcomm_status_error(INSTCOMM_E_FAILED));
  // A relative path with a directory part is taken against the caller's
  // working directory.
  EXPECT_EQ(instcomm_extract_rpm_packages_from_bundle("./here.tar", "/tmp/bt/work", nullptr), 0u);
  // The unpacked meta-data file shows that the relative name led to the right archive.
  EXPECT_TRUE(fs::exists("/tmp/bt/work/bundle_info.txt"));
}

TEST_F(BundleExtract, BundleListRefusesSameNamedRpmsFromTwoBundles) {
  const std::string a = Rpm("bx-one"), b = Rpm("bx-two"), c = Rpm("bx-three");
  MakeTar("/tmp/bt/1.tar", "Name: one\n", {a, b});
  MakeTar("/tmp/bt/2.tar", "Name: two\n", {c});
  // Carries the same RPM as the first bundle and is held back for the clash below.
  MakeTar("/tmp/bt/3.tar", "Name: three\n", {b});
  const BundleList got = ListBundles({"/tmp/bt/1.tar", "/tmp/bt/2.tar"});
  ASSERT_EQ(got.rpms.size(), 3u);
  // The owners follow the order of the bundles: two RPMs from the first, then one from the second.
  EXPECT_EQ(got.owners, (std::vector<std::string>{"/tmp/bt/1.tar", "/tmp/bt/1.tar", "/tmp/bt/2.tar"}));
  EXPECT_EQ(got.rpms[1], "/tmp/bt/work/" + fs::path(b).filename().string());
  EXPECT_EQ(got.rpms[2], "/tmp/bt/work/" + fs::path(c).filename().string());
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");

  // The same RPM again from a third bundle: refused, the first copy kept.
  const std::string kept = Md5sum("/tmp/bt/work/" + fs::path(b).filename().string());
  std::vector<std::string> words = {"/tmp/bt/3.tar"};
  std::vector<char *> bundles = {words[0].data()};
  uint32_t n = 0;
  char **rpms = nullptr, **owners = nullptr;
  char *err = nullptr;
  // The clash here is with a file left in the directory by an earlier call, not with another
  // bundle of the same call.
  EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles.data(), 1, "/tmp/bt/work", &n, &rpms, &owners, 254, &err),
            instcomm_status_error(INSTCOMM_E_FAILED));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("which another bundle already brought"));
  free(err);
  // The same digest as before shows that the refused bundle did not overwrite the first copy.
  EXPECT_EQ(Md5sum("/tmp/bt/work/" + fs::path(b).filename().string()), kept);

  // A count of 0 is refused even though the array itself is valid.
  EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles.data(), 0, "/tmp/bt/work", &n, &rpms, &owners, 254, nullptr),
            instcomm_status_error(INSTCOMM_E_FAILED));

  // A missing bundle name: the error text is the one log readers match, spelling and all.
  bundles = {words[0].data(), nullptr};
  err = nullptr;
  EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles.data(), 2, "/tmp/bt/work", &n, &rpms, &owners, 254, &err),
            instcomm_status_error(INSTCOMM_E_INVALID));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("E:Hit an unexpected NULL pointer getting the RPM list fromibundle list;"));
  free(err);
}

// A later bundle of the same call that carries a file named like an earlier
// bundle's RPM, whatever that file is: the call fails, hands out no list, the
// RPM in the directory is the first one, and nothing of the later bundle is
// moved in.
TEST_F(BundleExtract, BundleListRefusesAnyFileNamedLikeAnEarlierBundlesRpm) {
  const std::string a = Rpm("bx-first"), other = Rpm("bx-other"), extra = Rpm("bx-extra");
  const std::string name = fs::path(a).filename().string();
  MakeTar("/tmp/bt/1.tar", "Name: one\n", {a});
  struct Row {
    const char *what;
    std::string content;  // the file put under the RPM's name in the second bundle
  };
  // An empty content stands for a plain text file. The last row repeats the very same RPM, so
  // equal content is no excuse for the clash.
  const Row rows[] = {{"a text file", ""}, {"another RPM", other}, {"the same RPM", a}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    // Every row starts from empty directories; otherwise files of the row before could cause the
    // clash.
    Sh("rm -rf /tmp/bt/work /tmp/bt/2; mkdir -p /tmp/bt/work /tmp/bt/2");
    if (r.content.empty()) {
      inst_test::WriteText("/tmp/bt/2/" + name, "not a package\n");
    } else {
      fs::copy_file(r.content, "/tmp/bt/2/" + name);
    }
    // extra does not clash and is named first. If files were moved in one by one as they are met,
    // it could already be in the work directory when the clash is found; the last check of the
    // loop looks for that.
    MakeTar("/tmp/bt/2.tar", "Name: two\n", {extra, "/tmp/bt/2/" + name});
    std::vector<std::string> words = {"/tmp/bt/1.tar", "/tmp/bt/2.tar"};
    std::vector<char *> bundles = {words[0].data(), words[1].data()};
    uint32_t n = 0;
    char **rpms = nullptr, **owners = nullptr;
    char *err = nullptr;
    EXPECT_EQ(instcomm_get_rpm_list_from_bundle_list(bundles.data(), 2, "/tmp/bt/work", &n, &rpms, &owners, 254, &err),
              instcomm_status_error(INSTCOMM_E_FAILED));
    // A failure must not hand out half a list, although the first bundle taken alone was fine.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(rpms, nullptr);
    EXPECT_EQ(owners, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(Has(err, "Bundle /tmp/bt/2.tar carries " + name + ", which another bundle already brought")) << err;
    free(err);
    // Compared with the original RPM, since in two of the rows the second bundle's file has other
    // content.
    EXPECT_EQ(Md5sum("/tmp/bt/work/" + name), Md5sum(a));
    EXPECT_FALSE(fs::exists("/tmp/bt/work/" + fs::path(extra).filename().string()));
  }
  // Without the clash the same two bundles list the RPM once.
  MakeTar("/tmp/bt/2.tar", "Name: two\n", {extra});
  Sh("rm -rf /tmp/bt/work; mkdir -p /tmp/bt/work");
  const BundleList got = ListBundles({"/tmp/bt/1.tar", "/tmp/bt/2.tar"});
  ASSERT_EQ(got.rpms.size(), 2u);
  EXPECT_EQ(got.rpms[0], "/tmp/bt/work/" + name);
  EXPECT_EQ(got.rpms[1], "/tmp/bt/work/" + fs::path(extra).filename().string());
}

TEST(BundleCardMatch, OldFormatNamesByCardType) {
  struct Row {
    const char *name;
    uint32_t card;
    uint8_t match;
  };
  // The same name can match one card and not another: "x.rp-1.0.rpm" fits 1 but not 3. With 254
  // "anything.rpm" matches, yet "x.rp-1.0.tar" does not, so the .rpm ending still counts.
  const Row rows[] = {{"x.rp-1.0.rpm", 1, 1},   {"y.all_1.0.rpm", 1, 1}, {"z.lc-1.0.rpm", 1, 0},
                      {"calc.rpm", 0, 1},       {"x.rp-1.0.rpm", 3, 0},  {"anything.rpm", 254, 1},
                      {"x.rp-1.0.tar", 254, 0}, {"a.cc_1.rpm", 4, 1},    {"a.sc-1.rpm", 2, 1}};
  // EXPECT lets the remaining rows run after a mismatch, and the message names the row.
  for (const Row &r : rows) EXPECT_EQ(is_package_matching(r.name, r.card), r.match) << r.name << " " << r.card;
  // A null name is no match and must not crash, even with the card value that takes any RPM name
  // in the table.
  EXPECT_EQ(is_package_matching(nullptr, 254), 0);
}

}  // namespace

namespace {

using BundleExtractNewFormat = inst_test::BundleFormatTest;

TEST_F(BundleExtractNewFormat, RpmFileIsCopiedAndEveryRegularFileListed) {
  // With this flag on, an RPM file is copied instead of being handed to tar, and the listing no
  // longer looks at the names.
  g_inst_pkg_fmt_info.new_fmt = 1;
  const std::string a = inst_test::Rpm("bx-new");
  ASSERT_EQ(instcomm_extract_rpm_packages_from_bundle(a.c_str(), "/tmp/bt/work", nullptr), 0u);
  const std::string copy = "/tmp/bt/work/" + std::filesystem::path(a).filename().string();
  // symlink_status does not follow links, so a link put in place of a real copy would fail here.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy)));
  inst_test::WriteText("/tmp/bt/work/notes.txt", "x");
  uint32_t n = 0;
  char **paths = nullptr;
  ASSERT_EQ(instcomm_get_rpm_package_list_from_dir("/tmp/bt/work", &n, &paths, 3, nullptr), 0u);
  EXPECT_EQ(n, 2u);  // any card type, any regular file
  inst_free_string_list(n, &paths);
}

}  // namespace

namespace {

TEST_F(BundleExtract, OneBundleListedWithItsBuildTime) {
  // Only the card part of the names differs, .rp- against .lc-, so the listing for card 1 has to
  // take the first and leave the second.
  const std::string a = inst_test::Rpm("bx-one.rp-"), b = inst_test::Rpm("bx-other.lc-");
  // A fixed time in the archive makes the expected build time known; the time of the test run
  // would differ from it.
  inst_test::MakeTar("/tmp/bt/one.tar", "Name: one\n", {a, b}, "--mtime=@1400000000");
  // This function counts in a signed integer, unlike the other listings, hence the cast when the
  // list is freed.
  int32_t n = 0;
  char **paths = nullptr;
  uint64_t built = 0;
  ASSERT_EQ(
      instcomm_get_rpm_package_list_from_bundle("/tmp/bt/one.tar", "/tmp/bt/work", &n, &paths, 1, &built, nullptr), 0u);
  EXPECT_EQ(built, 1400000000u);  // the old format's time: that of bundle_info.txt
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(paths[0]), "/tmp/bt/work/" + fs::path(a).filename().string());
  inst_free_string_list(static_cast<uint32_t>(n), &paths);
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
  EXPECT_EQ(
      instcomm_get_rpm_package_list_from_bundle("/tmp/bt/none.tar", "/tmp/bt/work", &n, &paths, 1, &built, nullptr),
      instcomm_status_error(INSTCOMM_E_FAILED));
}

}  // namespace
