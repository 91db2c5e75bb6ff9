// Repository verification over a real repository folder: an ISO image and a
// link to it, a text file, an unknown file, good and corrupted RPMs, bundles
// with good and bad digests and one without its information, service-pack
// RPMs, and files whose names a shell or rpm would run.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "bundle/bundle_test_support.h"
#include "image_kit.h"
#include "instcomm_status.h"
#include "verify/verify_test_support.h"

using testing::HasSubstr;
using testing::Not;

namespace {

namespace fs = std::filesystem;

const uint64_t kRepoOpen = instcomm_status_error(INSTCOMM_E_REPO_OPEN);
const uint64_t kInconsistent = instcomm_status_error(INSTCOMM_E_REPO_INCONSISTENT);
constexpr const char kRepo[] = "/tmp/repo";

class RepoVerifyTest : public inst_test::VerifyTest {
 protected:
  void SetUp() override {
    inst_test::VerifyTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("PLATFORM_NAME", "selmo", 1);
    fs::create_directories(kRepo);
  }
  void TearDown() override {
    for (const char *v : {"PLATFORM_NAME", "INSTALL_FUNCTIONS_SP_RPMS"}) unsetenv(v);
    inst_test::VerifyTest::TearDown();
  }
  static std::string Put(const std::string &from, const std::string &name) {
    const std::string to = std::string(kRepo) + "/" + name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
  }
  // One byte of the payload changed: the package's digests no longer hold.
  static void Corrupt(const std::string &path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-20, std::ios::end);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x55);
    f.seekp(-20, std::ios::end);
    f.write(&c, 1);
  }
  static std::string OwnReport() {
    char *text = nullptr;
    if (verify_generate_err_string(&text) != 0) return "(none)";
    std::string out = text;
    free(text);
    return out;
  }
};

TEST_F(RepoVerifyTest, EmptyRepositoryIsClean) {
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), 0u);
  EXPECT_EQ(OwnReport(), "REPOSITORY VERIFICATION START\nNo inconsistencies found\nREPOSITORY VERIFICATION END\n");
}

TEST_F(RepoVerifyTest, EveryKindOfFile) {
  const std::string good = inst_test::Rpm("repo-good");
  Put(good, "good.rpm");
  const std::string bad = Put(good, "bad.rpm");
  Corrupt(bad);
  ASSERT_EQ(inst_test::WriteTree("/tmp/isotree", {{"iso_info.txt", "x\n"}}), "");
  ASSERT_EQ(inst_test::MakeIso("/tmp/isotree", std::string(kRepo) + "/image.iso"), "");
  ASSERT_EQ(symlink("image.iso", (std::string(kRepo) + "/image-link.iso").c_str()), 0);
  inst_test::WriteText(std::string(kRepo) + "/notes.txt", "plain text\n");
  inst_test::WriteText(std::string(kRepo) + "/blob.bin", std::string("\x01\x02\xff\xfe\x00\x7f", 6));

  const std::string b = inst_test::Rpm("repo-b");
  inst_test::InfoFields fields;
  inst_test::MakeTar(std::string(kRepo) + "/good.tar", inst_test::InfoText(fields, {b}), {b});
  std::string wrong = inst_test::InfoText(fields, {b});
  wrong.replace(wrong.rfind(inst_test::Md5sum(b)), 32, std::string(32, '0'));
  inst_test::MakeTar(std::string(kRepo) + "/wrongmd5.tar", wrong, {b});
  inst_test::MakeTar(std::string(kRepo) + "/noinfo.tar", "", {b});

  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), kInconsistent);
  const std::string report = OwnReport();
  EXPECT_THAT(report, HasSubstr("good.rpm passed verification\n"));
  EXPECT_THAT(report, HasSubstr("bad.rpm failed verification:\n"));
  EXPECT_THAT(report, HasSubstr("blob.bin: file type can only be one of following 1.tar  2.iso 3.text . \n"
                                "file type for above file is unknown\n"));
  EXPECT_THAT(report, Not(HasSubstr("image")));
  EXPECT_THAT(report, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(report, HasSubstr("for repo-b-1.0-1.noarch.rpm in good.tar : current md5 is consistent with md5 in "
                                "bundle_info file\n"));
  EXPECT_THAT(
      report,
      HasSubstr("for repo-b-1.0-1.noarch.rpm in wrongmd5.tar : md5 is not consistent with md5 in bundle_info\n"));
  EXPECT_THAT(report, HasSubstr("noinfo.tar: skipped from verification as getting bundle_info failed\n"));
  EXPECT_THAT(report, HasSubstr("Above inconsistencies found\nREPOSITORY VERIFICATION END\n"));
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
  // No extraction folder is left behind.
  EXPECT_EQ(inst_test::MountsUnder("/install/tmp").size(), 0u);
  std::string left;
  inst_test::ShellOut("ls /install/tmp", left);
  EXPECT_EQ(left, "");
}

