// Host packages, peers of multi-architecture packages, the operable files of
// host packages and the host-OS twins, against the kit's stand-ins of the RPM
// tool and the package hook, and real files on disk.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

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

// The status expected below when the peer tool exits with an error, as it does with 2 for the
// bad-1 file.
const uint64_t kAccess = INSTCOMM_ERROR(INSTCOMM_E_ACCESS);

// Peer checks read the supported architectures from the environment, so the fixture pins them to
// two: an x86_64 file then needs exactly one peer, its arm build.
class HostPkgsTest : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    setenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS", "x86_64,arm", 1);
  }
  void TearDown() override {
    // Unset here so that the pinned list, or a longer one that a test put in its place, does not
    // leak into later tests of the process.
    unsetenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS");
    inst_test::NewFormatTest::TearDown();
  }
  static std::string Record() {
    std::ifstream in("/tmp/install-tools.record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Touch(const std::string &path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }
};

// Copies the texts before the list is freed, since the library's free releases both the texts and
// the array. With a count of 0 nothing is read, so a null list is fine.
Strings Take(char **&list, int32_t n) {
  Strings out;
  for (int32_t i = 0; i < n; ++i) out.push_back(list[i]);
  inst_free_string_list(static_cast<uint32_t>(n), &list);
  return out;
}

// The texts a function stored into a caller's array, freed.
Strings TakeArray(char **arr, int32_t n) {
  Strings out;
  for (int32_t i = 0; i < n; ++i) {
    out.push_back(arr[i]);
    // Only the texts are freed, because the array itself is a local of the test. The freed
    // addresses stay in it, so it must not be handed over again.
    free(arr[i]);
  }
  return out;
}

// One call and its expected result. with_missing decides whether the call gets a place for the
// absent peers: without it an absent peer is a failure with a message, with it the call succeeds
// and names the peer.
struct PeerCase {
  const char *what;
  Strings files;
  bool with_missing;
  uint64_t status;
  std::string message;
  Strings missing;
};

TEST_F(HostPkgsTest, PeersOfMultiArchitecturePackages) {
  const std::string x86 = "/r/rovozaza-a-1.0-r1.x86_64.rpm", arm = "/r/rovozaza-a-1.0-r1.arm.rpm";
  // Peers are matched within one directory: the x86_64 file in /r and the arm file in /s each lack
  // their partner, so two names come back, each in its own file's directory. A name without a dot
  // gives a warning but no failure. Where it stands matters: README after both peers changes
  // nothing, but between them it hides each from the other, and both are listed as missing.
  const PeerCase cases[] = {
      {"complete", {x86, arm}, false, 0, "", {}},
      {"peer absent", {x86}, false, kFailed, "ERROR! Please include all the peers for '" + x86 + "'\n", {}},
      {"peer absent, listed", {x86}, true, 0, "", {arm}},
      {"other directory is no peer",
       {x86, "/s/rovozaza-a-1.0-r1.arm.rpm"},
       true,
       0,
       "",
       {arm, "/s/rovozaza-a-1.0-r1.x86_64.rpm"}},
      {"not the maker's admin plane", {"/r/other-a-1.0-r1.x86_64.rpm"}, false, 0, "", {}},
      {"dotless later name ends the search",
       {x86, arm, "README"},
       false,
       0,
       "Warning: File name README is unknown \n",
       {}},
      {"dotless name before the peer",
       {x86, "README", arm},
       true,
       0,
       "Warning: File name README is unknown \n",
       {arm, x86}},
      {"unparsable name",
       {x86, "/r/a.rpmnew"},
       true,
       UINT64_MAX,
       "Either file is not proper or error in getting rpm metadata from rpm file\n",
       {}},
  };
  for (const PeerCase &c : cases) {
    inst_test::Args files(c.files);
    char *msg = nullptr;
    char **missing = nullptr;
    int32_t missing_count = -1;
    EXPECT_EQ(instcomm_check_for_rpm_peers(files.get(), nullptr, static_cast<int32_t>(files.count()), &msg,
                                           c.with_missing ? &missing : nullptr, &missing_count, nullptr, nullptr),
              c.status)
        << c.what;
    EXPECT_EQ(msg != nullptr ? std::string(msg) : "", c.message) << c.what;
    // The message belongs to the caller. It is null in the cases without one, which free accepts.
    free(msg);
    EXPECT_EQ(Take(missing, missing_count), c.missing) << c.what;
  }
}

TEST_F(HostPkgsTest, ThreeArchitecturesOneGroupAndTheDumpOfAnIncompleteOne) {
  // Replaces the fixture's two architectures for this test only; TearDown removes the variable
  // either way.
  setenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS", "x86_64,arm,corei7_64", 1);
  inst_test::Args files(
      {"/r/rovozaza-b-2.0-r3.corei7_64.rpm", "/r/rovozaza-b-2.0-r3.x86_64.rpm", "/r/rovozaza-b-2.0-r3.arm.rpm"});
  char *msg = nullptr;
  EXPECT_EQ(instcomm_check_for_rpm_peers(files.get(), nullptr, 3, &msg, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(msg, nullptr);

  // Only the first two of the three files are passed now, so the arm build is absent. With no
  // place for missing names the call fails and writes the group to the install log.
  const uint32_t types[] = {8, 8};
  EXPECT_EQ(instcomm_check_for_rpm_peers(files.get(), types, 2, &msg, nullptr, nullptr, nullptr, nullptr), kFailed);
  free(msg);
  const std::string log = inst_test::InstallLog();
  EXPECT_THAT(log, testing::HasSubstr("pkg[0] = /r/rovozaza-b-2.0-r3.corei7_64.rpm")) << log;
  // 0x05 has bits 0 and 2 set, which fits the places of x86_64 and corei7_64 in the supported
  // list; bit 1, the place of arm, is clear. The second file's line shows both bits, so the bitmap
  // describes the group and not the single file.
  EXPECT_THAT(log, testing::HasSubstr(": pkg_type[1] = 8 : bitmap[1] = 0x05")) << log;
}

TEST_F(HostPkgsTest, FilesOfOtherVendorsGoToThePackageHookAsTheyAre) {
  // A name that a shell would run reaches the hook as one word.
  const std::string odd = "/r/t$(touch /tmp/canary)-1.0-r1.ykv.x86_64.rpm";
  const std::string tp = "/r/tp-1.0-r1.ykv.x86_64.rpm";
  // The hook is expected once, with both foreign files in their given order and without the
  // maker's file that stands between them. Its answer holds two words, which come back as two
  // entries.
  inst_test::AnswerTool("pkg_hook.py -a " + tp + " " + odd, 0, "tp-1.0-r1.ykv.x86_64.rpm  extra\\n");
  inst_test::Args files({tp, "/r/rovozaza-a-1.0-r1.x86_64.rpm", odd});
  char *msg = nullptr;
  char **hook = nullptr;
  int32_t hook_count = 0;
  char **missing = nullptr;
  int32_t missing_count = 0;
  EXPECT_EQ(instcomm_check_for_rpm_peers(files.get(), nullptr, 3, &msg, &missing, &missing_count, &hook, &hook_count),
            0u);
  EXPECT_EQ(Take(hook, hook_count), (Strings{"tp-1.0-r1.ykv.x86_64.rpm", "extra"}));
  // The maker's file in the same call still gets its own peer check, so its arm build is listed
  // beside the hook's answer.
  EXPECT_EQ(Take(missing, missing_count), (Strings{"/r/rovozaza-a-1.0-r1.arm.rpm"}));
  EXPECT_FALSE(fs::exists("/tmp/canary"));

  // The hook's failure is the status of a pass that succeeded.
  fs::remove("/tmp/install-tools.answers");
  // The old answers file is removed first, leaving this exit code of 3 as the only answer. The
  // call reports it as its general failure, not as the number 3.
  inst_test::AnswerTool("pkg_hook.py -a " + tp, 3, "");
  inst_test::Args one({tp});
  EXPECT_EQ(instcomm_check_for_rpm_peers(one.get(), nullptr, 1, &msg, nullptr, nullptr, &hook, &hook_count), kFailed);
  EXPECT_EQ(hook_count, 0);
  free(hook);
}

// The expected values show which part of a name counts. A boot package is also a host-OS package,
// but only by its file name: a directory called vantor-boot changes nothing. A host package is
// told by the ".host" before the architecture, with or without a trailing ".rpm".
TEST_F(HostPkgsTest, HostPredicates) {
  struct Case {
    const char *name;
    uint8_t hostos, boot, host;
  } const cases[] = {
      {"rovozaza-hostos-6.1.1-r1.host.x86_64.rpm", 1, 0, 1},
      {"/d/vantor-boot-1-r1.x86_64.rpm", 1, 1, 0},
      {"/vantor-boot/x-1-r1.x86_64.rpm", 0, 0, 0},
      {"a-1.0-r1.host.x86_64", 0, 0, 1},
      {"a-1.0-r1.host.x86_64.rpm", 0, 0, 1},
      {"a-1.0-r1.ykv.x86_64.rpm", 0, 0, 0},
      {"nodot", 0, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(instcomm_is_hostos_pkg(c.name), c.hostos) << c.name;
    EXPECT_EQ(instcomm_is_vantor_boot_pkg(c.name), c.boot) << c.name;
    EXPECT_EQ(instcomm_is_host_pkg(c.name), c.host) << c.name;
  }
  EXPECT_EQ(instcomm_is_host_pkg(nullptr), 0);
  // In the old format even names that matched above give 0.
  g_inst_pkg_fmt_info.new_fmt = 0;
  EXPECT_EQ(instcomm_is_host_pkg("a-1.0-r1.host.x86_64.rpm"), 0);
  EXPECT_EQ(instcomm_is_hostos_pkg("rovozaza-hostos-6.1.1-r1.host.x86_64.rpm"), 0);
}

TEST_F(HostPkgsTest, HostPeersFromTheRpmTool) {
  // Only the x86_64 file exists on disk. The tool names both builds, so the one that is found goes
  // to the list and the arm one to the missing names.
  Touch("/r/a-1-r1.host.x86_64.rpm");
  inst_test::AnswerTool("get_rpms.py -v host a-1-r1.host.x86_64.rpm", 0,
                        "a-1-r1.host.x86_64.rpm a-1-r1.host.arm.rpm\\n");
  // An empty answer means that the tool knows no peers; the file asked about is then itself
  // reported as missing, under its bare name.
  inst_test::AnswerTool("get_rpms.py -v host lone-1-r1.host.x86_64.rpm", 0, "\\n");
  inst_test::AnswerTool("get_rpms.py -v host bad-1-r1.host.x86_64.rpm", 2, "oops");
  char arch0[] = "x86_64", arch1[] = "arm";
  char *archs[] = {arch0, arch1};
  char *list[8] = {};
  char *missing[8] = {};
  int32_t n = 0, m = 0;
  inst_test::Args files({"/r/a-1-r1.host.x86_64.rpm", "/r/lone-1-r1.host.x86_64.rpm"});
  // With the flag 0 the peers come back with the directory of the file they belong to; the later
  // call passes 1 and gets bare names.
  EXPECT_EQ(instcomm_get_host_rpm_peers(nullptr, files.get(), 2, list, &n, missing, &m, 0, archs, 2), 0u);
  EXPECT_EQ(TakeArray(list, n), (Strings{"/r/a-1-r1.host.x86_64.rpm"}));
  EXPECT_EQ(TakeArray(missing, m), (Strings{"/r/a-1-r1.host.arm.rpm", "lone-1-r1.host.x86_64.rpm"}));

  // A failed file stays the call's status although a later one succeeds.
  n = m = 0;
  inst_test::Args two({"/r/bad-1-r1.host.x86_64.rpm", "/r/a-1-r1.host.x86_64.rpm"});
  // Fresh arrays, because TakeArray left the freed addresses in the first pair.
  char *list2[8] = {};
  char *missing2[8] = {};
  EXPECT_EQ(instcomm_get_host_rpm_peers("/r/", two.get(), 2, list2, &n, missing2, &m, 1, archs, 2), kAccess);
  EXPECT_EQ(TakeArray(list2, n), (Strings{"a-1-r1.host.x86_64.rpm"}));
  EXPECT_EQ(TakeArray(missing2, m), (Strings{"a-1-r1.host.arm.rpm"}));
}

TEST_F(HostPkgsTest, OperableFilesOfAHostPackageAlreadyListedAskNothing) {
  Touch("/r/a-1-r1.host.x86_64.rpm");
  inst_test::AnswerTool("get_rpms.py -v host -a x86_64 a-1-r1.host.x86_64.rpm", 0, "a-1-r1.host.x86_64.rpm\\n");
  char arch0[] = "x86_64";
  char *archs[] = {arch0};
  char *list[4] = {};
  int32_t n = 0;
  EXPECT_EQ(instcomm_list_operable_files("/r/", "a-1-r1.host.x86_64.rpm", list, &n, nullptr, nullptr, 1, archs, 1), 0u);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(list[0], "a-1-r1.host.x86_64.rpm");
  // Drops the first call's entry, so the record can only show what the second call runs.
  fs::remove("/tmp/install-tools.record");
  // The list and its count are passed on as the first call left them. The file is found there, so
  // it is neither added twice nor looked up again.
  EXPECT_EQ(instcomm_list_operable_files("/r/", "a-1-r1.host.x86_64.rpm", list, &n, nullptr, nullptr, 1, archs, 1), 0u);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Record(), "");
  free(list[0]);
}

TEST_F(HostPkgsTest, AssociatesOfHostOsPackages) {
  const std::string host = "rovozaza-hostos-6.1.1-r1.host.x86_64.rpm",
                    admin = "rovozaza-hostos-6.1.1-r1.admin.x86_64.rpm";
  const std::string host2 = "rovozaza-hostos-6.2.0-r7.host.arm.rpm";
  // Twins go behind all the given entries, in the order of the files they belong to. Nothing is
  // added when the twin is already listed or when the name carries neither ".host" nor ".admin".
  struct Case {
    Strings in, out;
  } const cases[] = {
      {{host}, {host, admin}},
      {{admin}, {admin, host}},
      {{admin, "x.rpm", host}, {admin, "x.rpm", host}},
      {{host, host2}, {host, host2, admin, "rovozaza-hostos-6.2.0-r7.admin.arm.rpm"}},
      {{"rovozaza-hostos-6.1.1-r1.x86_64.rpm"}, {"rovozaza-hostos-6.1.1-r1.x86_64.rpm"}},
  };
  for (const Case &c : cases) {
    uint32_t n = static_cast<uint32_t>(c.in.size());
    // Both arrays must come from the heap, since the call grows them with realloc.
    char **list = static_cast<char **>(calloc(n, sizeof(char *)));
    void **par = static_cast<void **>(calloc(n, sizeof(void *)));
    for (uint32_t i = 0; i < n; ++i) {
      list[i] = strdup(c.in[i].c_str());
      par[i] = &list;  // any value, compared below
    }
    // Marks the last entry with a different address. In a one-entry list this is the entry whose
    // twin is added, so the twin must carry the same address.
    par[n - 1] = &n;
    EXPECT_EQ(instcomm_append_associate_rpm_of_hostos_rpm(&list, &par, &n), 0u);
    for (uint32_t i = static_cast<uint32_t>(c.in.size()); i < n; ++i) EXPECT_NE(par[i], nullptr);
    if (c.in.size() == 1 && n == 2) {
      EXPECT_EQ(par[1], static_cast<void *>(&n));
    }
    // Only the array is freed; its values are addresses of locals.
    free(par);
    EXPECT_EQ(Take(list, static_cast<int32_t>(n)), c.out);
  }
  uint32_t n = 1;
  EXPECT_EQ(instcomm_append_associate_rpm_of_hostos_rpm(nullptr, nullptr, &n), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
  EXPECT_EQ(is_associate_rpm_present("x", nullptr, 1), 0);
}

TEST_F(HostPkgsTest, LocalListHoldsTheAdminPackagesOfOtherVendors) {
  std::vector<std::string> files;
  for (const auto &[name, rel] : std::vector<std::pair<std::string, std::string>>{
           {"tpa", "r1.admin"}, {"selmo-mgbl", "r1.admin"}, {"tpb", "r1.host"}}) {
    inst_test::RpmSpec spec;
    spec.name = name;
    spec.release = rel;
    std::string why;
    files.push_back(inst_test::BuildRpm(spec, &why));
    ASSERT_FALSE(files.back().empty()) << why;
  }
  // The list covers the whole package database, so it is emptied first. The packages are then
  // entered with --justdb, which records them without unpacking files.
  inst_test::EraseAllRpms();
  ASSERT_EQ(inst_test::InstallRpms(files, "", "--justdb"), "");
  char *text = instcomm_host_smu_get_list(nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "tpa-1.0-r1.admin.noarch\n");
  free(text);
  EXPECT_EQ(instcomm_host_smu_get_count(nullptr), 1);
  char *items[2] = {};
  EXPECT_EQ(instcomm_host_smu_append_list(nullptr, items), 1);
  // The text form keeps the architecture, while the entries lose it: "tpa-1.0-r1.admin.noarch"
  // becomes "tpa-1.0-r1.admin".
  EXPECT_STREQ(items[0], "tpa-1.0-r1.admin");
  free(items[0]);

  g_inst_pkg_fmt_info.new_fmt = 0;
  EXPECT_EQ(instcomm_host_smu_get_list(nullptr), nullptr);
  // The count is taken from the list, so the null list of the old format counts as 0.
  EXPECT_EQ(instcomm_host_smu_get_count(nullptr), 0);
}

}  // namespace
}  // namespace inst_test
