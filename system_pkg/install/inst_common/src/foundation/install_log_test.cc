/*
 * Writes entries through instcomm_log or a Batch, then reads back the current log and the archives
 * that rotation leaves in the log directory. Helpers fill a log to an exact size, push it over the
 * limit and reduce the directory to a set of archive indexes. Compression runs in a child process
 * and a background thread, so finished archives are expected only after WaitForCompressions in the
 * process that rotated, or after polling until the unfinished file is gone. The tests use the real
 * paths under /var/log, so the fixture asks for private mounts before it deletes anything.
 */
#include "install_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "instcomm_log.h"
#include "log_compressor.h"
#include "private_mounts.h"

namespace il = instcomm::install_log;
namespace fs = std::filesystem;

namespace {

// The size checks below count an entry as these 27 bytes plus its text, so "single\n" makes a file
// of 34.
constexpr size_t kPrefixLen = 27;  // "YYYY-MM-DD hh:mm:ss.uuuuuu "
const char kPrefixRe[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing log shows up as a failed comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives the command's standard output only; the exit status is dropped, so a failure looks like
// short or empty output. Archives are therefore also checked with GzipTestAccepts.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool GzipTestAccepts(const std::string& path) { return system(("gzip -t '" + path + "'").c_str()) == 0; }

std::string Gunzip(const std::string& path) { return CommandOutput("gzip -dc '" + path + "'"); }

// Gives -1 for a missing file, which keeps it apart from an empty one; FillTo turns the -1 into 0.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Index -> file name of every archive (".gz") in the log directory; archives in
// the making are reported under their own name with index + 1000.
std::map<int, std::string> Archives() {
  std::map<int, std::string> out;
  const std::string prefix = std::string(program_invocation_short_name) + ".log.";
  for (const auto& e : fs::directory_iterator(il::kDir)) {
    const std::string name = e.path().filename();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    const bool gz = rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0;
    if (gz) rest.resize(rest.size() - 3);
    // The offset lets an unfinished file and a finished archive of the same index both show up:
    // "log.3.gz" becomes 3 and "log.3" becomes 1003. Tests expecting plain indexes thus also fail
    // when a compression was left undone.
    out[std::stoi(rest) + (gz ? 0 : 1000)] = e.path();
  }
  return out;
}

std::set<int> ArchiveIndexes() {
  std::set<int> out;
  for (const auto& [i, name] : Archives()) out.insert(i);
  return out;
}

// A real gzip archive holding one seed line (copied from one made by gzip).
void SeedArchive(int index) {
  const std::string seed = "/var/log/seed.gz";
  // The seed is built once and lies outside the log directory, so emptying that directory leaves
  // it in place for later calls.
  if (!fs::exists(seed)) {
    std::ofstream("/var/log/seed") << "seed\n";
    ASSERT_EQ(system("gzip -f /var/log/seed"), 0);
  }
  fs::copy_file(seed, il::ArchiveName(static_cast<uint8_t>(index)), fs::copy_options::overwrite_existing);
}

// Walks upward from first and wraps after 255, so Range(250, 9) is 250 to 255 and 0 to 9, 16
// indexes. last must lie in 0 to 255 or the loop would not end.
std::set<int> Range(int first, int last) {  // inclusive, modulo 256
  std::set<int> out;
  for (int i = first;; i = (i + 1) % 256) {
    out.insert(i);
    if (i == last) break;
  }
  return out;
}

// Appends entries until the current log holds exactly `size` bytes.
void FillTo(off_t size) {
  const std::string cur = il::CurrentName();
  for (;;) {
    const off_t have = std::max<off_t>(SizeOf(cur), 0);
    const off_t need = size - have;
    // An entry cannot be smaller than the prefix and one newline, 28 bytes, so a smaller gap could
    // not be filled exactly.
    ASSERT_GE(need, static_cast<off_t>(kPrefixLen + 1));
    const size_t body = static_cast<size_t>(std::min<off_t>(need - static_cast<off_t>(kPrefixLen), 8192));
    // A full-size entry that would leave under 64 bytes is shortened. With 8229 bytes needed, a
    // full entry of 8219 would leave 10, too few for another; the shortened one takes 8120 and
    // leaves 109, which the next pass fills exactly.
    if (static_cast<off_t>(body + kPrefixLen) < need && need - static_cast<off_t>(body + kPrefixLen) < 64) {
      instcomm_log("%s\n", std::string(body - 100, 'f').c_str());  // leave room for a last entry
      continue;
    }
    instcomm_log("%s\n", std::string(body - 1, 'f').c_str());
    if (static_cast<off_t>(body + kPrefixLen) == need) return;
  }
}

// Makes the next entry cross the limit.
void ForceRotation() {
  // Filling to exactly the limit does not rotate yet, so the rotation falls on the "crossing"
  // entry and the archive ends with it.
  FillTo(il::kRotateAbove);
  instcomm_log("crossing\n");
}

class InstallLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    // A compression still at work could lose its input to remove_all or add an archive to a
    // directory the test takes to be empty, so it is waited for first.
    il::WaitForCompressions();
    fs::remove_all(il::kDir);
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp ended early, hence the second look at the mounts.
    if (inst_test::HavePrivateMounts()) il::WaitForCompressions();
  }
};

