/*
 * Finds what cancelled calls leave behind by comparing two snapshots of /proc, one from before the
 * rounds and one from after. CurrentHoldings sorts descriptors and child pids, which the set
 * difference in Added and the search in Targets depend on. RunCancelRounds creates, cancels and
 * joins one thread per round, so rounds never overlap and both snapshots are taken with no looping
 * thread alive. Leftovers are turned into text and compared with "", so a failure names them.
 */
#include "cancel_rounds.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace inst_test {
namespace {

// The listing needs a descriptor of its own, which shows up in it. It is left out because it is
// closed again before the result is used.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int own = dirfd(d);
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// /proc/<pid>/stat, or "" for a process that ended between the listing and
// the read: its read fails (ESRCH), which a stream would throw on.
std::string ProcStat(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[4096];
  const ssize_t n = read(fd, text, sizeof text);
  close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
}

// Processes whose parent is this one, read from /proc/<pid>/stat ("pid (comm)
// state ppid ...": the name may hold spaces and parentheses, so after the last
// ')').
std::vector<pid_t> Children() {
  std::vector<pid_t> kids;
  const pid_t self = getpid();
  DIR *d = opendir("/proc");
  if (d == nullptr) return kids;
  while (const dirent *e = readdir(d)) {
    char *end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    // Keeps wholly numeric names only: "self" has no leading digits, and a name like "12x" leaves
    // end at the 'x'.
    if (end == e->d_name || *end != '\0') continue;
    const std::string stat = ProcStat(static_cast<pid_t>(pid));
    const size_t close = stat.rfind(')');
    // Also drops a process that has ended meanwhile, since its empty text has no ')'.
    if (close == std::string::npos) continue;
    // For "7 (a) b) S 42 ..." this leaves " S 42 ...", so state is "S" and ppid is 42.
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == self) kids.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  std::sort(kids.begin(), kids.end());
  return kids;
}

// What each descriptor is open on, read as it is listed: one a thread closes
// right after is still named.
std::string Targets(const Holdings &h, const std::vector<int> &fds) {
  std::string s;
  for (int fd : fds) {
    // The position of fd in descriptors is also its position in targets, so fds must be taken from
    // this same snapshot.
    const auto at = std::lower_bound(h.descriptors.begin(), h.descriptors.end(), fd);
    const size_t i = static_cast<size_t>(at - h.descriptors.begin());
    s += (s.empty() ? "" : " ") + std::to_string(fd) + " (" + (i < h.targets.size() ? h.targets[i] : "") + ")";
  }
  return s;
}

// Both lists must be ascending. With {3, 5} before and {3, 8} after the result is {8}: a value
// that went away is not reported.
std::vector<int> Added(const std::vector<int> &before, const std::vector<int> &after) {
  std::vector<int> out;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

// Has no way out but cancellation. Under the default deferred type the thread ends only at a
// cancellation point inside the call, so a call without one would keep pthread_join waiting. The
// function is borrowed and must live until the join.
void *LoopOnCall(void *arg) {
  const auto *call = static_cast<const std::function<void()> *>(arg);
  for (;;) (*call)();
  return nullptr;
}

}  // namespace

void PrintTo(const CancelCase &c, std::ostream *os) { *os << c.name; }

Holdings CurrentHoldings() {
  Holdings h{OpenDescriptors(), Children(), {}};
  for (int fd : h.descriptors) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it. A failed
    // read still appends "", which keeps targets in step with descriptors.
    if (readlink(link.c_str(), target, sizeof target - 1) < 0) target[0] = '\0';
    h.targets.emplace_back(target);
  }
  return h;
}

void RunCancelRounds(const CancelCase &c) {
  unsigned seed;
  if (const char *s = getenv("INST_TEST_SEED")) {
    seed = static_cast<unsigned>(strtoul(s, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  SCOPED_TRACE(c.name + ", seed " + std::to_string(seed) + " (INST_TEST_SEED repeats it)");
  std::mt19937 draw(seed);
  std::uniform_int_distribution<long> delay(0, c.most_delay.count());

  // A first call uncancelled: what the libraries keep open for good (the
  // install log) is open before the count.
  c.call();
  const Holdings before = CurrentHoldings();
  int not_cancelled = 0;
  for (int round = 0; round < c.rounds; ++round) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, LoopOnCall, const_cast<std::function<void()> *>(&c.call)), 0);
    // The delay may be 0, so a cancel can arrive before the first call has begun.
    std::this_thread::sleep_for(std::chrono::microseconds(delay(draw)));
    ASSERT_EQ(pthread_cancel(t), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(t, &result), 0);
    // Counted rather than asserted, so the remaining rounds still run.
    if (result != PTHREAD_CANCELED) ++not_cancelled;
    if (c.whole) {
      const std::string wrong = c.whole();
      ASSERT_EQ(wrong, "") << "after round " << round;
    }
  }
  EXPECT_EQ(not_cancelled, 0);
  // Has to come before the second snapshot, or work still in progress would be counted as left
  // behind.
  if (c.settle) c.settle();
  const Holdings after = CurrentHoldings();
  EXPECT_EQ(Targets(after, Added(before.descriptors, after.descriptors)), "") << "descriptors left open";
  std::vector<int> kids_before(before.children.begin(), before.children.end());
  std::vector<int> kids_after(after.children.begin(), after.children.end());
  std::string kids;
  for (int pid : Added(kids_before, kids_after)) {
    const std::string stat = ProcStat(pid);
    // Keeps the pid, name and state: "7 (a) S 42" becomes "7 (a) S". For a child gone by now the
    // text is empty, npos + 3 wraps to 2, and the newline alone still fails the check.
    kids += stat.substr(0, stat.find(')') + 3) + "\n";
  }
  EXPECT_EQ(kids, "") << "children left";
  if (c.leftovers) {
    std::string left;
    for (const std::string &p : c.leftovers()) left += p + "\n";
    EXPECT_EQ(left, "") << "left behind";
  }
}

}  // namespace inst_test
