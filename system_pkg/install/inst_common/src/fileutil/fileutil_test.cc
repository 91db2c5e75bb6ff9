// Removal, listing, contents, tokens and small helpers on real trees, inside a
// private mount namespace (the helpers write the install log).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fileutil/file_wait.h"
#include "inst_errmsg.h"
#include "instcomm_fileutil.h"
#include "instcomm_status.h"
#include "runner/runner_test_support.h"

namespace {

using namespace std::chrono_literals;
// Runs the exported file helpers on real files under a fresh directory in /tmp and checks return
// codes, output arguments, the resulting tree and, in places, the install log. The fixture makes
// that directory for each test, and its small helpers turn relative names into paths below it.
// Several tests preset an output with an odd value to show whether a call wrote it. Arrays and
// strings handed out by the helpers are released here with free, which shows who owns them. The
// wait test also changes a process-wide pause and puts it back at its end.
const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);

class FileUtilTest : public inst_test::SystemPathsTest {
 protected:
  void SetUp() override {
    inst_test::SystemPathsTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before any files are made.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/fileutil.XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and is
    // copied to root_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  // The marker file makes instcomm_check_file_exists_wait report false for any path, so one left
  // behind would spoil later waits.
  void TearDown() override { unlink("/tmp/inst_ut_dev_file_fail"); }
  std::string P(const std::string &rel) const { return root_ + "/" + rel; }
  void Write(const std::string &rel, const std::string &text) {
    FILE *f = fopen(P(rel).c_str(), "w");
    ASSERT_NE(f, nullptr) << rel;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  void MkDir(const std::string &rel) { ASSERT_EQ(mkdir(P(rel).c_str(), 0755), 0) << rel; }
  // lstat looks at the link itself, so a dangling link counts as existing. With stat, the checks
  // that links were removed would pass even if they were still there.
  static bool Exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  std::string root_;
};

// A tree holding links to an outside directory and file: removal takes the
// links, never what they point to.
TEST_F(FileUtilTest, RemovalNeverFollowsALinkOutOfTheTree) {
  MkDir("outside");
  Write("outside/keep", "precious");
  MkDir("tree");
  MkDir("tree/sub");
  Write("tree/sub/f", "x");
  ASSERT_EQ(symlink(P("outside").c_str(), P("tree/sub/to-dir").c_str()), 0);
  ASSERT_EQ(symlink(P("outside/keep").c_str(), P("tree/to-file").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", P("tree/dangling").c_str()), 0);

  // Clearing empties the directory but keeps it, while instcomm_remove below takes the directory
  // too.
  EXPECT_EQ(instcomm_clear_dir_content(P("tree").c_str()), 0u);
  EXPECT_TRUE(Exists(P("tree")));
  EXPECT_FALSE(Exists(P("tree/sub")));
  EXPECT_EQ(inst_test::ReadAll(P("outside/keep")), "precious");

  ASSERT_EQ(symlink(P("outside").c_str(), P("tree/to-dir").c_str()), 0);
  MkDir("tree/d");
  EXPECT_EQ(instcomm_remove(P("tree").c_str()), 0u);
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(inst_test::ReadAll(P("outside/keep")), "precious");

  // A link given as the tree itself is removed, its target kept.
  ASSERT_EQ(symlink(P("outside").c_str(), P("top-link").c_str()), 0);
  EXPECT_EQ(instcomm_remove(P("top-link").c_str()), 0u);
  EXPECT_FALSE(Exists(P("top-link")));
  EXPECT_EQ(inst_test::ReadAll(P("outside/keep")), "precious");

  // Clearing a directory named through a link clears where it points.
  MkDir("real");
  Write("real/gone", "x");
  ASSERT_EQ(symlink(P("outside").c_str(), P("real/out").c_str()), 0);
  ASSERT_EQ(symlink(P("real").c_str(), P("via-link").c_str()), 0);
  EXPECT_EQ(instcomm_clear_dir_content(P("via-link").c_str()), 0u);
  EXPECT_FALSE(Exists(P("real/gone")));
  EXPECT_FALSE(Exists(P("real/out")));
  EXPECT_EQ(inst_test::ReadAll(P("outside/keep")), "precious");
}

TEST_F(FileUtilTest, RemoveEdgeCases) {
  // A missing path counts as removed, so callers need no check beforehand.
  EXPECT_EQ(instcomm_remove(P("missing").c_str()), 0u);
  ASSERT_EQ(symlink("/nonexistent", P("dangling").c_str()), 0);
  EXPECT_EQ(instcomm_remove(P("dangling").c_str()), 0u);
  EXPECT_FALSE(Exists(P("dangling")));
  Write("plain", "x");
  EXPECT_EQ(instcomm_remove(P("plain").c_str()), 0u);
  EXPECT_FALSE(Exists(P("plain")));
  EXPECT_EQ(instcomm_clear_dir_content(nullptr), instcomm_status_error(INSTCOMM_E_INVALID));
  EXPECT_THAT(Log(), testing::HasSubstr("Remove all files from " + P("plain") + " \n"));
}

TEST_F(FileUtilTest, CleanDirRecreatesAUsableDirectory) {
  // Here a null path gives the plain number 2, not an instcomm status code.
  EXPECT_EQ(instcomm_clean_dir(nullptr), 2);
  // A missing directory is a success but is not created. Only an existing one is emptied and made
  // available again.
  EXPECT_EQ(instcomm_clean_dir(P("missing").c_str()), 0);
  EXPECT_FALSE(Exists(P("missing")));
  MkDir("d");
  Write("d/f", "x");
  EXPECT_EQ(instcomm_clean_dir(P("d").c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(P("d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(Exists(P("d/f")));

  EXPECT_EQ(instcomm_create_dir(P("made").c_str()), 0);
  // Creating a directory that exists succeeds. Missing parents are not created, and the errno
  // value itself comes back, as the next line shows.
  EXPECT_EQ(instcomm_create_dir(P("made").c_str()), 0);
  EXPECT_EQ(instcomm_create_dir(P("no/such/parent").c_str()), ENOENT);
}

TEST_F(FileUtilTest, FileListFromDir) {
  MkDir("d");
  Write("d/a", "1");
  Write("d/b", "2");
  MkDir("d/sub");
  ASSERT_EQ(symlink(P("d/a").c_str(), P("d/link-to-a").c_str()), 0);
  // The preset 99 must be replaced by the real count, or the loop below would run past the array.
  uint32_t count = 99;
  char **paths = nullptr;
  char *err = nullptr;
  ASSERT_EQ(instcomm_get_file_list_from_dir(P("d").c_str(), &count, &paths, &err), 0u);
  std::set<std::string> got;
  for (uint32_t i = 0; i < count; ++i) {
    got.insert(paths[i]);
    free(paths[i]);
  }
  free(paths);
  // A set is compared because directory order is not fixed. The subdirectory is left out, while
  // the link to a regular file is listed under its own path.
  EXPECT_EQ(got, (std::set<std::string>{P("d/a"), P("d/b"), P("d/link-to-a")}));
  EXPECT_EQ(err, nullptr);

  MkDir("empty");
  EXPECT_EQ(instcomm_get_file_list_from_dir(P("empty").c_str(), &count, &paths, &err), 0u);
  EXPECT_EQ(count, 0u);
  // paths still held the pointer freed above, so null here proves that the call resets it for an
  // empty directory.
  EXPECT_EQ(paths, nullptr);

  ASSERT_EQ(symlink("/nonexistent", P("d/dangling").c_str()), 0);
  paths = nullptr;
  // One entry that can't be examined fails the whole listing: no partial array is returned,
  // although a, b and link-to-a are fine.
  EXPECT_EQ(instcomm_get_file_list_from_dir(P("d").c_str(), &count, &paths, &err), kFailed);
  EXPECT_EQ(paths, nullptr);
  ASSERT_NE(err, nullptr);
  const std::string text = err;
  free(err);
  // Both messages arrive in one allocated string, which the caller frees.
  EXPECT_THAT(text, testing::HasSubstr("E:Failed to stat() the file " + P("d/dangling"))) << text;
  EXPECT_THAT(text, testing::HasSubstr("E:Failed to get file information for  " + P("d/dangling"))) << text;

  err = nullptr;
  // A directory that can't be opened gives the bare errno value, unlike the kFailed of a bad
  // entry.
  EXPECT_EQ(instcomm_get_file_list_from_dir(P("missing").c_str(), &count, &paths, &err), uint64_t{ENOENT});
  free(err);
}

TEST_F(FileUtilTest, OrcDir) {
  MkDir("d");
  for (int i = 0; i < 1100; ++i) Write("d/n" + std::to_string(i), "");
  MkDir("d/.CC");
  ASSERT_EQ(symlink(P("d").c_str(), P("link").c_str()), 0);
  uint32_t count = 0;
  char **names = nullptr;
  ASSERT_EQ(instcomm_orcdir(P("link").c_str(), &count, &names), 0);
  // The directory holds 1101 entries and .CC is the one left out. It is a directory and also
  // starts with a dot; this test does not tell which of the two excludes it. The names come back
  // without their path, and the directory may be given through a link.
  EXPECT_EQ(count, 1100u);
  std::set<std::string> got;
  for (uint32_t i = 0; i < count; ++i) {
    got.insert(names[i]);
    free(names[i]);
  }
  free(names);
  EXPECT_EQ(got.count(".CC"), 0u);
  EXPECT_EQ(got.count("n1099"), 1u);
  // A regular file, a missing path and a null path share one code, so callers can't tell them
  // apart by it.
  EXPECT_EQ(instcomm_orcdir(P("d/n1").c_str(), &count, &names), 22);
  EXPECT_EQ(instcomm_orcdir(P("missing").c_str(), &count, &names), 22);
  EXPECT_EQ(instcomm_orcdir(nullptr, &count, &names), 22);
}

TEST_F(FileUtilTest, StatusStringAndRegularFile) {
  Write("s", "line one\nrpm status: installed ok\n");
  EXPECT_EQ(instcomm_check_status_string("installed ok", P("s").c_str()), 1);
  EXPECT_EQ(instcomm_check_status_string("absent", P("s").c_str()), 0);
  // A missing file gives 0, the same answer as a text that is not found.
  EXPECT_EQ(instcomm_check_status_string("x", P("missing").c_str()), 0);
  // 9 is neither answer, so the check for 1 shows that the output was written.
  uint8_t reg = 9;
  EXPECT_EQ(instcomm_check_regular_file(P("s").c_str(), &reg, nullptr), 0u);
  EXPECT_EQ(reg, 1);
  EXPECT_EQ(instcomm_check_regular_file(root_.c_str(), &reg, nullptr), 0u);
  EXPECT_EQ(reg, 0);
  EXPECT_EQ(instcomm_check_regular_file(nullptr, &reg, nullptr), instcomm_status_error(INSTCOMM_E_INVALID));
}

TEST_F(FileUtilTest, PathsAndNames) {
  char p1[] = "a/b/c", p2[] = "/abc", p3[] = "a/", p4[] = "abc";
  EXPECT_STREQ(instcomm_extract_file_name_from_path(p1), "c");
  EXPECT_STREQ(instcomm_extract_file_name_from_path(p2), "abc");
  EXPECT_STREQ(instcomm_extract_file_name_from_path(p3), "");
  // Without a slash there is no result here, whereas instcomm_get_file_basename returns the very
  // pointer it was given. A path ending in a slash gives an empty string, not null.
  EXPECT_EQ(instcomm_extract_file_name_from_path(p4), nullptr);
  EXPECT_EQ(instcomm_get_file_basename(p4), p4);
  EXPECT_STREQ(instcomm_get_file_basename(p1), "c");
  char up[] = "mixed-Case1";
  // The count is the length of the whole string, with the hyphen and the digit that have no upper
  // case: 5 + 1 + 4 + 1 = 11.
  EXPECT_EQ(instcomm_convert_to_uppercase(up), 11u);
  EXPECT_STREQ(up, "MIXED-CASE1");
  const char *a = "alpha", *b = "beta";
  // The arguments are pointers to string pointers, the form qsort hands over for an array of
  // strings.
  EXPECT_LT(package_comp(const_cast<char **>(&a), const_cast<char **>(&b)), 0);

  char exe[4096];
  ASSERT_EQ(instcomm_get_local_proc_exe(getpid(), exe, sizeof exe), 0u);
  // readlink adds no terminator, so the array starts zeroed and its last byte is held back.
  char want[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", want, sizeof want - 1), 0);
  EXPECT_STREQ(exe, want);
  char small[5];
  // A path that doesn't fit is cut and still counts as success: 5 bytes hold 4 characters and the
  // terminator.
  EXPECT_EQ(instcomm_get_local_proc_exe(getpid(), small, sizeof small), 0u);
  EXPECT_EQ(std::string(small), std::string(want).substr(0, 4));
  // The number is above the highest process id Linux hands out, so no such process can exist. The
  // buffer still receives a printable text on this failure.
  EXPECT_EQ(instcomm_get_local_proc_exe(0x7ffffff0, exe, sizeof exe), instcomm_status_errno(ENOENT));
  EXPECT_STREQ(exe, "UNKNOWN");
}

TEST_F(FileUtilTest, WholeFileReaders) {
  Write("abc-nl", "abc\n");
  Write("abc", "abc");
  Write("empty", "");
  char *s = instcomm_read_file_in_buff(P("abc-nl").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");
  free(s);
  s = instcomm_read_file_in_buff(P("abc").c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "abc");  // the last character stays
  free(s);
  // Empty and missing files both give null from this reader, while the other reader returns "" for
  // the empty one.
  EXPECT_EQ(instcomm_read_file_in_buff(P("empty").c_str()), nullptr);
  EXPECT_EQ(instcomm_read_file_in_buff(P("missing").c_str()), nullptr);
  // stat works but open does not (a socket): a failure, not an empty text.
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", P("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  EXPECT_EQ(instcomm_read_file_in_buff(P("sock").c_str()), nullptr);
  close(sock);

  // The invalid pointer value must be overwritten by the call. It would crash in the string
  // comparison if it were left in place.
  char *content = reinterpret_cast<char *>(1);
  EXPECT_EQ(instcomm_get_file_content_into_string(P("empty").c_str(), &content), 0u);
  ASSERT_NE(content, nullptr);
  EXPECT_STREQ(content, "");
  free(content);
  EXPECT_EQ(instcomm_get_file_content_into_string(P("abc-nl").c_str(), &content), 0u);
  // This reader keeps the final newline that instcomm_read_file_in_buff drops.
  EXPECT_STREQ(content, "abc\n");
  free(content);
  EXPECT_EQ(instcomm_get_file_content_into_string(P("missing").c_str(), &content), static_cast<uint64_t>(-1));
  // content held a freed pointer before this call, so null shows that it is reset on failure, too.
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(instcomm_get_file_content_into_string(nullptr, &content), instcomm_status_error(INSTCOMM_E_INVALID));
}

TEST_F(FileUtilTest, CopyTextFile) {
  std::string big;
  // The text comes to 28890 bytes, so the copy takes seven full blocks of 4096 and a last one of
  // 218.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  Write("src", big);
  EXPECT_EQ(instcomm_copy_text_file(P("src").c_str(), P("dst").c_str()), 0u);
  EXPECT_EQ(inst_test::ReadAll(P("dst")), big);
  struct stat st;
  ASSERT_EQ(stat(P("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);  // nobody else may write it
  Write("short", "tiny");
  // The shorter text goes over the longer copy, so any leftover tail would show that dst was not
  // truncated.
  EXPECT_EQ(instcomm_copy_text_file(P("short").c_str(), P("dst").c_str()), 0u);
  EXPECT_EQ(inst_test::ReadAll(P("dst")), "tiny");
  EXPECT_EQ(instcomm_copy_text_file(P("missing").c_str(), P("dst").c_str()), kFailed);
  // Missing directories on the way to dst are not created by the copy.
  EXPECT_EQ(instcomm_copy_text_file(P("src").c_str(), P("no/dir/dst").c_str()), kFailed);
}

TEST_F(FileUtilTest, TokenFromFile) {
  Write("kv", "first line\nversion:   7.3.1\nname without separator\nlast:tail");
  char out[64] = "unchanged";
  // The spaces after the separator are skipped, so the value starts at the 7.
  EXPECT_EQ(instcomm_get_token_from_file(P("kv").c_str(), "version", ':', out, sizeof out), 0u);
  EXPECT_STREQ(out, "7.3.1");
  // The name is found in the middle of a line, not just at its start. A line without the separator
  // is a success with an empty value, which replaces the earlier "7.3.1".
  EXPECT_EQ(instcomm_get_token_from_file(P("kv").c_str(), "without", ':', out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  // The last line has no newline, so the value must also end at the end of the file.
  EXPECT_EQ(instcomm_get_token_from_file(P("kv").c_str(), "last", ':', out, sizeof out), 0u);
  EXPECT_STREQ(out, "tail");
  char tiny[4];
  EXPECT_EQ(instcomm_get_token_from_file(P("kv").c_str(), "version", ':', tiny, sizeof tiny), 0u);
  // A buffer of 4 bytes gets 3 characters and the terminator, and the cut is not reported.
  EXPECT_STREQ(tiny, "7.3");
  EXPECT_EQ(instcomm_get_token_from_file(P("kv").c_str(), "absent", ':', out, sizeof out), kFailed);
  EXPECT_EQ(instcomm_get_token_from_file(P("missing").c_str(), "version", ':', out, sizeof out), kFailed);
  EXPECT_EQ(instcomm_get_token_from_file(nullptr, "v", ':', out, sizeof out),
            instcomm_status_error(INSTCOMM_E_INVALID));
}

TEST_F(FileUtilTest, SplitString) {
  uint32_t count = 0;
  char **tokens = nullptr;
  // Empty pieces are dropped: the leading comma, the double comma and the final space give no
  // tokens, which leaves "a" and "b".
  ASSERT_EQ(instcomm_split_string(",a,,b ", " ,", &count, &tokens), 0u);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(tokens[0], "a");
  EXPECT_STREQ(tokens[1], "b");
  for (uint32_t i = 0; i < count; ++i) free(tokens[i]);
  free(tokens);
  count = 77;
  tokens = nullptr;
  EXPECT_EQ(instcomm_split_string(" ,, ", " ,", &count, &tokens), 0u);
  // When there are no tokens the call succeeds without touching either output, so callers must set
  // both before the call.
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(tokens, nullptr);
  EXPECT_EQ(instcomm_split_string(nullptr, " ", &count, &tokens), instcomm_status_error(INSTCOMM_E_INVALID));
}

TEST_F(FileUtilTest, PermissionsAndMountPoints) {
  Write("f", "x");
  instcomm_set_permissions(P("f").c_str(), "640");
  struct stat st;
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  instcomm_set_permissions(P("f").c_str(), "abc");  // not a mode: nothing changes
  ASSERT_EQ(stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  EXPECT_TRUE(instcomm_is_this_mountpoint("/tmp"));  // the namespace's tmpfs
  // An ordinary directory inside /tmp is on the same device as its parent.
  EXPECT_FALSE(instcomm_is_this_mountpoint(root_.c_str()));
  EXPECT_FALSE(instcomm_is_this_mountpoint(P("missing").c_str()));
  EXPECT_FALSE(instcomm_is_this_mountpoint(nullptr));
}

TEST_F(FileUtilTest, WaitForAFileThatAnotherProcessCreates) {
  // Checks fall at about 0, 200 and 400 ms, and so on up to the fifth at 800 ms. The child creates
  // the file at about 400 ms, well inside that span.
  inst::fileutil::testing::SetFileWaitInterval(200ms);
  const std::string late = P("late");
  const pid_t maker = fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    usleep(400000);
    close(open(late.c_str(), O_CREAT | O_WRONLY, 0644));
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers.
    _exit(0);
  }
  EXPECT_TRUE(instcomm_check_file_exists_wait(late.c_str()));
  waitpid(maker, nullptr, 0);
  EXPECT_FALSE(instcomm_check_file_exists_wait(P("never").c_str()));
  const std::string log = Log();
  // The wait for "never" logs pauses 0 to 4, which proves five checks and no sixth.
  EXPECT_THAT(log, testing::HasSubstr("file does not exists, sleep for second : 4 \n"));
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("sleep for second : 5")));
  ASSERT_EQ(close(open("/tmp/inst_ut_dev_file_fail", O_CREAT | O_WRONLY, 0644)), 0);
  // The file exists by now, so false shows that the marker is looked at before the path.
  EXPECT_FALSE(instcomm_check_file_exists_wait(late.c_str()));
  EXPECT_THAT(Log(), testing::HasSubstr("UT: skiping file check ,return fail\n"));
  inst::fileutil::testing::SetFileWaitInterval(1000ms);
}

}  // namespace
