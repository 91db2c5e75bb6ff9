// The bundle information of real package files, bundles in activation order,
// and signature checks of signed and unsigned RPMs.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bundle/bundle_internal.h"
#include "bundle/bundle_test_support.h"
#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_bundle.h"
#include "instcomm_status.h"

namespace {

namespace fs = std::filesystem;
using inst_test::BundleTest;
using inst_test::Has;
using inst_test::InfoFields;
using inst_test::InfoText;
using inst_test::MakeTar;
using inst_test::Md5sum;
using inst_test::Rpm;
using inst_test::Sh;
using inst_test::Shell;

// Everything instcomm_get_bundle_info_all hands over, freed with the object.
struct All {
  uint64_t status = 0;
  // Neither 0 nor 1, so a test can tell that the call left it alone.
  uint8_t found = 7;
  // Also the length that the destructor uses to free both lists, so a test must not change it.
  uint32_t count = 0;
  char **names = nullptr;
  char **md5s = nullptr;
  char *bundle_md5 = nullptr;
  bundle_info *info = nullptr;
  uint64_t time = 0;
  std::string err;
  ~All() {
    // The lists, the digest and the record start as null, so an object whose call failed early is
    // destroyed like a filled one.
    inst_free_string_list(count, &names);
    inst_free_string_list(count, &md5s);
    free(bundle_md5);
    free_bundle_info(&info);
  }
};

// Use a fresh All for each call: the outputs are overwritten without freeing what they held.
// Without dir the call makes and removes its own work directory.
void Inspect(const std::string &path, All &a, const char *dir = nullptr) {
  char *err = nullptr;
  a.status = instcomm_get_bundle_info_all(path.c_str(), dir, &a.found, &a.count, &a.names, &a.md5s, &a.bundle_md5,
                                          &a.info, &a.time, &err);
  // The text is copied so that the C string can be freed here, even when an assertion later ends
  // the test.
  if (err != nullptr) a.err = err;
  free(err);
}

// Leftovers of the call's own work directories.
int BundleDirs() {
  int n = 0;
  // rfind with position 0 can match only at the start, so the sum counts names that begin with
  // "bundle.".
  for (const auto &e : fs::directory_iterator("/install/tmp"))
    n += e.path().filename().string().rfind("bundle.", 0) == 0;
  return n;
}

using BundleInfoAll = BundleTest;

// The RPMs are packed with zeta before alpha, so finding alpha first shows that the lists are
// sorted and not in archive order.
TEST_F(BundleInfoAll, PackageBundleGivesItsRpmsWithTheirDigestsAndTheBundleDigest) {
  const std::string a = Rpm("bia-zeta"), b = Rpm("bia-alpha");
  // The fixed time is given to the archive's members. Extraction restores it on "bundle_info.txt",
  // which is where the expected r.time comes from.
  MakeTar("/tmp/bt/p.tar", InfoText(InfoFields{}, {a, b}), {a, b}, "--mtime=@1600000000");
  All r;
  Inspect("/tmp/bt/p.tar", r);
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.found, 1);
  ASSERT_EQ(r.count, 2u);
  EXPECT_STREQ(r.names[0], "bia-alpha-1.0-1.noarch.rpm");
  EXPECT_STREQ(r.names[1], "bia-zeta-1.0-1.noarch.rpm");
  // b is the alpha package, so the digests must have moved together with the names.
  EXPECT_EQ(r.md5s[0], Md5sum(b));
  EXPECT_EQ(r.md5s[1], Md5sum(a));
  // The digest of the RPMs taken together, as the shell's sorted *.rpm gives them.
  Sh("mkdir -p /tmp/bt/x && tar -xf /tmp/bt/p.tar -C /tmp/bt/x");
  // Computes the digest by another route. LC_ALL=C makes the shell expand *.rpm in byte order, and
  // the first 32 characters drop the file mark that md5sum adds.
  EXPECT_EQ(std::string(r.bundle_md5), Sh("cd /tmp/bt/x && LC_ALL=C sh -c 'cat *.rpm' | md5sum").substr(0, 32));
  EXPECT_EQ(r.time, 1600000000u);
  ASSERT_NE(r.info, nullptr);
  EXPECT_STREQ(r.info->package_type, "PACKAGE");
  ASSERT_EQ(r.info->package_count, 2u);
  // True because of the type alone: PACKAGE is accepted before counts and digests are compared.
  EXPECT_TRUE(is_bundle_valid(r.count, r.names, r.md5s, r.info));
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
  // The work directory made for the call must be gone once it returns.
  EXPECT_EQ(BundleDirs(), 0);

