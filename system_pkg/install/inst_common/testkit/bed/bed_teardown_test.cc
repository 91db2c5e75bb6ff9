// A bed leaves nothing behind, whichever way the process that holds it ends:
// no namespace (and so no veth or nft table in it), no process or descriptor
// in one of its namespaces, no storage folder, mount or shared-memory object.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed_gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

// Building and removing namespaces is slow on a busy machine: this only
// guards against a hang.
constexpr auto kWait = 180s;

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// What a bed has put on the machine, recorded while it stands.
struct Footprint {
  std::string name;
  fs::path storage;
  std::set<std::string> namespaces;  // "net:[INODE]" as /proc shows them
  std::set<uint64_t> cookies;        // the same namespaces, by cookie
};

// The cookie of the network namespace that `path` (a namespace file or a
// /proc link to one) refers to. Inode numbers of freed namespaces are reused at
// once; cookies never are.
std::optional<uint64_t> NetnsCookie(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<uint64_t> cookie;
  // setns changes only the calling thread, so a thread of its own does it.
  std::thread([&] {
    if (setns(fd, CLONE_NEWNET) != 0) return;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    uint64_t c = 0;
    socklen_t len = sizeof c;
    if (getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &c, &len) == 0) cookie = c;
    close(s);
  }).join();
  close(fd);
  return cookie;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

Footprint Capture(const std::string& name) {
  Footprint f;
  f.name = name;
  f.storage = "/var/tmp/netbed/" + name;
  std::ifstream storage("/run/netbed/" + name + "/storage");
  std::string line;
  if (std::getline(storage, line)) f.storage = line;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/run/netns", ec)) {
    if (!StartsWith(e.path().filename().string(), "nb-" + name + "-")) continue;
    struct stat st {};
    if (stat(e.path().c_str(), &st) == 0) f.namespaces.insert("net:[" + std::to_string(st.st_ino) + "]");
    if (auto cookie = NetnsCookie(e.path())) f.cookies.insert(*cookie);
  }
  return f;
}

std::string ReadLink(const fs::path& p) {
  std::error_code ec;
  auto target = fs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

// Everything of the bed still on the machine, one line each.
std::vector<std::string> Leftovers(const Footprint& f) {
  std::vector<std::string> left;
  std::error_code ec;
  const std::string ns_prefix = "nb-" + f.name + "-";
  for (auto& e : fs::directory_iterator("/run/netns", ec)) {
    if (StartsWith(e.path().filename().string(), ns_prefix)) left.push_back("namespace " + e.path().string());
  }
  if (fs::exists("/run/netbed/" + f.name)) left.push_back("state folder");
  if (fs::exists(f.storage)) left.push_back("storage folder " + f.storage.string());
  for (auto& e : fs::directory_iterator("/dev/shm", ec)) {
    if (StartsWith(e.path().filename().string(), ns_prefix)) left.push_back("shared memory " + e.path().string());
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + f.storage.string() + "/") != std::string::npos) left.push_back("mount " + line);
  }
  // A namespace lives on while a process is in it or holds a descriptor of it.
  auto ours = [&f](const fs::path& link) {
    if (!f.namespaces.count(ReadLink(link))) return false;
    auto cookie = NetnsCookie(link);
    return cookie && f.cookies.count(*cookie) != 0;
  };
  for (auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string pid = proc.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ours(proc.path() / "ns" / "net")) left.push_back("process " + pid + " inside");
    std::error_code fd_ec;
    for (auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      if (ours(fd.path())) left.push_back("descriptor in process " + pid);
    }
  }
  return left;
}

// Runs a program beside the bed (not in a card) to the end.
std::pair<int, std::string> RunHere(const std::vector<std::string>& argv) {
  auto proc = testbed::StartLocal(argv, testbed::StartOptions().MergeStderr());
  int code = proc->Wait(kWait);
  while (proc->ReadLine(kWait)) {
  }
  return {code, Join(proc->Output())};
}

