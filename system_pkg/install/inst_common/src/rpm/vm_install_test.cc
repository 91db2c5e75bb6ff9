// Installation into a partition root with rpm inside (the kit's chroot root),
// with real relocatable packages that carry files for several cards.
#include <string.h>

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
using inst_test::RpmEntry;
using Strings = std::vector<std::string>;

namespace {

constexpr const char kRoot[] = "/tmp/part";
constexpr uint32_t kRp = 1;  // rpm_card_type_str index of "rp"

class VmInstallTest : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rpm_card_type_str_init();
    ASSERT_EQ(inst_test::MakeChrootRpm(kRoot), "");
    fwd_ = Package("selmo-fwd", "/opt/p", "rp,lc,all", "YKV");
    tp_ = Package("tpq", "/opt/q", "rp,lc", "YKV");
    lc_only_ = Package("selmo-lconly", "/opt/l", "lc", "YKV");
    tess_ = Package("selmo-tess", "/opt/t", "rp,lc", "Tessarin");
  }
  // A relocatable package with one file for each of its cards and a common one.
  static std::string Package(const std::string &name, const std::string &prefix, const std::string &cards,
                             const std::string &vm) {
    inst_test::RpmSpec spec;
    spec.name = name;
    spec.version = "1.0.0";
    spec.release = "r1";
    spec.prefix = prefix;
    spec.group = inst_test::NewFormatGroup("rovozaza", {{"Suppcards", cards}, {"Vmtype", vm}});
    for (const std::string card : {"rp", "lc", "common"}) {
      spec.files.push_back({prefix + "/" + card + "/" + name, RpmEntry::kFile, card});
    }
    std::string why;
    const std::string file = inst_test::BuildRpm(spec, &why);
    EXPECT_FALSE(file.empty()) << why;
    return file;
  }
  static Strings Excludes(const Strings &pkgs, uint32_t card, uint32_t &status) {
    inst_test::Args a(pkgs);
    char **list = nullptr;
    uint32_t n = 0;
    status = instcomm_rpm_create_exclude_path(a.count(), a.get(), card, &n, &list, nullptr);
    Strings out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(list[i]);
    inst_free_string_list(n, &list);
    return out;
  }
  static bool In(const std::string &path) { return fs::exists(std::string(kRoot) + path); }
  static bool Leftovers() {
    for (const auto &e : fs::directory_iterator("/tmp")) {
      if (e.path().filename().string().rfind("temp_loc_for_rpm", 0) == 0) return true;
    }
    for (const auto &e : fs::directory_iterator(kRoot)) {
      if (e.path().filename().string().rfind("temp_loc_for_rpm", 0) == 0) return true;
    }
    std::ifstream in("/proc/self/mountinfo");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    return inst_test::Contains(text, "temp_loc_for_rpm");
  }
  std::string fwd_, tp_, lc_only_, tess_;
};

TEST_F(VmInstallTest, ExcludeTextsPerPackage) {
  uint32_t st = 99;
  EXPECT_EQ(Excludes({fwd_, tp_, lc_only_, tess_}, kRp, st),
            (Strings{"--excludepath=/opt/p/lc ", "--excludepath=/opt/l/lc ",
                     "--excludepath=/opt/t/selmo-tess-1.0.0-r1/lc "}));
  EXPECT_EQ(st, 0u);
  // Without a name for the card every card but "all" is left out.
  EXPECT_EQ(Excludes({fwd_, tp_}, 200, st), (Strings{"--excludepath=/opt/p/rp --excludepath=/opt/p/lc "}));
  EXPECT_EQ(st, 0u);
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("ERROR: Failed to copy local card string"));
  EXPECT_EQ(Excludes({fwd_, "/tmp/selmo-none-1.0.0-r1.noarch.rpm"}, kRp, st), Strings{});
  EXPECT_NE(st, 0u);
}

TEST_F(VmInstallTest, PackagesForRouteProcessorAndLineCardsInstalledOnARouteProcessor) {
  // A file name that a shell, or rpm's own pattern expansion, would act on.
  const std::string odd = "/tmp/tp q's $(touch${IFS}canary).rpm";
  fs::copy_file(tp_, odd);
  inst_test::Args pkgs({fwd_, odd, lc_only_});
  char *err = nullptr;
  ASSERT_EQ(instcomm_rpm_install_ykv_vm_prep(kRoot, pkgs.count(), pkgs.get(), kRp, &err), 0u) << (err ? err : "");
  free(err);
  EXPECT_TRUE(In("/opt/p/rp/selmo-fwd"));
  EXPECT_TRUE(In("/opt/p/common/selmo-fwd"));
  EXPECT_FALSE(In("/opt/p/lc/selmo-fwd"));
  EXPECT_FALSE(In("/opt/l/lc/selmo-lconly"));
  EXPECT_TRUE(In("/opt/l/common/selmo-lconly"));
  // Another vendor's package keeps every card's files.
  EXPECT_TRUE(In("/opt/q/rp/tpq"));
  EXPECT_TRUE(In("/opt/q/lc/tpq"));
  std::string out;
  EXPECT_EQ(inst_test::ShellOut("chroot /tmp/part rpm -q selmo-fwd tpq selmo-lconly", out), 0) << out;
  EXPECT_FALSE(Leftovers());
  EXPECT_FALSE(fs::exists("canary"));
  EXPECT_FALSE(fs::exists("/canary"));
}

