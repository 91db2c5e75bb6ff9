// Image metadata against real files and images built in the test: metadata
// files, ISO images inspected by extraction and by mount, golden-ISO labels,
// corrupt and unmountable images, netboot initrds (a malicious one included),
// image names and versions, the image YAML and the installer version.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/image_test_support.h"
#include "image/initrd.h"
#include "inst_strlist.h"

namespace {

using namespace image_test;
namespace fs = std::filesystem;

// Missing parent folders are created and an existing file is replaced. The stream is a temporary,
// so the text is flushed and the file closed before the next statement runs.
void Put(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that can't be opened reads as empty text, so a comparison with non-empty text also proves
// that the file is there.
std::string Read(const std::string &path) {
  std::ostringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Ends each package with '|', so that one comparison covers count, order and text: two packages
// a-1 and b-2 give "a-1|b-2|".
std::string Packages(const iso_info *r) {
  std::string s;
  for (uint32_t i = 0; i < r->package_count; ++i) s += std::string(r->packages[i]) + "|";
  return s;
}

// Fixture of the tests that need images or files of the machine. Each test removes what it made as
// its last step, and TearDown then checks that the library left nothing of its own.
class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_IMAGE_KIT(); }
  void TearDown() override {
    // A fatal assertion returns from the test before its cleanup, so leftovers would then say
    // nothing about the library.
    if (!HasFatalFailure() && !IsSkipped()) ExpectNothingLeft();
  }
};

// Reads the metadata files without any image: a full record first, then inputs that must fail, the
// marker that forces a failure, and the two other kinds of metadata file.
TEST_F(ImageTest, MetadataFilesGiveEveryFieldAndKeepTheFirstError) {
  Put("/tmp/meta/iso_info.txt", "PKG_FORMAT_VER: 1.0\nName: xr Version: 7.3.2 Type: 2\nPackage: a-1\nPackage: b-2\n");
  iso_info *rec = nullptr;
  char *err = nullptr;
  ASSERT_EQ(instcomm_get_iso_info_from_mdata_file("/tmp/meta/iso_info.txt", &rec, &err), 0u);
  EXPECT_EQ(S(rec->name), "xr");
  EXPECT_EQ(S(rec->version), "7.3.2");
  EXPECT_EQ(rec->type, 2u);
  EXPECT_EQ(Packages(rec), "a-1|b-2|");
  EXPECT_EQ(S(rec->pkg_format_ver), "1.0");
  EXPECT_EQ(rec->giso_label, nullptr);
  EXPECT_EQ(err, nullptr);
  // Freeing also nulls the caller's pointer, which makes a second call on it harmless; a null
  // argument is accepted as well.
  free_iso_info(&rec);
  EXPECT_EQ(rec, nullptr);
  free_iso_info(&rec);
  free_iso_info(nullptr);

  struct Row {
    const char *text;  // nullptr: no file
    const char *error;
  };
  // Each row breaks one thing, and the message has to name that cause: no file, a type out of
  // range, then no type at all.
  const Row rows[] = {
      {nullptr, "Failed to access() file"},
      {"Name: xr Version: 7.3.2 Type: 7\n", "Invalid ISO type field in"},
      {"Name: xr Version: 7.3.2\n", "Failed to read Name/Version/Type field(s) from"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(S(r.text));
    // Without this the row that wants no file would find one left by an earlier run.
    unlink("/tmp/meta/bad.txt");
    if (r.text != nullptr) Put("/tmp/meta/bad.txt", r.text);
    iso_info *untouched = nullptr;
    EXPECT_EQ(instcomm_get_iso_info_from_mdata_file("/tmp/meta/bad.txt", &untouched, &err), kFailed);
    EXPECT_EQ(untouched, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(err, r.error), nullptr) << err;
    free(err);
    err = nullptr;
  }
  EXPECT_EQ(instcomm_get_iso_info_from_mdata_file(nullptr, &rec, nullptr), kInvalid);

  // The parse-failure marker counts once, and only as a root-owned file.
  inst_test::PutMarker("/tmp/err_msg_UT_stub_parse_isoinfo", 1000);
  // The marker belongs to uid 1000 here, so it is ignored and the file parses as before.
  EXPECT_EQ(instcomm_get_iso_info_from_mdata_file("/tmp/meta/iso_info.txt", &rec, nullptr), 0u);
  free_iso_info(&rec);
  unlink("/tmp/err_msg_UT_stub_parse_isoinfo");
  inst_test::PutMarker("/tmp/err_msg_UT_stub_parse_isoinfo", 0);
  EXPECT_EQ(instcomm_get_iso_info_from_mdata_file("/tmp/meta/iso_info.txt", &rec, nullptr), kFailed);
  // The failing call has consumed the marker, which is why the next call on the same file
  // succeeds.
  EXPECT_NE(access("/tmp/err_msg_UT_stub_parse_isoinfo", F_OK), 0);
  EXPECT_EQ(instcomm_get_iso_info_from_mdata_file("/tmp/meta/iso_info.txt", &rec, nullptr), 0u);
  free_iso_info(&rec);

  Put("/tmp/meta/names.txt", "HOST_ISO: host.iso\nADMIN_ISO: admin.iso\nADMIN_NBI: nbi\nCOMMON_ISO: common.iso\n");
  iso_names *names = nullptr;
  ASSERT_EQ(instcomm_get_iso_names_from_mdata_file("/tmp/meta/names.txt", &names), 0u);
  EXPECT_EQ(S(names->host_iso), "host.iso");
  EXPECT_EQ(S(names->admin_iso), "admin.iso");
  EXPECT_EQ(S(names->sdr_iso), "");
  EXPECT_EQ(names->admin_nbi, nullptr);  // no initrd named with it
  EXPECT_EQ(names->admin_nbi_initrd, nullptr);
  EXPECT_EQ(S(names->common_iso), "common.iso");
  free_iso_names(&names);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(instcomm_get_iso_names_from_mdata_file("/tmp/meta/none.txt", &names), kFailed);

  // Type 0 is a valid type for this reader, and the record it fills is released with the same
  // free_iso_info.
  Put("/tmp/meta/nbi.txt", "Name: nbi Version: 7.3.2 Type: 0\nPackage: x\n");
  ASSERT_EQ(instcomm_get_nbi_info_from_mdata_file("/tmp/meta/nbi.txt", &rec), 0u);
  EXPECT_EQ(rec->type, 0u);
  EXPECT_EQ(Packages(rec), "x|");
  free_iso_info(&rec);
  fs::remove_all("/tmp/meta");
}

// Reads one image in both ways, first by pulling the metadata file out of it, then by mounting it,
// and expects the same name and packages from each.
TEST_F(ImageTest, ProductIsoByExtractionAndByMount) {
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/xr-img-7.3.2.iso", ""), "");
  const char *iso = "/install/images/xr-img-7.3.2.iso";
  iso_info *rec = nullptr;
  // The test never creates this output folder. The copy extracted into it has to be gone once the
  // record is filled.
  ASSERT_EQ(instcomm_get_iso_info_by_isoinfo(iso, "/tmp/out/new/dir", &rec, nullptr), 0u);
  EXPECT_EQ(S(rec->name), "xr-img");
  EXPECT_EQ(rec->type, 3u);
  EXPECT_EQ(Packages(rec), "pkg-a-1.0|pkg-b-2.0|");
  EXPECT_FALSE(fs::exists("/tmp/out/new/dir/iso_info.txt"));
  free_iso_info(&rec);
  // Without an output directory the copy goes to the work directory, which
  // must be there.
  fs::remove_all("/install/tmp");
  EXPECT_NE(instcomm_get_iso_info_file_by_isoinfo(iso, nullptr, nullptr), 0u);
  fs::create_directories("/install/tmp");
  ASSERT_EQ(instcomm_get_iso_info_file_by_isoinfo(iso, nullptr, nullptr), 0u);
  EXPECT_TRUE(fs::exists("/install/tmp/iso_info.txt"));
  fs::remove("/install/tmp/iso_info.txt");

  uint8_t mounted = 0;
  char *err = nullptr;
  // No directory is given, so the library mounts in a place of its own. The flag still reports the
  // mount, and no metadata copy may remain in the work directory.
  ASSERT_EQ(instcomm_get_iso_info_from_iso(iso, nullptr, &rec, &mounted, &err), 0u) << S(err);
  EXPECT_EQ(mounted, 1);
  EXPECT_EQ(S(rec->name), "xr-img");
  EXPECT_EQ(S(rec->version), "7.3.2");
  EXPECT_EQ(S(rec->pkg_format_ver), "1.0");
  EXPECT_EQ(Packages(rec), "pkg-a-1.0|pkg-b-2.0|");
  EXPECT_EQ(rec->giso_label, nullptr);
  free_iso_info(&rec);
  EXPECT_FALSE(fs::exists("/install/tmp/iso_info.txt"));

  // In the caller's directory the image stays mounted, read-only and inert.
  fs::create_directories("/tmp/mine");
  mounted = 0;
  ASSERT_EQ(instcomm_get_iso_info_from_iso(iso, "/tmp/mine", &rec, &mounted, nullptr), 0u);
  EXPECT_EQ(mounted, 1);
  free_iso_info(&rec);
  EXPECT_TRUE(fs::exists("/tmp/mine/rpm/ykv/ykv-a-1.0-r1.x86_64.rpm"));
  // Root passes ordinary permission checks, so a refused W_OK comes from the read-only mount and
  // not from the file's mode.
  EXPECT_NE(access("/tmp/mine/iso_info.txt", W_OK), 0);
  std::ifstream info("/proc/self/mountinfo");
  std::string line, opts;
  while (std::getline(info, line)) {
    // The spaces around the path match the whole mount point field, so a path that merely begins
    // with /tmp/mine is not taken.
    if (line.find(" /tmp/mine ") != std::string::npos) opts = line;
  }
  for (const char *o : {"ro", "nosuid", "nodev", "noexec"}) EXPECT_THAT(opts, testing::HasSubstr(o)) << opts;
  // The image is still mounted after the record was freed: unmounting it is the caller's part.
  EXPECT_EQ(umount("/tmp/mine"), 0);
  fs::remove_all("/tmp/mine");
  fs::remove_all("/tmp/tree");
  fs::remove_all("/tmp/out");
}

// First checks how the label gets from the image's YAML into the record, then how the two marker
// files decide whether it becomes part of the composed name.
TEST_F(ImageTest, GoldenIsoLabelsAndNamesWithVersion) {
  struct Row {
    const char *yml;
    const char *label;
  };
  // The rows are a label, a key with an empty value, and no YAML at all. The last two both have to
  // end in a null label.
  const Row rows[] = {{"giso_label: mylabel\n", "mylabel"}, {"giso_label: \n", nullptr}, {nullptr, nullptr}};
  for (const Row &r : rows) {
    SCOPED_TRACE(S(r.yml));
    std::vector<inst_test::TreeEntry> extra;
    if (r.yml != nullptr) extra.push_back({"okmykv_image_mdata.yml", r.yml});
    const std::string iso =
        r.yml != nullptr ? "/install/images/img-golden-x86_64-7.3.2-mylabel.iso" : "/install/images/plain.iso";
    ASSERT_EQ(MakeProductIso("/tmp/tree", iso, "", extra), "");
    iso_info *rec = nullptr;
    ASSERT_EQ(instcomm_get_iso_info_from_iso(iso.c_str(), nullptr, &rec, nullptr, nullptr), 0u);
    EXPECT_EQ(S(rec->giso_label), S(r.label));
    free_iso_info(&rec);
    EXPECT_FALSE(fs::exists("/install/tmp/okmykv_image_mdata.yml"));
  }

  // This file name holds neither version nor label, so both parts of the expected names can only
  // come from the metadata.
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/img-golden.iso", "",
                           {{"okmykv_image_mdata.yml", "giso_label: mylabel\n"}}),
            "");
  fs::remove("/etc/label-rename.txt");
  struct Marker {
    bool rename, committed;
    const char *name;
  };
  fs::create_directories("/install/instdb/local");
  // The label is dropped only in the middle row, where the rename marker stands without the
  // committed one.
  for (const Marker &m : {Marker{false, false, "xr-img-7.3.2-mylabel"}, Marker{true, false, "xr-img-7.3.2"},
                          Marker{true, true, "xr-img-7.3.2-mylabel"}}) {
    // /etc is the machine's own: the marker goes into a copy bound over it.
    if (m.rename) {
      ASSERT_EQ(inst_test::Shell("rm -rf /tmp/etc-copy && cp -a /etc /tmp/etc-copy"), 0);
      ASSERT_EQ(mount("/tmp/etc-copy", "/etc", nullptr, MS_BIND, nullptr), 0);
      Put("/etc/label-rename.txt", "");
    }
    if (m.committed) Put("/install/instdb/local/committed_partition.txt", "");
    char *name = nullptr;
    EXPECT_EQ(instcomm_get_iso_name_with_ver("/install/images/img-golden.iso", &name), 0u);
    EXPECT_EQ(S(name), m.name);
    free(name);
    if (m.rename) {
      // The unmount has to come first: while the copy is bound over /etc, removing it would empty
      // the /etc that every process here sees.
      umount("/etc");
      fs::remove_all("/tmp/etc-copy");
    }
    // Removed after every row, so that a committed marker can't carry over into the next one.
    fs::remove("/install/instdb/local/committed_partition.txt");
  }
  fs::remove_all("/tmp/tree");
}

