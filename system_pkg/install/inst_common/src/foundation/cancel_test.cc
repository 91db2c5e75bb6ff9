// A caller's thread looping on an exported call and cancelled at random
// moments, hundreds of times a call: the process lives, the thread ends as
// cancelled, no descriptor, child or temporary file stays behind, and what a
// call writes is whole.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cancel_rounds.h"
#include "foundation/log_compressor.h"
#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_log.h"
#include "instcomm_runner.h"
#include "private_mounts.h"
#include "testkit/file_text.h"

namespace {

namespace fs = std::filesystem;

// Every row works in here; /tmp, where the runner keeps its capture files, is
// a tmpfs of the test's own, so what is left in it is this test's.
const std::string kDir = "/var/log/cancel_test/";
const std::string kText = "version: 7.3.1\nstate: committed\n";
// Built from kDir when the program starts, so these must stay below it: globals in one source file
// are initialised in the order they are written.
const std::string kSrc = kDir + "src.txt";
const std::string kDst = kDir + "dst.txt";
const std::string kOut = kDir + "out.txt";

// Compares bare file names but returns full paths, so a failure shows where the extra file lies.
// It does not descend into subdirectories; a subdirectory is itself reported unless its name is in
// keep.
std::vector<std::string> Entries(const std::string &dir, const std::vector<std::string> &keep) {
  std::vector<std::string> extra;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    bool kept = false;
    for (const std::string &k : keep) kept = kept || name == k;
    if (!kept) extra.push_back(e.path());
  }
  return extra;
}

// The three working files may be present or absent without being reported. Nothing at all may
// remain in /tmp.
std::vector<std::string> Leftovers() {
  std::vector<std::string> left = Entries(kDir, {"src.txt", "dst.txt", "out.txt"});
  for (const std::string &p : Entries("/tmp", {})) left.push_back(p);
  return left;
}

// dst is absent or holds exactly `want`.
std::string WholeOrAbsent(const std::string &path, const std::string &want) {
  // An empty result means the file passes. Absence passes because a cancel can land before the
  // call creates the file; a file that exists but is empty or cut short is reported with its
  // contents.
  if (access(path.c_str(), F_OK) != 0) return "";
  const std::string got = inst_test::ReadFile(path);
  return got == want ? "" : path + " holds \"" + got + "\"";
}

// The calls discard their results, since a row is judged by what stays behind and, where whole is
// given, by the file it writes.
std::vector<inst_test::CancelCase> Rows() {
  std::vector<inst_test::CancelCase> rows;
  const auto row = [&](std::string name, std::function<void()> call, std::function<std::string()> whole = {}) {
    inst_test::CancelCase c;
    c.name = std::move(name);
    c.call = std::move(call);
    c.whole = std::move(whole);
    c.leftovers = Leftovers;
    // Logging can rotate the install log and start a gzip child; waiting for it keeps that child
    // from being taken for one the call left behind.
    c.settle = instcomm::install_log::WaitForCompressions;
    rows.push_back(std::move(c));
  };
  row("StringLists", [] {
    // "beta" is in both lists, so the merge also meets a duplicate.
    char a[] = "alpha", b[] = "beta", c[] = "gamma";
    char *one[] = {a, b}, *two[] = {b, c};
    uint32_t n = 0;
    char **merged = nullptr;
    (void)inst_merge_2_string_lists(2, one, 2, two, &n, &merged);
    inst_free_string_list(n, &merged);
  });
  row("ReadFileInBuff", [] { free(instcomm_read_file_in_buff(kSrc.c_str())); });
  row("FileContentIntoString", [] {
    // Starts as null so that free() does nothing if the call leaves it unset.
    char *content = nullptr;
    (void)instcomm_get_file_content_into_string(kSrc.c_str(), &content);
    free(content);
  });
  row("TokenFromFile", [] {
    char out[64];
    (void)instcomm_get_token_from_file(kSrc.c_str(), "version", ':', out, sizeof out);
  });
  row("CheckStatusString", [] { (void)instcomm_check_status_string("committed", kSrc.c_str()); });
  row("Md5Sum", [] {
    char out[64];
    (void)calculate_md5sum(out, sizeof out, kSrc.c_str());
  });
  row(
      "CopyTextFile", [] { (void)instcomm_copy_text_file(kSrc.c_str(), kDst.c_str()); },
      [] { return WholeOrAbsent(kDst, kText); });
  row(
      "WriteFile", [] { (void)write_file(kText.c_str(), kDst.c_str()); }, [] { return WholeOrAbsent(kDst, kText); });
  row("Wsystem", [] { (void)wsystem("exit 0"); });
  // Takes the failing path: the command writes to standard error and exits with 1.
  row("WsystemDebug", [] { (void)wsystem_debug("echo to-err >&2; exit 1", nullptr); });
  row(
      "WsystemPopen", [] { (void)wsystem_popen("echo out", kOut.c_str()); },
      [] { return WholeOrAbsent(kOut, "out\n"); });
  row("RunCmd", [] {
    char out[64];
    (void)inst_runcmd(out, sizeof out, "echo %s", "out");
  });
  row("RunCmdOutbuff", [] {
    char out[64];
    (void)inst_runcmd_outbuff(out, sizeof out, "echo %s", "out");
  });
  row("RunCmdBuffer", [] {
    char *out = nullptr;
    (void)inst_runcmd_buffer("echo out", &out);
    free(out);
  });
  row("GetMd5", [] {
    char out[64];
    (void)inst_get_md5(kSrc.c_str(), out, sizeof out);
  });
  return rows;
}

class CallCancel : public ::testing::TestWithParam<inst_test::CancelCase> {
 protected:
  // Runs once, before the first row. It returns early without private mounts, because the tmpfs
  // would otherwise cover the machine's own /tmp.
  static void SetUpTestSuite() {
    if (!inst_test::HavePrivateMounts()) return;
    ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
    fs::create_directories(kDir);
    // The unnamed stream closes at the end of this statement, so the text is in the file before a
    // row reads it.
    std::ofstream(kSrc) << kText;
  }
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // the calls write the install log and /tmp
    // Clears the outputs of the row before, so that an old whole file cannot pass for this row's.
    // Removing a missing file is not an error.
    fs::remove(kDst);
    fs::remove(kOut);
  }
};

TEST_P(CallCancel, LeavesTheProcessWholeAndHoldingNothing) { inst_test::RunCancelRounds(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Calls, CallCancel, ::testing::ValuesIn(Rows()), inst_test::CancelCaseName());

}  // namespace
