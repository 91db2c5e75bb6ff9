// Architectures, file types and the maker's packages, against the kit's image
// YAML, real package files and stand-ins for `arch`.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "inst_pkg_fmt.h"
#include "inst_strlist.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "rpm/arch_suffix.h"
#include "rpm/rpm_test_support.h"

namespace fs = std::filesystem;
using inst_test::RpmEntry;
using inst_test::RpmSpec;
using Strings = std::vector<std::string>;
using ::testing::HasSubstr;

namespace {

// These tests drive the exported architecture and file-type calls end to end, with real files,
// environment variables and small shell scripts in place of mocks. The fixture gives each test a
// known platform, the new package format, no image YAML and a PATH that looks in /tmp/bin first; a
// test then adds a YAML or a fake `arch` as it needs. Most tests walk a table of rows, so a new
// case is usually one more row. The environment and the format record are shared by the whole
// process, which is why TearDown puts them back.
class ArchTest : public inst_test::RpmLayerTest {
 protected:
  void SetUp() override {
    inst_test::RpmLayerTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here. Leaving early keeps path_ empty, which TearDown reads as "PATH was not
    // changed".
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("PLATFORM_NAME", "selmo", 1);
    g_inst_pkg_fmt_info.new_fmt = 1;
    // With no instdb directory the suffix lists come from the default table until a test calls
    // Yaml().
    fs::remove_all("/install/instdb");
    fs::create_directories("/tmp/bin");
    path_ = getenv("PATH");
    // /tmp/bin goes in front so that the script written by CardArch() is found before the system's
    // own `arch`.
    setenv("PATH", ("/tmp/bin:" + path_).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PLATFORM_NAME");
    unsetenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS");
    unsetenv("PLATFORM_ARCHS_YKV_SUPPORTED_ARCHS");
    // An empty path_ means SetUp stopped before saving PATH; writing it back then would leave the
    // process with no search path.
    if (!path_.empty()) setenv("PATH", path_.c_str(), 1);
    g_inst_pkg_fmt_info = inst_pkg_fmt_info{};
  }
  static void Yaml(const std::string &text) {
    fs::create_directories("/install/instdb/local");
    // Opening the stream truncates the file, so a second call within a test replaces the earlier
    // YAML and does not add to it.
    std::ofstream("/install/instdb/local/okmykv_image_mdata.yml.1") << text;
  }
  // A stand-in for `arch` that prints text.
  static void CardArch(const std::string &text) {
    // The script prints through '%s', so the text comes out byte for byte with no newline added;
    // rows that need one carry it themselves. The text sits inside single quotes and so must not
    // contain one. The temporary stream closes at the end of this statement, before the file is
    // made executable and run.
    std::ofstream("/tmp/bin/arch") << "#!/bin/sh\nprintf '%s' '" << text << "'\n";
    chmod("/tmp/bin/arch", 0755);
  }
  std::string path_;
};

// The lists are asked for in three states: no YAML, a YAML with both keys, and a YAML with the arm
// key alone. The maker's package gets its two suffixes, while other names get the default table or
// the YAML's x86_64 entries followed by its arm entries. Order is part of the result, since the
// vectors are compared element by element.
TEST_F(ArchTest, SuffixListsFromTheImageYaml) {
  const Strings defaults = {"x86_64", "arm", "noarch", "quinta_x86", "ykv_f_x86", "corei7_64", "all", "any"};
  EXPECT_EQ(inst::rpm::ArchSuffixList("foo-1.0-r1.noarch"), defaults);
  EXPECT_EQ(inst::rpm::ArchSuffixList("selmo-base-1.0-r1.noarch"), (Strings{"x86_64", "arm"}));
  EXPECT_EQ(inst::rpm::X86ArchSuffixList(),
            (Strings{"x86_64", "noarch", "quinta_x86", "ykv_f_x86", "corei7_64", "all", "any"}));
  EXPECT_EQ(inst::rpm::ArmArchSuffixList(), Strings{"arm"});
  Yaml("x86_64_archs: x86_64 noarch\narm_archs: arm\n");
  EXPECT_EQ(inst::rpm::ArchSuffixList("foo-1.0-r1.noarch"), (Strings{"x86_64", "noarch", "arm"}));
  EXPECT_EQ(inst::rpm::X86ArchSuffixList(), (Strings{"x86_64", "noarch"}));
  EXPECT_EQ(inst::rpm::ArmArchSuffixList(), Strings{"arm"});
  // Each list tells where it came from and each suffix with its position.
  const std::string yaml = "/install/instdb/local/okmykv_image_mdata.yml.1";
  // The log is read after the lookups of the first two states, so it must hold the maker's list as
  // well as the lines about the YAML.
  const std::string log = inst_test::InstallLog();
  for (const std::string &line : std::vector<std::string>{
           "arch_suffix_list[0] = x86_64\n", "arch_suffix_list[1] = arm\n",
           "INFO: " + yaml + " would be used for listing compatible arch list\n",
           "INFO: arch_suffix_list_local[0]  : x86_64\n", "INFO: arch_suffix_list_local[1]  : noarch\n",
           "INFO: arch_suffix_list_local[2]  : arm\n",
           "INFO: " + yaml + " would be used for listing compatible x86_64 arch list\n",
           "INFO: x86_64 arch_list got from yml file : x86_64 noarch\n",
           "INFO: x86_64_arch_suffix_list_local[0]  : x86_64\n", "INFO: x86_64_arch_suffix_list_local[1]  : noarch\n",
           "INFO: " + yaml + " would be used for listing compatible arm arch list\n",
           "INFO: arm arch_list got from yml file : arm\n", "INFO: arm_arch_suffix_list_local[0]  : arm\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Without the x86_64 key the combined list goes back to the whole default table and does not
  // shrink to the arm entries that are present.
  Yaml("arm_archs: arm\n");
  EXPECT_EQ(inst::rpm::ArchSuffixList("foo-1.0-r1.noarch"), defaults);
  EXPECT_EQ(inst::rpm::ArmArchSuffixList(), Strings{"arm"});
}

// Four threads make five lookups each, 20 in all, while the YAML supplies the suffixes. Each
// lookup has its own writable name, so a wrong answer would have to come from state shared inside
// the library. Failures are counted in an atomic and checked once after the joins.
TEST_F(ArchTest, ConcurrentSuffixLookupsShareNothing) {
  Yaml("x86_64_archs: x86_64 noarch\narm_archs: arm\n");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        char name[] = "foo-1.0-r1.noarch";
        char *arch = instcomm_get_arch_from_pkg_name(name);
        if (arch == nullptr || std::string(arch) != "noarch") ++wrong;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

// The two strip calls differ on noarch: the first cuts it from "foo-1.0-r1.noarch", the second
// leaves it. Both cut arm, both leave suffixes outside the list, such as ppc, ykv and host, and
// both leave the name whole when new_fmt is 0.
TEST_F(ArchTest, SuffixesStrippedByFormatAndMaker) {
  struct Row {
    const char *name;
    uint8_t new_fmt;
    const char *strip, *strip2;
  };
  const Row rows[] = {
      {"selmo-base-1.0-r1.x86_64", 1, "selmo-base-1.0-r1", "selmo-base-1.0-r1"},
      {"selmo-base-1.0-r1.ppc", 1, "selmo-base-1.0-r1.ppc", "selmo-base-1.0-r1.ppc"},
      {"foo-1.0-r1.noarch", 1, "foo-1.0-r1", "foo-1.0-r1.noarch"},
      {"foo-1.0-r1.arm", 1, "foo-1.0-r1", "foo-1.0-r1"},
      {"foo-1.0-r1.ykv", 1, "foo-1.0-r1.ykv", "foo-1.0-r1.ykv"},
      {"foo-1.0-r1.host", 1, "foo-1.0-r1.host", "foo-1.0-r1.host"},
      {"foo", 1, "foo", "foo"},
      {"foo-1.0-r1.noarch", 0, "foo-1.0-r1.noarch", "foo-1.0-r1.noarch"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    g_inst_pkg_fmt_info.new_fmt = r.new_fmt;
    std::string a = r.name, b = r.name;
    // The calls shorten the buffer in place by moving the terminator. The std::string keeps its
    // old size, so the results are compared through c_str(), which stops at the new end.
    instcomm_strip_arch_from_package_name(a.data());
    instcomm_strip_arch_from_package_name2(b.data());
    EXPECT_STREQ(a.c_str(), r.strip);
    EXPECT_STREQ(b.c_str(), r.strip2);
  }
  char maker[] = "selmo-base-1.0-r1.x86_64";
  EXPECT_STREQ(instcomm_get_arch_from_pkg_name(maker), "x86_64");
  char none[] = "nodot";
  EXPECT_EQ(instcomm_get_arch_from_pkg_name(none), nullptr);
}

// Kinds 1 and 2 read the TESS list, 3 and 4 the YKV list, and the other values tried, 0, 5 and 6,
// get the single entry x86_64.
TEST_F(ArchTest, PlatformListsAndMarks) {
  setenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS", "x86_64,corei7_64,arm", 1);
  setenv("PLATFORM_ARCHS_YKV_SUPPORTED_ARCHS", "arm", 1);
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  uint8_t n = 0;
  struct Row {
    uint32_t kind;
    Strings want;
  };
  for (const Row &r : {Row{1, {"x86_64", "corei7_64", "arm"}}, Row{2, {"x86_64", "corei7_64", "arm"}}, Row{3, {"arm"}},
                       Row{4, {"arm"}}, Row{0, {"x86_64"}}, Row{5, {"x86_64"}}, Row{6, {"x86_64"}}}) {
    char **list = instcomm_get_arch_list(r.kind, &info, &n);
    EXPECT_EQ(Strings(list, list + n), r.want) << r.kind;
  }
  // Both members hold the same pointer, so the one array stands for two kinds and can be released
  // just once.
  EXPECT_EQ(info.host_archs, info.admin_archs);
  free_plat_arch_info(&info);
  free_plat_arch_info(nullptr);

  // The mark starts with an unrelated bit to show that bits are added: 0x10 with 0x04 set for arm
  // gives 0x14. The unknown ppc sets nothing, so the value stays 0x14.
  uint8_t marks = 0x10;
  update_check_marks(2, &marks, "arm");
  EXPECT_EQ(marks, 0x14);
  update_check_marks(2, &marks, "ppc");
  EXPECT_EQ(marks, 0x14);

  // The fallback list is owned by the record and freed with it.
  plat_arch_info fallback{};
  ASSERT_EQ(instcomm_set_default_arch(&fallback, 2), 0u);
  EXPECT_EQ(Strings(instcomm_get_arch_list(2, &fallback, &n), instcomm_get_arch_list(2, &fallback, &n) + n),
            Strings{"x86_64"});
  free_plat_arch_info(&fallback);
  EXPECT_EQ(fallback.admin_archs, nullptr);
  // A record that was never filled still yields a usable list of one entry, so callers need not
  // test for an empty record first.
  plat_arch_info empty{};
  EXPECT_EQ(instcomm_get_arch_list(2, &empty, &n)[0], std::string("x86_64"));
  EXPECT_EQ(n, 1);
}

TEST_F(ArchTest, CardArchitectureAndCompatibility) {
  struct Row {
    const char *printed, *want;
  };
  // The armv7l and x86_64 outputs are turned into plain suffixes without the newline. An output
  // that is not recognised comes back as printed, newline included, as the aarch64 row shows.
  for (const Row r : {Row{"armv7l\n", "arm"}, Row{"x86_64\n", "x86_64"}, Row{"aarch64\n", "aarch64\n"}}) {
    CardArch(r.printed);
    char *arch = nullptr;
    EXPECT_EQ(instcomm_get_local_card_arch(&arch), 0u);
    ASSERT_NE(arch, nullptr);
    EXPECT_STREQ(arch, r.want);
    free(arch);
  }
  CardArch("x86_64\n");
  struct Compat {
    const char *name;
    const char *arch;
    uint8_t want;
  };
  // A null arch means the card's own architecture, here x86_64 from the fake script, so an arm
  // package does not fit unless "arm" is passed. Suffixes such as ppc or ykv, which are not in the
  // package's suffix list, count as compatible.
  for (const Compat c : {Compat{"selmo-base-1.0-r1.arm", nullptr, 0}, Compat{"selmo-base-1.0-r1.x86_64", nullptr, 1},
                         Compat{"selmo-base-1.0-r1.ppc", nullptr, 1}, Compat{"selmo-base-1.0-r1.arm", "arm", 1},
                         Compat{"foo-1.0-r1.noarch", nullptr, 1}, Compat{"foo-1.0-r1.arm", nullptr, 0},
                         Compat{"foo-1.0-r1.arm", "arm", 1}, Compat{"foo-1.0-r1.ykv", nullptr, 1}}) {
    EXPECT_EQ(instcomm_is_pkg_compatible(c.name, c.arch), c.want) << c.name << " " << (c.arch ? c.arch : "-");
  }
}

// Records as a profile holds them: names set through the codec, owned by the
// records and released with them.
class Packages {
 public:
  explicit Packages(const Strings &names) : recs_(names.size()) {
    // Each name is a strdup copy because the destructor hands free() to the codec as the release
    // function; a literal or a pointer into a std::string would break there.
    for (size_t i = 0; i < names.size(); ++i) inst_swp_package_set_name(&recs_[i], strdup(names[i].c_str()));
  }
  ~Packages() {
    for (inst_swp_package &r : recs_) marsh_inst_swp_package_free_ext(&r, free, nullptr, 0);
  }
  const inst_swp_package *get() const { return recs_.data(); }
  uint32_t count() const { return static_cast<uint32_t>(recs_.size()); }
  std::string name(size_t i) const { return inst_swp_package_get_name(&recs_[i]); }

 private:
  std::vector<inst_swp_package> recs_;  // value-initialised: every member cleared
};

// The result is grouped by package and, within a package, follows the order of the architectures:
// two names and two architectures give four entries. A known suffix is replaced, while an unknown
// one stays and gets the architecture after it, as in "foo-1.0-r1.ykv.arm".
TEST_F(ArchTest, PackageNamesWithEachArchitecture) {
  struct Row {
    Strings names, archs, want;
  };
  const Row rows[] = {
      {{"foo", "bar"}, {"x86_64", "arm"}, {"foo.x86_64", "foo.arm", "bar.x86_64", "bar.arm"}},
      // Suffixes go first; a maker's package keeps a suffix it does not know.
      {{"foo-1.0-r1.noarch", "selmo-base-1.0-r1.arm"},
       {"x86_64", "arm"},
       {"foo-1.0-r1.x86_64", "foo-1.0-r1.arm", "selmo-base-1.0-r1.x86_64", "selmo-base-1.0-r1.arm"}},
      {{"foo-1.0-r1.ykv", "selmo-base-1.0-r1.ppc"}, {"arm"}, {"foo-1.0-r1.ykv.arm", "selmo-base-1.0-r1.ppc.arm"}},
      {{}, {"x86_64", "arm"}, {}},
      {{"foo", "bar"}, {}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.names) + " x " + testing::PrintToString(r.archs));
    Packages pkgs(r.names);
    inst_test::Args archs(r.archs);
    // Starting at -1 shows that the call writes the count even when the result is empty. The rows
    // without names or without architectures must still return a non-null list.
    int32_t count = -1;
    char **list = instcomm_update_pkg_arch(pkgs.get(), pkgs.count(), &count, archs.get(), archs.count());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, static_cast<int32_t>(r.want.size()));
    EXPECT_EQ(Strings(list, list + count), r.want);
    // Only copies are stripped: the records keep their names.
    for (size_t i = 0; i < r.names.size(); ++i) EXPECT_EQ(pkgs.name(i), r.names[i]);
    inst_free_string_list(static_cast<uint32_t>(count), &list);
  }
}

TEST_F(ArchTest, FileTypesOfRealFiles) {
  RpmSpec s;
  s.name = "ft-pkg";
  const std::string rpm = inst_test::BuildRpm(s);
  ASSERT_NE(rpm, "");
  fs::create_directories("/tmp/ft");
  // The semicolon and space make this name two commands if it reaches the shell unquoted; `touch`
  // would then create pwned.rpm, which the checks at the end look for.
  fs::copy_file(rpm, "/tmp/ft/a;touch pwned.rpm");
  std::ofstream("/tmp/ft/notes.txt") << "plain text\n";
  // Its content is plain text like notes.txt, so it is the file name that turns the type from 5
  // into 11.
  std::ofstream("/tmp/ft/selmo-sp3-1.0.txt") << "service pack list\n";
  ASSERT_EQ(inst_test::Shell("cd /tmp/ft && tar cf bundle.tar notes.txt"), 0);
  struct Row {
    std::string path;
    uint32_t type;
  };
  for (const Row &r : {Row{rpm, 8}, Row{"/tmp/ft/a;touch pwned.rpm", 8}, Row{"/tmp/ft/notes.txt", 5},
                       Row{"/tmp/ft/selmo-sp3-1.0.txt", 11}, Row{"/tmp/ft/bundle.tar", 2}, Row{"/tmp/ft", 0}}) {
    // 99 is none of the expected types, so a call that returned success without writing the type
    // would show. The directory row expects success with type 0.
    uint32_t type = 99;
    EXPECT_EQ(instcomm_get_file_type(r.path.c_str(), &type), 0u) << r.path;
    EXPECT_EQ(type, r.type) << r.path;
  }
  EXPECT_FALSE(fs::exists("/tmp/ft/pwned.rpm"));
  EXPECT_FALSE(fs::exists("pwned.rpm"));
}

// The TESS list is x86_64 alone and the YKV list adds arm. An arm package with "admin" or "host"
// in its name is therefore refused, while the one without such a part is accepted. The ISO passes
// because the comparison applies to names with the rpm extension.
TEST_F(ArchTest, PackageFilesAgainstTheSupportedArchitectures) {
  setenv("PLATFORM_ARCHS_TESS_SUPPORTED_ARCHS", "x86_64", 1);
  setenv("PLATFORM_ARCHS_YKV_SUPPORTED_ARCHS", "x86_64,arm", 1);
  plat_arch_info info{};
  instcomm_get_arch_info(&info);
  struct Row {
    const char *name;
    uint8_t supported;
  };
  const Row rows[] = {
      {"selmo-base-1.0-r1.admin.x86_64.rpm", 1}, {"selmo-base-1.0-r1.admin.arm.rpm", 0},
      {"selmo-base-1.0-r1.arm.rpm", 1},          {"selmo-image-7.3.2.iso", 1},
      {"selmo-base-1.0-r1.ppc.rpm", 0},          {"selmo-base-1.0-r1.host.arm.rpm", 0},
  };
  std::vector<std::string> names;
  for (const Row &r : rows) {
    EXPECT_EQ(instcomm_is_rpm_arch_supported(r.name, nullptr, &info), r.supported) << r.name;
    names.push_back(r.name);
  }
  inst_test::Args args(names);
  char **yes = nullptr, **no = nullptr;
  uint32_t ny = 0, nn = 0;
  ASSERT_EQ(instcomm_filter_rpm_list_on_arch(args.get(), args.count(), &yes, &ny, &no, &nn, &info), 0u);
  // The filter must agree with the single-name answers and keep the input order in both lists, so
  // the expected lists are built from the same rows.
  Strings want_yes, want_no;
  for (const Row &r : rows) (r.supported ? want_yes : want_no).push_back(r.name);
  EXPECT_EQ(Strings(yes, yes + ny), want_yes);
  EXPECT_EQ(Strings(no, no + nn), want_no);
  inst_free_string_list(ny, &yes);
  inst_free_string_list(nn, &no);
  uint8_t n = 0;
  // With the last argument 0 the name is not parsed and the admin list is returned. The test does
  // not free this list, and reads it before the record is released.
  char **admin = instcomm_get_arch_list_by_pkg_name("selmo-base-1.0-r1.x86_64.rpm", &info, &n, 0);
  EXPECT_EQ(Strings(admin, admin + n), Strings{"x86_64"});
  free_plat_arch_info(&info);
}

// Only the arm file exists in the directory, but the x86_64 name is asked for. The known suffix is
// cut and both architectures are tried, so the arm path lands in found and the x86_64 path in
// missing. A plain existing file is reported as it stands.
TEST_F(ArchTest, OperableFilesOfTheMakersPackages) {
  RpmSpec s;
  s.name = "selmo-op";
  s.arch = "arm";
  const std::string arm = inst_test::BuildRpm(s);
  fs::create_directories("/tmp/repo");
  fs::copy_file(arm, "/tmp/repo/selmo-op-1.0-1.arm");
  std::ofstream("/tmp/repo/selmo-plain") << "x";
  char x86[] = "x86_64", armw[] = "arm";
  char *archs[] = {x86, armw};
  struct Row {
    const char *name;
    uint8_t relative;
    Strings found, missing;
  };
  const Row rows[] = {
      {"selmo-op-1.0-1.x86_64", 0, {"/tmp/repo/selmo-op-1.0-1.arm"}, {"/tmp/repo/selmo-op-1.0-1.x86_64"}},
      {"selmo-op-1.0-1.x86_64", 1, {"selmo-op-1.0-1.arm"}, {"selmo-op-1.0-1.x86_64"}},
      {"selmo-plain", 1, {"selmo-plain"}, {}},
      {"selmo-plain", 0, {"/tmp/repo/selmo-plain"}, {}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.name) + (r.relative ? " relative" : ""));
    char *found[4] = {}, *missing[4] = {};
    int32_t nf = 0, nm = 0;
    instcomm_list_operable_files_vexil_pkgs("/tmp/repo/", r.name, found, &nf, missing, &nm, r.relative, archs, 2);
    EXPECT_EQ(Strings(found, found + nf), r.found);
    EXPECT_EQ(Strings(missing, missing + nm), r.missing);
    // Asked again with the same found list, nothing is added twice.
    int32_t nf2 = nf;
    instcomm_list_operable_files_vexil_pkgs("/tmp/repo/", r.name, found, &nf2, nullptr, nullptr, r.relative, archs, 2);
    // The duplicate check belongs to the path that tries each architecture. The plain name is
    // stored again by the second call, so it is left out of this comparison, and the cleanup loop
    // runs to nf2 to free that extra copy too.
    if (std::string(r.name).find("x86_64") != std::string::npos) {
      EXPECT_EQ(nf2, nf);
    }
    for (int i = 0; i < nf2; ++i) free(found[i]);
    for (int i = 0; i < nm; ++i) free(missing[i]);
  }
}

TEST_F(ArchTest, MakersImagesAndToolLocation) {
  struct Row {
    const char *path;
    uint8_t vexil;
    const char *vm;
  };
  // The accepted names are a known prefix, a version and .iso, with the directory ignored; an
  // addition after the version, as in "6.1.1-fix", is refused. The out pointer stays null for
  // refused names, and free() accepts that.
  for (const Row r : {Row{"/images/selmo-rovozaza-6.1.1.iso", 1, "rovozaza"}, Row{"host-6.1.1.iso", 1, "host"},
                      Row{"selmo-ykv-6.1.1.iso", 1, "ykv"}, Row{"selmo-ykv-6.1.1-fix.iso", 0, nullptr},
                      Row{"other-ykv-6.1.1.iso", 0, nullptr}}) {
    char *vm = nullptr;
    EXPECT_EQ(instcomm_is_vexil_iso(r.path, &vm), r.vexil) << r.path;
    EXPECT_EQ(vm != nullptr ? std::string(vm) : "-", r.vm != nullptr ? r.vm : "-") << r.path;
    free(vm);
  }
  EXPECT_EQ(instcomm_is_vexil_host_iso("host-6.1.1.iso"), 1);
  // Unlike the common ISO check below, this one wants the bare file name: a leading directory
  // makes it answer 0.
  EXPECT_EQ(instcomm_is_vexil_host_iso("/a/host-6.1.1.iso"), 0);
  for (const auto &[name, want] : std::vector<std::pair<const char *, uint8_t>>{{"selmo-common-6.1.1.iso", 1},
                                                                                {"sel-common-6.1.1.iso", 1},
                                                                                {"selmo-common.iso", 0},
                                                                                {"/d/selmo-common-6.1.1.iso", 1},
                                                                                {"other-common-6.1.1.iso", 0}}) {
    EXPECT_EQ(instcomm_is_common_iso(name), want) << name;
  }
  EXPECT_EQ(instcomm_is_supported_bundle_iso("selmo-golden-x86_64-7.3.2"), 1);
  EXPECT_EQ(instcomm_is_supported_bundle_iso("selmo-base-7.3.2"), 0);
  EXPECT_EQ(string_ends_with("/a/b/pkg.rpm", "pkg.rpm"), 1);
  // The ending has to match a whole path component, so "xpkg.rpm" does not end with "pkg.rpm"; an
  // empty ending matches nothing.
  EXPECT_EQ(string_ends_with("/a/b/xpkg.rpm", "pkg.rpm"), 0);
  EXPECT_EQ(string_ends_with("/a/b/", ""), 0);

  for (const auto &[platform, shown] : std::vector<std::pair<const char *, const char *>>{
           {"xdrupelx", "selmo"}, {"big-brisko", "maroc"}, {"plain", "plain"}}) {
    setenv("PLATFORM_NAME", platform, 1);
    EXPECT_STREQ(instcomm_platform_get_name(), shown);
  }
  unsetenv("PLATFORM_NAME");
  EXPECT_EQ(instcomm_platform_get_name(), nullptr);

  char tool[256], vm[8];
  fs::remove_all("/opt/vexil/tessarin/bin/sub");
  instcomm_get_rpm_tool_location(tool, sizeof tool, vm, sizeof vm);
  EXPECT_STREQ(tool, "/opt/vexil/tessarin/bin/get_rpms.py");
  EXPECT_STREQ(vm, "admin");
  // The farm paths are writable globals shared with later tests in the process. The tessarin path
  // is saved here and both are put back at the end; the checks between are EXPECTs, which do not
  // return early and so cannot skip that.
  const std::string farm = tessarin_symlink_farm;
  strcpy(tessarin_symlink_farm, "/no/such/farm/");
  strcpy(ykv_symlink_farm, "/tmp/");
  instcomm_get_rpm_tool_location(tool, sizeof tool, vm, sizeof vm);
  EXPECT_STREQ(tool, "/pkg/bin/get_rpms.py");
  EXPECT_STREQ(vm, "ykv");
  strcpy(ykv_symlink_farm, "/no/such/farm/");
  // With neither farm present the bare tool name is returned and the vm type is empty. A size of 8
  // leaves room for seven characters and the terminator, hence "get_rpm".
  instcomm_get_rpm_tool_location(tool, 8, vm, sizeof vm);
  EXPECT_STREQ(tool, "get_rpm");
  EXPECT_STREQ(vm, "");
  strcpy(tessarin_symlink_farm, farm.c_str());
  strcpy(ykv_symlink_farm, "/pkg/");
}

// Words are split at spaces, tabs and newlines and copied with the prefix in front. The third
// argument limits how many are taken: 0 takes all three, 2 stops after "b". The call also cuts
// trailing white space from the caller's text, so the text is set again before the second call.
TEST_F(ArchTest, WordLists) {
  std::string text = "  a b\tc \n";
  char *items[4] = {};
  EXPECT_EQ(instcomm_str_list_append_entry(text.data(), items, 0, "/p/"), 3);
  EXPECT_EQ(Strings(items, items + 3), (Strings{"/p/a", "/p/b", "/p/c"}));
  EXPECT_STREQ(text.c_str(), "  a b\tc");
  // The slots are cleared as they are freed, so the next call starts from an empty array and the
  // later loop can pass unused slots to free().
  for (char *&i : items) free(i), i = nullptr;
  text = "  a b\tc \n";
  EXPECT_EQ(instcomm_str_list_append_entry(text.data(), items, 2, nullptr), 2);
  EXPECT_EQ(Strings(items, items + 2), (Strings{"a", "b"}));
  for (char *&i : items) free(i), i = nullptr;
  std::string count = "one two  three";
  EXPECT_EQ(instcomm_str_list_get_items_count(count.data()), 3);
  EXPECT_EQ(instcomm_str_list_append_entry(nullptr, items, 0, nullptr), 0);
}

TEST_F(ArchTest, RoomForAnInstallWithoutTheSizeCheck) {
  RpmSpec s;
  s.name = "big-pkg";
  s.files = {{"/opt/big/blob", RpmEntry::kFile, std::string(10 << 20, 'z')}};
  const std::string rpm = inst_test::BuildRpm(s);
  ASSERT_NE(rpm, "");
  std::string out;
  ASSERT_EQ(inst_test::ShellOut("rpm -qp --qf '%{ARCHIVESIZE}' '" + rpm + "'", out), 0);
  const uint64_t size = std::stoull(out);
  // The need is the uncompressed payload plus 100 MiB, rounded up to whole 4096-byte pages because
  // tmpfs is sized in pages. A payload of exactly 10485760 bytes would give 115343360, which is
  // 28160 pages; one byte more would take another page. The second row offers one page less and
  // must be refused.
  const uint64_t need = (size + 104857600 + 4095) / 4096 * 4096;
  struct Row {
    uint64_t fs_bytes;
    uint8_t safe;
  };
  for (const Row r : {Row{need, 1}, Row{need - 4096, 0}}) {
    SCOPED_TRACE(r.fs_bytes);
    const std::string dir = "/install/room";
    // This removes the previous row's mount so the new size takes effect; in the first row there
    // may be nothing mounted, and the failure is ignored.
    umount(dir.c_str());
    ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=" + std::to_string(r.fs_bytes)));
    uint8_t safe = 9;
    char msg[512] = "";
    EXPECT_EQ(instcomm_is_safe_for_ignoresize(dir.c_str(), rpm.c_str(), &safe, msg, sizeof msg), 0u);
    EXPECT_EQ(safe, r.safe) << msg;
  }
  // No size, no room: a package that cannot be read is not safe.
  uint8_t safe = 9;
  char msg[512] = "";
  EXPECT_EQ(instcomm_is_safe_for_ignoresize("/install/room", "/tmp/none.rpm", &safe, msg, sizeof msg), 0u);
  EXPECT_EQ(safe, 0);
  EXPECT_THAT(std::string(msg), testing::HasSubstr("could not be read"));
  EXPECT_EQ(instcomm_is_safe_for_ignoresize(nullptr, rpm.c_str(), &safe, msg, sizeof msg),
            instcomm_status_error(INSTCOMM_E_INVALID));
}

}  // namespace