TEST_F(VmInstallTest, CleanUpAfterAFailedCopy) {
  // The metadata is cached, then the second file goes: the copy fails.
  const std::string gone = "/tmp/selmo-tess-1.0.0-r1.noarch.rpm";
  fs::copy_file(tess_, gone, fs::copy_options::overwrite_existing);
  inst_test::Args pkgs({fwd_, gone, tp_});
  uint32_t st = 0;
  ASSERT_EQ(Excludes(pkgs.words, kRp, st).size(), 2u);
  fs::remove(gone);
  char *err = nullptr;
  EXPECT_EQ(instcomm_rpm_install_ykv_vm_prep(kRoot, pkgs.count(), pkgs.get(), kRp, &err),
            static_cast<uint32_t>(INSTCOMM_ERROR(INSTCOMM_E_FAILED)));
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr(gone)) << err;
  free(err);
  EXPECT_FALSE(In("/opt/p/common/selmo-fwd"));
  EXPECT_FALSE(Leftovers());
}

TEST_F(VmInstallTest, OldFormatInstallsWithARootOption) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  inst_test::Args pkgs({fwd_});
  EXPECT_EQ(instcomm_rpm_install_ykv_vm_prep(kRoot, 1, pkgs.get(), kRp, nullptr), 0u);
  EXPECT_TRUE(In("/opt/p/lc/selmo-fwd"));
  EXPECT_FALSE(Leftovers());
  EXPECT_EQ(instcomm_rpm_install_ykv_vm_prep(nullptr, 1, pkgs.get(), kRp, nullptr), 22u);
}

// The old format hands the root to rpm as "--root=ROOT", which took at most
// 1023 characters: a longer root is refused, where it was cut short to the
// path of another directory and the packages installed there.
TEST_F(VmInstallTest, OldFormatRefusesARootLongerThanItsOptionTakes) {
  g_inst_pkg_fmt_info.new_fmt = 0;
  // The partition's path padded with slashes to 1023 characters, then a
  // folder in it: cut short, root would name the partition.
  const std::string longest = kRoot + std::string(1023 - strlen(kRoot), '/');
  const std::string root = longest + "elsewhere";
  fs::create_directories(std::string(kRoot) + "/elsewhere");
  inst_test::Args pkgs({fwd_});
  char *err = nullptr;
  EXPECT_EQ(instcomm_rpm_install_ykv_vm_prep(root.c_str(), 1, pkgs.get(), kRp, &err), RPM_CMD_EINVAL);
  ASSERT_NE(err, nullptr);
  EXPECT_THAT(err, testing::HasSubstr("Install root of 1032 characters refused: at most 1023"));
  free(err);
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("ERROR: install root of 1032 characters refused"));
  EXPECT_FALSE(In("/opt/p/common/selmo-fwd"));
  EXPECT_FALSE(In("/elsewhere/opt/p/common/selmo-fwd"));
  // The longest root taken.
  EXPECT_EQ(instcomm_rpm_install_ykv_vm_prep(longest.c_str(), 1, pkgs.get(), kRp, nullptr), 0u);
  EXPECT_TRUE(In("/opt/p/common/selmo-fwd"));
}

// The supported cards of a package, as its SUPPCARDS field gives them. A list
// longer than the record's field of 64 bytes is refused, not cut: cut, it
// would lose its last card and that card's files would not be excluded.
class SupportedCards : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    instcomm_rpm_cleanup_rpm_mdata_list();
  }
  void TearDown() override {
    instcomm_rpm_cleanup_rpm_mdata_list();
    inst_test::NewFormatTest::TearDown();
  }
};

TEST_F(SupportedCards, SplitWhenTheListFitsItsFieldRefusedWhenNot) {
  std::string fits = "fabriccard-0001", long_list = "fabriccard-000";
  for (int i = 0; i < 3; ++i) fits += ",fabriccard-00" + std::to_string(i);
  for (int i = 1; i < 6; ++i) long_list += ",fabriccard-00" + std::to_string(i);
  fits += ",rp";
  long_list += ",rp";
  ASSERT_EQ(fits.size(), 63u);  // the most the field holds
  ASSERT_EQ(long_list.size(), 92u);
  struct Row {
    std::string cards;
    uint32_t status;
    Strings split;
  };
  const Row rows[] = {
      {"rp,lc,all", 0, {"rp", "lc", "all"}},
      {fits, 0, {"fabriccard-0001", "fabriccard-000", "fabriccard-001", "fabriccard-002", "rp"}},
      {long_list, 22, {}},
  };
  int k = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.cards);
    inst_test::RpmSpec spec;
    spec.name = "cards-" + std::to_string(k++);
    spec.group = inst_test::NewFormatGroup("rovozaza", {{"Suppcards", r.cards}, {"Vmtype", "YKV"}});
    std::string why;
    const std::string file = inst_test::BuildRpm(spec, &why);
    ASSERT_FALSE(file.empty()) << why;
    uint32_t n = 99;
    char cards[RPM_SUPP_CARD_MAX][RPM_SUPP_CARD_SIZE] = {};
    EXPECT_EQ(rpm_split_supported_cards(file.c_str(), &n, cards), r.status);
    if (r.status != 0) {
      EXPECT_EQ(n, 99u);
      EXPECT_THAT(inst_test::InstallLog(),
                  testing::HasSubstr("RPMERROR: SUPPCARDS value of 92 characters does not fit its field of 63"));
      continue;
    }
    Strings got;
    for (uint32_t i = 0; i < n && i < RPM_SUPP_CARD_MAX; ++i) got.push_back(cards[i]);
    EXPECT_EQ(got, r.split);
  }
}

}  // namespace
