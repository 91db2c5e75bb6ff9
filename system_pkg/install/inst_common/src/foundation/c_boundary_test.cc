// Exported functions of several subsystems, with every C++ allocation of the
// calling thread failing: each comes back with its failure status, leaves no
// descriptor, lock or memory behind (the sanitizer build checks leaks), and the
// next call works.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <gmock/gmock.h>

#include "testkit/file_text.h"
#include "gtest/gtest.h"
#include "inst_strlist.h"
#include "instcomm_fileutil.h"
#include "instcomm_hostver.h"
#include "instcomm_log.h"
#include "instcomm_prefs.h"
#include "instcomm_runner.h"
#include "instcomm_snapshot.h"
#include "instcomm_status.h"
#include "private_mounts.h"

#if defined(__GNUC__) && !defined(__clang__)
// The replacement below is malloc and free underneath; g++ sees free() called
// on what new returned once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
thread_local bool t_new_fails = false;
}  // namespace

void *operator new(size_t size) {
  if (t_new_fails) throw std::bad_alloc();
  if (void *p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

const uint64_t kNoMemory = instcomm_status_error(INSTCOMM_E_NOMEM);

// Runs body with the thread's C++ allocations failing.
template <class F>
auto WithoutMemory(F body) {
  t_new_fails = true;
  auto r = body();
  t_new_fails = false;
  return r;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class CBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PRIVATE_MOUNTS();  // the calls write the install log
    char tmpl[] = "/var/log/c_boundary_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    (void)instcomm_log("warm up\n");  // the log's own first-use state is not a leak
    fds_ = OpenDescriptors();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    fs::remove_all(dir_);
    EXPECT_EQ(OpenDescriptors(), fds_) << "a descriptor was left open";
  }
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_)) ++n;
    return n;
  }
  std::string dir_;
  size_t fds_ = 0;
};

TEST_F(CBoundaryTest, FileUtilitiesGiveNoMemory) {
  uint32_t n = 0;
  char **tokens = nullptr;
  EXPECT_EQ(WithoutMemory([&] { return instcomm_split_string("a b c", " ", &n, &tokens); }), kNoMemory);
  EXPECT_EQ(tokens, nullptr);
  ASSERT_EQ(instcomm_split_string("a b c", " ", &n, &tokens), 0u);
  EXPECT_EQ(n, 3u);
  inst_free_string_list(n, &tokens);

  // Through the listing it builds on.
  std::ofstream(dir_ + "a-long-enough-name-1.rpm") << "x";
  char **list = nullptr;
  EXPECT_EQ(WithoutMemory([&] { return instcomm_list_file_in_dir_matching_pattern(dir_.c_str(), ".rpm", &n, &list); }),
            kNoMemory);
  ASSERT_EQ(instcomm_list_file_in_dir_matching_pattern(dir_.c_str(), ".rpm", &n, &list), 0u);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(list[0], "a-long-enough-name-1.rpm");
  inst_free_string_list(n, &list);
}

TEST_F(CBoundaryTest, PreferenceFilesGiveNoMemoryAndKeepTheOldFile) {
  ASSERT_EQ(instcomm_write_preference_file(1, 2, dir_.c_str(), "pref"), 0u);
  EXPECT_EQ(WithoutMemory([&] { return instcomm_write_preference_file(2, 3, dir_.c_str(), "pref"); }), kNoMemory);
  int o = 0, n = 0;
  EXPECT_EQ(WithoutMemory([&] { return instcomm_read_preference_file(&o, &n, dir_.c_str(), "pref"); }), kNoMemory);
  EXPECT_EQ(WithoutMemory([&] { return instcomm_write_rack_sl_num("FOX1234ABCD", dir_.c_str(), "rack"); }), kNoMemory);
  EXPECT_EQ(Entries(), 1u) << "a temporary file was left behind";
  ASSERT_EQ(instcomm_read_preference_file(&o, &n, dir_.c_str(), "pref"), 0u);
  EXPECT_EQ(o, 1);
  EXPECT_EQ(n, 2);
}

TEST_F(CBoundaryTest, SnapshotsGiveNoMemory) {
  const std::string snap = dir_ + "snapshot-of-the-directory";
  EXPECT_EQ(WithoutMemory([&] { return instcomm_take_snapshot(dir_.c_str(), snap.c_str()); }), kNoMemory);
  EXPECT_NE(access(snap.c_str(), F_OK), 0);
  EXPECT_EQ(instcomm_take_snapshot(dir_.c_str(), snap.c_str()), 0u);
  EXPECT_EQ(access(snap.c_str(), F_OK), 0);
}

TEST_F(CBoundaryTest, RunnersFailAndTheLogStaysUsable) {
  EXPECT_EQ(WithoutMemory([] { return wsystem("exit 0"); }), -1);
  EXPECT_EQ(WithoutMemory([] { return instcomm_get_rovozaza_hostos_version(nullptr); }),
            instcomm_status_error(INSTCOMM_E_INVALID));
  char version[INSTCOMM_ROVOZAZA_VERSION_SIZE];
  EXPECT_EQ(WithoutMemory([&] { return instcomm_get_rovozaza_hostos_version(version); }), kNoMemory);
  // An entry that cannot be made is lost; the log is not left locked.
  EXPECT_EQ(WithoutMemory([] { return instcomm_log("lost entry %s\n", "x"); }), 0);
  EXPECT_EQ(wsystem("exit 3"), 768);
  EXPECT_EQ(instcomm_log("kept entry\n"), 0);
  const std::string log = inst_test::InstallLogText();
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("lost entry x\n")));
  EXPECT_THAT(log, testing::HasSubstr("kept entry\n"));
}

}  // namespace