  // In a work directory of the caller's, the RPMs stay there.
  All kept;
  Inspect("/tmp/bt/p.tar", kept, "/tmp/bt/work");
  ASSERT_EQ(kept.status, 0u) << kept.err;
  EXPECT_TRUE(fs::exists("/tmp/bt/work/bia-alpha-1.0-1.noarch.rpm"));
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
}

// The archive does carry an RPM, so the count of 0 and the null digest come from the type and not
// from an empty bundle.
TEST_F(BundleInfoAll, HostIsoBundleIsNeitherListedNorHashed) {
  InfoFields f;
  f.type = "HOST-ISO";
  f.with_md5 = false;
  MakeTar("/tmp/bt/h.tar", InfoText(f, {}), {Rpm("bia-host")});
  All r;
  Inspect("/tmp/bt/h.tar", r);
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.names, nullptr);
  EXPECT_EQ(r.bundle_md5, nullptr);
  ASSERT_NE(r.info, nullptr);
  EXPECT_STREQ(r.info->md5, "");
  // Valid because 0 RPMs were listed and 0 are declared; the null lists are not read in that case.
  EXPECT_TRUE(is_bundle_valid(r.count, r.names, r.md5s, r.info));

  // Declaring packages that are not listed makes it invalid.
  MakeTar("/tmp/bt/h2.tar", InfoText(f, {Rpm("bia-host"), Rpm("bia-host2")}), {Rpm("bia-host")});
  All d;
  Inspect("/tmp/bt/h2.tar", d);
  ASSERT_EQ(d.status, 0u) << d.err;
  EXPECT_FALSE(is_bundle_valid(d.count, d.names, d.md5s, d.info));
}

// Goes through the kinds of file that are no bundle: some succeed with found 0, a service pack
// leaves the outputs alone, and others are refused.
TEST_F(BundleInfoAll, FilesWithoutBundleMetadata) {
  struct Row {
    const char *what;
    std::string path;
  };
  // Its RPM does not matter: the archive is judged by the missing metadata name in its listing.
  MakeTar("/tmp/bt/plain.tar", "", {Rpm("bia-plain")});
  inst_test::WriteText("/tmp/bt/notes.txt", "just text\n");
  // The image holds a text file of another name, so it is recognised as an image and still has no
  // bundle metadata.
  Sh("mkdir -p /tmp/bt/iso && echo 'Name: x' > /tmp/bt/iso/iso_info.txt && "
     "genisoimage -quiet -R -o /tmp/bt/image.iso /tmp/bt/iso");
  for (const Row &row :
       {Row{"tar without bundle_info.txt", "/tmp/bt/plain.tar"},
        Row{"text that is no service pack", "/tmp/bt/notes.txt"}, Row{"ISO image", "/tmp/bt/image.iso"}}) {
    All r;
    Inspect(row.path, r);
    // A missing bundle is no error, so the row's result is in found and info and not in the
    // status.
    EXPECT_EQ(r.status, 0u) << row.what << ": " << r.err;
    EXPECT_EQ(r.found, 0) << row.what;
    EXPECT_EQ(r.info, nullptr) << row.what;
    EXPECT_EQ(BundleDirs(), 0) << row.what;
  }
  // A service pack: nothing is touched.
  setenv("PLATFORM_NAME", "selmo", 1);
  inst_test::WriteText("/tmp/bt/selmo-sp1-7.1.1.txt", "service pack\n");
  All sp;
  Inspect("/tmp/bt/selmo-sp1-7.1.1.txt", sp);
  EXPECT_EQ(sp.status, 0u);
  // Still the initial 7, which shows that the call returned before writing any answer.
  EXPECT_EQ(sp.found, 7);
  unsetenv("PLATFORM_NAME");
  // A missing file and a file of no known kind are the plain number 22.
  All missing, binary;
  Inspect("/tmp/bt/none", missing);
  EXPECT_EQ(missing.status, 22u);
  // Random bytes are neither RPM, archive, image nor text to the "file" command, so they reach the
  // refusal.
  Sh("head -c 4096 /dev/urandom > /tmp/bt/random.bin");
  Inspect("/tmp/bt/random.bin", binary);
  EXPECT_EQ(binary.status, 22u);
  EXPECT_THAT(binary.err, testing::HasSubstr("has an invalid file type"));
}

