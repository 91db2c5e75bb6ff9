// Preference and rack serial files, on real files, with a writer killed at
// random moments and a file system that fills up.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "instcomm_prefs.h"
#include "instcomm_status.h"
#include "private_mounts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The status for a file that opens but cannot be read, parsed or written; a failed open gives the
// errno form instead.
const uint64_t kFailed = INSTCOMM_ERROR(INSTCOMM_E_FAILED);

// Each test gets its own empty directory, so names such as "pref" can be reused and leftover files
// can be found by listing it.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/prefs_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The functions under test join directory and name without adding a separator.
    dir_ = std::string(tmpl) + "/";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next call reads it.
  void Put(const std::string& name, const std::string& text) { std::ofstream(dir_ + name) << text; }
  // Returns the raw bytes, so that a test can check the layout without going through the reader; a
  // file that cannot be opened gives an empty string.
  std::string Get(const std::string& name) {
    std::ifstream in(dir_ + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names in dir_ other than `keep`: temporary files must not be left behind.
  std::vector<std::string> Others(const std::string& keep) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) names.push_back(e.path().filename());
    }
    return names;
  }

  std::string dir_;
};

TEST_F(PrefsTest, PreferenceRoundTripsWithNewValueFirst) {
  struct Case {
    int old_value, new_value;
  };
  // The extremes of int are covered on both sides. The lowest is spelled -2147483647 - 1 because
  // 2147483648 does not fit an int before the minus is applied.
  for (const Case c : {Case{1, 2}, Case{0, 0}, Case{-7, 2147483647}, Case{-2147483647 - 1, -1}}) {
    ASSERT_EQ(instcomm_write_preference_file(c.old_value, c.new_value, dir_.c_str(), "pref"), 0u);
    EXPECT_EQ(Get("pref"), "New Preference Val: " + std::to_string(c.new_value) +
                               "\nOld Preference Val: " + std::to_string(c.old_value) + "\n");
    // 99 is in none of the cases, so a read that returned 0 without storing a value would show.
    int o = 99, n = 99;
    ASSERT_EQ(instcomm_read_preference_file(&o, &n, dir_.c_str(), "pref"), 0u);
    EXPECT_EQ(o, c.old_value);
    EXPECT_EQ(n, c.new_value);
  }
  EXPECT_TRUE(Others("pref").empty());
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "pref").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PrefsTest, PreferenceReadFailuresKeepWhatWasRead) {
  struct Case {
    const char* text;
    int want_new;  // 99: untouched
  };
  // The first case ends after one line and the fourth repeats the new label on the second line;
  // both fail with 5 already stored. The other three fail on the first line, so nothing is stored.
  for (const Case c :
       {Case{"New Preference Val: 5\n", 5}, Case{"", 99}, Case{"Old Preference Val: 5\n", 99},
        Case{"New Preference Val: 5\nNew Preference Val: 6\n", 5}, Case{"New Preference Val: x\n", 99}}) {
    Put("pref", c.text);
    int o = 99, n = 99;
    EXPECT_EQ(instcomm_read_preference_file(&o, &n, dir_.c_str(), "pref"), kFailed) << c.text;
    EXPECT_EQ(n, c.want_new) << c.text;
    EXPECT_EQ(o, 99) << c.text;
  }
}

TEST_F(PrefsTest, MissingFilesGiveTheErrnoForm) {
  int o = 0, n = 0;
  EXPECT_EQ(instcomm_read_preference_file(&o, &n, dir_.c_str(), "none"), instcomm_status_errno(ENOENT));
  char serial[256];
  EXPECT_EQ(instcomm_read_rack_sl_num(serial, dir_.c_str(), "none"), instcomm_status_errno(ENOENT));
  const std::string missing = dir_ + "no/such/dir/";
  EXPECT_EQ(instcomm_write_preference_file(1, 2, missing.c_str(), "pref"), instcomm_status_errno(ENOENT));
  EXPECT_EQ(instcomm_write_rack_sl_num("X", missing.c_str(), "rack"), instcomm_status_errno(ENOENT));
  // A joined path beyond 255 characters is refused rather than cut short.
  const std::string long_name(300 - dir_.size(), 'p');
  // dir_ has 23 characters, so the name gets 277 and the joined path 300.
  EXPECT_EQ(instcomm_write_preference_file(1, 2, dir_.c_str(), long_name.c_str()), instcomm_status_errno(ENAMETOOLONG));
  // No entry has an empty name, so this counts everything in the directory: none of the failed
  // writes created a file.
  EXPECT_TRUE(Others("").empty());
  EXPECT_EQ(instcomm_write_preference_file(1, 2, nullptr, "pref"), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
  EXPECT_EQ(instcomm_read_preference_file(nullptr, &n, dir_.c_str(), "pref"), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
}

TEST_F(PrefsTest, RackSerialRoundTripsAndRefusesAnEmptyNumber) {
  // The line is read into 256 bytes: 16 for the prefix leave 239 for the number.
  const std::string longest(239, 'S');
  for (const std::string& serial : {std::string("FOX1234ABCD"), longest}) {
    ASSERT_EQ(instcomm_write_rack_sl_num(serial.c_str(), dir_.c_str(), "rack"), 0u);
    EXPECT_EQ(Get("rack"), "Rack Serial No: " + serial + "\n");
    char got[256] = "";
    // With the longest serial, prefix and number fill the 255 characters that fgets can take. The
    // newline stays unread, which does not matter because the number also ends at the end of the
    // string.
    ASSERT_EQ(instcomm_read_rack_sl_num(got, dir_.c_str(), "rack"), 0u);
    EXPECT_EQ(got, serial);
  }
  // The first two have the right prefix but no word after it, the third has no line at all and the
  // last has another label.
  for (const char* text : {"Rack Serial No: \n", "Rack Serial No: ", "", "Serial: X\n"}) {
    Put("rack", text);
    char got[256] = "";
    EXPECT_EQ(instcomm_read_rack_sl_num(got, dir_.c_str(), "rack"), kFailed) << text;
  }
}

// Starts the writer helper; its standard output reports each returned call.
struct Writer {
  // -1 means that there is no child to kill or wait for.
  pid_t pid = -1;
  FILE* out = nullptr;

  Writer(const std::string& dir, int first, int count) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end, and its copy of the read end is closed,
    // so that only the test reads from the pipe.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    // argv borrows the buffers of these strings, so they have to live until posix_spawn has
    // returned.
    const std::string first_s = std::to_string(first), count_s = std::to_string(count);
    std::string prog = PREFS_WRITER_PATH;
    char* argv[] = {prog.data(),
                    const_cast<char*>(dir.c_str()),
                    const_cast<char*>("pref"),
                    const_cast<char*>(first_s.c_str()),
                    const_cast<char*>(count_s.c_str()),
                    nullptr};
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end: otherwise Next would block after the child's death
    // instead of seeing the end of the file.
    close(fds[1]);
    out = fdopen(fds[0], "r");
  }
  ~Writer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) fclose(out);
  }
  // The value of the next returned call, or -1 at the end.
  int Next() {
    int v = -1;
    return fscanf(out, "%d", &v) == 1 ? v : -1;
  }
  // SIGKILL cannot be caught, so the writer gets no chance to finish or clean up. The wait makes
  // sure that it is gone before the test looks at the file.
  int KillNow() {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Keeps the destructor from signalling a process id that has been reaped and may belong to
    // another process by then.
    pid = -1;
    return status;
  }
};

