// Service-pack packages against the command line, the installed packages and
// the image, with real package files and the stand-ins of the image listing and
// the script function.
#include <unistd.h>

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

namespace {

constexpr const char kDl[] = "/tmp/dl";

class SpCompatTest : public inst_test::NewFormatTest {
 protected:
  void SetUp() override {
    inst_test::NewFormatTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(kDl);
    sp_ = Package("selmo-ospf", "7.3.1.1", "");
    base_ = Package("selmo-ospf", "7.3.1.0", "optional");
    not_base_ = Package("selmo-ospf", "7.3.1.2", "optional");
    // Only the update is placed in the download directory; the other two are named by the path at
    // which they were built.
    fs::copy_file(sp_, std::string(kDl) + "/" + fs::path(sp_).filename().string());
    // It exists, so it passes the download check, but its metadata cannot be read.
    std::ofstream(std::string(kDl) + "/selmo-bad-1.0.0-r1.noarch.rpm") << "not a package";
  }
  // A failed build is recorded by EXPECT and does not stop the test, since this helper returns a
  // value and ASSERT needs a void function.
  static std::string Package(const std::string &name, const std::string &version, const std::string &presence) {
    inst_test::RpmSpec spec;
    spec.name = name;
    spec.version = version;
    spec.release = "r1";
    spec.group = inst_test::NewFormatGroup("rovozaza", {{"Vmtype", "YKV"}, {"Packagepresence", presence}});
    std::string why;
    const std::string file = inst_test::BuildRpm(spec, &why);
    EXPECT_FALSE(file.empty()) << why;
    return file;
  }
  // Runs the check of the downloaded packages; the incompatible ones.
  uint64_t Check(const Strings &sp, const Strings &cli, std::vector<installed_rpm_entry> installed, const char *image,
                 Strings &out) {
    inst_test::Args s(sp), c(cli);
    char **list = nullptr;
    uint32_t n = 0;
    // The function refuses a null command-line list even when its count is 0, so an empty one is
    // passed as this array.
    char *none[] = {nullptr};
    const uint64_t st = instcomm_find_incompat_ykv_sp_rpms(s.get(), s.count(), &list, &n, installed.data(),
                                                           static_cast<uint32_t>(installed.size()),
                                                           c.count() != 0 ? c.get() : none, c.count(), kDl, image);
    out.clear();
    for (uint32_t i = 0; i < n; ++i) out.push_back(list[i]);
    // Needed even when n is 0, because a completed check hands over an allocated array in that
    // case as well.
    inst_free_string_list(n, &list);
    return st;
  }
  std::string sp_, base_, not_base_;
};

TEST_F(SpCompatTest, CommandLineInstalledAndNowhere) {
  const std::string p = fs::path(sp_).filename().string();
  char name[] = "selmo-ospf", base_ver[] = "7.3.1.0", other_ver[] = "7.3.1.1";
  installed_rpm_entry base{};
  base.pkg_name = name;
  base.pkg_ver = base_ver;
  installed_rpm_entry newer = base;
  newer.pkg_ver = other_ver;
  const std::string cwd = fs::current_path();
  Strings out;
  EXPECT_EQ(Check({p}, {base_}, {}, nullptr, out), 0u);
  EXPECT_EQ(out, Strings{});
  // Both candidates have the right name and the wrong version, so the package must be listed.
  EXPECT_EQ(Check({p}, {not_base_}, {newer}, nullptr, out), 0u);
  EXPECT_EQ(out, Strings{p});
  EXPECT_THAT(inst_test::InstallLog(), testing::HasSubstr("SPINFO: Base package not found for " + p));
  // The base comes second among the installed entries, so the search has to go on past the first
  // entry of the same name.
  EXPECT_EQ(Check({p}, {not_base_}, {newer, base}, nullptr, out), 0u);
  EXPECT_EQ(out, Strings{});
  // Not downloaded, or the host's or another vendor's: never listed.
  std::ofstream(std::string(kDl) + "/tp-1.0.1-r1.ykv.x86_64.rpm") << "not read";
  // The first name has no file. The second has one that is no real package, so a status of 0 shows
  // that it was passed over by its name, before its metadata was read.
  EXPECT_EQ(Check({"selmo-absent-1.0.1-r1.noarch.rpm", "tp-1.0.1-r1.ykv.x86_64.rpm"}, {}, {}, nullptr, out), 0u);
  EXPECT_EQ(out, Strings{});
  EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(SpCompatTest, ImageListWordsAreCheckedBeforeTheScriptSeesThem) {
  const std::string p = fs::path(sp_).filename().string();
  // Each answer holds the command line, the exit status and the output, separated by tabs. The
  // first listing puts a shell expression between two proper package names; run by a shell, it
  // would create /tmp/canary.
  std::ofstream("/tmp/install-tools.answers")
      << "install-functions.py get_iso_rpms /tmp/dl /img.iso ykv\t0\tselmo-isis-7.3.1.0-r1.x86_64 "
         "$(touch${IFS}/tmp/canary) selmo-ospf-7.3.1.0-r1.x86_64\\n\n"
      << "install-functions.py get_iso_rpms /tmp/dl /none.iso ykv\t0\tselmo-isis-7.3.1.0-r1.x86_64\\n\n"
      << "install-functions.py get_iso_rpms /tmp/dl /bad.iso ykv\t2\t\n";
  Strings out;
  EXPECT_EQ(Check({p}, {}, {}, "/img.iso", out), 0u);
  EXPECT_EQ(out, Strings{});
  EXPECT_FALSE(fs::exists("/tmp/canary"));
  std::ifstream rec("/tmp/install-functions.record");
  const std::string calls(std::istreambuf_iterator<char>(rec), {});
  // Three arguments arrive: the package and the two proper names. The refused word is missing from
  // the record and is not passed on in some changed form.
  EXPECT_THAT(calls, testing::HasSubstr("check_base_rpms_for_smu 3\n[" + p +
                                        "]\n[selmo-isis-7.3.1.0-r1.x86_64]\n[selmo-ospf-7.3.1.0-r1.x86_64]\n"))
      << calls;

  // This listing is valid but has no "selmo-ospf" base, so the script function finds nothing and
  // the package is listed.
  EXPECT_EQ(Check({p}, {}, {}, "/none.iso", out), 0u);
  EXPECT_EQ(out, Strings{p});

  // A listing that fails ends the call before any package; the outputs stay.
  inst_test::Args s({p});
  char *none[] = {nullptr};
  // A recognisable pointer, with 77 as the count, to show that neither output is written when the
  // listing fails.
  char *sentinel[] = {nullptr};
  char **list = sentinel;
  uint32_t n = 77;
  EXPECT_EQ(instcomm_find_incompat_ykv_sp_rpms(s.get(), 1, &list, &n, nullptr, 0, none, 0, kDl, "/bad.iso"),
            INSTCOMM_ERROR(INSTCOMM_E_FAILED));
  EXPECT_EQ(list, sentinel);
  EXPECT_EQ(n, 77u);
}

TEST_F(SpCompatTest, AnUnreadablePackageIsTheStatusAndTheOthersAreStillListed) {
  const std::string p = fs::path(sp_).filename().string();
  Strings out;
  // The unreadable package comes first, so finding p in the list shows that the loop went on after
  // the error.
  EXPECT_NE(Check({"selmo-bad-1.0.0-r1.noarch.rpm", p}, {}, {}, nullptr, out), 0u);
  EXPECT_EQ(out, Strings{p});
  // An empty service pack is no error, even though the bad file is still in the directory.
  EXPECT_EQ(Check({}, {}, {}, nullptr, out), 0u);
}

}  // namespace