// Names from the repository are arguments, never shell or rpm text.
TEST_F(RepoVerifyTest, HostileNamesRunNothing) {
  const std::string good = inst_test::Rpm("repo-good");
  Put(good, "x;touch pwned");
  Put(good, "%(touch pwned).rpm");
  Put(good, "$(touch pwned).rpm");
  const std::string cwd = fs::current_path();
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), 0u);
  const std::string report = OwnReport();
  EXPECT_THAT(report, HasSubstr("x;touch pwned passed verification\n"));
  EXPECT_THAT(report, HasSubstr("%(touch pwned).rpm passed verification\n"));
  EXPECT_THAT(report, HasSubstr("$(touch pwned).rpm passed verification\n"));
  for (const std::string &dir : {cwd, std::string(kRepo), std::string("/"), std::string("/tmp")}) {
    EXPECT_FALSE(fs::exists(dir + "/pwned")) << dir;
  }
}

// A damaged package whose bytes also read as an ISO image ("CD001" at byte
// 32769, here inside its summary) is still a package: rpm checks it.
TEST_F(RepoVerifyTest, DamagedRpmThatLooksLikeAnImageIsChecked) {
  inst_test::RpmSpec spec;
  spec.name = "repo-cdrom";
  spec.summary = std::string(40000, 'x');
  std::string why;
  const std::string rpm = inst_test::BuildRpm(spec, &why);
  ASSERT_FALSE(rpm.empty()) << why;
  Put(rpm, "padded.rpm");
  const std::string bad = Put(rpm, "cdrom.rpm");
  {
    std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
    char was[5] = {};
    f.seekg(32769);
    f.read(was, sizeof was);
    ASSERT_EQ(std::string(was, sizeof was), "xxxxx");  // inside the summary
    f.seekp(32769);
    f.write("CD001", 5);
  }
  std::string type;
  inst_test::ShellOut("file -b " + inst_test::ShQuote(bad), type);
  ASSERT_THAT(type, HasSubstr("CD-ROM"));
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), kInconsistent);
  const std::string report = OwnReport();
  EXPECT_THAT(report, HasSubstr("cdrom.rpm failed verification:\n"));
  EXPECT_THAT(report, HasSubstr("padded.rpm passed verification\n"));
  EXPECT_THAT(report, HasSubstr("Above inconsistencies found\n"));
}

TEST_F(RepoVerifyTest, ServicePackRpmsAreCheckedPerServicePack) {
  const std::string good = inst_test::Rpm("repo-good");
  Put(good, "sp-a.rpm");
  Put(good, "sp-b.rpm");
  const std::string bad = Put(good, "sp-c.rpm");
  Corrupt(bad);
  inst_test::WriteText("/tmp/sp_rpms", "sp-a.rpm\tselmo-sp2-x\nsp-b.rpm\tselmo-sp2-x\nsp-c.rpm\tselmo-sp3-x\n");
  setenv("INSTALL_FUNCTIONS_SP_RPMS", "/tmp/sp_rpms", 1);
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), kInconsistent);
  const std::string report = OwnReport();
  EXPECT_THAT(report, HasSubstr("selmo-sp2-x passed verification\n"));
  EXPECT_THAT(report, HasSubstr("selmo-sp3-x failed verification:\n"));
  EXPECT_THAT(report, Not(HasSubstr("sp-a.rpm")));
}

TEST_F(RepoVerifyTest, MissingSmuOfAServicePack) {
  inst_test::AnswerFunction("verify_sp_rpms *", 1, "selmo-QMTab12345-1.0\n");
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), kInconsistent);
  EXPECT_THAT(OwnReport(), HasSubstr("SMU selmo-QMTab12345-1.0 is missing from the repository\n"));
  inst_test::AnswerFunction("verify_sp_rpms *", 1, "selmo-sp4-x\n");
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), kInconsistent);
  EXPECT_THAT(OwnReport(), HasSubstr("Failed to get SMU list for SP selmo-sp4-x\n"));
}

TEST_F(RepoVerifyTest, SharedReport) {
  inst_test::WriteText(std::string(kRepo) + "/blob.bin", std::string("\x01\x02\xff", 3));
  inst_test::MakeTar(std::string(kRepo) + "/noinfo.tar", "", {inst_test::Rpm("repo-b")});
  // Not in verify mode: no line anywhere, the status untouched, the flag set.
  FILE *f = fopen("/tmp/report.txt", "w");
  gl_verify.report = f;
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 1), 0u);
  EXPECT_EQ(ReportText(), "");
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
  fclose(f);
  gl_verify.report = nullptr;
  instcomm_set_anomoly_found(0);
  VerifyMode();
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 1), 0u);
  EXPECT_THAT(ReportText(), HasSubstr("REPOSITORY VERIFICATION START\n"));
  EXPECT_THAT(ReportText(), HasSubstr("noinfo.tar: skipped from verification as getting bundle_info failed\n"));
  EXPECT_EQ(instcomm_is_anomoly_found(), 1);
}

