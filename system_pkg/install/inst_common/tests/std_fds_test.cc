// A caller started with some of its standard descriptors closed: what the
// libraries write to standard output and error (the load path's debug echo,
// code signing's progress text) lands in none of the files they open, and
// still reaches the caller's own descriptors where it has them.
#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "instcomm_ldpath.h"
#include "testing/cs_testing.h"
#include "testing/private_root.h"

namespace {

namespace fs = std::filesystem;
using namespace cs::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kRoot[] = "/tmp/std-fds-root";
constexpr char kLdpathFile[] = "/tmp/std-fds-root/install/instdb/local/ykv_ldpath.txt";
constexpr char kInstallLog[] = "/var/log/install/std_fds_caller.log";
constexpr char kCopyFrom[] = "/tmp/copy-from.txt";
constexpr char kCopyTo[] = "/tmp/copy-to.txt";
constexpr char kImage[] = "/tmp/image.bin";
constexpr char kSignature[] = "/tmp/image.sig";
constexpr char kOut[] = "/tmp/caller.out";
constexpr char kErr[] = "/tmp/caller.err";

// The echo's prefix (prefix type 0) and the progress text of a verification.
constexpr const char *kStray[] = {"DEBUG ", "Hash Computation", "RSA verification"};

class StdFdsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CurrentPrivateRoot().entered) return;
    // The install log of the private root's own.
    ASSERT_EQ(mount("none", "/var/log", "tmpfs", 0, "mode=755"), 0);
    InstallSubCas({"subca"});
    InstallRootStore({"root"});
    InstallCrl("crl");
    const Bytes image(64 * 1024 + 5, 0x5a);
    WriteBytes(kImage, image);
    WriteBytes(kSignature, OpensslSign(PkiPath("ee.key"), image));
    std::ofstream(kCopyFrom) << "copied text\nwhole\n";
  }
  void SetUp() override { CS_REQUIRE_PRIVATE_ROOT(); }

  // Starts std_fds_caller with `closed` closed; an open 0 reads /dev/null, an
  // open 1 or 2 writes kOut or kErr. Its exit status.
  static int RunCaller(const std::vector<int> &closed) {
    std::error_code ec;
    for (const char *p : {kInstallLog, INST_LDPATH_LOG_FILE, kCopyTo, kOut, kErr}) fs::remove(p, ec);
    fs::remove_all(kRoot, ec);
    ClearLogs();
    const std::string cert = PkiPath("ee.der");
    const char *argv[] = {STD_FDS_CALLER, kRoot, kCopyFrom, kCopyTo, kImage, cert.c_str(), kSignature, nullptr};
    bool shut[3] = {};
    for (int fd : closed) shut[fd] = true;
    const pid_t pid = fork();
    if (pid == 0) {
      const char *to[3] = {"/dev/null", kOut, kErr};
      int from[3] = {-1, -1, -1};
      for (int fd = 0; fd < 3; ++fd) {
        const int flags = (fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC) | O_CLOEXEC;
        if (!shut[fd]) from[fd] = fcntl(open(to[fd], flags, 0644), F_DUPFD_CLOEXEC, 10);
      }
      for (int fd = 0; fd < 3; ++fd) {
        if (shut[fd] ? close(fd) != 0 && errno != EBADF : dup2(from[fd], fd) != fd) _exit(126);
      }
      execv(argv[0], const_cast<char *const *>(argv));
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

TEST_F(StdFdsTest, LibraryTextLandsInNoFileTheLibraryOpens) {
  const std::regex entry("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{6} [^\n]*");
  const std::regex layout(
      "# YKV Loadpath \n# Updated on [A-Z][a-z]{2} \\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \n"
      "# Updated by [^ ]+ \\(pid \\d+\\) \n\na-1:b-2\n");
  const std::vector<std::vector<int>> rows = {{}, {2}, {1, 2}, {0, 1, 2}};
  for (const auto &closed : rows) {
    std::string name = "closed:";
    for (int fd : closed) name += " " + std::to_string(fd);
    SCOPED_TRACE(name);
    // The caller's exit status: 0, or the step that failed (see std_fds_caller.c);
    // 16, a descriptor it started without was open after the calls.
    EXPECT_EQ(RunCaller(closed), 0);

    // Entries of the calls and of the caller, each with its time stamp.
    const std::string log = ReadText(kInstallLog);
    EXPECT_THAT(log, HasSubstr(" std_fds_caller: first line\n"));
    EXPECT_THAT(log, HasSubstr(" std_fds_caller: last line\n"));
    std::istringstream lines(log);
    std::vector<std::string> unstamped;
    for (std::string line; std::getline(lines, line);) {
      if (!std::regex_match(line, entry)) unstamped.push_back(line);
    }
    EXPECT_THAT(unstamped, IsEmpty());
    const std::string ldpath = ReadText(kLdpathFile);
    EXPECT_TRUE(std::regex_match(ldpath, layout)) << ldpath;
    EXPECT_EQ(ReadText(kCopyTo), ReadText(kCopyFrom));
    const std::pair<const char *, std::string> written[] = {
        {kInstallLog, log},           {kLdpathFile, ldpath},
        {kCopyTo, ReadText(kCopyTo)}, {INST_LDPATH_LOG_FILE, ReadText(INST_LDPATH_LOG_FILE)},
        {"verify log", VerifyLog()},  {"debug log 1", Debug1Log()},
        {"debug log 2", Debug2Log()}};
    for (const auto &[file, text] : written) {
      for (const char *stray : kStray) EXPECT_THAT(text, Not(HasSubstr(stray))) << file;
    }
    // Where the caller has them, its descriptors get the text.
    const bool out_open = std::find(closed.begin(), closed.end(), 1) == closed.end();
    const bool err_open = std::find(closed.begin(), closed.end(), 2) == closed.end();
    if (out_open) {
      EXPECT_THAT(ReadText(kOut), HasSubstr("RSA verification passed"));
    }
    if (err_open) {
      EXPECT_THAT(ReadText(kErr), HasSubstr("DEBUG "));
    }
  }
}

}  // namespace