// The list keeps the path that was passed in, while the package entry has the bare file name; the
// two checks below hold that difference.
TEST_F(BundleInfoAll, LoneRpmIsItsOwnBundle) {
  const std::string rpm = Rpm("bia-lone");
  All r;
  Inspect(rpm, r);
  ASSERT_EQ(r.status, 0u) << r.err;
  EXPECT_EQ(r.found, 1);
  ASSERT_EQ(r.count, 1u);
  EXPECT_EQ(std::string(r.names[0]), rpm);
  ASSERT_NE(r.info, nullptr);
  EXPECT_STREQ(r.info->name, "bia-lone");
  EXPECT_STREQ(r.info->version, "1.0");
  ASSERT_EQ(r.info->package_count, 1u);
  EXPECT_STREQ(r.info->packages[0].name, "bia-lone-1.0-1.noarch.rpm");
  EXPECT_STREQ(r.info->packages[0].card_type, "all");
  EXPECT_STREQ(r.info->packages[0].arch, "noarch");
  // The digest as a whole md5sum line: 32 digits, two blanks, the path. The entry, the bundle
  // digest and the digest list must all carry this same text.
  const std::string as_md5sum = Md5sum(rpm) + "  " + rpm;
  EXPECT_EQ(std::string(r.info->packages[0].md5), as_md5sum);
  EXPECT_EQ(std::string(r.bundle_md5), as_md5sum);
  EXPECT_EQ(std::string(r.md5s[0]), as_md5sum);
  // The build time from the RPM's own metadata, not the time of the file on disk.
  EXPECT_EQ(r.time, 1700000000u);
}

// Records as the readers leave them, with requirements and provides.
struct Ext {
  // Plain C structs that are copied shallowly. The pointers inside are owned by this object as a
  // whole, not by the single elements.
  std::vector<bundle_info_ext> list;
  ~Ext() {
    // free_bundle_info_ext_list takes an allocated array and releases it as well, and the vector's
    // own storage must not be freed that way. The structs are therefore copied into a calloc'd
    // array, and the vector afterwards drops just its shallow copies.
    bundle_info_ext *p = static_cast<bundle_info_ext *>(calloc(list.size(), sizeof(bundle_info_ext)));
    std::copy(list.begin(), list.end(), p);
    free_bundle_info_ext_list(&p, static_cast<uint32_t>(list.size()));
  }
  // Builds a record for one RPM that provides its own name and requires the names in needs. The
  // texts are strdup'd because the destructor frees them.
  void Add(const char *name, const char *type, int64_t time, std::vector<const char *> needs) {
    // Members not set below must be null or 0, since the sort and the release look at them too.
    bundle_info_ext r{};
    r.name = strdup(name);
    r.info = static_cast<bundle_info *>(calloc(1, sizeof(bundle_info)));
    r.info->name = strdup(name);
    r.info->package_type = strdup(type);
    r.info->restart_type = strdup("reboot");
    r.time = time;
    r.rpm_count = 1;
    r.requires_ = static_cast<pkg_require_info *>(calloc(1, sizeof(pkg_require_info)));
    r.requires_->name = strdup(name);
    r.requires_->require_count = static_cast<uint32_t>(needs.size());
    // One slot more than needed, so that an empty list does not ask calloc for 0 bytes, which may
    // return null.
    r.requires_->require_list = static_cast<provide_info *>(calloc(needs.size() + 1, sizeof(provide_info)));
    for (size_t i = 0; i < needs.size(); ++i) r.requires_->require_list[i].name = strdup(needs[i]);
    r.provides = static_cast<provide_info *>(calloc(1, sizeof(provide_info)));
    // A requirement of another record is matched by this name, so it has to equal the string given
    // in that record's needs.
    r.provides[0].name = strdup(name);
    r.provides_count = 1;
    list.push_back(r);
  }
  std::string Order() const {
    std::string s;
    // A blank follows each name, the last one too, so the expected strings end with a blank.
    for (const auto &r : list) s += std::string(r.name) + " ";
    return s;
  }
};

