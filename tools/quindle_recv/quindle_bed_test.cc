// quindle end to end on the multi-card bed: the lead on card 0, the receivers'
// check program on cards 1 to 4 (two route processors, two line cards).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testbed_gtest.h"

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Sizes for a run of about a minute. A medium file stays large enough that the
// cancel half a second after the send meets a running transfer.
const std::vector<std::string> kSmall = {"CSMSG_CNT=5",     "CMMSG_CNT=4",     "CLMSG_CNT=3",   "DS_SIZE=100000",
                                         "DM_SIZE=6000000", "DL_SIZE=2000000", "DR_SIZE=200000"};

// What one run of the lead left behind. RunQuindle leaves exit_code at -1 when the process did not
// end within its limit, so the tests read -1 as a hang.
struct RunResult {
  int exit_code = -1;
  std::vector<std::string> lines;  // stdout and stderr

  // Finds the text anywhere in a line, so a test can give a fragment and leave out what varies
  // around it. Where a whole line must match exactly, the tests use Contains on lines instead.
  bool Has(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // rfind with position 0 can match only at the start of a line, so "PASS " counts lines that
  // begin with it and passes over a summary such as "32 passed, 0 failed".
  size_t Count(const std::string& prefix) const {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  std::string Text() const {
    std::string t;
    for (const auto& l : lines) t += l + "\n";
    return t;
  }
};

// Card 0 runs the lead and cards 1 to 4 the receivers. A test that needs receivers calls
// StartReceivers first, because it returns after each has reported READY, and then RunQuindle,
// which blocks until the lead has ended.
class QuindleBed : public testbed::SharedBedTest<5> {
 protected:
  void TearDown() override {
    // The process handles came from the bed, so they are dropped before the base class does its
    // own tear-down.
    rx_.clear();
    testbed::SharedBedTest<5>::TearDown();
  }

  // The check program on cards 1 to 4; extra[card] adds arguments.
  void StartReceivers(const std::map<int, std::vector<std::string>>& extra = {}) {
    // For a parameterised test this name holds a slash, as in
    // MakesTheMatchingCaseFail/SkipAResult. The replace below turns it into an underscore, so the
    // storage stays one directory per test and not a nested path.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (int c = 1; c <= 4; ++c) {
      std::string dir_name = "rx-" + test;
      std::replace(dir_name.begin(), dir_name.end(), '/', '_');
      const fs::path dir = bed().StorageDir(c) / dir_name;
      // Files left by an earlier run of the same test would otherwise still be there. A directory
      // that does not exist is no error for remove_all.
      fs::remove_all(dir);
      // PRIVATE_FS is the program started, and it gets the receiver and its options as arguments.
      // Cards 1 and 2 are given class 1, cards 3 and 4 class 2.
      std::vector<std::string> argv = {PRIVATE_FS,         QUINDLE_RECV, "--card-class",
                                       c <= 2 ? "1" : "2", "--storage",  dir.string()};
      // Extra arguments follow the standard ones. A card without an entry runs as usual, so a
      // fault stays on the one card named in the map.
      if (auto it = extra.find(c); it != extra.end()) argv.insert(argv.end(), it->second.begin(), it->second.end());
      rx_.push_back(bed().Start(
          c, argv, testbed::StartOptions().Env("PLATFORM_NODE_ID", "0/" + std::to_string(c) + "/0").MergeStderr()));
      // The wait is inside the loop, so the receivers come up one after another, and four slow
      // ones may take up to 4 x 30 s = 120 s.
      ASSERT_TRUE(rx_.back()->WaitFor("READY", 30s)) << "receiver on card " << c << " did not come up";
    }
  }

  // Runs the lead to its end and returns its status and output. The args are settings of the form
  // NAME=value and names of cases; with no case named, as in the first test, all 32 run.
  RunResult RunQuindle(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {},
                       std::chrono::milliseconds limit = 15min) {
    std::vector<std::string> argv = {PRIVATE_FS, QUINDLE};
    argv.insert(argv.end(), args.begin(), args.end());
    testbed::StartOptions opt;
    opt.Env("PLATFORM_NODE_ID", "0/0/0").MergeStderr();
    // Applied after the default node id, so that a start-up case can give PLATFORM_NODE_ID a value
    // of its own.
    for (const auto& [k, v] : env) opt.Env(k, v);
    auto lead = bed().Start(0, argv, opt);
    RunResult r;
    r.exit_code = lead->Wait(limit);
    // A lead that outlived its limit is ended here, but r.exit_code keeps the -1, which is how the
    // caller learns of the timeout.
    if (r.exit_code == -1) lead->Kill();
    // The reader may still hold the last lines for a moment.
    while (lead->ReadLine(200ms)) {
    }
    // Taken only after the loop above has met 200 ms without a line, so that the closing summary
    // is among the lines.
    r.lines = lead->Output();
    return r;
  }

  // Filled in card order from card 1, so rx_[i] is the receiver on card i + 1.
  std::vector<std::unique_ptr<testbed::CardProcess>> rx_;
};

TEST_F(QuindleBed, AllCasesPassAndTheReceiversLeaveOnTheDoneMessage) {
  StartReceivers();
  const RunResult r = RunQuindle(kSmall);
  EXPECT_EQ(r.exit_code, 0) << r.Text();
  EXPECT_THAT(r.lines, Contains("32 passed, 0 failed")) << r.Text();
  EXPECT_EQ(r.Count("PASS "), 32u) << r.Text();
  EXPECT_EQ(r.Count("FAIL "), 0u);
  EXPECT_TRUE(r.Has("Data Transferred: ")) << r.Text();
  // The second folder's start-up fixture finds the work done and stays silent.
  EXPECT_EQ(r.Count("Initializing pkgdist ctrl and data send."), 1u) << r.Text();
  for (size_t i = 0; i < rx_.size(); ++i) {
    // The test sends the receivers nothing: they must end by themselves with status 0 within 30 s
    // of this wait.
    EXPECT_EQ(rx_[i]->Wait(30s), 0) << "receiver " << i + 1;
    const auto out = rx_[i]->Output();
    EXPECT_THAT(out, Contains("DONE")) << "receiver " << i + 1;
    // A receiver may end with status 0 and still have printed a line that starts with PROBLEM, so
    // the output is checked as well.
    for (const auto& l : out) EXPECT_EQ(l.rfind("PROBLEM", 0), std::string::npos) << l;
  }
}

// A receiver that goes wrong on purpose makes the matching case fail with its
// message, and the run ends there.
struct Fault {
  // Also the suffix of the generated test name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  // From 1 to 4; StartReceivers would never look up the arguments of another number.
  int card;
  std::vector<std::string> receiver_args;
  const char* test_case;
  const char* folder;
  std::vector<std::string> lead_lines;  // each found in the lead's output
  std::vector<std::string> lead_vars;   // added to the lead's command line
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of Fault. Failure
// messages then show the name rather than the raw bytes of the struct.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class QuindleFault : public QuindleBed, public ::testing::WithParamInterface<Fault> {};

// Traced for SkipAResult: card 1 gets --skip-result 2, the lead gets kSmall, WAIT_POLL_MS=20 and
// CS_MC_TC2, and its output must hold "CHECK FAILED CTRL_SEND/CS_MC_TC2 at " and the matching FAIL
// line.
TEST_P(QuindleFault, MakesTheMatchingCaseFail) {
  const Fault& f = GetParam();
  StartReceivers({{f.card, f.receiver_args}});
  std::vector<std::string> args = kSmall;
  args.insert(args.end(), f.lead_vars.begin(), f.lead_vars.end());
  args.push_back(f.test_case);
  const RunResult r = RunQuindle(args, {}, 5min);
  // 134, the usual form of 128 plus the signal number, here 6 for SIGABRT.
  EXPECT_EQ(r.exit_code, 128 + 6) << r.Text();  // ended by abort after the failed check
  const std::string full = std::string(f.folder) + "/" + f.test_case;
  EXPECT_TRUE(r.Has("CHECK FAILED " + full + " at ")) << r.Text();
  EXPECT_TRUE(r.Has("FAIL " + full + ": aborted after: ")) << r.Text();
  for (const auto& line : f.lead_lines) EXPECT_TRUE(r.Has(line)) << line << "\n" << r.Text();
  EXPECT_THAT(r.lines, Contains("0 passed, 1 failed")) << r.Text();
}

// The number given to --corrupt goes with the case: 20 brings the "TC 20" line. SkipAResult
// silences one of four receivers, hence "received 3 expected 4", and its shorter poll cuts the
// wait from 300 x 100 ms = 30 s to 300 x 20 ms = 6 s. Two rows spell out the address of card 2,
// once in hex as c612000c (c6 = 198, 12 = 18, 00 = 0, 0c = 12) and once dotted, so both depend on
// the bed's addressing.
INSTANTIATE_TEST_SUITE_P(Receivers, QuindleFault,
                         ::testing::Values(Fault{"CorruptByteOfASeries",
                                                 3,
                                                 {"--corrupt", "1"},
                                                 "CS_MC_TC1",
                                                 "CTRL_SEND",
                                                 {"1 nodes reported failed in result msg"},
                                                 {}},
                                           Fault{"CorruptByteOfItsOwnSeries",
                                                 2,
                                                 {"--corrupt", "20"},
                                                 "CS_RECV_TCS",
                                                 "CTRL_SEND",
                                                 {"ctrl uc data byte 5 has unexpected value",
                                                  "TC 20 MSG 1 NODE c612000c bad",
                                                  "1 nodes reported failed in result msg"},
                                                 {}},
                                           Fault{"CorruptByteOfAFile",
                                                 4,
                                                 {"--corrupt", "100"},
                                                 "DS_FILE_TC1",
                                                 "DATA_SEND",
                                                 {"1 nodes reported failed in result msg"},
                                                 {}},
                                           Fault{"SkipAResult",
                                                 1,
                                                 {"--skip-result", "2"},
                                                 "CS_MC_TC2",
                                                 "CTRL_SEND",
                                                 {"timed out receive of result msg from nodes - received 3 expected 4"},
                                                 // The same 300 polls, 20 ms apart rather than 100 ms.
                                                 {"WAIT_POLL_MS=20"}},
                                           Fault{"FailAFile",
                                                 2,
                                                 {"--fail-file", "tc100_file2"},
                                                 "DS_FILE_TC1",
                                                 "DATA_SEND",
                                                 {"1 status callbacks reported failure with send",
                                                  "data send file cb bad status=", "node 198.18.0.12"},
                                                 {}}),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// Start-up waits for both the address and the node id, in either order, and a
// platform-local answer that does not come is a clear failure, not a hang.
struct StartUp {
  const char* name;
  // Added to the lead's environment on top of the node id that RunQuindle sets.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> lines;
};

void PrintTo(const StartUp& s, std::ostream* os) { *os << s.name; }

class QuindleStartUp : public QuindleBed, public ::testing::WithParamInterface<StartUp> {};

// No receivers are started, since the one case run here needs only the start-up. The limit of 2
// minutes is what turns a hang into -1.
TEST_P(QuindleStartUp, WaitsForBothFactsOrFailsClearly) {
  const StartUp& s = GetParam();
  std::vector<std::string> args = s.args;
  args.push_back("CS_NEG_TC4");  // needs the start-up, no receiver
  const RunResult r = RunQuindle(args, s.env, 2min);
  // Checked apart from the expected status so that a timeout is reported as a hang and not just as
  // a wrong number.
  EXPECT_NE(r.exit_code, -1) << "quindle hung\n" << r.Text();
  EXPECT_EQ(r.exit_code, s.exit_code) << r.Text();
  for (const auto& line : s.lines) EXPECT_TRUE(r.Has(line)) << line << "\n" << r.Text();
}

// Delaying one fact by 1500 ms makes the other arrive first, which gives both orders. In
// AnswerNeverComes the answer is put off by 600 s, far beyond the 2 s the lead is told to wait and
// the test's own 2 minutes, so only the lead's timeout can end the run in time. The two connect
// failures expect the same status in different notation: 6f is hex for 111.
INSTANTIATE_TEST_SUITE_P(
    PlatformLocal, QuindleStartUp,
    ::testing::Values(
        StartUp{"AddressFirst", {{"PLATFORM_LOCAL_NODEID_DELAY_MS", "1500"}}, {}, 0, {"1 passed, 0 failed"}},
        StartUp{"NodeIdFirst", {{"PLATFORM_LOCAL_ADDR_DELAY_MS", "1500"}}, {}, 0, {"1 passed, 0 failed"}},
        StartUp{"NoNodeIdSetting",
                {{"PLATFORM_NODE_ID", ""}},
                {},
                128 + 6,
                {"platform local node id registration refused, status=2", "platform local gave no node id",
                 "0 passed, 1 failed"}},
        StartUp{"NoAddressOnTheInterface",
                {{"PLATFORM_LOCAL_IFACE", "nosuch0"}},
                {},
                128 + 6,
                {"platform local error, error_code=19", "platform local gave no address of this node",
                 "0 passed, 1 failed"}},
        StartUp{"ConnectionRefused",
                {{"PLATFORM_LOCAL_REFUSE", "1"}},
                {},
                128 + 6,
                {"platform local connect failed, status=111", "platform local gave no address of this node"}},
        StartUp{"NoServiceThere",
                {{"PLATFORM_LOCAL_REFUSE", "now"}},
                {},
                128 + 6,
                {"platform local connect failed, status=6f", "platform local gave no address of this node",
                 "0 passed, 1 failed"}},
        StartUp{"AnswerNeverComes",
                {{"PLATFORM_LOCAL_NODEID_DELAY_MS", "600000"}},
                {"PLATFORM_LOCAL_WAIT=2"},
                128 + 6,
                {"no answer from platform local in time", "platform local gave no node id (waited at most 2 s)",
                 "FAIL CTRL_SEND/CS_NEG_TC4 (folder set-up): aborted after: "}}),
    [](const ::testing::TestParamInfo<StartUp>& info) { return std::string(info.param.name); });

}  // namespace
