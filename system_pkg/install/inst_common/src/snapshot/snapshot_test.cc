// Snapshots and their differences on real trees, with the stand-in script
// library doing the comparison, inside a private mount namespace.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "gtest/gtest.h"
#include "inst_strlist.h"
#include "instcomm_snapshot.h"
#include "instcomm_status.h"
#include "private_mounts.h"
#include "stage.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Copies the strings, so the C list still belongs to the test and must be freed separately.
// Sorting keeps the checks independent of the order in which the script reports names.
std::vector<std::string> Sorted(uint32_t n, char** list) {
  std::vector<std::string> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(list[i]);
  std::sort(v.begin(), v.end());
  return v;
}

// Missing parent directories are made first, because an ofstream does not create them and would
// fail silently.
void Touch(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // The private namespace must come first, so that the mounts below stay out of the host's view.
  // The script library is staged after /tmp, /opt and /install are mounted, since a later mount
  // would hide whatever was put there.
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();
    ASSERT_TRUE(inst_test::MountTmpfs("/tmp", "size=16m,mode=1777"));
    ASSERT_TRUE(inst_test::MountTmpfs("/opt", "size=1m"));
    ASSERT_TRUE(inst_test::MountTmpfs("/install", "size=4m"));
    ASSERT_EQ(inst_test::StageInstallFunctions(), "");
    ASSERT_TRUE(inst_test::MountTmpfs(root_, "size=8m"));
  }
  const std::string root_ = "/var/log/snap";
};

TEST_F(SnapshotTest, SnapshotListsEveryRegularFileSortedAfterTheTime) {
  const std::string tree = root_ + "/tree";
  // Apart from plain and nested names, these hold a space, a quote and a command substitution,
  // each of which must come through as literal text.
  for (const char* f : {"b/c", "a", "b/d/e", "with space", "quote'd", "$(touch canary)"}) Touch(tree + "/" + f);
  // Neither the empty directory nor the symbolic link may be listed, because find is limited to
  // regular files.
  fs::create_directories(tree + "/empty_dir");
  fs::create_symlink(tree + "/a", tree + "/link_to_a");
  const time_t before = time(nullptr);
  ASSERT_EQ(instcomm_take_snapshot(tree.c_str(), (root_ + "/snap1").c_str()), 0u);
  const std::vector<std::string> lines = Lines(root_ + "/snap1");
  ASSERT_FALSE(lines.empty());
  // The stamp must lie between the clock readings before and after the call, both ends included,
  // as the whole run may fit in one second.
  const long stamp = atol(lines[0].c_str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, time(nullptr));
  const std::vector<std::string> files(lines.begin() + 1, lines.end());
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{"./a", "./b/c", "./b/d/e", "./with space", "./quote'd", "./$(touch canary)"}));
  // The set above would hide a name listed twice; the count catches it.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_FALSE(fs::exists(tree + "/canary"));
  EXPECT_FALSE(fs::exists(root_ + "/canary"));

  // Taken again, the file is replaced, not appended to.
  ASSERT_EQ(instcomm_take_snapshot(tree.c_str(), (root_ + "/snap1").c_str()), 0u);
  // One time line and six files give 7; appending would have given 14.
  EXPECT_EQ(Lines(root_ + "/snap1").size(), 7u);
}