using BundleOrder = inst_test::BundleFormatTest;

// smu-c needs smu-a, which needs smu-b, although smu-a is the oldest SMU at 100 and smu-b the
// newest at 200. Sorting by time alone would give a, c, b; the needs turn that into b, a, c.
TEST_F(BundleOrder, SmuBundlesComeAfterWhatTheyNeedAndCyclesAreReported) {
  for (uint8_t fmt : {0, 1}) {
    // The sort reads this global, so both formats are run over the same five records. The last
    // value, 1, is still set for the cycle below.
    g_inst_pkg_fmt_info.new_fmt = fmt;
    Ext e;
    e.Add("smu-a", "smu", 100, {"smu-b"});  // older, but needs smu-b
    e.Add("smu-b", "SMU", 200, {});
    e.Add("pkg-z", "PACKAGE", 50, {});
    e.Add("pkg-y", "PACKAGE", 300, {});
    e.Add("smu-c", "SMU", 150, {"smu-a"});
    // The last argument chooses the direction: 1 gives the order of activation, and 0 further down
    // gives its exact reverse.
    ASSERT_EQ(instcomm_bundle_info_ext_list_sort(e.list.data(), 5, 1), 0u);
    // Old format: plain bundles by name alone; new: oldest first.
    EXPECT_EQ(e.Order(), fmt == 0 ? "pkg-y pkg-z smu-b smu-a smu-c " : "pkg-z pkg-y smu-b smu-a smu-c ");
    // Position 3 is smu-a in both formats, the record that was added with the type in lower case.
    EXPECT_STREQ(e.list[3].info->package_type, "SMU");  // upper-cased in place
    // Sorts the list as the first call left it, so the result must not depend on the order the
    // records were added in.
    ASSERT_EQ(instcomm_bundle_info_ext_list_sort(e.list.data(), 5, 0), 0u);
    EXPECT_EQ(e.Order(), fmt == 0 ? "smu-c smu-a smu-b pkg-z pkg-y " : "smu-c smu-a smu-b pkg-y pkg-z ");
  }
  Ext cycle;
  // smu-q and smu-p need each other and have the same time, so neither needs nor time can put one
  // before the other.
  cycle.Add("smu-q", "SMU", 200, {"smu-p"});
  cycle.Add("smu-p", "SMU", 200, {"smu-q"});
  cycle.Add("smu-r", "SMU", 100, {});
  EXPECT_EQ(instcomm_bundle_info_ext_list_sort(cycle.list.data(), 3, 1), instcomm_status_error(INSTCOMM_E_FAILED));
  // The error is in the status alone: the list has still been put in order, the older smu-r first
  // and then the pair by name.
  EXPECT_EQ(cycle.Order(), "smu-r smu-p smu-q ");
  EXPECT_THAT(inst_test::InstallLogText(),
              testing::HasSubstr("Error pkg smu-p and pkg smu-q have pre-reqs on each other"));

  int32_t restart = 0;
  EXPECT_EQ(instcomm_bundle_info_check_restart(cycle.list.data(), 3, &restart), 0u);
  EXPECT_EQ(restart, 3);
  // The old text is freed before it is replaced, because the destructor frees whatever pointer
  // stands here at the end.
  free(cycle.list[1].info->restart_type);
  cycle.list[1].info->restart_type = strdup("manual-reload");
  EXPECT_EQ(instcomm_bundle_info_check_restart(cycle.list.data(), 3, &restart), 0u);
  // One changed record out of three is enough to turn the result from 3 into 2.
  EXPECT_EQ(restart, 2);
  char **names = nullptr;
  ASSERT_EQ(instcomm_bundle_info_get_pkg_names(cycle.list.data(), 3, &names, nullptr), 0u);
  // The names follow the list as sorted above, so the third one is smu-q.
  EXPECT_STREQ(names[2], "smu-q");
  inst_free_string_list(3, &names);
}