// Covers images that can't be read. The calls have to fail with a usable message, give back no
// record, and leave no mount or file of their own behind.
TEST_F(ImageTest, CorruptAndUnmountableImagesLeaveNothingBehind) {
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/bad.iso", "", {}, /*corrupt=*/true), "");
  iso_info *rec = nullptr;
  char *err = nullptr;
  EXPECT_EQ(instcomm_get_iso_info_from_iso("/install/images/bad.iso", nullptr, &rec, nullptr, &err),
            instcomm_status_error(INSTCOMM_E_ISO_CORRUPT));
  EXPECT_EQ(rec, nullptr);
  ASSERT_NE(err, nullptr);
  // One message carries both failures, the validation of the image and the later attempt by mount.
  EXPECT_NE(strstr(err, "Validation of ISO /install/images/bad.iso failed"), nullptr) << err;
  EXPECT_NE(strstr(err, "Failed to get ISO information by mount"), nullptr) << err;
  free(err);
  err = nullptr;
  // Checked here already, so that a leftover of the corrupt image is not blamed on the next part.
  ExpectNothingLeft();

  // Not an image at all: three attempts, and the caller's own mount on its
  // directory survives them.
  Put("/install/images/my-dir/image-x86_64-7.3.2.iso", "not an image\n");
  fs::create_directories("/tmp/callers");
  ASSERT_EQ(mount("tmpfs", "/tmp/callers", "tmpfs", 0, "size=1m"), 0);
  uint8_t mounted = 0;
  EXPECT_NE(instcomm_get_iso_info_from_iso("/install/images/my-dir/image-x86_64-7.3.2.iso", "/tmp/callers", &rec,
                                           &mounted, &err),
            0u);
  EXPECT_EQ(mounted, 0);
  // Exactly one mount is the caller's tmpfs. Two would mean that an attempt was left on top of it,
  // none that the cleanup took the caller's mount away as well.
  EXPECT_EQ(inst_test::MountsUnder("/tmp/callers").size(), 1u);
  umount("/tmp/callers");
  fs::remove_all("/tmp/callers");
  free(err);

  // The version then comes from the file name, not from its directories.
  char *version = nullptr;
  // The metadata can't be read, so the text after the last '-' is taken. The extension belongs to
  // it, as nothing strips it.
  EXPECT_EQ(instcomm_get_version_from_iso("/install/images/my-dir/image-x86_64-7.3.2.iso", &version), 0u);
  EXPECT_EQ(S(version), "7.3.2.iso");
  free(version);
  Put("/install/images/my-dir/image.iso", "not an image\n");
  // The only '-' of this path is in my-dir. Were the whole path searched, the version would come
  // out as "dir/image.iso" instead of a failure.
  EXPECT_EQ(instcomm_get_version_from_iso("/install/images/my-dir/image.iso", &version), kFailed);
  EXPECT_EQ(instcomm_get_version_from_iso("/install/images/none.iso", &version), kFailed);
  fs::remove_all("/tmp/tree");
}

