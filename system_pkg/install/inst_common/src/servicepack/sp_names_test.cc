// Service-pack names asked of the installation scripts, the packages that
// belong to a service pack, and the installed-package list.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "image_kit.h"
#include "instcomm_sp.h"
#include "servicepack/sp_test_support.h"

using testing::ElementsAre;
using testing::HasSubstr;

// In the test helpers' namespace, so they need no qualifier.
namespace inst_test {
namespace {

// These tests check the functions that put their question to the installation scripts, using
// script functions that write each call and its arguments to a record file. Record returns that
// file, so a test can see how many arguments arrived and that none was split or run by the shell.
// A forced exit status set through the environment is removed in TearDown, so it can't affect a
// later test. The installed-package test and the image test go further and use a real RPM and a
// real ISO image.
class SpNamesTest : public inst_test::SpTest {
 protected:
  void TearDown() override {
    unsetenv("INSTALL_FUNCTIONS_EXIT_is_file_name_sp");
    inst_test::SpTest::TearDown();
  }
  static std::string Record() {
    // If no script function has run, the file can't be opened and the result is an empty string,
    // which tests use to prove that nothing was asked.
    std::ifstream in("/tmp/install-functions.record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SpNamesTest, FileNameAskedOfTheScriptAsOneWord) {
  // Neither 0 nor 1, so both answers below have to be written by the call.
  uint8_t flag = 7;
  EXPECT_EQ(find_if_file_name_is_service_pack("x;touch /tmp/pwned", &flag), 0u);
  EXPECT_EQ(flag, 1);
  // The record shows one argument with the semicolon inside it, so the shell did not treat the
  // text after it as a command.
  EXPECT_THAT(Record(), HasSubstr("is_file_name_sp 1\n[x;touch /tmp/pwned]\n"));
  EXPECT_NE(access("/tmp/pwned", F_OK), 0);
  setenv("INSTALL_FUNCTIONS_EXIT_is_file_name_sp", "1", 1);
  EXPECT_EQ(find_if_file_name_is_service_pack("a", &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(find_if_file_name_is_service_pack(nullptr, &flag), kSpInvalid);
}

TEST_F(SpNamesTest, ServicePacksOfAPackageList) {
  // Marker values: a count of 0 has to replace them with null and 0.
  char **names = reinterpret_cast<char **>(0x1);
  int32_t n = 9;
  EXPECT_EQ(instcomm_get_sp_names_from_list(nullptr, 0, &names, &n), 0u);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(n, 0);
  // The two-digit sp10 counts as a service pack as well, and the order of the input is kept.
  inst_test::Args pkgs({"selmo-sp2-x", "selmo-a-1", "selmo-sp10-y"});
  ASSERT_EQ(instcomm_get_sp_names_from_list(pkgs.get(), 3, &names, &n), 0u);
  EXPECT_THAT(TakeList(names, n), ElementsAre("selmo-sp2-x", "selmo-sp10-y"));
}

TEST_F(SpNamesTest, PackagesOfAServicePack) {
  // Wildcards are never asked; host-OS and other vendors' packages only when
  // removed.
  inst_test::Args only_patterns({"a*", "b?"});
  char *text = nullptr;
  EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(only_patterns.get(), 2, 3, "/tmp/sps", &text), 0u);
  EXPECT_THAT(inst_test::InstallLog(), HasSubstr("INFO: All packages are host/tp packages\n"));
  EXPECT_EQ(Record(), "");

  inst_test::Args pkgs({"rovozaza-hostos-1-r1", "selmo-a-1-r1", "$(touch /tmp/pwned)"});
  // Kind 3 leaves out the host-OS package and the third name, so one package is asked about. Kind
  // 5 below keeps all three.
  EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(pkgs.get(), 3, 3, "/tmp/sps", &text), 0u);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(pkgs.get(), 3, 5, "/tmp/sps", &text), 0u);
  // The record grows with each call. Its numbers include the folder and the word, so 3 stands for
  // one package and 5 for three.
  EXPECT_EQ(Record(),
            "get_sp_rpms_from_input 3\n[/tmp/sps]\n[activated]\n[selmo-a-1-r1]\n"
            "get_sp_rpms_from_input 5\n[/tmp/sps]\n[removed]\n[rovozaza-hostos-1-r1]\n[selmo-a-1-r1]\n"
            "[$(touch /tmp/pwned)]\n");
  EXPECT_NE(access("/tmp/pwned", F_OK), 0);
  inst_test::Args other({"selmo-b-1-r1"});
  // Kind 4 has no word of its own, so the script is told "installed".
  EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(other.get(), 1, 4, "/tmp/sps", &text), 0u);
  EXPECT_THAT(Record(), HasSubstr("get_sp_rpms_from_input 3\n[/tmp/sps]\n[installed]\n[selmo-b-1-r1]\n"));