TEST_F(SnapshotTest, EmptyDirectoryRelativeNameAndFailures) {
  const std::string empty = root_ + "/empty";
  fs::create_directories(empty);
  // With no files below the directory, the time line is all that is written.
  ASSERT_EQ(instcomm_take_snapshot(empty.c_str(), (root_ + "/snap").c_str()), 0u);
  EXPECT_EQ(Lines(root_ + "/snap").size(), 1u);

  // A relative snapshot name is the caller's, not one inside the directory.
  const std::string tree = root_ + "/rel_tree";
  Touch(tree + "/f");
  // Back by descriptor: the working directory's path may lie below a tmpfs
  // the private mounts put over it (a build tree under /tmp).
  const inst::UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(cwd.valid());
  // From here a relative name resolves against root_, which differs from the tree being listed, so
  // the two possible places for the file can be told apart.
  fs::current_path(root_);
  EXPECT_EQ(instcomm_take_snapshot(tree.c_str(), "relative.snap"), 0u);
  ASSERT_EQ(fchdir(cwd.get()), 0);
  EXPECT_TRUE(fs::exists(root_ + "/relative.snap"));
  EXPECT_FALSE(fs::exists(tree + "/relative.snap"));
  // The time line and "./f". A snapshot written inside the tree could have listed itself as a
  // third line.
  EXPECT_EQ(Lines(root_ + "/relative.snap").size(), 2u);

  // A missing directory gives the bare -1 from the access check, whereas null arguments give the
  // encoded invalid status.
  EXPECT_EQ(instcomm_take_snapshot((root_ + "/missing").c_str(), (root_ + "/s").c_str()), static_cast<uint64_t>(-1));
  EXPECT_EQ(instcomm_take_snapshot(nullptr, "x"), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
  EXPECT_EQ(instcomm_take_snapshot(tree.c_str(), nullptr), INSTCOMM_ERROR(INSTCOMM_E_INVALID));
  // A directory that cannot be entered leaves only the time line.
  fs::create_directories(root_ + "/closed");
  std::ofstream(root_ + "/file_not_dir") << "x";
  // A plain file passes the existence check, so this failure comes from cd inside the command and
  // has a different status from the missing directory above.
  EXPECT_EQ(instcomm_take_snapshot((root_ + "/file_not_dir").c_str(), (root_ + "/s").c_str()),
            INSTCOMM_ERROR(INSTCOMM_E_FAILED));
  EXPECT_EQ(Lines(root_ + "/s").size(), 1u);
}

TEST_F(SnapshotTest, DifferencesBetweenTwoSnapshotsOfARealTree) {
  const std::string tree = root_ + "/tree";
  // Two of these are removed and two new ones added between the snapshots; "keep" and "sub/stays"
  // must appear in neither list.
  for (const char* f : {"keep", "gone", "sub/gone too", "sub/stays"}) Touch(tree + "/" + f);
  const std::string before = root_ + "/before", after = root_ + "/after";
  ASSERT_EQ(instcomm_take_snapshot(tree.c_str(), before.c_str()), 0u);
  fs::remove(tree + "/gone");
  fs::remove(tree + "/sub/gone too");
  Touch(tree + "/new");
  Touch(tree + "/sub/new'one");
  ASSERT_EQ(instcomm_take_snapshot(tree.c_str(), after.c_str()), 0u);

  // The counts start at 99 so that a call which never writes them cannot pass for one that found
  // the right number.
  uint32_t n_deleted = 99, n_changed = 99;
  char** deleted = nullptr;
  char** changed = nullptr;
  ASSERT_EQ(instcomm_compute_snapshot_diff(before.c_str(), after.c_str(), "param with space", &deleted, &n_deleted,
                                           &changed, &n_changed),
            0u);
  std::vector<std::string> want_changed{"./new", "./sub/new'one"};
  std::vector<std::string> want_deleted{"./gone", "./sub/gone too"};
  // The stand-in compares whole lines, so time lines of different seconds show.
  const std::string t_before = Lines(before)[0], t_after = Lines(after)[0];
  // For example, with times 1000 and 1001 the line "1001" counts as changed and "1000" as deleted.
  // Within one second the lines are equal and neither shows up.
  if (t_before != t_after) {
    want_changed.push_back(t_after);
    want_deleted.push_back(t_before);
  }
  std::sort(want_changed.begin(), want_changed.end());
  std::sort(want_deleted.begin(), want_deleted.end());
  EXPECT_EQ(Sorted(n_changed, changed), want_changed);
  EXPECT_EQ(Sorted(n_deleted, deleted), want_deleted);
  inst_free_string_list(n_changed, &changed);
  inst_free_string_list(n_deleted, &deleted);
  EXPECT_FALSE(fs::exists("/install/changed_file_list"));
  EXPECT_FALSE(fs::exists("/install/deleted_file_list"));
  // The script received every word as one argument.
  const std::vector<std::string> record = Lines("/tmp/install-functions.record");
  // One line for the function name and argument count, then one bracketed line per argument:
  // before, after, param and the two list files, six in all. Index 3 is therefore param.
  ASSERT_GE(record.size(), 6u);
  EXPECT_EQ(record[0], "compute_changed_and_deleted_files 5");
  EXPECT_EQ(record[3], "[param with space]");
}

// Directory, snapshot name and param all carry quotes, separators or substitutions, so the quoting
// of each argument is tested in both commands.
TEST_F(SnapshotTest, HostileNamesStayWords) {
  // Any command that slipped out would create "canary" where it runs.
  const std::string tree = root_ + "/x'; touch canary; echo '$(touch canary)";
  Touch(tree + "/f");
  const std::string snap = root_ + "/s $(touch canary);`touch canary`";
  ASSERT_EQ(instcomm_take_snapshot(tree.c_str(), snap.c_str()), 0u);
  EXPECT_EQ(Lines(snap).size(), 2u);
  uint32_t n_deleted = 0, n_changed = 0;
  char** deleted = nullptr;
  char** changed = nullptr;
  const char* param = "-p; touch canary `touch canary`";
  // Both sides are the same snapshot: the comparison has nothing to report, and what counts is how
  // the arguments arrive.
  ASSERT_EQ(
      instcomm_compute_snapshot_diff(snap.c_str(), snap.c_str(), param, &deleted, &n_deleted, &changed, &n_changed),
      0u);
  // These are the places where an escaped command could have run: the listed tree, the mount root,
  // the test's own working directory and the file system root.
  for (const std::string& dir : {tree, root_, fs::current_path().string(), std::string("/")}) {
    EXPECT_FALSE(fs::exists(dir + "/canary")) << dir;
  }
  const std::vector<std::string> record = Lines("/tmp/install-functions.record");
  ASSERT_GE(record.size(), 6u);
  EXPECT_EQ(record[1], "[" + snap + "]");
  EXPECT_EQ(record[3], std::string("[") + param + "]");
}

TEST_F(SnapshotTest, ComparingASnapshotWithItselfGivesEmptyLists) {
  const std::string tree = root_ + "/tree";
  Touch(tree + "/a");
  ASSERT_EQ(instcomm_take_snapshot(tree.c_str(), (root_ + "/s").c_str()), 0u);
  uint32_t n_deleted = 99, n_changed = 99;
  // Deliberately invalid non-null pointers: they show that success overwrites the outputs with
  // null when there is nothing to report. They must not be dereferenced or freed.
  char** deleted = reinterpret_cast<char**>(1);
  char** changed = reinterpret_cast<char**>(1);
  ASSERT_EQ(instcomm_compute_snapshot_diff((root_ + "/s").c_str(), (root_ + "/s").c_str(), "p", &deleted, &n_deleted,
                                           &changed, &n_changed),
            0u);
  EXPECT_EQ(n_deleted, 0u);
  EXPECT_EQ(n_changed, 0u);
  EXPECT_EQ(deleted, nullptr);
  EXPECT_EQ(changed, nullptr);
}

TEST_F(SnapshotTest, FailuresWriteNoOutputsAndRemoveTheWorkFiles) {
  const std::string s = root_ + "/s";
  // Written by hand in the snapshot format, a time line followed by one file, so this test does
  // not depend on taking a snapshot.
  std::ofstream(s) << "1\n./a\n";
  uint32_t n_deleted = 99, n_changed = 99;
  char** deleted = nullptr;
  char** changed = nullptr;
  // A NULL count: refused, and the work files are still removed.
  std::ofstream("/install/changed_file_list") << "stale\n";
  std::ofstream("/install/deleted_file_list") << "stale\n";
  EXPECT_EQ(instcomm_compute_snapshot_diff(s.c_str(), s.c_str(), "p", &deleted, &n_deleted, &changed, nullptr),
            INSTCOMM_ERROR(INSTCOMM_E_INVALID));
  EXPECT_FALSE(fs::exists("/install/changed_file_list"));
  EXPECT_FALSE(fs::exists("/install/deleted_file_list"));
  // A missing second snapshot: -1 without running the script.
  fs::remove("/tmp/install-functions.record");
  EXPECT_EQ(instcomm_compute_snapshot_diff(s.c_str(), (root_ + "/missing").c_str(), "p", &deleted, &n_deleted, &changed,
                                           &n_changed),
            static_cast<uint64_t>(-1));
  EXPECT_FALSE(fs::exists("/tmp/install-functions.record"));
  // The script fails: its status, outputs untouched.
  ASSERT_EQ(setenv("INSTALL_FUNCTIONS_EXIT_compute_changed_and_deleted_files", "3", 1), 0);
  // The script's exit code 3 is not passed on; the caller sees the general failed status.
  EXPECT_EQ(instcomm_compute_snapshot_diff(s.c_str(), s.c_str(), "p", &deleted, &n_deleted, &changed, &n_changed),
            INSTCOMM_ERROR(INSTCOMM_E_FAILED));
  // The environment belongs to the whole process, so a variable left set would make later
  // comparisons fail too.
  unsetenv("INSTALL_FUNCTIONS_EXIT_compute_changed_and_deleted_files");
  // The starting values have survived all three failed calls above, not just the last one.
  EXPECT_EQ(n_deleted, 99u);
  EXPECT_EQ(n_changed, 99u);
  EXPECT_EQ(deleted, nullptr);
  EXPECT_EQ(changed, nullptr);
}

}  // namespace
