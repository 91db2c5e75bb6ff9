// Result codes, the logs, whole-file reads and the hexadecimal dump.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "code_sign.h"
#include "common/cs_clock.h"
#include "common/cs_file.h"
#include "common/cs_log.h"
#include "testing/cs_testing.h"
#include "testing/private_root.h"

namespace {

using cs::testing::ClearLogs;
using cs::testing::Debug2Log;
using cs::testing::ReadText;
using cs::testing::VerifyLog;

TEST(ResultCodes, TextsAndUnknownCodes) {
  // The decoder must agree with the public table for each code in it; the fixed texts below then
  // catch a table that has itself shifted.
  for (uint32_t code = 0; code < CS_RESULT_CODES; ++code) {
    EXPECT_STREQ(code_sign_decode_error_string(code), code_sign_error_strings[code]) << code;
  }
  EXPECT_STREQ(code_sign_decode_error_string(0), "No error");
  EXPECT_STREQ(code_sign_decode_error_string(14), "Digital signature verification failure");
  EXPECT_STREQ(code_sign_error_strings[11], code_sign_error_strings[12]);
  EXPECT_STREQ(code_sign_decode_error_string(20), "Unknown error code");
  EXPECT_STREQ(code_sign_decode_error_string(UINT32_MAX), "Unknown error code");
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests plant files at fixed paths under /tmp and change a file's owner, so they need a
    // root directory of their own.
    CS_REQUIRE_PRIVATE_ROOT();
    ClearLogs();
  }
};

TEST_F(LogsTest, PrintBinaryWritesSixteenEntriesPerLine) {
  uint8_t bytes[17];
  // Gives 0x01, 0x11 up to 0xf1 for i = 15; at i = 16 the value 257 is cut to 0x01. The
  // seventeenth octet therefore starts the second line of the dump.
  for (int i = 0; i < 17; ++i) bytes[i] = static_cast<uint8_t>(i * 16 + 1);
  EXPECT_EQ(cs_print_binary(bytes, 17), 0);
  EXPECT_EQ(Debug2Log(), "\n01:11:21:31:41:51:61:71:81:91:a1:b1:c1:d1:e1:f1:\n01:\n");
  ClearLogs();
  // An empty dump still writes its closing line break, without the one that opens a row.
  EXPECT_EQ(cs_print_binary(bytes, 0), 0);
  EXPECT_EQ(Debug2Log(), "\n");
}

TEST_F(LogsTest, ReadFileFailuresGoToTheirLogs) {
  cs::Bytes out;
  EXPECT_EQ(cs::cs_read_file("/tmp/no-such-file", out), CS_ERR_FILE_OPEN);
  EXPECT_EQ(Debug2Log(), "Error: File /tmp/no-such-file open failed\n");
  // A file that cannot be opened is told only in the second debug log, so the verify log stays
  // empty.
  EXPECT_EQ(VerifyLog(), "");
  EXPECT_EQ(cs::cs_read_file(nullptr, out), CS_ERR_INVALID_INPUT);
  EXPECT_EQ(VerifyLog(), "Error: File read input error\n");
  // What is there but no regular file is unreadable, and fails at once: a
  // FIFO without a writer would otherwise hold the open forever.
  ASSERT_EQ(mkdir("/tmp/a-directory", 0755), 0);
  ASSERT_EQ(mkfifo("/tmp/a-fifo", 0600), 0);
  struct Unreadable {
    const char* path;
    const char* line;
  };
  // On Linux errno 21 is EISDIR and 22 is EINVAL, the two values that OpenWholeFile turns into a
  // read failure instead of an open failure.
  for (const Unreadable& u :
       {Unreadable{"/tmp/a-directory", "Error: Read failed for File /tmp/a-directory errno: 21\n"},
        Unreadable{"/tmp/a-fifo", "Error: Read failed for File /tmp/a-fifo errno: 22\n"},
        Unreadable{"/dev/null", "Error: Read failed for File /dev/null errno: 22\n"}}) {
    ClearLogs();
    EXPECT_EQ(cs::cs_read_file(u.path, out), CS_ERR_FILE_READ) << u.path;
    EXPECT_EQ(VerifyLog(), u.line);
    EXPECT_EQ(Debug2Log(), "");
  }

  const cs::Bytes data = {1, 2, 3, 4, 5};
  cs::testing::WriteBytes("/tmp/five", data);
  EXPECT_EQ(cs::cs_read_file("/tmp/five", out), CS_OK);
  EXPECT_EQ(out, data);
}