TEST_F(RepoVerifyTest, RefusedRepositories) {
  EXPECT_EQ(instcomm_do_repo_verify("/tmp/no-repo", 0), kRepoOpen);
  EXPECT_EQ(instcomm_do_repo_verify(nullptr, 0), instcomm_status_error(INSTCOMM_E_INVALID));
  // A link planted at the report's name is not followed.
  unlink("/tmp/instagt_verification_result.txt");
  inst_test::WriteText("/tmp/victim", "keep\n");
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/instagt_verification_result.txt"), 0);
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), 0u);
  std::ifstream in("/tmp/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
}

// The report is handed back only as the verification wrote it: whatever else
// stands at its name, before or after the call, is an error, never another
// file's text, and never a wait.
TEST_F(RepoVerifyTest, OwnReportIsHandedBackOnlyAsWritten) {
  constexpr const char kReport[] = "/tmp/instagt_verification_result.txt";
  constexpr const char kOther[] = "/tmp/other-file";
  struct Case {
    const char *what;
    std::function<void()> before, after;
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"a link to another file", [&] { ASSERT_EQ(symlink(kOther, kReport), 0); }, nothing},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(kReport, 0600), 0); }, nothing},
      {"a second name of another file", [&] { ASSERT_EQ(link(kOther, kReport), 0); }, nothing},
      {"another user's file",
       [&] {
         inst_test::WriteText(kReport, "planted\n");
         ASSERT_EQ(chown(kReport, 4321, 4321), 0);
       },
       nothing},
      {"a file put in its place afterwards", nothing,
       [&] {
         inst_test::WriteText("/tmp/forged", "forged\n");
         ASSERT_EQ(rename("/tmp/forged", kReport), 0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(kReport);
    inst_test::WriteText(kOther, "another file's text\n");
    ASSERT_NO_FATAL_FAILURE(c.before());
    auto run = std::async(std::launch::async, [] { return instcomm_do_repo_verify(kRepo, 0); });
    if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the verification waits on what stands at the report's name";
      // A reader lets a writer that waits on a FIFO go on.
      const int fd = open(kReport, O_RDONLY | O_NONBLOCK);
      run.wait();
      if (fd >= 0) close(fd);
    }
    EXPECT_EQ(run.get(), 0u);
    ASSERT_NO_FATAL_FAILURE(c.after());
    char *text = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(verify_generate_err_string(&text), instcomm_status_error(INSTCOMM_E_FAILED));
    EXPECT_EQ(text, reinterpret_cast<char *>(0x1));
    if (text != reinterpret_cast<char *>(0x1)) free(text);
    std::ifstream in(kOther);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file's text\n");
  }
  // With the name free again the report is made and handed back.
  unlink(kReport);
  EXPECT_EQ(instcomm_do_repo_verify(kRepo, 0), 0u);
  EXPECT_EQ(OwnReport(), "REPOSITORY VERIFICATION START\nNo inconsistencies found\nREPOSITORY VERIFICATION END\n");
}

// A report cleaned up after the verification, and a file made at its name
// afterwards on a file system that hands out the old device and inode numbers
// again: the new file is never handed back as the report. Here /tmp is a fresh
// tmpfs that goes away with the report; a new one gets the freed device number,
// and its inode numbers start again from the bottom.
TEST_F(RepoVerifyTest, ReportMadeAgainAfterACleanUpIsNotHandedBack) {
  constexpr const char kReport[] = "/tmp/instagt_verification_result.txt";
  constexpr const char kPlanted[] = "REPOSITORY VERIFICATION START\nplanted\n";
  int mounts = 0;  // ours over /tmp, taken down at the end
  const auto unmount_ours = [&] {
    for (; mounts > 0; --mounts) EXPECT_EQ(umount2("/tmp", MNT_DETACH), 0) << strerror(errno);
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{unmount_ours};
  const auto fresh_tmp = [&] {
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
    ++mounts;
  };
  ASSERT_NO_FATAL_FAILURE(fresh_tmp());
  fs::create_directories(kRepo);
  ASSERT_EQ(instcomm_do_repo_verify(kRepo, 0), 0u);
  struct stat was {};
  ASSERT_EQ(lstat(kReport, &was), 0);
  const std::string written = OwnReport();
  ASSERT_THAT(written, HasSubstr("No inconsistencies found\n"));

  ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0) << strerror(errno);
  --mounts;
  struct stat now {};
  for (int i = 0; i < 16; ++i) {
    ASSERT_NO_FATAL_FAILURE(fresh_tmp());
    ASSERT_EQ(stat("/tmp", &now), 0);
    if (now.st_dev >= was.st_dev) break;
  }
  // The same inode number when the device number came back; another file
  // of the same name otherwise.
  for (ino_t made = 0; made < was.st_ino;) {
    (void)unlink(kReport);
    inst_test::WriteText(kReport, kPlanted);
    ASSERT_EQ(lstat(kReport, &now), 0);
    made = now.st_ino;
  }
  char *text = nullptr;
  const uint64_t status = verify_generate_err_string(&text);
  if (status == 0) {
    EXPECT_EQ(std::string(text), written);
    free(text);
  } else {
    EXPECT_EQ(status, instcomm_status_error(INSTCOMM_E_FAILED));
  }
}

}  // namespace
