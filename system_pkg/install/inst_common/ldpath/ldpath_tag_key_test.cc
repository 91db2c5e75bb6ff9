// The local tag key that the kept view owners carry their tag under. A key
// that is there but not sound (a link, a FIFO, readable by others, another
// user's, the wrong size) is replaced by the next change call, so the call
// after it re-points only the changed packages; one that cannot be replaced
// (a folder, a read-only folder) leaves the farm a full read's and says so in
// the install log, once per call. Makers meeting one key at once, threads of
// one process or processes each pid 1 of its own pid namespace, end with one
// key, and a maker killed halfway leaves a copy of its key only until the next
// call. A sound key that cannot be read this time (no descriptor free) is
// kept, and nobody else's lock keeps a spoiled one. Each call runs in a child
// process, so a call that waits fails its row instead of holding up the run.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/inst_debug.h"
#include "foundation/install_log.h"
#include "install_kit.h"
#include "instcomm_log.h"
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

// In a child: a mount namespace of its own, whose mounts leave the test's
// alone.
bool OwnMounts() {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// In a child: the key's folder read-only, the load path's folder beneath it
// still writable, in a mount namespace of the child's own.
bool KeyFolderReadOnly() {
  const std::string local = std::string(kKeyDir) + "/local";
  return OwnMounts() && mount(local.c_str(), local.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(kKeyDir, kKeyDir, nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
         mount(nullptr, kKeyDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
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

// In a child: the key's own name a mount point (of the key itself), which
// no unlink or rename can take away.
bool KeyMountedOverItself() { return OwnMounts() && mount(kKey, kKey, nullptr, MS_BIND, nullptr) == 0; }

struct KeyRow {
  const char *name;
  void (*spoil)();
  bool (*in_child)();  // what a child does before its call, if anything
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
     nullptr, Fate::kReplaced, nullptr},
    {"Fifo",
     [] {
       fs::remove(kKey);
       mkfifo(kKey, 0600);
     },
     nullptr, Fate::kReplaced, nullptr},
    {"ReadableByOthers", [] { chmod(kKey, 0644); }, nullptr, Fate::kReplaced, nullptr},
    {"AnotherOwner", [] { (void)chown(kKey, 4321, 4321); }, nullptr, Fate::kReplaced, nullptr},
    {"ShortByOne", [] { (void)truncate(kKey, MORVANE_LOCAL_TAG_SIZE - 1); }, nullptr, Fate::kReplaced, nullptr},
    {"LongByOne", [] { (void)truncate(kKey, MORVANE_LOCAL_TAG_SIZE + 1); }, nullptr, Fate::kReplaced, nullptr},
    {"Folder",
     [] {
       fs::remove(kKey);
       fs::create_directory(kKey);
     },
     nullptr, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key is a folder; remove it, and the "
     "next change of a load path makes a new key"},
    {"ReadableByOthersInAReadOnlyFolder", [] { chmod(kKey, 0644); }, KeyFolderReadOnly, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key is open to its group or others "
     "(mode 0644) and cannot be replaced: Read-only file system; make /install/instdb a writable folder, and the next "
     "change of a load path replaces the key"},
    {"MissingInAReadOnlyFolder", [] { fs::remove(kKey); }, KeyFolderReadOnly, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key cannot be made: Read-only file "
     "system; make /install/instdb a writable folder, and the next change of a load path makes the key"},
    // The folder is writable: what is in the way is the key's own name.
    {"ReadableByOthersAndAMountPoint", [] { chmod(kKey, 0644); }, KeyMountedOverItself, Fate::kLogged,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key is open to its group or others "
     "(mode 0644) and cannot be removed: Device or resource busy; remove it, and the next change of a load path "
     "makes a new key"},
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
  ASSERT_EQ(InChild([&] { return instcomm_ldpath_add_ldpath_from_rpm_list(add, 1, nullptr, 3, 1, 1); }, row.in_child),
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
                      row.in_child),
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
    // Each test reads only the install log's lines of its own.
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    ASSERT_TRUE(TagNow(1));
    ASSERT_EQ(KeyFault(), "");
  }
  void TearDown() override {
    inst::testing::SetRandomBytes(nullptr);
    inst::testing::SetNamedKeyFilesOnly(false);
    inst::testing::SetKeyStageHook(nullptr);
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

// What one maker sends back: whether it got a tag, the tag, and whether it
// ran as pid 1.
struct MakerRecord {
  unsigned char tagged;
  unsigned char pid_one;
  unsigned char tag[MORVANE_LOCAL_TAG_SIZE];
};

void SendTagNow(int fd) {
  const auto tag = TagNow(1);
  MakerRecord rec{static_cast<unsigned char>(tag ? 1 : 0), static_cast<unsigned char>(getpid() == 1 ? 1 : 0), {}};
  if (tag) std::copy(tag->begin(), tag->end(), rec.tag);
  // One record a write, so records of makers at once do not mix.
  (void)!write(fd, &rec, sizeof rec);
}

enum class MakerKind { kThreads, kPidNamespaces };

// n makers asking for a tag (making the key as needed) at once, started
// together. Threads: in one child process. Pid namespaces: each in a
// process that is pid 1 of a pid namespace of its own, so they share a pid.
// Every record that came back within the deadline, and the trouble seen.
std::vector<MakerRecord> RunMakers(MakerKind kind, int n, std::string *trouble) {
  int go[2], out[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *trouble = "no pipes";
    return {};
  }
  fflush(nullptr);
  std::vector<pid_t> kids;
  auto wait_for_go = [&] {
    char start;
    return read(go[0], &start, 1) == 0;
  };
  for (int i = 0; i < (kind == MakerKind::kThreads ? 1 : n); ++i) {
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid > 0) {
      kids.push_back(pid);
      continue;
    }
    close(go[1]);
    close(out[0]);
    alarm(kCallDeadlineSeconds);
    if (kind == MakerKind::kThreads) {
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t)
        threads.emplace_back([&] {
          if (wait_for_go()) SendTagNow(out[1]);
        });
      for (auto &t : threads) t.join();
      _exit(0);
    }
    if (unshare(CLONE_NEWPID) != 0) _exit(3);
    const pid_t one = fork();
    if (one == 0) {
      // pid 1 takes no signal it has no handler for, the alarm's included;
      // and it goes when the process that waits for it does.
      signal(SIGALRM, [](int) { _exit(4); });
      alarm(kCallDeadlineSeconds);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (wait_for_go()) SendTagNow(out[1]);
      _exit(0);
    }
    int ws = 0;
    _exit(one > 0 && waitpid(one, &ws, 0) == one && WIFEXITED(ws) ? WEXITSTATUS(ws) : 5);
  }
  close(go[0]);
  close(out[1]);
  close(go[1]);
  std::vector<MakerRecord> recs;
  MakerRecord rec;
  pollfd p{out[0], POLLIN, 0};
  while (poll(&p, 1, static_cast<int>(kCallDeadlineSeconds + 30) * 1000) > 0 &&
         read(out[0], &rec, sizeof rec) == sizeof rec)
    recs.push_back(rec);
  close(out[0]);
  for (const pid_t pid : kids) {
    int ws = 0;
    if (waitpid(pid, &ws, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
    }
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0)
      *trouble += "a maker's process ended with wait status " + std::to_string(ws) + "; ";
  }
  return recs;
}

// Each way a key is spoiled, in turn.
void SpoilInTurn(int round) {
  switch (round % 3) {
    case 0:
      chmod(kKey, 0644);
      break;
    case 1:
      PutAside();
      fs::remove(kKey);
      fs::create_symlink(kAside, kKey);
      break;
    default:
      (void)truncate(kKey, MORVANE_LOCAL_TAG_SIZE - 1);
  }
}

struct MakersRow {
  const char *name;
  MakerKind kind;
  bool missing;  // else spoiled
  bool named;    // the makers' files named, as on a file system without unnamed ones
};
void PrintTo(const MakersRow &r, std::ostream *os) { *os << r.name; }

class KeyMakers : public TagKey, public ::testing::WithParamInterface<MakersRow> {};

// Makers that share a pid meet one missing or spoiled key: each that meets a
// key in place (a missing key is there for all once one maker put it there)
// tags with the one that stays; none says the key cannot be had; nothing is
// left beside the key.
TEST_P(KeyMakers, ThatShareAPidEndWithOneKey) {
  const MakersRow &row = GetParam();
  constexpr int kMakers = 8;
  inst::testing::SetNamedKeyFilesOnly(row.named);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    truncate(instcomm::install_log::CurrentName().c_str(), 0);
    if (row.missing) {
      ASSERT_EQ(unlink(kKey), 0);
    } else {
      SpoilInTurn(round);
    }
    std::string trouble;
    const auto recs = RunMakers(row.kind, kMakers, &trouble);
    EXPECT_EQ(trouble, "");
    ASSERT_EQ(recs.size(), static_cast<size_t>(kMakers));
    ASSERT_EQ(KeyFault(), "");
    const auto stays = TagNow(0);
    ASSERT_TRUE(stays);
    int tagged = 0;
    for (const MakerRecord &r : recs) {
      EXPECT_EQ(r.pid_one, row.kind == MakerKind::kPidNamespaces ? 1 : 0);
      if (r.tagged == 0) continue;
      ++tagged;
      EXPECT_TRUE(std::equal(stays->begin(), stays->end(), r.tag)) << "a tag under a key that did not stay";
    }
    // A spoiled key is replaced under a lock taken without waiting: makers
    // that meet the lock held and no key yet do without one this time.
    if (row.missing) {
      EXPECT_EQ(tagged, kMakers);
    } else {
      EXPECT_GE(tagged, 1);
    }
    EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
    EXPECT_EQ(OffLines(), std::vector<std::string>{});
    EXPECT_EQ(fs::hard_link_count(kKey), 1u);
    if (fs::exists(kAside)) {
      EXPECT_EQ(FileText(kAside), kAsideBytes);
    }
  }
}

const MakersRow kMakersRows[] = {
    {"ThreadsMissingKey", MakerKind::kThreads, true, false},
    {"ThreadsSpoiledKey", MakerKind::kThreads, false, false},
    {"PidNamespacesMissingKey", MakerKind::kPidNamespaces, true, false},
    {"PidNamespacesSpoiledKey", MakerKind::kPidNamespaces, false, false},
    {"ThreadsMissingKeyNamedFiles", MakerKind::kThreads, true, true},
    {"ThreadsSpoiledKeyNamedFiles", MakerKind::kThreads, false, true},
    {"PidNamespacesMissingKeyNamedFiles", MakerKind::kPidNamespaces, true, true},
    {"PidNamespacesSpoiledKeyNamedFiles", MakerKind::kPidNamespaces, false, true},
};
INSTANTIATE_TEST_SUITE_P(LdpathTagKey, KeyMakers, ::testing::ValuesIn(kMakersRows),
                         [](const ::testing::TestParamInfo<MakersRow> &i) { return std::string(i.param.name); });

// The bytes a killed maker drew for its key (and its file's name).
constexpr unsigned char kKilledBytes = 0xa5;

// Every file below /install holding the killed maker's key bytes, but for
// the key itself.
std::vector<std::string> CopiesOfTheKilledKey() {
  const std::string killed(MORVANE_LOCAL_TAG_SIZE, static_cast<char>(kKilledBytes));
  std::vector<std::string> out;
  for (const auto &f : fs::recursive_directory_iterator("/install")) {
    if (f.is_symlink() || !f.is_regular_file()) continue;
    if (f.path() != kKey && FileText(f.path()).find(killed) != std::string::npos) out.push_back(f.path());
  }
  return out;
}

std::atomic<inst::testing::KeyStage> g_kill_at;

struct KillRow {
  const char *name;
  bool named;
  inst::testing::KeyStage at;
  bool leaves_a_name;  // what the killed maker leaves before the next one
};
void PrintTo(const KillRow &r, std::ostream *os) { *os << r.name; }

class KilledMaker : public TagKey, public ::testing::WithParamInterface<KillRow> {};

// A maker killed with its key's bytes in its own file, or just after it put
// them in place: after the next maker's call no copy of those bytes is left
// but a key in place, with one name.
TEST_P(KilledMaker, LeavesNoCopyOfItsKeyAfterTheNextCall) {
  const KillRow &row = GetParam();
  ASSERT_EQ(unlink(kKey), 0);
  inst::testing::SetNamedKeyFilesOnly(row.named);
  g_kill_at = row.at;
  const pid_t pid = fork();
  if (pid == 0) {
    inst::testing::SetRandomBytes([](void *buf, size_t len, unsigned) -> ssize_t {
      memset(buf, kKilledBytes, len);
      return static_cast<ssize_t>(len);
    });
    inst::testing::SetKeyStageHook([](inst::testing::KeyStage s) {
      if (s == g_kill_at) raise(SIGKILL);
    });
    alarm(kCallDeadlineSeconds);
    (void)TagNow(1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << "the maker was not killed where asked: " << ws;
  EXPECT_EQ(LeftBesideTheKey().size(), row.leaves_a_name ? 1u : 0u);

  // The next maker, in a process of its own.
  inst::testing::SetNamedKeyFilesOnly(false);
  const auto next = InChild([] { return TagNow(1) ? 0u : 1u; });
  EXPECT_EQ(next, 0u);
  EXPECT_EQ(KeyFault(), "");
  EXPECT_EQ(fs::hard_link_count(kKey), 1u);
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
  EXPECT_EQ(CopiesOfTheKilledKey(), std::vector<std::string>{});
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
}

const KillRow kKillRows[] = {
    {"UnnamedFileWritten", false, inst::testing::KeyStage::kWritten, false},
    {"NamedFileWritten", true, inst::testing::KeyStage::kWritten, true},
    {"NamedFilePlaced", true, inst::testing::KeyStage::kPlaced, true},
};
INSTANTIATE_TEST_SUITE_P(LdpathTagKey, KilledMaker, ::testing::ValuesIn(kKillRows),
                         [](const ::testing::TestParamInfo<KillRow> &i) { return std::string(i.param.name); });

// A file of 32 bytes that an earlier release's maker left under its pid is
// removed by the first call of the next process that asks for the key.
TEST_F(TagKey, AnEarlierMakersLeftoverIsRemoved) {
  const std::string left = std::string(kKey) + ".4242";
  { std::ofstream(left, std::ios::binary) << std::string(MORVANE_LOCAL_TAG_SIZE, static_cast<char>(kKilledBytes)); }
  ASSERT_EQ(chmod(left.c_str(), 0600), 0);
  EXPECT_EQ(InChild([] { return TagNow(1) ? 0u : 1u; }), 0u);
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
  EXPECT_EQ(CopiesOfTheKilledKey(), std::vector<std::string>{});
}

// A name on the way to the key that is not a folder is named in the install
// log with what to do.
TEST_F(TagKey, AFileAtTheKeysFolderIsNamed) {
  truncate(instcomm::install_log::CurrentName().c_str(), 0);
  // In the child's own mount namespace: a fresh /install holding a file at
  // the folder's name.
  const auto got = InChild([] { return TagNow(1) ? 0u : 1u; },
                           [] {
                             return OwnMounts() && mount("tmpfs", "/install", "tmpfs", 0, nullptr) == 0 &&
                                    std::ofstream(kKeyDir).good();
                           });
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(OffLines(), std::vector<std::string>{
                            "Kept view owners are off: the local tag key /install/instdb/local-tag.key cannot be made: "
                            "/install/instdb is not a folder; remove it, and the next change of a load path makes the "
                            "key"});
}

// The install log, opened by a line of the test's own before descriptors run
// out, so that a line a call writes then is not lost with them.
void OpenTheInstallLog() { instcomm_log("tag key test: the install log is open\n"); }

// In a child: a limit on descriptors a few above the highest open, and every
// descriptor under it taken; the ones taken.
std::vector<int> TakeEveryDescriptor() {
  int highest = 0;
  for (const auto &f : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(f.path().filename()));
  rlimit lim{};
  std::vector<int> held;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return held;
  lim.rlim_cur = static_cast<rlim_t>(highest) + 9;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  return held;
}

void GiveBack(std::vector<int> *held) {
  for (const int fd : *held) close(fd);
  held->clear();
}

// A process at its descriptor limit, with threads taking and giving back
// every free descriptor while others ask for tags: its sound key is kept,
// every tag given is the key's, and the install log says nothing. A spoiled
// key waits for free descriptors, and is then replaced.
TEST_F(TagKey, AtItsDescriptorLimitAProcessKeepsItsSoundKeyAndReplacesASpoiledOneLater) {
  const auto sound = TagNow(0);
  ASSERT_TRUE(sound);
  struct stat made {};
  ASSERT_EQ(lstat(kKey, &made), 0);
  const std::string bytes = FileText(kKey);
  const auto got = InChild([&] {
    std::string trouble;
    // Looked at with descriptors to spare.
    auto kept = [&](const char *when, mode_t mode) {
      struct stat now {};
      if (lstat(kKey, &now) != 0 || now.st_ino != made.st_ino || (now.st_mode & 07777) != mode ||
          FileText(kKey) != bytes)
        trouble += std::string("the key was replaced or changed ") + when + "; ";
    };
    OpenTheInstallLog();
    auto held = TakeEveryDescriptor();
    if (held.empty()) return uint64_t{2};
    int tagged = 0;
    for (int call = 0; call < 3; ++call) tagged += TagNow(1) ? 1 : 0;
    GiveBack(&held);
    if (tagged != 0) trouble += "tagged with no descriptor free; ";
    kept("with no descriptor free", 0600);

    held = TakeEveryDescriptor();
    for (int i = 0; i < 4 && !held.empty(); ++i) {
      close(held.back());
      held.pop_back();
    }
    std::atomic<bool> go{false}, done{false};
    std::atomic<int> wrong{0}, started{0};
    std::vector<std::thread> churners, callers;
    // Every thread runs before the first descriptor is churned away: a
    // thread's start is no part of what is tried here (and the sanitizers'
    // check of its first call needs a descriptor of its own).
    for (int i = 0; i < 2; ++i)
      churners.emplace_back([&] {
        ++started;
        while (!go) std::this_thread::yield();
        while (!done) {
          std::vector<int> mine;
          for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) mine.push_back(fd);
          for (const int fd : mine) close(fd);
        }
      });
    for (int i = 0; i < 4; ++i)
      callers.emplace_back([&] {
        ++started;
        while (!go) std::this_thread::yield();
        for (int call = 0; call < 200; ++call) {
          const auto tag = TagNow(1);
          if (tag && *tag != *sound) ++wrong;
        }
      });
    while (started < 6) std::this_thread::yield();
    go = true;
    for (auto &t : callers) t.join();
    done = true;
    for (auto &t : churners) t.join();
    GiveBack(&held);
    if (wrong != 0) trouble += std::to_string(wrong) + " tags under another key; ";
    kept("while descriptors came and went", 0600);

    // Spoiled, with no descriptor free: kept as it is until there are.
    if (chmod(kKey, 0644) != 0) return uint64_t{2};
    held = TakeEveryDescriptor();
    tagged = TagNow(1) ? 1 : 0;
    GiveBack(&held);
    if (tagged != 0) trouble += "tagged under a spoiled key; ";
    kept("while spoiled, with no descriptor free", 0644);
    const auto fresh = TagNow(1);
    if (!fresh || *fresh == *sound || !KeyFault().empty())
      trouble += "the spoiled key was not replaced once descriptors were free; ";
    std::ofstream("/tmp/tag-key-trouble") << trouble;
    return uint64_t{trouble.empty() ? 0u : 1u};
  });
  EXPECT_EQ(got, 0u) << FileText("/tmp/tag-key-trouble");
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
  EXPECT_EQ(KeyFault(), "");
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
}

// In a child: user nobody, holding every lock it can take on the key's
// folder and on what is in it (each it can open), until release closes; how
// many it holds goes to held.
[[noreturn]] void HoldEveryLockAsNobody(int held, int release) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(kCallDeadlineSeconds);
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
  std::vector<int> fds;
  int locks = 0;
  auto hold = [&](const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    fds.push_back(fd);
    locks += flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
  };
  hold(kKeyDir);
  std::error_code ec;
  for (const auto &f : fs::directory_iterator(kKeyDir, ec)) hold(f.path());
  (void)!write(held, &locks, sizeof locks);
  char c;
  (void)!read(release, &c, 1);
  _exit(0);
}

// Another user holding every lock it can take in the key's folder keeps no
// spoiled key from being replaced: what a replacer locks only the key's owner
// can open.
TEST_F(TagKey, ASpoiledKeyIsReplacedThoughAnotherUserHoldsEveryLockItCanTake) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SpoilInTurn(round);
    int held[2], release[2];
    ASSERT_EQ(pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    fflush(nullptr);
    const pid_t holder = fork();
    if (holder == 0) {
      close(held[0]);
      close(release[1]);
      HoldEveryLockAsNobody(held[1], release[0]);
    }
    ASSERT_GT(holder, 0);
    close(held[1]);
    close(release[0]);
    int locks = 0;
    EXPECT_EQ(read(held[0], &locks, sizeof locks), static_cast<ssize_t>(sizeof locks));
    close(held[0]);
    EXPECT_GE(locks, 1);  // the folder's, at least
    EXPECT_EQ(InChild([] { return TagNow(1) ? 0u : 1u; }), 0u);
    EXPECT_EQ(KeyFault(), "");
    close(release[1]);
    int ws = 0;
    ASSERT_EQ(waitpid(holder, &ws, 0), holder);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  }
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
}

enum class Thing { kFile, kFifo, kDevice };

struct LeftoverRow {
  const char *name;
  const char *word;  // after "local-tag.key."
  Thing thing;
  bool taken;  // opened and removed
};

// The names in the key's folder that were opened, as its watch tells them.
std::set<std::string> OpenedNames(int watch) {
  std::set<std::string> out;
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (const char *at = buf; at < buf + n;) {
      const auto *event = reinterpret_cast<const inotify_event *>(at);
      if (event->len > 0) out.insert(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  return out;
}

const LeftoverRow kLeftoverRows[] = {
    {"ThisReleasesMakersFile", "0123456789abcdef", Thing::kFile, true},
    {"EarlierReleasesMakersFile", "4242", Thing::kFile, true},
    {"OperatorsBak", "bak", Thing::kFile, false},
    {"OperatorsOrig", "orig", Thing::kFile, false},
    {"OperatorsRpmsave", "rpmsave", Thing::kFile, false},
    {"OperatorsDated", "2026-12-18", Thing::kFile, false},
    {"OperatorsDatedAboveAnyPid", "20261218", Thing::kFile, false},
    {"UppercaseHex", "0123456789ABCDEF", Thing::kFile, false},
    {"FifoAtAMakersName", "fedcba9876543210", Thing::kFifo, false},
    {"DeviceAtAMakersName", "4343", Thing::kDevice, false},
};

// The first call of a process that may make the key clears the files that
// killed makers left: only a regular file at a name a maker makes is opened,
// and removed; an operator's copy of the key stays, and a FIFO or a device at
// a maker's name is neither opened nor removed. Every row's file stands at
// once, for one clearing.
TEST_F(TagKey, TheClearingOpensAndRemovesOnlyAMakersRegularFile) {
  const std::string killed(MORVANE_LOCAL_TAG_SIZE, static_cast<char>(kKilledBytes));
  auto path = [](const LeftoverRow &row) { return std::string(kKey) + "." + row.word; };
  for (const LeftoverRow &row : kLeftoverRows) {
    SCOPED_TRACE(row.name);
    switch (row.thing) {
      case Thing::kFile:
        std::ofstream(path(row), std::ios::binary) << killed;
        ASSERT_EQ(chmod(path(row).c_str(), 0600), 0);
        break;
      case Thing::kFifo:
        ASSERT_EQ(mkfifo(path(row).c_str(), 0600), 0);
        break;
      case Thing::kDevice:
        ASSERT_EQ(mknod(path(row).c_str(), S_IFCHR | 0600, makedev(1, 3)), 0) << strerror(errno);
        break;
    }
  }
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0) << strerror(errno);
  ASSERT_GE(inotify_add_watch(watch, kKeyDir, IN_OPEN), 0) << strerror(errno);
  EXPECT_EQ(InChild([] { return TagNow(1) ? 0u : 1u; }), 0u);
  const std::set<std::string> opened = OpenedNames(watch);
  close(watch);
  for (const LeftoverRow &row : kLeftoverRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(opened.count(fs::path(path(row)).filename()), row.taken ? 1u : 0u);
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(path(row), ec)), !row.taken);
    if (row.thing == Thing::kFile && !row.taken) {
      EXPECT_EQ(FileText(path(row)), killed);
    }
  }
  EXPECT_EQ(KeyFault(), "");
}

