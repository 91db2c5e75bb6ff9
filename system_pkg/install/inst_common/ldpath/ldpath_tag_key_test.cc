// The local tag key that the kept view owners carry their tag under. A key
// that is there but not sound (a link, a FIFO, readable by others, another
// user's, the wrong size) is replaced by the next change call, so the call
// after it re-points only the changed packages; one that cannot be replaced
// (a folder, a read-only folder) leaves the farm a full read's and says so in
// the install log, once per call. Each call runs in a child process, so a
// call that waits fails its row instead of holding up the run.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/install_log.h"
#include "install_kit.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "ldpath/ldpath_change_util.h"
#include "ldpath/ldpath_test_util.h"
#include "src/fileutil/local_tag.h"
#include "src/fileutil/random_bytes.h"

namespace ldpath_test {
namespace {

namespace fs = std::filesystem;
using inst_test::RpmEntry;

constexpr char kKey[] = MORVANE_LOCAL_TAG_KEY;
constexpr char kKeyDir[] = "/install/instdb";
constexpr char kOff[] = "Kept view owners are off: ";

// In a child: the key's folder read-only, the load path's folder beneath it
// still writable, in a mount namespace of the child's own.
bool KeyFolderReadOnly() {
  const std::string local = std::string(kKeyDir) + "/local";
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(local.c_str(), local.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(kKeyDir, kKeyDir, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         mount(nullptr, kKeyDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// What a child does before its call: the key's folder made read-only, or
// nothing.
std::function<bool()> KeyFolderAsAsked(bool read_only) {
  return read_only ? std::function<bool()>(KeyFolderReadOnly) : nullptr;
}

std::string FileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The install log's lines that say the kept owners are off.
std::vector<std::string> OffLines() {
  std::vector<std::string> out;
  std::ifstream in(instcomm::install_log::CurrentName());
  for (std::string l; std::getline(in, l);) {
    if (l.find(kOff) != std::string::npos) out.push_back(l.substr(l.find(kOff)));
  }
  return out;
}

// What is wrong with the key as it stands; "" when it is sound: a regular file
// of ours, made 0600, of the key's size.
std::string KeyFault() {
  struct stat st {};
  if (lstat(kKey, &st) != 0) return "no key";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "owned by " + std::to_string(st.st_uid);
  if ((st.st_mode & 07777) != 0600) return "mode " + std::to_string(st.st_mode & 07777);
  if (st.st_size != MORVANE_LOCAL_TAG_SIZE) return std::to_string(st.st_size) + " bytes";
  return {};
}

// Names beside the key that the key's making left behind.
std::vector<std::string> LeftBesideTheKey() {
  std::vector<std::string> out;
  for (const auto &f : fs::directory_iterator(kKeyDir)) {
    const std::string n = f.path().filename();
    if (n.rfind("local-tag.key", 0) == 0 && n != "local-tag.key") out.push_back(n);
  }
  return out;
}

// A file that looks like a sound key, outside the key's folder: a link at
// the key's name aims at it.
constexpr char kAside[] = "/tmp/aside.key";
constexpr char kAsideBytes[] = "0123456789abcdef0123456789abcdef";

void PutAside() {
  std::ofstream(kAside, std::ios::binary) << kAsideBytes;
  chmod(kAside, 0600);
}

enum class Fate { kReplaced, kLogged };

struct KeyRow {
  const char *name;
  void (*spoil)();
  bool read_only;  // the key's folder is read-only for the calls
  Fate fate;
  const char *log;  // kLogged: the install log's line
};
void PrintTo(const KeyRow &r, std::ostream *os) { *os << r.name; }

const KeyRow kRows[] = {
    {"Link",
     [] {
       PutAside();
       fs::remove(kKey);
       fs::create_symlink(kAside, kKey);
     },
     false, Fate::kReplaced, nullptr},
    {"Fifo",
     [] {
       fs::remove(kKey);
       mkfifo(kKey, 0600);
     },
     false, Fate::kReplaced, nullptr},
    {"ReadableByOthers", [] { chmod(kKey, 0644); }, false, Fate::kReplaced, nullptr},
    {"AnotherOwner", [] { (void)chown(kKey, 4321, 4321); }, false, Fate::kReplaced, nullptr},
    {"ShortByOne", [] { (void)truncate(kKey, MORVANE_LOCAL_TAG_SIZE - 1); }, false, Fate::kReplaced, nullptr},
    {"LongByOne", [] { (void)truncate(kKey, MORVANE_LOCAL_TAG_SIZE + 1); }, false, Fate::kReplaced, nullptr},
    {"Folder",
     [] {
       fs::remove(kKey);
       fs::create_directory(kKey);
     },
     false, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key is a folder; remove it, and the "
     "next change of a load path makes a new key"},
    {"ReadableByOthersInAReadOnlyFolder", [] { chmod(kKey, 0644); }, true, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key is open to its group or others "
     "(mode 0644) and cannot be replaced: Read-only file system; make /install/instdb a writable folder, and the next "
     "change of a load path replaces the key"},
    {"MissingInAReadOnlyFolder", [] { fs::remove(kKey); }, true, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key cannot be made: Read-only file "
     "system; make /install/instdb a writable folder, and the next change of a load path makes the key"},
};

class SpoiledKey : public LdpathChangeTest, public ::testing::WithParamInterface<KeyRow> {};

// a and b hold the shared lib/common.so, c is added and removed again.
TEST_P(SpoiledKey, IsReplacedOrNamedInTheInstallLog) {
  const KeyRow &row = GetParam();
  instcomm_set_install_view_root("/opt/view1");
  auto path = [](const std::string &n, const std::string &f) { return "/opt/vexil/YKV/packages/" + n + "-1.0" + f; };
  std::vector<std::string> files;
  for (const std::string n : {"a", "b", "c"}) {
    std::string why;
    files.push_back(inst_test::BuildRpm(
        Spec(n, "1.0", "1", kGroupBase, 1700000000,
             {{path(n, "/bin/" + n), RpmEntry::kFile, n}, {path(n, "/lib/common.so"), RpmEntry::kFile, n}}),
        &why));
    ASSERT_FALSE(files.back().empty()) << why;
  }
  ASSERT_EQ(inst_test::InstallRpms({files[0], files[1], files[2]}), "");
  ASSERT_EQ(instcomm_ldpath_write_local_ldpath("", nullptr, 3, nullptr), 0u);
  char *first_two[] = {files[0].data(), files[1].data()};
  ASSERT_EQ(instcomm_ldpath_add_ldpath_from_rpm_list(first_two, 2, nullptr, 3, 1, 1), 0u);
  // The farm's owners are kept under a sound key; then it is spoiled.
  ASSERT_EQ(KeyFault(), "");
  ASSERT_EQ(ViewOwnersFiles("").size(), 1u);
  row.spoil();
  instcomm_rpm_cleanup_rpm_mdata_list();
  truncate(instcomm::install_log::CurrentName().c_str(), 0);

  char *add[] = {files[2].data()};
  ASSERT_EQ(InChild([&] { return instcomm_ldpath_add_ldpath_from_rpm_list(add, 1, nullptr, 3, 1, 1); },
                    KeyFolderAsAsked(row.read_only)),
            0u);
  EXPECT_EQ(fs::read_symlink("/opt/view1/bin/c"), path("c", "/bin/c"));
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
  if (row.fate == Fate::kLogged) {
    // Once for the call, though it asked for the tag twice (to check the
    // kept owners, and to keep them anew).
    EXPECT_EQ(OffLines(), std::vector<std::string>{row.log});
    const auto after = View("", "/opt/view1");
    inst_test::Shell("rm -rf /opt/view1");
    ASSERT_EQ(InChild([] { return instcomm_ldpath_create_ldpath_from_rpm_list(nullptr, 0, nullptr, 3, 1, 1, nullptr); },
                      KeyFolderAsAsked(row.read_only)),
              0u);
    EXPECT_EQ(after, View("", "/opt/view1"));
    return;
  }
  EXPECT_EQ(KeyFault(), "");
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
  if (fs::exists(kAside)) {
    // Nothing was written through the link.
    EXPECT_EQ(FileText(kAside), kAsideBytes);
    EXPECT_EQ(fs::status(kAside).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // The next call takes the owners kept under the new key: only c's files
  // are listed.
  ProgramCounter runs;
  char c[] = "c-1.0";
  char *remove[] = {c};
  ASSERT_EQ(InChild([&] { return instcomm_ldpath_remove_ldpath_from_rpm_list(remove, 1, nullptr, 3, 1, 1); }), 0u);
  EXPECT_FALSE(fs::exists("/opt/view1/bin/c"));
  EXPECT_EQ(fs::read_symlink("/opt/view1/lib/common.so"), path("a", "/lib/common.so"));
  EXPECT_EQ(runs.FileListsNaming("c-1.0"), 1) << runs.Args();
  EXPECT_EQ(runs.FileListsNaming("a-1.0"), 0) << runs.Args();
  EXPECT_EQ(runs.FileListsNaming("b-1.0"), 0) << runs.Args();
  EXPECT_EQ(runs.FileListsOfAny(), 1) << runs.Args();
}

INSTANTIATE_TEST_SUITE_P(LdpathTagKey, SpoiledKey, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<KeyRow> &i) { return std::string(i.param.name); });

// The tag of one fixed text under the key as it stands; none without a key.
std::optional<std::array<unsigned char, MORVANE_LOCAL_TAG_SIZE>> TagNow(int make) {
  static const char kText[] = "a text to tag";
  const void *parts[] = {kText};
  const size_t sizes[] = {sizeof kText};
  std::array<unsigned char, MORVANE_LOCAL_TAG_SIZE> tag{};
  if (morvane_private_local_tag(parts, sizes, 1, make, tag.data()) != 1) return std::nullopt;
  return tag;
}

class TagKey : public LdpathChangeTest {
 protected:
  void SetUp() override {
    LdpathChangeTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(TagNow(1));
    ASSERT_EQ(KeyFault(), "");
  }
  void TearDown() override {
    inst::testing::SetRandomBytes(nullptr);
    LdpathChangeTest::TearDown();
  }
};

// Processes that meet the same spoiled key at once end with one key: every
// one that got a tag got it under the key that stays, and none waited.
TEST_F(TagKey, ProcessesMakingOrReplacingOneKeyAtOnceTagWithTheOneThatStays) {
  constexpr int kProcs = 8;
  for (int round = 0; round < 6; ++round) {
    // A missing key is linked into place, and every process takes the one
    // that won; a spoiled one is replaced under the folder's lock.
    const bool missing = round % 2 == 1;
    SCOPED_TRACE(std::string(missing ? "missing" : "spoiled") + " key, round " + std::to_string(round));
    if (missing) {
      ASSERT_EQ(unlink(kKey), 0);
    } else {
      ASSERT_EQ(chmod(kKey, 0644), 0);
    }
    int go[2], out[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        alarm(kCallDeadlineSeconds);
        char start;
        // Every child starts when the parent closes the pipe.
        if (read(go[0], &start, 1) != 0) _exit(2);
        const auto tag = TagNow(1);
        unsigned char rec[1 + MORVANE_LOCAL_TAG_SIZE] = {static_cast<unsigned char>(tag ? 1 : 0)};
        if (tag) std::copy(tag->begin(), tag->end(), rec + 1);
        _exit(write(out[1], rec, sizeof rec) == sizeof rec ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      kids.push_back(pid);
    }
    close(go[0]);
    close(out[1]);
    close(go[1]);
    int tagged = 0, ended = 0;
    std::vector<std::array<unsigned char, MORVANE_LOCAL_TAG_SIZE>> tags;
    unsigned char rec[1 + MORVANE_LOCAL_TAG_SIZE];
    while (read(out[0], rec, sizeof rec) == sizeof rec) {
      ++ended;
      if (rec[0] == 0) continue;
      ++tagged;
      tags.emplace_back();
      std::copy(rec + 1, rec + sizeof rec, tags.back().begin());
    }
    close(out[0]);
    for (const pid_t pid : kids) {
      int ws = 0;
      waitpid(pid, &ws, 0);
      EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    }
    EXPECT_EQ(ended, kProcs);
    if (missing) {
      EXPECT_EQ(tagged, kProcs);
    } else {
      EXPECT_GE(tagged, 1);
    }
    ASSERT_EQ(KeyFault(), "");
    const auto stays = TagNow(0);
    ASSERT_TRUE(stays);
    for (const auto &t : tags) EXPECT_EQ(t, *stays);
    EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
  }
}

// Early in a boot the pool is not ready: a spoiled key stays as it is, no
// tag is given, and the install log says nothing (the next call after the
// pool is ready replaces it).
TEST_F(TagKey, AKeyIsNotReplacedBeforeThePoolIsReady) {
  ASSERT_EQ(chmod(kKey, 0644), 0);
  const std::string before = FileText(kKey);
  truncate(instcomm::install_log::CurrentName().c_str(), 0);
  inst::testing::SetRandomBytes([](void *, size_t, unsigned) -> ssize_t {
    errno = EAGAIN;
    return -1;
  });
  EXPECT_FALSE(TagNow(1));
  EXPECT_EQ(FileText(kKey), before);
  EXPECT_EQ(fs::status(kKey).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
  inst::testing::SetRandomBytes(nullptr);
  EXPECT_TRUE(TagNow(1));
  EXPECT_EQ(KeyFault(), "");
  EXPECT_NE(FileText(kKey), before);
}

}  // namespace
}  // namespace ldpath_test