// On success the caller gets a mounted directory and has to unmount it, remove it and free its
// name. On failure there is a message and no directory.
TEST_F(ImageTest, MountIsoHandsTheDirectoryOverOrNothing) {
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/xr.iso", ""), "");
  char *dir = nullptr;
  char *msg = nullptr;
  ASSERT_EQ(instcomm_mount_iso("/install/images/xr.iso", &dir, &msg), 0u);
  EXPECT_EQ(msg, nullptr);
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(fs::exists(std::string(dir) + "/iso_info.txt"));
  // Unmounted before rmdir, which fails on a directory that is still a mount point.
  EXPECT_EQ(umount(dir), 0);
  rmdir(dir);
  free(dir);
  dir = nullptr;
  Put("/install/images/text.iso", "text\n");
  EXPECT_EQ(instcomm_mount_iso("/install/images/text.iso", &dir, &msg), kFailed);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(S(msg), "ERROR: Failed to mount ISO /install/images/text.iso\n");
  free(msg);
  fs::remove_all("/tmp/tree");
}

// Lists the packages of one domain of an image: 3 selects rpm/ykv, 2 the adm package, and 4 the
// packages directly in rpm. The call changes the working directory of the process, so the test has
// to go back to / before it unmounts or removes a folder.
TEST_F(ImageTest, DomainRpmsOfAnImage) {
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/xr-rpms.iso", "",
                           {{"rpm/top-1.0-r1.x86_64.rpm", "rpm"}, {"rpm/notes.txt", "text"}}),
            "");
  fs::create_directories("/tmp/mnt");
  uint8_t mounted = 0;
  uint32_t count = 7;
  char **names = nullptr;
  ASSERT_EQ(
      instcomm_extract_rpm_from_iso("/install/images/xr-rpms.iso", "/tmp/mnt", 3, 254, 1, &mounted, &count, &names),
      0u);
  EXPECT_EQ(mounted, 1);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(names[0], "ykv-a-1.0-r1.x86_64.rpm");
  // The caller is left inside the image, because the names in the list are relative to it or below
  // it.
  EXPECT_EQ(fs::current_path(), "/tmp/mnt");
  inst_free_string_list(count, &names);
  // A mount that holds the working directory of a process is busy, and the unmount below would
  // fail.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(umount("/tmp/mnt"), 0);

  // Without the mount switch the directory already holds the contents.
  struct Row {
    uint32_t vm;
    const char *name;
  };
  // In the second row rpm also holds notes.txt and subfolders, yet the count is 1: only package
  // files are listed.
  for (const Row &r : {Row{2, "adm-a-1.0-r1.x86_64.rpm"}, Row{4, "top-1.0-r1.x86_64.rpm"}}) {
    count = 0;
    mounted = 0;
    ASSERT_EQ(instcomm_extract_rpm_from_iso("/install/images/xr-rpms.iso", "/tmp/tree", r.vm, 254, 0, &mounted, &count,
                                            &names),
              0u);
    EXPECT_EQ(mounted, 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], r.name);
    inst_free_string_list(count, &names);
  }
  // The folder is still there but has no package left. That counts as success and leaves count as
  // it was, which the odd value 7 makes visible.
  fs::remove("/tmp/tree/rpm/ykv/ykv-a-1.0-r1.x86_64.rpm");
  count = 7;
  EXPECT_EQ(
      instcomm_extract_rpm_from_iso("/install/images/xr-rpms.iso", "/tmp/tree", 3, 254, 0, nullptr, &count, &names),
      0u);
  EXPECT_EQ(count, 7u);
  ASSERT_EQ(chdir("/"), 0);

  Put("/install/images/text.iso", "text\n");
  // An image that can't be mounted fails and leaves the directory without a mount; a missing image
  // file fails too.
  EXPECT_NE(instcomm_extract_rpm_from_iso("/install/images/text.iso", "/tmp/mnt", 3, 254, 1, &mounted, &count, &names),
            0u);
  EXPECT_TRUE(inst_test::MountsUnder("/tmp/mnt").empty());
  EXPECT_EQ(instcomm_extract_rpm_from_iso("/install/images/none.iso", "/tmp/mnt", 3, 254, 1, &mounted, &count, &names),
            kFailed);
  fs::remove_all("/tmp/mnt");
  fs::remove_all("/tmp/tree");
}