// The same ordering with records read from built RPMs. smu-a is older than smu-b but needs it, and
// selmo-base lies between them in time yet comes first as a plain package.
TEST_F(BundleOrder, RealSmuRpmsReadAndOrderedForActivation) {
  g_inst_pkg_fmt_info.new_fmt = 1;
  setenv("PLATFORM_NAME", "selmo", 1);
  auto rpm = [](const char *name, const char *type, long buildtime, std::vector<std::string> req) {
    inst_test::RpmSpec s;
    s.name = name;
    s.group = inst_test::NewFormatGroup("rovozaza", {{"Packagetype", type}, {"Restarttype", "reboot"}});
    s.requirements = std::move(req);
    s.buildtime = buildtime;
    s.files = {{std::string("/opt/fixture/") + name, inst_test::RpmEntry::kFile, "x\n"}};
    std::string why;
    const std::string f = inst_test::BuildRpm(s, &why);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return the path.
    EXPECT_NE(f, "") << why;
    return f;
  };
  const std::vector<std::string> files = {rpm("selmo-smu-a", "SMU", 1600000000, {"selmo-smu-b"}),
                                          rpm("selmo-smu-b", "SMU", 1700000000, {}),
                                          rpm("selmo-base", "PACKAGE", 1650000000, {})};
  // Allocated with calloc because free_bundle_info_ext_list releases the array at the end, and
  // zeroed so that the reader starts from blank records.
  auto *list = static_cast<bundle_info_ext *>(calloc(files.size(), sizeof(bundle_info_ext)));
  for (size_t i = 0; i < files.size(); ++i) {
    char *err = nullptr;
    ASSERT_EQ(instcomm_get_bundle_info_ext(files[i].c_str(), &list[i], &err), 0u) << (err ? err : "");
    free(err);
    // What each bundle provides is its package's name.
    list[i].provides = static_cast<provide_info *>(calloc(1, sizeof(provide_info)));
    list[i].provides[0].name = strdup(list[i].info->name);
    list[i].provides_count = 1;
  }
  // The reader takes the build time given above, and this is the time the sort compares.
  EXPECT_EQ(list[0].time, 1600000000);
  ASSERT_EQ(list[0].rpm_count, 1u);
  ASSERT_EQ(list[0].requires_[0].require_count, 1u);
  EXPECT_STREQ(list[0].requires_[0].require_list[0].name, "selmo-smu-b");
  EXPECT_EQ(instcomm_bundle_info_ext_list_sort(list, 3, 1), 0u);
  EXPECT_STREQ(list[0].info->name, "selmo-base");
  EXPECT_STREQ(list[1].info->name, "selmo-smu-b");
  EXPECT_STREQ(list[2].info->name, "selmo-smu-a");
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
  free_bundle_info_ext_list(&list, 3);
  EXPECT_EQ(list, nullptr);
  unsetenv("PLATFORM_NAME");
}

// Signed and unsigned RPMs, with a throw-away key made here.
class BundleSignature : public BundleTest {
 protected:
  void SetUp() override {
    BundleTest::SetUp();
    // A fatal failure or a skip in the base set-up returns from that function only, so it has to
    // be asked for here before the key is made.
    if (HasFatalFailure() || IsSkipped()) return;
    // An empty passphrase and batch mode keep gpg from asking anything. The private key stays in a
    // directory under the test's own, and the public part is imported so that rpm can check
    // signatures made with it.
    Sh("rm -rf /tmp/bt/gnupg && mkdir -m 700 /tmp/bt/gnupg && GNUPGHOME=/tmp/bt/gnupg gpg --batch --passphrase '' "
       "--quick-gen-key 'Bundle Test <bundle@example.invalid>' rsa2048 sign never 2>/dev/null && "
       "GNUPGHOME=/tmp/bt/gnupg gpg --batch --export -a 'Bundle Test' > /tmp/bt/key.asc && "
       "rpmkeys --import /tmp/bt/key.asc");
  }
  // The agent that gpg started goes with the test.
  void TearDown() override {
    // Done before the base class cleans up, while the home directory by which the agent is found
    // is still in place.
    Shell("gpgconf --homedir /tmp/bt/gnupg --kill all >/dev/null 2>&1");
    BundleTest::TearDown();
  }
  // A signed copy of the package at dst.
  void Signed(const std::string &rpm, const std::string &dst) {
    // rpmsign changes the file in place, so it works on a copy and the built package stays
    // unsigned.
    fs::copy_file(rpm, dst, fs::copy_options::overwrite_existing);
    Sh("GNUPGHOME=/tmp/bt/gnupg rpmsign --addsign --define '__gpg /usr/bin/gpg' --define '_gpg_name Bundle Test' "
       "--define '_gpg_path /tmp/bt/gnupg' "
       "'" +
       dst + "' >/dev/null 2>&1");
  }
};