// CAP_DAC_READ_SEARCH in or out of the calling thread's effective set (from
// its permitted set); each change gives the thread new credentials.
bool SetReadSearch(bool on) {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  const uint32_t bit = 1u << CAP_DAC_READ_SEARCH;
  data[0].effective = on ? data[0].effective | bit : data[0].effective & ~bit;
  return syscall(SYS_capset, &head, data) == 0;
}

// Whether the kernel refuses to link a descriptor opened under other
// credentials without CAP_DAC_READ_SEARCH (newer kernels ask only then,
// older ones always), as the key's maker meets it below.
bool KernelAsksForTheCapability() {
  const int fd = open("/tmp", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool refused = SetReadSearch(false) &&
                       linkat(fd, "", AT_FDCWD, "/tmp/linked-by-descriptor", AT_EMPTY_PATH) != 0 && errno == ENOENT;
  close(fd);
  return SetReadSearch(true) && refused;
}

std::atomic<bool> g_drop_read_search{false};
std::atomic<int> g_named_placed{0};

// The stage hook of a maker whose way is watched: once its file is written
// (and open), the capability to link its descriptor is dropped when asked;
// a named file put in place is counted.
void NoteStage(inst::testing::KeyStage s) {
  if (s == inst::testing::KeyStage::kWritten && g_drop_read_search) (void)SetReadSearch(false);
  if (s == inst::testing::KeyStage::kPlaced) ++g_named_placed;
}

pid_t g_bindfs = -1;

// In a child: the key's folder a FUSE file system (bindfs of a fresh folder),
// which has no unnamed files, in the child's own mounts. Ready when the mount
// table says so; bindfs goes with the child.
bool KeyFolderWithoutUnnamedFiles() {
  constexpr char kBacking[] = "/tmp/key-folder-behind-fuse";
  if (!OwnMounts() || mkdir(kBacking, 0755) != 0) return false;
  // A change of the mount table is told on this from its opening on.
  const int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (mounts < 0) return false;
  g_bindfs = fork();
  if (g_bindfs == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("bindfs", "bindfs", "-f", kBacking, kKeyDir, static_cast<char *>(nullptr));
    _exit(127);
  }
  const int ended = g_bindfs > 0 ? static_cast<int>(syscall(SYS_pidfd_open, g_bindfs, 0)) : -1;
  bool up = false;
  while (ended >= 0) {
    struct statfs st {};
    if (statfs(kKeyDir, &st) == 0 && st.f_type == FUSE_SUPER_MAGIC) {
      up = true;
      break;
    }
    pollfd p[2] = {{mounts, POLLPRI, 0}, {ended, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) break;
  }
  close(mounts);
  if (ended >= 0) close(ended);
  return up;
}

void EndKeyFolderWithoutUnnamedFiles() {
  umount2(kKeyDir, MNT_DETACH);
  kill(g_bindfs, SIGKILL);
  waitpid(g_bindfs, nullptr, 0);
}

struct RouteRow {
  const char *name;
  bool (*in_child)();
  void (*after)();  // in the child, after its call
  bool named;       // the key put in place from a named file
};

const RouteRow kRouteRows[] = {
    {"UnnamedLinkedByItsDescriptor", [] { return true; }, nullptr, false},
    {"UnnamedLinkedThroughProc",
     [] {
       g_drop_read_search = true;
       return KernelAsksForTheCapability();
     },
     nullptr, false},
    {"NamedWithoutProc",
     [] {
       g_drop_read_search = true;
       return KernelAsksForTheCapability() && OwnMounts() && mount("tmpfs", "/proc", "tmpfs", 0, nullptr) == 0 &&
              !fs::exists("/proc/self");
     },
     nullptr, true},
    {"NamedOnAFileSystemWithoutUnnamedFiles", KeyFolderWithoutUnnamedFiles, EndKeyFolderWithoutUnnamedFiles, true},
};

// A missing key is made by each way the maker has, each chosen by what the
// kernel and the file system answer it: an unnamed file linked by its
// descriptor, else through /proc, else a named file; and a named file where
// the file system has no unnamed ones. Each ends with one sound key, with one
// name, nothing beside it.
TEST_F(TagKey, EachWayOfMakingAKeyIsTakenByTheRealDecision) {
  for (const RouteRow &row : kRouteRows) {
    SCOPED_TRACE(row.name);
    // Missing (the key of a row on a FUSE file system stayed in its child's
    // mounts).
    std::error_code ec;
    fs::remove(kKey, ec);
    ASSERT_FALSE(fs::exists(fs::symlink_status(kKey)));
    const auto got = InChild(
        [&] {
          uint64_t seen = TagNow(1) ? 1 : 0;
          if (g_named_placed > 0) seen |= 2;
          if (KeyFault().empty() && fs::hard_link_count(kKey) == 1 && LeftBesideTheKey().empty()) seen |= 4;
          if (row.after) row.after();
          return seen;
        },
        [&] {
          inst::testing::SetKeyStageHook(NoteStage);
          return row.in_child();
        });
    // 1: tagged; 2: by a named file; 4: one sound key, nothing beside it.
    EXPECT_EQ(got, 1u | 4u | (row.named ? 2u : 0u));
  }
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
}

// A maker killed once its named file is the key's second name leaves that
// name behind; in a process that cleared once already, its next call clears
// it, finding the key with two names. The maker goes the named way by the
// kernel's answers: its descriptor cannot be linked, and /proc is not there.
TEST_F(TagKey, ASecondNameLeftByAKilledMakerIsClearedWithinOneProcess) {
  ASSERT_TRUE(TagNow(1));  // this process's once, on a sound key
  ASSERT_EQ(unlink(kKey), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(kCallDeadlineSeconds);
    if (!OwnMounts() || mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) _exit(2);
    g_drop_read_search = true;
    inst::testing::SetKeyStageHook([](inst::testing::KeyStage s) {
      NoteStage(s);
      if (s == inst::testing::KeyStage::kPlaced) raise(SIGKILL);
    });
    (void)TagNow(1);
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL) << "the maker was not killed where asked: " << ws;
  ASSERT_EQ(LeftBesideTheKey().size(), 1u);
  ASSERT_EQ(fs::hard_link_count(kKey), 2u);

  EXPECT_TRUE(TagNow(1));
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
  EXPECT_EQ(fs::hard_link_count(kKey), 1u);
  EXPECT_EQ(KeyFault(), "");
  EXPECT_EQ(OffLines(), std::vector<std::string>{});
}

// A write of the key cut short by the file size limit goes on from where it
// stopped, and the write that fails says why; no key is taken as standing.
// The install log's line is cut by the same limit: the trace shows it.
TEST_F(TagKey, AShortWriteOfTheKeySaysWhatStoppedIt) {
  ASSERT_EQ(unlink(kKey), 0);
  const auto got = InChild([] {
    int trace[2];
    if (pipe2(trace, O_CLOEXEC | O_NONBLOCK) != 0 || dup2(trace[1], STDERR_FILENO) < 0) return uint64_t{8};
    g_inst_common_debug_verbosity_level = 2;
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{MORVANE_LOCAL_TAG_SIZE / 2, MORVANE_LOCAL_TAG_SIZE / 2};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return uint64_t{8};
    uint64_t seen = TagNow(1) ? 1 : 0;
    std::string text(65536, '\0');
    const ssize_t n = read(trace[0], text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (text.find("no local tag key made in /install/instdb/local-tag.key: File too large") == std::string::npos)
      seen |= 2;
    return seen;
  });
  // 1: tagged; 2: the trace does not say why.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(KeyFault(), "no key");
  EXPECT_EQ(LeftBesideTheKey(), std::vector<std::string>{});
}

int g_held_name = -1;

struct WordsRow {
  const char *name;
  void (*before)();    // in the test, on a sound key
  bool (*in_child)();  // what the child does before its call
  const char *log;     // the install log's line; nullptr: none
};
void PrintTo(const WordsRow &r, std::ostream *os) { *os << r.name; }

class KeyRefusals : public TagKey, public ::testing::WithParamInterface<WordsRow> {};

// What keeps a key from being made or replaced is told as it happened, and
// with a remedy only where the folder is to blame; one that passes (no
// descriptor free) is not told, and leaves the key as it stands. No tag is
// given, nothing is made, nothing removed.
TEST_P(KeyRefusals, AreToldAsTheyHappened) {
  const WordsRow &row = GetParam();
  row.before();
  struct stat before {};
  const bool was = lstat(kKey, &before) == 0;
  const auto got = InChild([] { return TagNow(1) ? 1u : 0u; }, row.in_child);
  if (g_held_name >= 0) close(g_held_name);
  g_held_name = -1;
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(OffLines(), row.log ? std::vector<std::string>{row.log} : std::vector<std::string>{});
  struct stat after {};
  EXPECT_EQ(lstat(kKey, &after) == 0, was);
  if (was) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

void MissingKey() { ASSERT_EQ(unlink(kKey), 0); }
void ReadableByOthers() { ASSERT_EQ(chmod(kKey, 0644), 0); }

// Every draw of the child's random pool gives kKilledBytes.
void SameBytesEveryDraw() {
  inst::testing::SetRandomBytes([](void *buf, size_t len, unsigned) -> ssize_t {
    memset(buf, kKilledBytes, len);
    return static_cast<ssize_t>(len);
  });
}

const WordsRow kWordsRows[] = {
    {"EveryNameDrawnTaken",
     // The one name the child draws, held by a maker that lives.
     [] {
       MissingKey();
       const std::string name = std::string(kKey) + ".a5a5a5a5a5a5a5a5";
       g_held_name = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
       ASSERT_GE(g_held_name, 0) << strerror(errno);
       ASSERT_EQ(flock(g_held_name, LOCK_EX | LOCK_NB), 0);
     },
     [] {
       inst::testing::SetNamedKeyFilesOnly(true);
       SameBytesEveryDraw();
       return true;
     },
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key cannot be made: 4 names drawn in a "
     "row for its maker's file were taken; the next change of a load path tries again"},
    {"MakersFileRemovedBeforeItsLink", MissingKey,
     [] {
       inst::testing::SetNamedKeyFilesOnly(true);
       inst::testing::SetKeyStageHook([](inst::testing::KeyStage s) {
         if (s != inst::testing::KeyStage::kWritten) return;
         for (const std::string &n : LeftBesideTheKey()) unlink((std::string(kKeyDir) + "/" + n).c_str());
       });
       return true;
     },
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key cannot be made: its folder or a file "
     "in it was removed meanwhile; the next change of a load path tries again"},
    {"ReplacersLockOfAnotherUser",
     [] {
       ReadableByOthers();
       const std::string lock = std::string(kKeyDir) + "/local-tag.lock";
       std::ofstream{lock};
       ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
       ASSERT_EQ(chown(lock.c_str(), 4321, 4321), 0);
     },
     nullptr,
     "Kept view owners are off: the local tag key /install/instdb/local-tag.key is open to its group or others (mode "
     "0644) and cannot be replaced: /install/instdb/local-tag.lock is owned by user 4321; remove it, and the next "
     "change of a load path replaces the key"},
    {"NoDescriptorFreeForAMissingKey", MissingKey,
     [] {
       OpenTheInstallLog();
       return !TakeEveryDescriptor().empty();
     },
     nullptr},
    {"NoDescriptorFreeForASpoiledKey", ReadableByOthers,
     [] {
       OpenTheInstallLog();
       return !TakeEveryDescriptor().empty();
     },
     nullptr},
};
INSTANTIATE_TEST_SUITE_P(LdpathTagKey, KeyRefusals, ::testing::ValuesIn(kWordsRows),
                         [](const ::testing::TestParamInfo<WordsRow> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ldpath_test