// An image whose domain folder is a link to a folder of this machine: the
// machine's packages are not listed as the image's.
TEST_F(ImageTest, LinkedDomainFolderOfAnImageIsRefused) {
  // A real package behind the link makes the test meaningful: if the link were followed,
  // host-1.0-r1.x86_64.rpm would be listed with a count of 1.
  Put("/tmp/host-rpms/host-1.0-r1.x86_64.rpm", "host rpm");
  fs::remove_all("/tmp/tree");
  ASSERT_EQ(inst_test::WriteTree("/tmp/tree", {{"iso_info.txt", "Name: xr-img Version: 7.3.2 Type: 3\n"},
                                               {"rpm/tessarin/adm-a-1.0-r1.x86_64.rpm", "rpm"},
                                               {"rpm/ykv", "/tmp/host-rpms", inst_test::TreeEntry::kLink}}),
            "");
  fs::create_directories("/install/images");
  ASSERT_EQ(inst_test::MakeIso("/tmp/tree", "/install/images/xr-linked.iso"), "");
  fs::create_directories("/tmp/mnt");
  uint8_t mounted = 0;
  uint32_t count = 7;
  char **names = nullptr;
  EXPECT_EQ(
      instcomm_extract_rpm_from_iso("/install/images/xr-linked.iso", "/tmp/mnt", 3, 254, 1, &mounted, &count, &names),
      kFailed);
  // The refused call leaves both outputs alone, so count still holds the 7 set above and there is
  // no list to free.
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(names, nullptr);
  ASSERT_EQ(chdir("/"), 0);
  // The refusal comes after the mount, so the image may still be mounted; the flag tells whether
  // unmounting is left to the caller.
  if (mounted != 0) {
    EXPECT_EQ(umount("/tmp/mnt"), 0);
  }
  // The same tree as a directory already holding the contents; the real
  // folder beside it is still listed.
  EXPECT_EQ(
      instcomm_extract_rpm_from_iso("/install/images/xr-linked.iso", "/tmp/tree", 3, 254, 0, nullptr, &count, &names),
      kFailed);
  // Domain 2 is a real folder of the same tree, so the refusal concerns the linked folder and not
  // the whole image.
  ASSERT_EQ(
      instcomm_extract_rpm_from_iso("/install/images/xr-linked.iso", "/tmp/tree", 2, 254, 0, nullptr, &count, &names),
      0u);
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(names[0], "adm-a-1.0-r1.x86_64.rpm");
  inst_free_string_list(count, &names);
  ASSERT_EQ(chdir("/"), 0);
  fs::remove_all("/tmp/mnt");
  fs::remove_all("/tmp/tree");
  fs::remove_all("/tmp/host-rpms");
}