// Covers a bundle in which all RPMs are signed, one with an unsigned RPM in the middle, single
// RPMs, and inputs in which there is nothing to check.
TEST_F(BundleSignature, UnsignedRpmInABundleStopsTheCheck) {
  // The prefixes a- and z- place the signed files before and after "sig-two" in name order, so the
  // unsigned one is met second.
  Signed(Rpm("sig-one"), "/tmp/bt/a-sig-one.rpm");
  Signed(Rpm("sig-three"), "/tmp/bt/z-sig-three.rpm");
  const std::string unsigned_rpm = Rpm("sig-two");
  // One line of metadata is enough here: the good bundle passes with it, so the check does not ask
  // for a complete record.
  MakeTar("/tmp/bt/good.tar", "Name: good\n", {"/tmp/bt/a-sig-one.rpm", "/tmp/bt/z-sig-three.rpm"});
  MakeTar("/tmp/bt/bad.tar", "Name: bad\n", {"/tmp/bt/a-sig-one.rpm", unsigned_rpm, "/tmp/bt/z-sig-three.rpm"});
  char *err = nullptr;
  EXPECT_EQ(instcomm_verify_signature("/tmp/bt/good.tar", INST_PKG_FILE_BUNDLE_SMU, &err), 0u) << (err ? err : "");
  free(err);
  EXPECT_EQ(instcomm_verify_signature("/tmp/bt/a-sig-one.rpm", INST_PKG_FILE_RPM, nullptr), 0u);

  // Clears what the earlier, successful checks recorded; otherwise "sig-three" would already be in
  // the record.
  Sh("rm -f /tmp/install-functions.record");
  const uint64_t not_verified = instcomm_status_error(INSTCOMM_E_SIGNATURE);
  EXPECT_EQ(instcomm_verify_signature("/tmp/bt/bad.tar", INST_PKG_FILE_BUNDLE_PACKAGE, nullptr), not_verified);
  // In name order: a-sig-one passes, sig-two stops the check, z-sig-three is
  // never looked at.
  const std::string record = inst_test::ReadFile("/tmp/install-functions.record");
  EXPECT_THAT(record, testing::HasSubstr("a-sig-one.rpm]"));
  EXPECT_THAT(record, testing::HasSubstr("sig-two-1.0-1.noarch.rpm]"));
  EXPECT_THAT(record, testing::Not(testing::HasSubstr("sig-three")));
  EXPECT_EQ(instcomm_verify_signature(unsigned_rpm.c_str(), INST_PKG_FILE_RPM, nullptr), not_verified);

  // Nothing checked is nothing verified: a bundle without RPMs, a plain tar,
  // a text file, an image.
  MakeTar("/tmp/bt/empty.tar", "Name: empty\n", {});
  EXPECT_EQ(instcomm_verify_signature("/tmp/bt/empty.tar", INST_PKG_FILE_BUNDLE_SMU, nullptr), not_verified);
  // The archive is the one that passed above, so the type given by the caller alone decides these
  // results.
  for (uint32_t type :
       {INST_PKG_FILE_UNKNOWN, INST_PKG_FILE_TAR, INST_PKG_FILE_TEXT, INST_PKG_FILE_SP, INST_PKG_FILE_ISO}) {
    EXPECT_EQ(instcomm_verify_signature("/tmp/bt/good.tar", type, nullptr), not_verified) << type;
  }
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");
  EXPECT_EQ(BundleDirs(), 0);
}

}  // namespace

