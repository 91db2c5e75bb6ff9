// The local tag key that the kept view owners carry their tag under. A key
// that is there but not sound (a link, a FIFO, readable by others, another
// user's, the wrong size) is replaced by the next change call, so the call
// after it re-points only the changed packages; one that cannot be replaced
// (a folder, a read-only folder) leaves the farm a full read's and says so in
// the install log, once per call. Makers meeting one key at once, threads of
// one process or processes each pid 1 of its own pid namespace, end with one
// key, and a maker killed halfway leaves no copy of its key. Each call runs in
// a child process, so a call that waits fails its row instead of holding up
// the run.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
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

}  // namespace
}  // namespace ldpath_test