std::string UniqueName(const char* tag) {
  static int counter = 0;
  return std::string(tag) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

TEST(BedTeardown, BedGoesWithEverythingInItAtTheEndOfItsScope) {
  TESTBED_SKIP_IF_UNSUPPORTED();
  std::unique_ptr<testbed::CardProcess> sleeper;  // outlives the bed on purpose
  Footprint f;
  {
    testbed::Bed bed(2);
    sleeper = bed.Start(0, {"sleep", "1000"});
    bed.SetLoss(1, 10, testbed::Direction::kBoth);
    fs::path small = bed.MountTmpfs(1, "1M");
    // A card can be given a disk that fills up.
    auto [code, out] = bed.Run(1, {"sh", "-c", "head -c 2097152 /dev/zero > " + (small / "big").string()});
    EXPECT_NE(code, 0);
    EXPECT_THAT(Join(out), HasSubstr("No space left on device"));
    f = Capture(bed.name());
    ASSERT_EQ(f.namespaces.size(), 3u);
    ASSERT_EQ(f.cookies.size(), 3u);
    auto [nft_code, rules] = bed.Run(1, {"nft", "list", "table", "netdev", "netbed"});
    EXPECT_EQ(nft_code, 0);
    EXPECT_THAT(Join(rules), HasSubstr("numgen random mod 100 < 10 drop"));
    EXPECT_THAT(Leftovers(f), Contains(HasSubstr("inside")));
  }
  EXPECT_THAT(Leftovers(f), IsEmpty());
  // The bed took down the process still running in it.
  EXPECT_EQ(sleeper->Wait(kWait), 128 + SIGKILL);
}

// How the process that holds a bed ends: a command on its stdin or a signal.
struct Ending {
  const char* name;
  const char* command;
  int signal;
  int exit_code;
  bool needs_reap;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class BedHolderEndTest : public ::testing::TestWithParam<Ending> {};

TEST_P(BedHolderEndTest, LeavesNothingBehind) {
  TESTBED_SKIP_IF_UNSUPPORTED();
  const Ending& e = GetParam();
  auto holder = testbed::StartLocal({BED_HOLDER_PATH}, testbed::StartOptions().MergeStderr().StdinPipe());
  ASSERT_TRUE(holder->WaitFor("ready", kWait)) << Join(holder->Output());
  std::string name, child;
  for (auto& line : holder->Output()) {
    if (StartsWith(line, "bed ")) name = line.substr(4);
    if (StartsWith(line, "child ")) child = line.substr(6);
  }
  ASSERT_FALSE(name.empty());
  Footprint f = Capture(name);
  ASSERT_EQ(f.namespaces.size(), 2u);
  ASSERT_EQ(f.cookies.size(), 2u);
  std::vector<std::string> before = Leftovers(f);
  EXPECT_THAT(before, Contains("process " + child + " inside"));
  EXPECT_THAT(before, Contains(HasSubstr("mount ")));
  EXPECT_THAT(before, Contains(HasSubstr("shared memory ")));

  if (e.command != nullptr) {
    holder->WriteStdin(std::string(e.command) + "\n");
  } else {
    holder->Signal(e.signal);
  }
  EXPECT_EQ(holder->Wait(kWait), e.exit_code) << Join(holder->Output());

  // Nothing in the process could run; the next reap removes the bed (or a
  // reap of another test's bed has already).
  if (e.needs_reap) testbed::ReapStale();
  EXPECT_THAT(Leftovers(f), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Endings, BedHolderEndTest,
                         ::testing::Values(Ending{"Return", "return", 0, 0, false}, Ending{"Exit", "exit", 0, 3, false},
                                           Ending{"Abort", "abort", 0, 128 + SIGABRT, false},
                                           Ending{"UncaughtException", "throw", 0, 128 + SIGABRT, false},
                                           Ending{"Sigterm", nullptr, SIGTERM, 128 + SIGTERM, false},
                                           Ending{"Sigint", nullptr, SIGINT, 128 + SIGINT, false},
                                           Ending{"Sigkill", nullptr, SIGKILL, 128 + SIGKILL, true}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// `netbed up` interrupted half-way: a signal it can catch removes what it
// built; SIGKILL (to it and the command it runs) leaves a stale bed for reap.
class NetbedUpInterruptedTest : public ::testing::TestWithParam<int> {};

TEST_P(NetbedUpInterruptedTest, LeavesNothingBehind) {
  TESTBED_SKIP_IF_UNSUPPORTED();
  const int sig = GetParam();
  std::string name = UniqueName("u");
  // setsid: the script leads a process group, so SIGKILL reaches the ip it runs too.
  auto up =
      testbed::StartLocal({"setsid", testbed::ScriptPath(), "up", name, "10"}, testbed::StartOptions().MergeStderr());
  // Wait until part of the bed stands.
  const fs::path second_card = "/run/netns/nb-" + name + "-c1";
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!fs::exists(second_card) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(fs::exists(second_card)) << Join(up->Output());
  Footprint f = Capture(name);
  if (sig == SIGKILL) {
    kill(-up->pid(), SIGKILL);
  } else {
    up->Signal(sig);
  }
  EXPECT_EQ(up->Wait(kWait), 128 + sig) << Join(up->Output());
  if (sig == SIGKILL) testbed::ReapStale();
  Footprint late = Capture(name);
  f.namespaces.merge(late.namespaces);
  f.cookies.merge(late.cookies);
  EXPECT_THAT(Leftovers(f), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, NetbedUpInterruptedTest, ::testing::Values(SIGTERM, SIGINT, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// A bed whose state was lost (a down killed half-way, a hand that removed it):
// its namespaces and its storage, with a tmpfs mounted in it, are still found.
TEST(NetbedScript, ReapRemovesWhatABedWithoutStateLeftBehind) {
  TESTBED_SKIP_IF_UNSUPPORTED();
  const std::string script = testbed::ScriptPath();
  std::string name = UniqueName("r");
  auto [up_code, up_out] = RunHere({script, "up", name, "2"});
  ASSERT_EQ(up_code, 0) << up_out;
  auto [tmpfs_code, tmpfs_out] = RunHere({script, "tmpfs", name, "1", "1M"});
  ASSERT_EQ(tmpfs_code, 0) << tmpfs_out;
  Footprint f = Capture(name);
  ASSERT_EQ(f.cookies.size(), 3u);
  fs::remove_all("/run/netbed/" + name);
  testbed::ReapStale();
  EXPECT_THAT(Leftovers(f), IsEmpty());
}

// The parent of a process, from /proc/PID/stat; 0 when it is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto end = line.rfind(") ");
  if (end == std::string::npos) return 0;
  std::istringstream rest(line.substr(end + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Whether a child of `parent` waits in /proc/locks for a lock on inode `ino`.
bool ChildWaitsForLock(pid_t parent, ino_t ino) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, arrow, kind, mode, access, where;
    pid_t pid = 0;
    if (!(fields >> id >> arrow) || arrow != "->") continue;
    if (!(fields >> kind >> mode >> access >> pid >> where)) continue;
    if (where.ends_with(":" + std::to_string(ino)) && ParentOf(pid) == parent) return true;
  }
  return false;
}

// A reap that judged a bed stale and then waited for another down of it must
// not remove the live bed that took the name meanwhile (its owner's pid reused).
TEST(NetbedScript, ReapLeavesTheLiveBedThatTookAStaleBedsName) {
  TESTBED_SKIP_IF_UNSUPPORTED();
  const std::string script = testbed::ScriptPath();
  const std::string name = UniqueName("s");
  const fs::path dir = "/run/netbed/" + name;
  fs::create_directories(dir);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Locked before it names an owner, so no other test's reap takes it first.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  std::ofstream(dir / "cards") << "1\n";
  // This process, with a start time it never had: an owner that died.
  std::ofstream(dir / "owner") << getpid() << " 1\n";

  auto reap = testbed::StartLocal({script, "reap"}, testbed::StartOptions().MergeStderr());
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!ChildWaitsForLock(reap->pid(), st.st_ino) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(ChildWaitsForLock(reap->pid(), st.st_ino)) << Join(reap->Output());

  // The stale bed goes; a live one of the same name comes up.
  fs::remove_all(dir);
  auto [up_code, up_out] = RunHere({script, "up", name, "1", "--owner", std::to_string(getpid())});
  ASSERT_EQ(up_code, 0) << up_out;
  Footprint f = Capture(name);
  ASSERT_EQ(f.namespaces.size(), 2u);
  close(fd);
  EXPECT_EQ(reap->Wait(kWait), 0) << Join(reap->Output());

  EXPECT_TRUE(fs::exists(dir / "cards"));
  auto [exec_code, exec_out] = RunHere({script, "exec", name, "0", "true"});
  EXPECT_EQ(exec_code, 0) << exec_out;
  auto [down_code, down_out] = RunHere({script, "down", name});
  EXPECT_EQ(down_code, 0) << down_out;
  EXPECT_THAT(Leftovers(f), IsEmpty());
}

TEST(NetbedScript, RefusesWhatWouldBreakABedAndGoesDownTwice) {
  TESTBED_SKIP_IF_UNSUPPORTED();
  const std::string script = testbed::ScriptPath();
  std::string name = UniqueName("m");
  auto [up_code, up_out] = RunHere({script, "up", name, "1"});
  ASSERT_EQ(up_code, 0) << up_out;
  Footprint f = Capture(name);

  struct Refused {
    std::vector<std::string> args;
    const char* says;
  };
  const Refused refused[] = {
      {{"up", name, "1"}, "exists"},
      {{"up", "bad-name", "1"}, "bad bed name"},
      {{"up", name + "x", "0"}, "card count"},
      {{"loss", name, "1", "10"}, "no card '1'"},
      {{"loss", name, "0", "101"}, "loss must be 0..100"},
      {{"loss", name, "0", "10", "sideways"}, "usage"},
      {{"tmpfs", name, "0", "1M", ".."}, "bad folder name"},
      {{"exec", "nothere", "0", "true"}, "no bed named"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> argv = {script};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto [code, out] = RunHere(argv);
    EXPECT_NE(code, 0) << Join(r.args);
    EXPECT_THAT(out, HasSubstr(r.says)) << Join(r.args);
  }
  // The refused second `up` left the first bed standing.
  auto [exec_code, exec_out] = RunHere({script, "exec", name, "0", "sh", "-c", "echo $NETBED_ADDR"});
  EXPECT_EQ(exec_code, 0);
  EXPECT_EQ(exec_out, "198.18.0.10\n");

  for (int i = 0; i < 2; ++i) {
    auto [code, out] = RunHere({script, "down", name});
    EXPECT_EQ(code, 0) << out;
    EXPECT_THAT(Leftovers(f), IsEmpty());
  }
}

}  // namespace