// The second entry has no newline, so the third one's time prefix must follow it on the same line.
TEST_F(InstallLogTest, EntryIsTimePrefixAndTextWithoutAddedNewline) {
  ASSERT_EQ(instcomm_log("hello %d %s\n", 42, "world"), 0);
  ASSERT_EQ(instcomm_log("no newline "), 0);
  ASSERT_EQ(instcomm_log("next\n"), 0);
  const std::string text = ReadFile(il::CurrentName());
  EXPECT_THAT(il::CurrentName(), ::testing::HasSubstr("/var/log/install//"));
  const std::regex want(std::string("^") + kPrefixRe + "hello 42 world\n" + kPrefixRe + "no newline " + kPrefixRe +
                        "next\n$");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// A batch gives the bytes single entries give, reaches the file when flushed
// (or on its own at 64 KiB), keeps the caller's errno and rotates after the
// append that took the file past the limit.
TEST_F(InstallLogTest, BatchWritesWhatSingleEntriesWouldInOneAppend) {
  ASSERT_EQ(instcomm_log("single\n"), 0);
  {
    il::Batch batch;
    // Set to a value unlikely to arise by chance, so a change made inside Add would show.
    errno = EBADF;
    batch.Add("hello %d %s\n", 42, "world");
    batch.Add("no newline ");
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(SizeOf(il::CurrentName()), static_cast<off_t>(kPrefixLen + 7));  // not yet written
    batch.Flush();
    batch.Add("next\n");
  }  // the rest on destruction
  const std::regex want(std::string("^") + kPrefixRe + "single\n" + kPrefixRe + "hello 42 world\n" + kPrefixRe +
                        "no newline " + kPrefixRe + "next\n$");
  EXPECT_TRUE(std::regex_match(ReadFile(il::CurrentName()), want)) << ReadFile(il::CurrentName());

  // Starts the size count from nothing: 516 entries of 127 bytes are 65,532, just under 65,536,
  // and the 517th brings the batch to 65,659, which is appended whole.
  fs::remove_all(il::kDir);
  const std::string line(99, 'b');  // 100 bytes of text, 127 an entry
  {
    il::Batch batch;
    for (int i = 0; i < 516; ++i) batch.Add("%s\n", line.c_str());  // 65,532 bytes
    EXPECT_FALSE(fs::exists(il::CurrentName()));
    batch.Add("%s\n", line.c_str());  // past 64 KiB: appended
    EXPECT_EQ(SizeOf(il::CurrentName()), 517 * 127);
    for (int i = 0; i < 2 * 517; ++i) batch.Add("%s\n", line.c_str());  // two appends more
    EXPECT_EQ(SizeOf(il::CurrentName()), 3 * 517 * 127);
    EXPECT_TRUE(Archives().empty());
    for (int i = 0; i < 517; ++i) batch.Add("%s\n", line.c_str());  // 262,636 bytes: past the limit
  }
  // The fourth append brought the file to 262,636 bytes, over the limit of 262,144, and so rotated
  // it. The batch was empty by then, so its destructor opened no new log.
  EXPECT_FALSE(fs::exists(il::CurrentName()));
  il::WaitForCompressions();
  ASSERT_EQ(ArchiveIndexes(), std::set<int>{0});
  EXPECT_EQ(Gunzip(il::ArchiveName(0)).size(), static_cast<size_t>(4 * 517 * 127));
}

// The directory was removed in SetUp, so this call also has to create it and the file, and errno
// must survive that work too.
TEST_F(InstallLogTest, KeepsErrnoOfTheCaller) {
  errno = EBADF;
  instcomm_log("x\n");
  EXPECT_EQ(errno, EBADF);
}

TEST_F(InstallLogTest, FileOfExactlyTheLimitStaysAndOneByteMoreRotatesToArchiveZero) {
  FillTo(il::kRotateAbove);
  EXPECT_EQ(SizeOf(il::CurrentName()), il::kRotateAbove);
  EXPECT_TRUE(Archives().empty());

  instcomm_log("crossing\n");
  EXPECT_FALSE(fs::exists(il::CurrentName()));  // the next call opens a new one
  il::WaitForCompressions();
  ASSERT_EQ(ArchiveIndexes(), std::set<int>{0});
  const std::string archive = il::ArchiveName(0);
  ASSERT_TRUE(GzipTestAccepts(archive));
  const std::string plain = Gunzip(archive);
  // The crossing entry is written before the rotation, so the archive holds 262,144 + 27 + 9 =
  // 262,180 bytes.
  EXPECT_EQ(plain.size(), static_cast<size_t>(il::kRotateAbove) + kPrefixLen + 9);
  EXPECT_THAT(plain, ::testing::EndsWith(" crossing\n"));

  instcomm_log("fresh\n");
  EXPECT_TRUE(std::regex_match(ReadFile(il::CurrentName()), std::regex(std::string("^") + kPrefixRe + "fresh\n$")));
}

// One directory state before a rotation: the indexes present, the index the rotation must take and
// the indexes left afterwards.
struct IndexCase {
  const char* name;
  std::set<int> present;
  int expect_index;
  std::set<int> expect_after;
};

// The kept window is the new index and the 15 before it, modulo 256. In the case with 255 and 0
// the new index is 1, so the window is 242 to 1 and archives 5, 6 and 200 go. With all 256 present
// no index is free, and 0 is reused.
TEST_F(InstallLogTest, RotationPicksIndexAfterTheRunAndKeepsSixteen) {
  std::set<int> all;
  for (int i = 0; i < 256; ++i) all.insert(i);
  std::set<int> wrapped = Range(250, 9);
  std::set<int> gap_after_zero = {255, 0, 5, 6, 200};
  const IndexCase cases[] = {
      {"no archives", {}, 0, {0}},
      {"0 to 15", Range(0, 15), 16, Range(1, 16)},
      {"wrapped 250 to 9", wrapped, 10, Range(251, 10)},
      {"255 and 0 without 1", gap_after_zero, 1, {255, 0, 1}},
      {"all 256", all, 0, Range(241, 0)},
      {"only 255", {255}, 0, {255, 0}},
  };
  for (const IndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    il::WaitForCompressions();
    fs::remove_all(il::kDir);
    fs::create_directories(il::kDir);
    for (int i : c.present) SeedArchive(i);
    EXPECT_EQ(il::NextIndex(), c.expect_index);
    ForceRotation();
    il::WaitForCompressions();
    EXPECT_EQ(ArchiveIndexes(), c.expect_after);
    const std::string fresh = il::ArchiveName(static_cast<uint8_t>(c.expect_index));
    EXPECT_TRUE(GzipTestAccepts(fresh));
    EXPECT_THAT(Gunzip(fresh), ::testing::EndsWith(" crossing\n"));
  }
}

// Replaces PATH for the whole process until the scope ends. The compressor starts gzip through
// posix_spawnp, which searches PATH, so a test can hide gzip or put another one in front.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// When gzip cannot be started, StartCompression renames the file at once, so the name ends in
// ".gz" while the content is still readable text.
TEST_F(InstallLogTest, WithoutGzipTheArchiveHoldsPlainText) {
  fs::create_directories("/var/log/empty-bin");
  {
    PathOverride path("/var/log/empty-bin");
    ForceRotation();
    il::WaitForCompressions();
  }
  ASSERT_EQ(ArchiveIndexes(), std::set<int>{0});
  const std::string text = ReadFile(il::ArchiveName(0));
  EXPECT_TRUE(std::regex_search(text, std::regex(std::string("^") + kPrefixRe)));
  EXPECT_THAT(text, ::testing::EndsWith(" crossing\n"));
}

TEST_F(InstallLogTest, UnwritableDirectoryIsReportedPerCallAndRetried) {
  fs::create_directories("/var/log");
  // A plain file where the directory belongs makes creation fail even for root, whom permission
  // bits would not stop.
  std::ofstream("/var/log/install") << "not a directory";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(instcomm_log("lost\n"), 0);
  EXPECT_EQ(instcomm_log("lost too\n"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to create log file.\nUnable to create log file.\n");
  fs::remove("/var/log/install");
  EXPECT_EQ(instcomm_log("kept\n"), 0);
  EXPECT_TRUE(std::regex_match(ReadFile(il::CurrentName()), std::regex(std::string("^") + kPrefixRe + "kept\n$")));
}

// Opens the fifo for writing once its reader is there (gives up after a while,
// so a broken run fails instead of hanging).
void OpenGate(const std::string& gate) {
  // A non-blocking open for writing fails as long as the fifo has no reader, so success shows that
  // the script is waiting. 12,000 tries at 10 ms give about 120 seconds.
  for (int i = 0; i < 12000; ++i) {
    const int fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      ASSERT_EQ(write(fd, "go\n", 3), 3);
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "the compression never started";
}

// gzip that waits on a fifo: a rotation that waited for compression would hang.
TEST_F(InstallLogTest, RotationReturnsWhileCompressionIsStillRunning) {
  const std::string bin = "/var/log/slow-bin";
  const std::string gate = "/var/log/gzip-gate";
  fs::create_directories(bin);
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // Looked up before PATH changes, so the script can run the real gzip by its full path and not
  // find itself again. The pop_back below drops the newline of the output.
  std::string real_gzip = CommandOutput("command -v gzip");
  ASSERT_FALSE(real_gzip.empty());
  real_gzip.pop_back();
  std::ofstream(bin + "/gzip") << "#!/bin/sh\nread line < " << gate << "\nexec " << real_gzip << " \"$@\"\n";
  fs::permissions(bin + "/gzip", fs::perms::owner_all);
  {
    PathOverride path(bin + ":" + getenv("PATH"));
    auto writer = std::async(std::launch::async, [] {
      ForceRotation();
      for (int i = 0; i < 100; ++i) instcomm_log("after rotation %d\n", i);
    });
    // If logging did wait for gzip, the writer would be stuck here; after the time limit the
    // failure is noted, and opening the gate still lets writer.get() return.
    const bool returned = writer.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "logging waited for the compression";
    EXPECT_TRUE(fs::exists(il::MakingName(0)));  // still being compressed
    OpenGate(gate);
    writer.get();
    il::WaitForCompressions();
  }
  EXPECT_EQ(ArchiveIndexes(), std::set<int>{0});
  EXPECT_TRUE(GzipTestAccepts(il::ArchiveName(0)));
  EXPECT_THAT(ReadFile(il::CurrentName()), ::testing::HasSubstr("after rotation 99\n"));
}

// gzip is started by the rotation itself, so a program that exits right after
// rotating still leaves a compressed archive.
TEST_F(InstallLogTest, ArchiveIsCompressedEvenWhenTheProgramExitsRightAfterRotating) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ForceRotation();
    // _exit ends the child's background thread at once, so only the gzip process already started
    // can finish the archive.
    _exit(0);  // no waiting for the compression
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The parent's compressor knows nothing of the child's job, so WaitForCompressions would return
  // at once; gzip removes its input when done, and that is polled for.
  for (int i = 0; i < 12000 && fs::exists(il::MakingName(0)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ArchiveIndexes(), std::set<int>{0});
  EXPECT_TRUE(GzipTestAccepts(il::ArchiveName(0)));
}

// --- several processes and threads ---------------------------------------

constexpr int kProcs = 4;
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 450;

// Gives 40 to 199 letters, computed from the line's own numbers, so the reader can work out the
// length again and notice lost or mixed text. For p=3, t=7, l=449 the sum is 3327, which leaves
// 127 modulo 160 and gives 167.
size_t FillerLength(int p, int t, int l) { return static_cast<size_t>((l * 7 + t * 13 + p * 31) % 160 + 40); }

void WriteLines(int p, int t) {
  for (int l = 0; l < kLinesPerThread; ++l) {
    instcomm_log("P%d T%d L%05d %s|\n", p, t, l, std::string(FillerLength(p, t, l), 'a' + (l % 26)).c_str());
  }
}

TEST_F(InstallLogTest, FourProcessesOfEightThreadsLoseNoLineAcrossRotations) {
  fs::create_directories(il::kDir);
  // Archives 240 to 255 exist, so the first rotation wraps to index 0.
  for (int i = 240; i < 256; ++i) SeedArchive(i);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) threads.emplace_back(WriteLines, p, t);
      for (auto& th : threads) th.join();
      // A forked child has its own compressor state, so each child waits for the rotations it made
      // itself; the parent could not do it for them.
      il::WaitForCompressions();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Archives: exactly 16, no file left in the making, each accepted by gzip -t.
  const auto archives = Archives();
  std::set<int> indexes;
  for (const auto& [i, name] : archives) {
    EXPECT_LT(i, 256) << "left in the making: " << name;
    indexes.insert(i);
  }
  ASSERT_EQ(indexes.size(), 16u);
  // Counts the unbroken run of indexes from 0, which are the new archives; stopping below 240
  // keeps the seeds out. With 9 rotations the set must be 249 to 255 and 0 to 8.
  int rotations = 0;
  while (rotations < 240 && indexes.count(rotations) != 0) ++rotations;
  ASSERT_GE(rotations, 6) << "about 2.4 MB should rotate 8 or 9 times";
  ASSERT_LE(rotations, 16);
  EXPECT_EQ(indexes, Range((rotations - 16 + 256) % 256, rotations - 1));  // wrapped past 255

  std::string all;
  for (const auto& [i, name] : archives) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(GzipTestAccepts(name));
    if (i >= 240) continue;  // seeds
    const std::string text = Gunzip(name);
    // Rotated right after the entry that crossed the limit, not before.
    EXPECT_GT(text.size(), static_cast<size_t>(il::kRotateAbove));
    // Starting at size - 2 skips the final newline and finds the one before the last entry. That
    // entry must begin at or below the limit, otherwise the rotation came an entry too late.
    const size_t last_line = text.rfind('\n', text.size() - 2);
    EXPECT_LE(last_line + 1, static_cast<size_t>(il::kRotateAbove));
    all += text;
  }
  all += ReadFile(il::CurrentName());

  const std::regex line_re(std::string("^") + kPrefixRe + R"(P(\d) T(\d) L(\d{5}) ([a-z]+)\|$)");
  std::set<std::tuple<int, int, int>> seen;
  std::istringstream in(all);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << "damaged line: " << line;
    const int p = std::stoi(m[1]), t = std::stoi(m[2]), l = std::stoi(m[3]);
    EXPECT_EQ(m[4].length(), static_cast<long>(FillerLength(p, t, l))) << line;
    EXPECT_TRUE(seen.insert({p, t, l}).second) << "twice: " << line;
  }
  // 4 * 8 * 450 = 14,400. Equal totals for lines and distinct triples mean that nothing was lost
  // and nothing written twice.
  EXPECT_EQ(lines, static_cast<size_t>(kProcs * kThreads * kLinesPerThread));
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kThreads * kLinesPerThread));
}

}  // namespace