TEST_F(PrefsTest, ValueSurvivesKillRightAfterTheCallReturns) {
  for (int round = 1; round <= 5; ++round) {
    Writer w(dir_, round * 10, 1000);
    ASSERT_GT(w.pid, 0);
    // Blocks until the helper reports its first value, which it prints only after the write has
    // returned 0.
    ASSERT_EQ(w.Next(), round * 10);
    const int status = w.KillNow();
    // Shows that the helper was still running when killed, rather than having ended by itself.
    ASSERT_TRUE(WIFSIGNALED(status));
    int o = 0, n = 0;
    ASSERT_EQ(instcomm_read_preference_file(&o, &n, dir_.c_str(), "pref"), 0u);
    // The call that returned is there, or a later one that had begun.
    EXPECT_GE(n, round * 10);
    // The helper writes v - 1 as the old value, so this holds only if both lines come from the
    // same write.
    EXPECT_EQ(o, n - 1);
  }
}

TEST_F(PrefsTest, KillAtAnyMomentLeavesAWholeFile) {
  // A fixed seed repeats the same delays in each run, though where the writer stands when killed
  // still varies.
  std::mt19937 rng(12345);
  // A kill can come before the helper's first write, so there must be a file to read already; 0
  // and 1 also meet the check below.
  ASSERT_EQ(instcomm_write_preference_file(0, 1, dir_.c_str(), "pref"), 0u);
  for (int round = 0; round < 20; ++round) {
    // The ranges do not overlap: round 0 starts at 2 and round 1 at 100002. The count is large so
    // that the helper is still writing when the delay ends.
    Writer w(dir_, 2 + round * 100000, 100000);
    ASSERT_GT(w.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(rng)));
    w.KillNow();
    int o = 0, n = 0;
    ASSERT_EQ(instcomm_read_preference_file(&o, &n, dir_.c_str(), "pref"), 0u)
        << "round " << round << ": '" << Get("pref") << "'";
    EXPECT_EQ(o, n - 1);
  }
}

TEST_F(PrefsTest, FullFileSystemFailsAndKeepsTheOldFile) {
  REQUIRE_PRIVATE_MOUNTS();
  const std::string dir = "/var/log/prefs_full_test/";
  // A small file system of its own can be filled without touching the one that other tests use.
  ASSERT_TRUE(inst_test::MountTmpfs(dir, "size=64k,mode=0755"));
  ASSERT_EQ(instcomm_write_preference_file(3, 4, dir.c_str(), "pref"), 0u);
  {
    // Fill every block that is left.
    std::ofstream fill(dir + "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    // 64 chunks of 4096 bytes make 256 KiB, four times the size of the mount, so the loop ends on
    // a failed write. The flush after each chunk brings that failure into the stream state at
    // once.
    for (int i = 0; i < 64 && fill; ++i) fill.write(chunk.data(), chunk.size()), fill.flush();
  }
  // The general failure, not the errno form, shows that the temporary file could still be created
  // and that writing it failed.
  EXPECT_EQ(instcomm_write_preference_file(4, 5, dir.c_str(), "pref"), kFailed);
  int o = 0, n = 0;
  ASSERT_EQ(instcomm_read_preference_file(&o, &n, dir.c_str(), "pref"), 0u);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(o, 3);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  // The two entries are "pref" and "filler".
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

}  // namespace
