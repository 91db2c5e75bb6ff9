/*
 * Checks how the install utilities trace, count and time their work, with platform_test helpers
 * that read back krono records and gauge cells and can make the next open, enable or registration
 * fail. UtilGlueTest clears the install log and the global handles before a test, because
 * instcomm_util_init fills those handles and later calls act on them. Tests that need tracing run
 * init first, then compare trace records, gauge cells and log text. The last tests cover the file
 * dump, the touching of control files and the tracked string copy, which are judged by their
 * effects on real files.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/util_trace.h"
#include "install_log.h"
#include "testkit/file_text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "platform/testing.hpp"
#include "private_mounts.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kGroup = "INSTCOMM_UTIL";
constexpr const char* kCounters = "ICU_RPM_OP_Counters";
constexpr const char* kTimers = "ICU_RPM_OP_Timers";

// Keeps just the text of the records, in the order krono_records gives them, so a test can compare
// a whole sequence of messages without knowing trace-point ids.
std::vector<std::string> TraceTexts() {
  std::vector<std::string> out;
  for (const auto& r : platform_test::krono_records("instcomm_util")) out.push_back(r.text);
  return out;
}

// The handles are process-wide globals, so they outlive a test. Tests that do not touch them or
// the log, such as TraceRecord, can do without this fixture.
class UtilGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // everything here writes the install log
    // The tests search the log for substrings, so text left by an earlier test could satisfy a
    // later one.
    fs::remove_all(instcomm::install_log::kDir);
    cu_krono_hdl = nullptr;  // as before instcomm_util_init
    icu_rpm_op_counter_hdl = nullptr;
    icu_rpm_op_time_hdl = nullptr;
  }
};

// A record starts at 4 words; 'd' adds one, 'D' adds two and 's' adds none but sets the string
// flag. So "sdD" gives 4 + 0 + 1 + 2 = 7 words with flag 1, and "DDd" gives 4 + 2 + 2 + 1 = 9 with
// flag 0.
TEST(TraceRecord, WordsAndStringFlagFromLetters) {
  const struct {
    const char* letters;
    uint32_t words;
    int string_flag;
  } cases[] = {
      {"", 4, 0}, {"d", 5, 0}, {"D", 6, 0}, {"s", 4, 1}, {"sdD", 7, 1}, {"dds", 6, 1}, {"DDd", 9, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instcomm_trace_record_words(c.letters), c.words) << c.letters;
    EXPECT_EQ(instcomm_trace_string_flag(c.letters), c.string_flag) << c.letters;
  }
}

TEST_F(UtilGlueTest, WithoutInitMessagesGoOnlyToTheLogAndStatisticsStayOff) {
  INST_TRACE("sd", "before init %s %d\n", "x", 1);
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("before init x 1\n"));
  // The timed field carries the on or off state from begin to end, so an operation begun without
  // statistics must also end without them.
  const instcomm_util_op op = instcomm_util_op_begin();
  EXPECT_EQ(op.timed, 0);
  instcomm_util_op_end(ICU_RPM_OP_ROW_QUERY_FILES_IN_RPM, op);  // NULL blocks: nothing touched
}

TEST_F(UtilGlueTest, InitOpensTraceAndRegistersBothTablesWithoutLoop) {
  ASSERT_EQ(instcomm_util_init(nullptr, nullptr), 0);
  ASSERT_NE(cu_krono_hdl, nullptr);
  ASSERT_NE(icu_rpm_op_counter_hdl, nullptr);
  ASSERT_NE(icu_rpm_op_time_hdl, nullptr);
  EXPECT_THAT(TraceTexts(), ::testing::Contains("krono init done for instcomm_util\n"));
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("krono init done for instcomm_util\n"));

  // Each message goes to both, with errno kept across the trace call.
  errno = EACCES;
  // Keep this call on one line and put nothing between it and the next line, which works out the
  // call's line number as __LINE__ - 1.
  INST_TRACE("sd", "copy %s failed: %d\n", "/a", 5);
  const long copy_line = __LINE__ - 1;
  EXPECT_EQ(errno, EACCES);
  auto records = platform_test::krono_records("instcomm_util");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().text, "copy /a failed: 5\n");
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("copy /a failed: 5\n"));
  // Each call site writes under its own trace point, below the declared count.
  const uint32_t copy_tp = records.back().tp_id;
  // The id in the record leads back to the source line of the call, which ties the trace point to
  // its call site.
  ASSERT_NE(inst::trace::SiteAt(copy_tp), nullptr);
  EXPECT_EQ(inst::trace::SiteAt(copy_tp)->line, copy_line);
  EXPECT_LT(copy_tp, INSTCOMM_UTIL_TRACE_POINTS);
  // The same format at another call site must get another id: ids follow the site, not the text.
  INST_TRACE("sd", "copy %s failed: %d\n", "/b", 6);
  records = platform_test::krono_records("instcomm_util");
  EXPECT_NE(records.back().tp_id, copy_tp);

  // The measured operations count their row and sort their duration.
  for (uint32_t row :
       {ICU_RPM_OP_ROW_QUERY_FILES_IN_RPM, ICU_RPM_OP_ROW_QUERY_FILES_IN_RPM, ICU_RPM_OP_ROW_SELF_TEST_QUERY}) {
    // The loop runs the file query row twice and the self-test row once, which gives the counts 2
    // and 1 checked below.
    const instcomm_util_op op = instcomm_util_op_begin();
    EXPECT_EQ(op.timed, 1);
    instcomm_util_op_end(row, op);
  }
  // Cells are looked up by the row name without the blanks that pad it to 28 characters in the
  // registered table.
  EXPECT_EQ(platform_test::gauge_cell(kGroup, kCounters, "QUERY FILES IN RPM COUNTER"), 2u);
  EXPECT_EQ(platform_test::gauge_cell(kGroup, kCounters, "SELF TEST QUERY COUNTER"), 1u);
  uint32_t timed = 0;
  // The cell a duration falls into depends on how long the operation really took, so the test adds
  // up cells 0 to 7 and checks the total.
  for (unsigned k = 0; k < 8; ++k) timed += *platform_test::gauge_cell(kGroup, kTimers, "QUERY FILES IN RPM TIME", k);
  EXPECT_EQ(timed, 2u);
}

TEST_F(UtilGlueTest, NullLoopSkipsTheEnablingStep) {
  // The armed failure works as a probe: if init called the enabling step, it would use the failure
  // up and return 1. The direct call at the end must still meet it, which also disarms it for
  // later tests.
  platform_test::krono_fail_next_enable();
  EXPECT_EQ(instcomm_util_init(nullptr, nullptr), 0);
  int loop_stand_in = 0;
  // The armed failure was not consumed by init.
  EXPECT_NE(krono_enable_configuration(cu_krono_hdl, reinterpret_cast<struct wheel*>(&loop_stand_in)), 0);
}

TEST_F(UtilGlueTest, InitEnablesOnALoop) {
  // Init tests the loop pointer for null and passes it on; the address of an int is enough to take
  // the non-null branch.
  int loop_stand_in = 0;
  EXPECT_EQ(instcomm_util_init(nullptr, reinterpret_cast<struct wheel*>(&loop_stand_in)), 0);
  EXPECT_NE(icu_rpm_op_time_hdl, nullptr);
}

// With no handle, the failure can be reported on stderr and in the install log but not in the
// trace. Init returns before it registers either table.
TEST_F(UtilGlueTest, TraceOpenFailureReturnsOneAndKeepsStatisticsOff) {
  platform_test::krono_fail_next_open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(instcomm_util_init(nullptr, nullptr), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to open krono for instcomm_util lib\n");
  EXPECT_EQ(cu_krono_hdl, nullptr);
  EXPECT_EQ(icu_rpm_op_counter_hdl, nullptr);
  EXPECT_EQ(icu_rpm_op_time_hdl, nullptr);
  // The status is logged in decimal as a signed long, so the expected constant goes through the
  // same cast before it is turned into text.
  EXPECT_THAT(inst_test::InstallLogText(), HasSubstr("instcomm_util_init: Failed while initialization rc:" +
                                                     std::to_string(static_cast<long>(0x40101278CA100811ull)) + "\n"));
}

// Here the trace is already open, and its handle stays set after the failure. Init returns 1 as
// for a failed open; the status in the log tells the two cases apart.
TEST_F(UtilGlueTest, EnableFailureReturnsOne) {
  platform_test::krono_fail_next_enable();
  int loop_stand_in = 0;
  EXPECT_EQ(instcomm_util_init(nullptr, reinterpret_cast<struct wheel*>(&loop_stand_in)), 1);
  EXPECT_EQ(icu_rpm_op_counter_hdl, nullptr);
  const std::string log = inst_test::InstallLogText();
  // The message is matched in two pieces around the rc value, so the test does not depend on which
  // number the enabling step returns.
  EXPECT_THAT(log, HasSubstr("Error krono_enable_configuration rc="));
  EXPECT_THAT(log, HasSubstr("in instcomm_util\n"));
  EXPECT_THAT(
      log,
      HasSubstr("Failed while initialization rc:" + std::to_string(static_cast<long>(0x40101278CA100812ull)) + "\n"));
}

TEST_F(UtilGlueTest, CounterRegistrationFailureIsLoggedAndInitGoesOn) {
  platform_test::gauge_fail_next_register();
  EXPECT_EQ(instcomm_util_init(nullptr, nullptr), 0);  // the result of the second registration
  EXPECT_EQ(icu_rpm_op_counter_hdl, nullptr);
  EXPECT_NE(icu_rpm_op_time_hdl, nullptr);
  EXPECT_THAT(inst_test::InstallLogText(),
              HasSubstr("instcomm_util_init: Failed to register GAUGE Counter for RPM \n"));
  // The operation must cope with one null table: the missing counters are passed over while the
  // duration still lands in the histogram.
  const instcomm_util_op op = instcomm_util_op_begin();
  instcomm_util_op_end(ICU_RPM_OP_ROW_SELF_TEST_QUERY, op);  // counters off, histogram on
  uint32_t timed = 0;
  for (unsigned k = 0; k < 8; ++k) timed += *platform_test::gauge_cell(kGroup, kTimers, "SELF TEST QUERY TIME", k);
  EXPECT_EQ(timed, 1u);
}

TEST_F(UtilGlueTest, DumpFileCopiesLinesInChunksIntoTraceAndLog) {
  ASSERT_EQ(instcomm_util_init(nullptr, nullptr), 0);
  // Drops init's own message, because the next check compares the complete list of records.
  platform_test::krono_clear("instcomm_util");
  const std::string path = "/var/log/dump-me.txt";
  // The dump reads into 512 bytes, which hold 511 characters and the terminator. The 600 letters
  // therefore arrive as 511 without a line end and then 89 with one, and both chunks get the
  // two-blank indent.
  const std::string long_line(600, 'L');
  std::ofstream(path) << "first\n" << long_line << "\nlast\n";
  EXPECT_EQ(instcomm_dump_file_to_trace("Config", path.c_str()), 0);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{"Config:\n", "  first\n", "  " + long_line.substr(0, 511),
                                                    "  " + long_line.substr(511) + "\n", "  last\n"}));

  platform_test::krono_clear("instcomm_util");
  // A file that cannot be opened is not an error for the caller: the title is still written, the
  // reason follows it, and the result stays 0.
  EXPECT_EQ(instcomm_dump_file_to_trace("Missing", "/var/log/none.txt"), 0);
  EXPECT_EQ(TraceTexts(),
            (std::vector<std::string>{
                "Missing:\n", "Error opening /var/log/none.txt for including in krono (No such file or directory)\n"}));
}

// Uses lstat, so for a symbolic link the time is that of the link itself and not of its target.
struct timespec MTime(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Sets both times to 1000 seconds after the epoch, so a later touch with the current time shows up
// as a larger value.
void SetOld(const std::string& path) {
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(UtilGlueTest, DumpKronosTouchesEveryControlFileWithoutAShell) {
  // Given to a shell, this name would end at the semicolon and run a touch command. Taken as a
  // path, it is just a directory with odd characters, and /var/log/pwned does not appear.
  const std::string root = "/var/log/kronos; touch /var/log/pwned";
  const std::string outside = "/var/log/outside";
  for (const std::string& d : {root + "/a/b", root + "/c", outside}) fs::create_directories(d);
  const std::vector<std::string> inside = {root + "/krono.ctrl", root + "/a/b/krono.ctrl", root + "/c/krono.ctrl"};
  for (const auto& f : inside) std::ofstream(f) << "";
  std::ofstream(root + "/c/other") << "";
  std::ofstream(outside + "/krono.ctrl") << "";
  fs::create_directory_symlink(outside, root + "/link");
  // The times are set back after all files exist, since creating a file stamps it with the current
  // time.
  for (const auto& f : inside) SetOld(f);
  SetOld(root + "/c/other");
  SetOld(outside + "/krono.ctrl");

  EXPECT_EQ(instcomm_dump_kronos(root.c_str()), 0u);
  for (const auto& f : inside) EXPECT_GT(MTime(f).tv_sec, 1000) << f;
  // The walk compares the whole base name with "krono.ctrl", so a neighbour in the same directory
  // keeps its old time.
  EXPECT_EQ(MTime(root + "/c/other").tv_sec, 1000);
  EXPECT_EQ(MTime(outside + "/krono.ctrl").tv_sec, 1000);  // not reached through the link
  EXPECT_FALSE(fs::exists("/var/log/pwned"));

  EXPECT_EQ(instcomm_dump_kronos("/var/log/no-such-dir"), 0x40101278CA100815ull);
  EXPECT_EQ(instcomm_dump_kronos(nullptr), 0x40101278CA100803ull);
  const std::string log = inst_test::InstallLogText();
  EXPECT_THAT(log, HasSubstr("No dumping of /var/log/no-such-dir krono (directory not found)\n"));
  // The text is matched up to the colon because a source line number follows it.
  EXPECT_THAT(log, HasSubstr("Unexpected NULL pointer _PTR_ found in instcomm_dump_kronos:"));
}

TEST_F(UtilGlueTest, TrackStrdupAppendsOneLineAndStillCopiesWhenTheLogIsUnwritable) {
  fs::remove_all("/var/log/inst_strdup_log");
  char* copy = instcomm_track_STRDUP("caller.c", 42, "pkg-1.0");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "pkg-1.0");
  char want[128];
  // The address is printed in hexadecimal without a 0x prefix, and the line must equal the
  // complete file, so an extra line would fail the test too.
  snprintf(want, sizeof want, "[STRDUP] %lx caller.c 42, pkg-1.0\n", reinterpret_cast<unsigned long>(copy));
  EXPECT_EQ(inst_test::ReadFile("/var/log/inst_strdup_log"), want);
  free(copy);

  fs::remove_all("/var/log/inst_strdup_log");
  fs::create_directory("/var/log/inst_strdup_log");  // cannot be opened for writing
  copy = instcomm_track_STRDUP("caller.c", 43, "x");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "x");
  free(copy);
  EXPECT_EQ(instcomm_track_STRDUP("caller.c", 44, nullptr), nullptr);
}

}  // namespace