  // From here on the script function reports a match: it exits with 1, and its output must come
  // back as the error text.
  inst_test::AnswerFunction("get_sp_rpms_from_input *", 1, "selmo-a-1-r1 is part of selmo-sp2-x\n");
  EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(pkgs.get(), 2, 1, "/tmp/sps", &text), kSpFailed);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "selmo-a-1-r1 is part of selmo-sp2-x\n");
  free(text);
  // There are valid packages in the array, so the refusal comes from the count of 0.
  EXPECT_EQ(instcomm_check_if_pkg_part_of_sp(pkgs.get(), 0, 1, "/tmp/sps", &text), kSpInvalid);
}

TEST_F(SpNamesTest, InstalledListIsNeverEmpty) {
  installed_rpm_entry *list = nullptr;
  int32_t n = 0;
  // No package is installed yet, and that is reported as a failure instead of an empty list.
  EXPECT_EQ(instcomm_wrap_get_installed_rpms(&list, &n), kSpFailed);
  EXPECT_EQ(list, nullptr);
  EXPECT_THAT(inst_test::InstallLog(),
              HasSubstr("instcomm_wrap_get_installed_rpms: installed pkg list is empty: installed_pkg_count=0"));

  // A package is really built and installed, so the same call now has one entry to return.
  inst_test::RpmSpec spec;
  spec.name = "selmo-a";
  spec.group = "rovozaza";
  const std::string file = inst_test::BuildRpm(spec);
  ASSERT_NE(file, "");
  ASSERT_EQ(inst_test::InstallRpms({file}), "");
  ASSERT_EQ(instcomm_wrap_get_installed_rpms(&list, &n), 0u);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(list[0].pkg_name, "selmo-a");
  instcomm_rpm_pkg_list_delete(&list, static_cast<uint32_t>(n));
  EXPECT_EQ(instcomm_wrap_get_installed_rpms(nullptr, &n), kSpInvalid);
}

// The image is mounted for the scripts and unmounted whatever they answer.
TEST_F(SpNamesTest, ValidateAnImage) {
  ASSERT_EQ(inst_test::EnterImageKit(), "");
  // Filled with zeros so that it is an empty string until a message is written. The function gets
  // the address of buf but writes into this storage.
  std::vector<char> err(4096, '\0');
  char *buf = err.data();
  char *name = nullptr;
  inst_test::WriteText("/tmp/not-an-image", "text\n");
  // The mount fails before any script is asked for a name, so name stays null and the message is
  // the mount's own.
  EXPECT_NE(instcomm_validate_sp("/tmp/not-an-image", &name, &buf), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_NE(std::string(buf), "");  // the mount's message

  ASSERT_EQ(inst_test::WriteTree("/tmp/sptree", {{"sp_info.txt", "Ykvcount: 0\n"}}), "");
  ASSERT_EQ(inst_test::MakeIso("/tmp/sptree", "/tmp/selmo-sp2-x.iso"), "");
  // Clears the earlier message, so the text printed if the next check fails belongs to this image.
  err.assign(4096, '\0');
  EXPECT_EQ(instcomm_validate_sp("/tmp/selmo-sp2-x.iso", &name, &buf), 0u) << buf;
  ASSERT_NE(name, nullptr);
  free(name);
  EXPECT_THAT(inst_test::MountsUnder("/tmp/iso"), testing::IsEmpty());  // the image's mount is gone
  EXPECT_EQ(instcomm_validate_sp(nullptr, &name, &buf), kSpInvalid);
}

}  // namespace
}  // namespace inst_test