namespace {

// Reads one bundle in two ways, once in a work directory made by the call and once in the
// caller's, and expects the same time and RPM count from both.
TEST_F(BundleOrder, OldFormatReadersTakeTheMetadataFileAndItsTime) {
  const std::string a = Rpm("ext-a"), b = Rpm("ext-b");
  InfoFields f;
  f.name = "ext-bundle";
  f.type = "SMU";
  MakeTar("/tmp/bt/ext.tar", InfoText(f, {a, b}), {a, b}, "--mtime=@1500000000");
  bundle_info_ext rec{};
  char *err = nullptr;
  ASSERT_EQ(instcomm_get_bundle_info_ext("/tmp/bt/ext.tar", &rec, &err), 0u) << (err ? err : "");
  free(err);
  // The outer name is that of the file, while the inner record has the name written in the
  // metadata.
  EXPECT_STREQ(rec.name, "ext.tar");
  EXPECT_STREQ(rec.info->name, "ext-bundle");
  EXPECT_EQ(rec.time, 1500000000);
  // One requirement record per RPM, named from the RPM's own metadata.
  ASSERT_EQ(rec.rpm_count, 2u);
  EXPECT_STREQ(rec.requires_[0].name, "ext-a");
  EXPECT_EQ(BundleDirs(), 0);

  bundle_info_ext rec2{};
  // A hidden file placed beforehand shows what the clean-up of the caller's directory leaves
  // alone.
  Sh("touch /tmp/bt/work/.keep");
  ASSERT_EQ(instcomm_get_bundle_info_ext2("/tmp/bt/ext.tar", "/tmp/bt/work", &rec2), 0u);
  EXPECT_EQ(rec2.time, 1500000000);
  EXPECT_EQ(rec2.rpm_count, 2u);
  // The global must be back to 0 once the call has returned.
  EXPECT_EQ(lock, 0);
  // Only the dot-name is left in the caller's directory.
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator("/tmp/bt/work")) left.push_back(e.path().filename().string());
  // The extracted RPMs and the metadata file are gone, although this directory belongs to the
  // caller.
  EXPECT_EQ(left, std::vector<std::string>{".keep"});
  EXPECT_EQ(inst_test::Cwd(), "/tmp/bt/cwd");

  auto *list = static_cast<bundle_info_ext *>(calloc(2, sizeof(bundle_info_ext)));
  // The structs are copied shallowly, so from here on the list owns what rec and rec2 point to and
  // they must not be freed on their own.
  list[0] = rec;
  list[1] = rec2;
  free_bundle_info_ext_list(&list, 2);
  EXPECT_EQ(list, nullptr);
  // 22 is EINVAL as a plain number, the same answer that instcomm_get_bundle_info_all gives for a
  // missing file.
  EXPECT_EQ(instcomm_get_bundle_info_ext("/tmp/bt/none.tar", &rec, nullptr), 22u);
}

TEST(BundleHostOs, TwoDifferentHostOsRpms) {
  std::vector<std::string> words = {"rovozaza-hostos-1.0.x86_64.rpm", "other.rpm", "rovozaza-hostos-1.0.x86_64.rpm"};
  // The pointers lead into the strings of words, which must stay alive and unmoved while the array
  // is used.
  std::vector<char *> names = {words[0].data(), words[1].data(), words[2].data()};
  // The same host OS name twice counts as one, so the result is 0.
  EXPECT_EQ(instcomm_detect_multiple_hostos_rpms(names.data(), 3), 0);
  words[2] = "rovozaza-hostos-1.1.x86_64.rpm";
  // Assigning a new text may move the string's storage, so the pointer is taken again.
  names[2] = words[2].data();
  EXPECT_EQ(instcomm_detect_multiple_hostos_rpms(names.data(), 3), 1);
  // With a count of 1 the differing third name is not looked at, and a single name cannot differ
  // from another.
  EXPECT_EQ(instcomm_detect_multiple_hostos_rpms(names.data(), 1), 0);
}

}  // namespace