TEST_F(LogsTest, AppendsWithoutTruncating) {
  cs::LogText(cs::Log::kDebug1, "one\n");
  cs::LogF(cs::Log::kDebug1, "%s %d\n", "two", 2);
  EXPECT_EQ(cs::testing::Debug1Log(), "one\ntwo 2\n");
  struct stat st;
  ASSERT_EQ(stat(cs::kDebug1LogPath, &st), 0);
  // The mask leaves just the permission bits: a log is created for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogsTest, PlantedLinksFifosAndForeignFilesAreNotWritten) {
  cs::testing::WriteBytes("/tmp/victim", cs::Bytes{'x'});
  // O_NOFOLLOW makes the open itself fail on a symbolic link.
  ASSERT_EQ(symlink("/tmp/victim", cs::kVerifyLogPath), 0);
  cs::LogText(cs::Log::kVerify, "through the link\n");
  EXPECT_EQ(ReadText("/tmp/victim"), "x");

  // A hard link opens like any other file, so here it is the link count of 2 that stops the write.
  ASSERT_EQ(link("/tmp/victim", cs::kDebug1LogPath), 0);  // a second name of another file
  cs::LogText(cs::Log::kDebug1, "through the hard link\n");
  EXPECT_EQ(ReadText("/tmp/victim"), "x");

  // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads it.
  ASSERT_EQ(mkfifo(cs::kDebug2LogPath, 0600), 0);
  cs::LogText(cs::Log::kDebug2, "into a fifo without a reader: must not block\n");

  // The FIFO has to go first, or the open below would meet it instead of creating a regular file.
  unlink(cs::kDebug2LogPath);
  int fd = open(cs::kDebug2LogPath, O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Root may open this file regardless of its owner, so only the comparison of st_uid with
  // geteuid() keeps the message out.
  ASSERT_EQ(fchown(fd, 12345, 12345), 0);
  close(fd);
  cs::LogText(cs::Log::kDebug2, "into a file of another user\n");
  EXPECT_EQ(Debug2Log(), "");
}

TEST_F(LogsTest, AFullLogMovesAsideBeforeTheNextMessage) {
  const std::string old = std::string(cs::kDebug2LogPath) + ".old";
  // A file left from an earlier run must not pass for the one moved aside here.
  unlink(old.c_str());
  int fd = open(cs::kDebug2LogPath, O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Exactly the limit is already full, since OpenLog keeps a file only while it is smaller. The
  // size is set without writing any data.
  ASSERT_EQ(ftruncate(fd, cs::kLogRotateBytes), 0);
  close(fd);
  cs::LogText(cs::Log::kDebug2, "fresh\n");
  EXPECT_EQ(Debug2Log(), "fresh\n");
  struct stat st;
  ASSERT_EQ(stat(old.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, cs::kLogRotateBytes);
}

TEST(Clock, FloorIsTheBuildDate) {
  const int64_t floor = cs::ClockFloor();
  EXPECT_GT(floor, 1700000000);  // after 2023
  EXPECT_LE(floor, cs::Now());
  // The floor is midnight of the build day, hence a whole number of 86400-second days.
  EXPECT_EQ(floor % 86400, 0);
  // One second before the floor is the latest time that still counts as a clock not set.
  cs::SetNowForTest(floor - 1);
  EXPECT_FALSE(cs::ClockIsSet(cs::Now()));
  // Removes the pinned time, which is process-wide and would otherwise reach later tests.
  cs::SetNowForTest(std::nullopt);
  EXPECT_TRUE(cs::ClockIsSet(cs::Now()));
}

}  // namespace
