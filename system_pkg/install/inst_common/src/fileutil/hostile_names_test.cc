// Names from outside through every helper here that builds a command line:
// each arrives as one argument, byte for byte, and nothing else runs.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instcomm_fileutil.h"
#include "instcomm_runner.h"
#include "runner/runner_test_support.h"

namespace {

// Runs a fixed list of awkward names through the install log, empty file and MD5 helpers and
// checks what comes out. The first two are judged by the text Record() returns, compared whole
// with what Expect builds, and the MD5 helper by a digest from a second routine. Beneath them all
// lies one shared check: several names carry a command that would create the canary, and TearDown
// fails the test if that file exists.
constexpr const char kCanary[] = "/tmp/x";

const std::vector<std::string> &HostileNames() {
  static const std::vector<std::string> names = {
      "two words",
      "it's",
      "say \"hi\"",
      "a;touch /tmp/x",
      "$(touch /tmp/x)",
      "`touch /tmp/x`",
      "x|touch /tmp/x",
      "x&&touch /tmp/x",
      "x\ntouch /tmp/x",
      "'$(touch /tmp/x)'",
      "-rf",
      "--help",
      "*",
      "$HOME",
      "back\\slash",
  };
  return names;
}

// The same names as single path components: the injected command reaches the
// canary without a '/'.
std::vector<std::string> HostileFileNames() {
  std::vector<std::string> out;
  for (std::string n : HostileNames()) {
    // "a;touch /tmp/x" becomes "a;cd;cd ..;cd tmp;touch x". The bare cd goes to the home
    // directory, so the canary is reached only when that is / or sits directly under it.
    const std::string from = "touch /tmp/x", to = "cd;cd ..;cd tmp;touch x";
    for (size_t at = n.find(from); at != std::string::npos; at = n.find(from, at + to.size()))
      n.replace(at, from.size(), to);
    out.push_back(n);
  }
  return out;
}

class HostileNamesTest : public inst_test::SystemPathsTest {
 protected:
  void SetUp() override {
    inst_test::SystemPathsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested for here.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/hostile.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // A canary left by an earlier run would fail TearDown though nothing ran.
    unlink(kCanary);
  }
  void TearDown() override { EXPECT_NE(access(kCanary, F_OK), 0) << "an injected command ran"; }
  static std::string Expect(const std::string &fn, const std::vector<std::string> &args) {
    // The count tells one argument from several: {"two words"} gives "fn 1" and "[two words]",
    // while a split name would give "fn 2".
    std::string rec = fn + " " + std::to_string(args.size()) + "\n";
    for (const std::string &a : args) rec += "[" + a + "]\n";
    return rec;
  }
  std::string root_;
};

TEST_F(HostileNamesTest, ClearInstallLogs) {
  for (const std::string &name : HostileNames()) {
    // Removed before each call so that the record compared holds that call alone.
    unlink(inst_test::kRecord);
    EXPECT_EQ(instcomm_clear_install_logs(name.c_str()), 0u) << name;
    EXPECT_EQ(Record(), Expect("clear_install_logs", {name})) << name;
  }
}

TEST_F(HostileNamesTest, CreateEmptyFile) {
  for (const std::string &name : HostileFileNames()) {
    unlink(inst_test::kRecord);
    const std::string path = root_ + "/" + name;
    instcomm_create_empty_file(path.c_str());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(Record(), Expect("cp_all_tes", {path, path}) + Expect("cp_all_ykv", {path, path})) << name;
  }
  // Relative names with a leading '-' reach the scripts as paths, not options.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  unlink(inst_test::kRecord);
  instcomm_create_empty_file("-n");
  EXPECT_EQ(Record(), Expect("cp_all_tes", {"./-n", "./-n"}) + Expect("cp_all_ykv", {"./-n", "./-n"}));
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(HostileNamesTest, Md5OfHostileNames) {
  for (const std::string &name : HostileFileNames()) {
    const std::string path = root_ + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Each file holds its own name, so the digest of a wrong file would not match.
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(write(fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    close(fd);
    char want[33], got[33] = "";
    ASSERT_EQ(calculate_md5sum(want, sizeof want, path.c_str()), 0u) << name;
    EXPECT_EQ(inst_get_md5(path.c_str(), got, sizeof got), 0) << name;
    EXPECT_STREQ(got, want) << name;
  }
  // The loop made "-rf" in root_; from there it can be passed bare, with its leading dash.
  ASSERT_EQ(chdir(root_.c_str()), 0);
  char want[33], got[33] = "";
  ASSERT_EQ(calculate_md5sum(want, sizeof want, "-rf"), 0u);
  EXPECT_EQ(inst_get_md5("-rf", got, sizeof got), 0);
  EXPECT_STREQ(got, want);
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