// Asks for the image's YAML in two ways, one key or the whole text, and then reads the label
// straight from a YAML file.
TEST_F(ImageTest, ImageYamlThroughTheMetadataTool) {
  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/xr-meta.iso", "",
                           {{"okmykv_image_mdata.yml", "giso_label: lab\nykv: pkg-a\nhost: pkg-h\n"}}),
            "");
  // Neither 0 nor 1, so the check after the first call proves that the flag was written.
  uint8_t found = 9;
  char *meta = nullptr;
  char *err = nullptr;
  EXPECT_EQ(instcomm_get_bundle_meta("/install/images/xr-meta.iso", &found, &meta, 0, "ykv", &err), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(S(meta), "ykv: pkg-a\n");
  free(meta);
  meta = nullptr;
  // With 1 in place of 0 the key no longer filters: the host line comes back although ykv was
  // asked for.
  EXPECT_EQ(instcomm_get_bundle_meta("/install/images/xr-meta.iso", &found, &meta, 1, "ykv", &err), 0u);
  EXPECT_EQ(found, 1);
  EXPECT_THAT(S(meta), testing::HasSubstr("host: pkg-h"));
  free(meta);
  meta = nullptr;
  free(err);
  err = nullptr;

  ASSERT_EQ(MakeProductIso("/tmp/tree", "/install/images/xr-nometa.iso", ""), "");
  // An image without the YAML is no error. The call succeeds with found at 0, no text, and a
  // message saying that defaults apply.
  EXPECT_EQ(instcomm_get_bundle_meta("/install/images/xr-nometa.iso", &found, &meta, 1, nullptr, &err), 0u);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(meta, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(strstr(err, "doesn't exist. Will execute default behavior"), nullptr) << err;
  free(err);

  Put("/tmp/y.yml", "giso_label: my-label\n");
  char label[128];
  EXPECT_EQ(instcomm_get_giso_label("/tmp/y.yml", label, sizeof label), 0u);
  // The label ends at its first '-', so "my-label" is read as "my".
  EXPECT_STREQ(label, "my");
  char small[4];
  Put("/tmp/y.yml", "giso_label: abcdef\n");
  // Four bytes hold three characters and the terminator. The label is cut to "abc", and the call
  // still succeeds.
  EXPECT_EQ(instcomm_get_giso_label("/tmp/y.yml", small, sizeof small), 0u);
  EXPECT_STREQ(small, "abc");
  Put("/tmp/y.yml", "giso_label:\n");
  EXPECT_EQ(instcomm_get_giso_label("/tmp/y.yml", label, sizeof label), 0u);
  // An empty value is reported as the text "__None__" with success, while a missing file is a
  // failure.
  EXPECT_STREQ(label, "__None__");
  EXPECT_EQ(instcomm_get_giso_label("/tmp/none.yml", label, sizeof label), kFailed);
  fs::remove("/tmp/y.yml");
  fs::remove_all("/tmp/tree");
}

// Reads the version out of an initrd, compressed or not, and then makes sure that no archive can
// write outside the folder it is unpacked in or pass off a foreign file as its own.
TEST_F(ImageTest, NetbootInitrdVersionAndAMaliciousInitrd) {
  const std::vector<inst_test::TreeEntry> members = {{"etc", "", inst_test::TreeEntry::kDir},
                                                     {"etc/iso_info.txt", "Name: nbi Version: 7.3.2 Type: 0\n"}};
  for (bool gz : {true, false}) {
    ASSERT_EQ(inst_test::MakeInitrd(members, "/tmp/nbi-initrd.img", gz), "");
    char *version = nullptr;
    EXPECT_EQ(instcomm_get_nbi_initrd_version_info("/tmp/nbi-initrd.img", "etc/iso_info.txt", &version), 0u);
    EXPECT_EQ(S(version), "7.3.2");
    free(version);
  }
  // A member the initrd lacks fails, whatever an earlier call left around.
  Put("/tmp/cwd/etc/other.txt", "Name: stale Version: 9.9 Type: 0\n");
  // The working directory now holds etc/other.txt with version 9.9. A lookup that strayed from the
  // unpacked files into the caller's folder would find it and succeed.
  ASSERT_EQ(chdir("/tmp/cwd"), 0);
  char *version = nullptr;
  EXPECT_NE(instcomm_get_nbi_initrd_version_info("/tmp/nbi-initrd.img", "etc/other.txt", &version), 0u);
  EXPECT_EQ(version, nullptr);
  ASSERT_EQ(chdir("/"), 0);
  // A member name that climbs with ".." or is absolute is rejected as an invalid argument,
  // although the initrd itself is a good one.
  EXPECT_EQ(instcomm_get_nbi_initrd_version_info("/tmp/nbi-initrd.img", "../etc/iso_info.txt", &version), kInvalid);
  EXPECT_EQ(instcomm_get_nbi_initrd_version_info("/tmp/nbi-initrd.img", "/etc/iso_info.txt", &version), kInvalid);

  // Absolute names, ".." and a link of the archive's own: nothing lands
  // outside, and the initrd is refused.
  const std::vector<std::vector<inst_test::TreeEntry>> evil = {
      {{"/tmp/evil-abs", "x"}, {"etc/iso_info.txt", "Name: n Version: 1 Type: 0\n"}},
      {{"etc/iso_info.txt", "Name: n Version: 1 Type: 0\n"}, {"../../../../tmp/evil-dotdot", "x"}},
      {{"lnk", "/tmp/evil-dir", inst_test::TreeEntry::kLink}, {"lnk/etc/iso_info.txt", "x"}},
      // Written as the link "lnk": the name field's NUL ends the name.
      {{std::string("lnk\0zz", 6), "/tmp/evil-dir", inst_test::TreeEntry::kLink}, {"lnk/etc/iso_info.txt", "x"}},
  };
  // The links' target has to exist: otherwise writing through a link would fail by itself and
  // prove nothing.
  fs::create_directories("/tmp/evil-dir");
  for (const auto &archive : evil) {
    ASSERT_EQ(inst_test::MakeInitrd(archive, "/tmp/evil.img", true), "");
    // Asking for one harmless member or for everything makes no difference, as the archive is
    // refused as a whole.
    for (const char *member : {"etc/iso_info.txt", "*"}) {
      EXPECT_NE(instcomm_get_nbi_initrd_version_info("/tmp/evil.img", member, &version), 0u);
      EXPECT_FALSE(fs::exists("/tmp/evil-abs"));
      EXPECT_FALSE(fs::exists("/tmp/evil-dotdot"));
      EXPECT_TRUE(fs::is_empty("/tmp/evil-dir"));
    }
  }
  fs::remove_all("/tmp/evil-dir");
  fs::remove_all("/tmp/cwd");
}

// The unpack works inside the target folder on a thread of its own: no other
// thread of the process, the caller's included, is moved while it runs or
// after, and relative names keep resolving where they did.
TEST_F(ImageTest, InitrdUnpackMovesNoThreadOfTheCaller) {
  using inst::image::InitrdUnpack;
  fs::remove_all("/tmp/cwd");
  fs::remove_all("/tmp/into");
  // The file "marker" exists in both folders with different text, so reading it by its relative
  // name tells which folder the process is in.
  Put("/tmp/cwd/marker", "caller's\n");
  fs::create_directories("/tmp/into");
  ASSERT_EQ(inst_test::MakeInitrd({{"marker", "unpacked\n"}}, "/tmp/good.img", true), "");
  ASSERT_EQ(chdir("/tmp/cwd"), 0);
  const InitrdUnpack done = inst::image::UnpackInitrd("/tmp/good.img", {}, "/tmp/into", "/tmp/unpack.log");
  EXPECT_EQ(done.outcome, InitrdUnpack::kDone);
  EXPECT_EQ(Read("/tmp/into/marker"), "unpacked\n");
  EXPECT_EQ(fs::read_symlink("/proc/self/cwd"), "/tmp/cwd");
  EXPECT_EQ(Read("marker"), "caller's\n");

  // An unpack that logs opens its log after entering the target folder. The
  // log is a FIFO held full here: once the unpack has opened it, it stays in
  // the middle of its work, waiting to write, until the FIFO is drained.
  ASSERT_EQ(mkfifo("/tmp/unpack.fifo", 0600), 0);
  // Opened for both directions, the FIFO needs no second party: the test fills and drains it
  // through one descriptor, and O_NONBLOCK keeps the test itself from waiting.
  const int fifo = open("/tmp/unpack.fifo", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0) << strerror(errno);
  const int page = static_cast<int>(sysconf(_SC_PAGESIZE));
  // The pipe is shrunk to one page, so that a single page of filler is enough to fill it.
  ASSERT_EQ(fcntl(fifo, F_SETPIPE_SZ, page), page);
  const std::string filler(static_cast<size_t>(page), 'f');
  ASSERT_EQ(write(fifo, filler.data(), filler.size()), page);
  ASSERT_EQ(write(fifo, "f", 1), -1);  // full
  const int opened = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(opened, 0) << strerror(errno);
  // The watch is set after the test's own open and before the thread starts, so the event it
  // reports is the unpack's.
  ASSERT_GE(inotify_add_watch(opened, "/tmp/unpack.fifo", IN_OPEN), 0) << strerror(errno);
  // Seen from /tmp/into, this member would land at /tmp/outside, which is looked for at the end.
  ASSERT_EQ(inst_test::MakeInitrd({{"../outside", "x"}}, "/tmp/evil.img", true), "");
  std::promise<pid_t> caller_tid;
  InitrdUnpack refused;
  // The unpack is called from a second thread, so that this one is free to look at the process
  // while the call hangs on the full FIFO. The promise hands over the thread id, and refused may
  // be read only after the join.
  std::thread caller([&] {
    caller_tid.set_value(gettid());
    refused = inst::image::UnpackInitrd("/tmp/evil.img", {}, "/tmp/into", "/tmp/unpack.fifo");
  });
  const pid_t tid = caller_tid.get_future().get();
  // Room for one event with the longest possible name, because inotify refuses a buffer too small
  // for the next event.
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  // Blocks until the log is opened, and by then the unpack has entered the target folder.
  EXPECT_GT(read(opened, event, sizeof event), 0) << strerror(errno);
  close(opened);
  int in_target = 0;
  for (const fs::directory_entry &task : fs::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this read. The error code keeps that from throwing,
    // and the empty path then matches nothing.
    std::error_code gone;
    if (fs::read_symlink(task.path() / "cwd", gone) == "/tmp/into") ++in_target;
  }
  EXPECT_EQ(in_target, 1);  // the unpack's own thread
  EXPECT_EQ(fs::read_symlink("/proc/self/cwd"), "/tmp/cwd");
  // /proc/self/cwd shows the main thread only, so the thread that called the unpack is looked up
  // by its own id.
  EXPECT_EQ(fs::read_symlink("/proc/self/task/" + std::to_string(tid) + "/cwd"), "/tmp/cwd");
  EXPECT_EQ(Read("marker"), "caller's\n");
  std::string logged(static_cast<size_t>(page), '\0');
  EXPECT_EQ(read(fifo, logged.data(), logged.size()), page);  // the filler: the unpack goes on
  caller.join();
  // The unpack is over, so what is left in the FIFO is its log. An empty FIFO gives -1 here, which
  // the next line turns into empty text.
  const ssize_t n = read(fifo, logged.data(), logged.size());
  logged.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(fifo);
  EXPECT_EQ(refused.outcome, InitrdUnpack::kRefused);
  EXPECT_EQ(logged, "initrd unpack: member ../outside would be written outside the directory\n");
  EXPECT_FALSE(fs::exists("/tmp/outside"));
  EXPECT_EQ(fs::read_symlink("/proc/self/cwd"), "/tmp/cwd");

  ASSERT_EQ(chdir("/"), 0);
  for (const char *p :
       {"/tmp/cwd", "/tmp/into", "/tmp/good.img", "/tmp/evil.img", "/tmp/unpack.fifo", "/tmp/unpack.log"}) {
    fs::remove_all(p);
  }
}

// Pure text functions, so no fixture and no image kit is needed.
TEST(ImageNames, NamesLabelsAndVersionsFromText) {
  char buf[64];
  instcomm_calc_pkg_name("foo", "1.0", nullptr, nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "foo-1.0");
  instcomm_calc_pkg_name("foo", "1.0", "r2", "x86_64", buf, sizeof buf);
  EXPECT_STREQ(buf, "foo-1.0-r2.x86_64");
  instcomm_calc_pkg_name("foo", "1.0", nullptr, "x86_64", buf, sizeof buf);
  EXPECT_STREQ(buf, "foo-1.0.x86_64");
  // A size of 6 leaves five characters and the terminator, so "foo-1.0-r2" is cut to "foo-1".
  instcomm_calc_pkg_name("foo", "1.0", "r2", nullptr, buf, 6);
  EXPECT_STREQ(buf, "foo-1");
  // A null version ends the process with a message on stderr, which the death test matches from a
  // child process.
  EXPECT_DEATH(instcomm_calc_pkg_name("foo", nullptr, nullptr, nullptr, buf, 6), "version != NULL");

  struct Row {
    const char *name;
    uint64_t label_rc;
    const char *label;
    uint64_t version_rc;
    const char *version;
  };
  // In the mini name without a dotted field, "mylabel" is both label and version, since only
  // golden names look one field further back. In "x-goldenlabel" there is no field before the last
  // one, so the version call fails but keeps the text it had copied.
  const Row rows[] = {
      {"image-golden-x86_64-7.3.2-mylabel", 0, "mylabel", 0, "7.3.2"},
      {"image-golden-x86_64-7.3.2", 0, "", 0, "7.3.2"},
      {"image-mini-x86_64-7.3.2", 0, "", 0, "7.3.2"},
      {"image-mini-x86_64-mylabel", 0, "mylabel", 0, "mylabel"},
      {"x-goldenlabel", 0, "goldenlabel", kFailed, "goldenlabel"},
      {"nodash", kFailed, "", kFailed, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    // Filled beforehand, so that the "nodash" row shows both buffers being emptied on failure.
    char label[32] = "junk", version[32] = "junk";
    EXPECT_EQ(instcomm_get_label_from_giso_name(r.name, label, sizeof label), r.label_rc);
    EXPECT_STREQ(label, r.label);
    EXPECT_EQ(instcomm_get_version_from_iso_name(r.name, version, sizeof version), r.version_rc);
    EXPECT_STREQ(version, r.version);
  }
}

// Finds the version of an image by looking for the build's version in the image's path, and checks
// links, builds without a version, and the limit of the caller's buffer.
TEST_F(ImageTest, InstallerVersionFromTheBuildDescription) {
  Put("/tmp/zip/build-info.txt", "Build\nYKV version = 7.3.2 (release)\n");
  ASSERT_EQ(inst_test::Shell("cd /tmp/zip && zip -q /tmp/build.zip build-info.txt"), 0);
  // Replaces the description only after the first archive has been made, so each archive keeps a
  // text of its own.
  Put("/tmp/zip/build-info.txt", "no version here\n");
  ASSERT_EQ(inst_test::Shell("cd /tmp/zip && zip -q /tmp/noversion.zip build-info.txt"), 0);
  Put("/install/images/image-x86_64-7.3.2.iso", "x");
  fs::create_directories("/install/images/links");
  // create_symlink throws when the name exists, so a link from an earlier run has to go first.
  fs::remove("/install/images/links/current.iso");
  fs::create_symlink("../image-x86_64-7.3.2.iso", "/install/images/links/current.iso");
  // The function gets no size, so 50 bytes is a fixed agreement with its callers.
  char version[50];
  EXPECT_EQ(instcomm_get_installer_version("/tmp/build.zip", "/install/images/image-x86_64-7.3.2.iso", version), 0u);
  EXPECT_STREQ(version, "7.3.2.iso");
  // Through a link its own text is searched, its target found beside it.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(instcomm_get_installer_version("/tmp/build.zip", "/install/images/links/current.iso", version), 0u);
  EXPECT_STREQ(version, "7.3.2.iso");
  // No version line: no image belongs to that build.
  EXPECT_EQ(instcomm_get_installer_version("/tmp/noversion.zip", "/install/images/image-x86_64-7.3.2.iso", version),
            kFailed);
  EXPECT_STREQ(version, "");
  EXPECT_NE(instcomm_get_installer_version("/tmp/none.zip", "/install/images/image-x86_64-7.3.2.iso", version), 0u);
  // A version part of 50 characters or more does not fit the caller's buffer:
  // a failure, not an empty version handed over as found.
  for (const size_t tail : {40u, 41u, 60u}) {
    const std::string image = "/install/images/image-x86_64-7.3.2" + std::string(tail, 'x') + ".iso";
    Put(image, "x");
    // Old text in the buffer shows that a refused version is also cleared and not merely left
    // unwritten.
    strcpy(version, "junk");
    const uint64_t st = instcomm_get_installer_version("/tmp/build.zip", image.c_str(), version);
    SCOPED_TRACE(tail);
    if (tail + 9 < 50) {
      EXPECT_EQ(st, 0u);
      EXPECT_EQ(strlen(version), tail + 9);
    } else {
      EXPECT_EQ(st, kInvalid);
      EXPECT_STREQ(version, "");
    }
    fs::remove(image);
  }
  fs::remove_all("/tmp/zip");
}

}  // namespace
