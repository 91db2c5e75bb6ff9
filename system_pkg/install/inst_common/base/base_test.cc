#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/c_boundary.h"
#include "base/file_ops.h"
#include "base/octal_escape.h"
#include "base/regular_file.h"
#include "base/std_fds.h"
#include "base/trace_site.h"
#include "base/unique_fd.h"
#include "base/words.h"

namespace {

namespace fs = std::filesystem;

TEST(CallGuarded, MapsEachFailureToItsStatus) {
  EXPECT_EQ(inst::CallGuarded(1, 2, [] { return 7; }), 7);
  EXPECT_EQ(inst::CallGuarded(1, 2, []() -> int { throw std::bad_alloc(); }), 1);
  EXPECT_EQ(inst::CallGuarded(1, 2, []() -> int { throw std::runtime_error("x"); }), 2);
  EXPECT_EQ(inst::CallGuarded(1, 2, []() -> int { throw 42; }), 2);
  EXPECT_EQ(inst::CallGuarded(-1, []() -> int { throw std::bad_alloc(); }), -1);
  bool ran = false;
  inst::CallGuardedVoid([&] {
    ran = true;
    throw std::logic_error("dropped");
  });
  EXPECT_TRUE(ran);
}

// A thread cancelled while a guarded call waits unwinds through it: its
// destructors run and the join sees PTHREAD_CANCELED (a guard that swallowed
// the forced unwind would abort the process instead).
std::atomic<bool> g_entered{false};
std::atomic<bool> g_unwound{false};

void *CancelledBody(void *) {
  struct Mark {
    ~Mark() { g_unwound = true; }
  };
  const int r = inst::CallGuarded(1, 2, [] {
    Mark mark;
    g_entered = true;
    for (;;) inst::SleepCancellably(std::chrono::seconds(60));
    return 0;
  });
  return reinterpret_cast<void *>(static_cast<intptr_t>(r));
}

TEST(CallGuarded, CancelledThreadUnwinds) {
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, CancelledBody, nullptr), 0);
  while (!g_entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(pthread_cancel(t), 0);
  void *result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(g_unwound);
}

// Outside its waits a guarded body takes no cancel: a close, a cancellation
// point, runs in a destructor without ending the process; the call returns
// its result whole, and the next guarded call acts on the cancel as it starts,
// before its body runs. The caller's cancellation is back as it was.
struct HeldCancel {
  std::atomic<bool> in_body{false};
  std::atomic<bool> cancelled{false};
  int first = 0;
  bool second_ran = false;
  int state_after = -1;
};

void *BodyWithoutWaits(void *arg) {
  auto *h = static_cast<HeldCancel *>(arg);
  h->first = inst::CallGuarded(1, 2, [h] {
    struct Closes {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ~Closes() { close(fd); }
    } closes;
    h->in_body = true;
    while (!h->cancelled) std::this_thread::yield();
    pthread_testcancel();  // held off: no effect here
    return 7;
  });
  int state = -1;
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
  h->state_after = state;
  inst::CallGuardedVoid([h] { h->second_ran = true; });
  return nullptr;
}

TEST(CallGuarded, ACancelOutsideTheWaitsIsActedOnAsTheNextCallStarts) {
  HeldCancel h;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, BodyWithoutWaits, &h), 0);
  while (!h.in_body) std::this_thread::yield();
  ASSERT_EQ(pthread_cancel(t), 0);
  h.cancelled = true;
  void *result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(h.first, 7);
  EXPECT_EQ(h.state_after, PTHREAD_CANCEL_ENABLE);
  EXPECT_FALSE(h.second_ran);
}

// A caller that holds cancellation off itself has waits that take no cancel:
// its call sleeps on through a pending cancel and returns.
struct CallerHoldsOff {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> cancelled{false};
  bool returned = false;
};

void *SleepsWithCancelOff(void *arg) {
  auto *h = static_cast<CallerHoldsOff *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  inst::CallGuardedVoid([h] {
    h->sleeping = true;
    while (!h->cancelled) inst::SleepCancellably(std::chrono::milliseconds(1));
    inst::SleepCancellably(std::chrono::milliseconds(1));  // with the cancel pending
    h->returned = true;
  });
  return nullptr;
}

TEST(CallGuarded, AWaitTakesNoCancelForACallerThatHoldsCancelsOff) {
  CallerHoldsOff h;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, SleepsWithCancelOff, &h), 0);
  while (!h.sleeping) std::this_thread::yield();
  ASSERT_EQ(pthread_cancel(t), 0);
  h.cancelled = true;
  void *result = nullptr;
  ASSERT_EQ(pthread_join(t, &result), 0);
  EXPECT_NE(result, PTHREAD_CANCELED);
  EXPECT_TRUE(h.returned);
}

uint32_t SiteInLoop() { return INST_TRACE_SITE(); }

TEST(TraceSite, EachCallSiteHasItsOwnFixedId) {
  const uint32_t a = SiteInLoop();
  EXPECT_EQ(SiteInLoop(), a);  // the same site again
  const uint32_t b = INST_TRACE_SITE();
  const uint32_t c = INST_TRACE_SITE();
  const long c_line = __LINE__ - 1;
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(a, c);
  // Ids index the program's sites, so each one names its place.
  const auto *site = inst::trace::SiteAt(c);
  ASSERT_NE(site, nullptr);
  EXPECT_STREQ(fs::path(site->file).filename().c_str(), "base_test.cc");
  EXPECT_EQ(site->line, c_line);
  EXPECT_LT(c, inst::trace::SiteCount());
  std::set<std::pair<std::string, long>> places;
  for (size_t i = 0; i < inst::trace::SiteCount(); ++i) {
    const auto *s = inst::trace::SiteAt(i);
    EXPECT_TRUE(places.emplace(s->file, s->line).second) << s->file << ":" << s->line;
  }
}

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char *name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(RegularFileTest, ReadsRegularFilesWhole) {
  std::string big(100000, 'x');
  big[99999] = 'y';
  std::ofstream(Path("f")) << big;
  std::string out;
  EXPECT_EQ(inst::ReadRegularFile(Path("f").c_str(), out), 0);
  EXPECT_EQ(out, big);
  EXPECT_EQ(inst::ReadRegularFile(Path("f").c_str(), out, 1000), EFBIG);
  EXPECT_TRUE(out.empty());
  std::ofstream(Path("empty")).flush();
  EXPECT_EQ(inst::ReadRegularFile(Path("empty").c_str(), out), 0);
  EXPECT_EQ(inst::ReadRegularFile(Path("missing").c_str(), out), ENOENT);
}

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileAtOnce) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600),
            0);  // no writer: a blocking open would hang
  fs::create_directory(Path("dir"));
  struct Case {
    std::string path;
    int err;
  } cases[] = {{Path("fifo"), EINVAL}, {Path("dir"), EISDIR}, {"/dev/null", EINVAL}};
  for (const auto &c : cases) {
    errno = 0;
    EXPECT_FALSE(inst::OpenRegularFile(c.path.c_str()).valid()) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    std::string out;
    EXPECT_EQ(inst::ReadRegularFile(c.path.c_str(), out), c.err) << c.path;
    EXPECT_EQ(inst::RefusedAsRegularFile(c.path.c_str()), c.err) << c.path;
  }
  // A link to a regular file is followed unless the caller says otherwise.
  std::ofstream(Path("f")) << "data";
  fs::create_symlink(Path("f"), Path("link"));
  EXPECT_TRUE(inst::OpenRegularFile(Path("link").c_str()).valid());
  EXPECT_EQ(inst::RefusedAsRegularFile(Path("link").c_str()), 0);
  EXPECT_EQ(inst::RefusedAsRegularFile(Path("missing").c_str()), 0);
  EXPECT_FALSE(inst::OpenRegularFile(Path("link").c_str(), O_NOFOLLOW).valid());
}

// Files of the kernel's own file systems say they are regular, and some wait
// for an event when read (/proc/kmsg waits for the next kernel message, as
// root): refused at once, whether named or reached through a link. A file of
// the mount table that the kernel fills is refused the same way.
TEST_F(RegularFileTest, RefusesKernelFilesAtOnce) {
  fs::create_symlink("/proc/kmsg", Path("kmsg"));
  for (const std::string &path : {std::string("/proc/kmsg"), Path("kmsg"), std::string("/proc/self/mountinfo"),
                                  std::string("/sys/kernel/uevent_seqnum")}) {
    std::string out;
    alarm(60);  // a read that blocks ends the test program
    const int err = inst::ReadRegularFile(path.c_str(), out);
    alarm(0);
    // Not root: the kernel refuses /proc/kmsg itself.
    EXPECT_TRUE(err == EINVAL || (err == EPERM && geteuid() != 0)) << path << ": " << strerror(err);
    EXPECT_EQ(out, "") << path;
    EXPECT_EQ(inst::RefusedAsRegularFile(path.c_str()), EINVAL) << path;
  }
  std::ofstream(Path("f")) << "data";
  fs::create_symlink(Path("f"), Path("link"));
  std::string out;
  EXPECT_EQ(inst::ReadRegularFile(Path("link").c_str(), out), 0);
  EXPECT_EQ(out, "data");
}

// The RPM lead is looked for in a regular file itself: never through a link,
// never in a FIFO (whose open would wait for a writer), never past a short file.
TEST_F(RegularFileTest, RpmLeadOnlyInARegularFileItself) {
  const std::string lead("\xed\xab\xee\xdb", 4);
  std::ofstream(Path("pkg"), std::ios::binary) << lead << "rest of a package";
  std::ofstream(Path("lead"), std::ios::binary) << lead;
  std::ofstream(Path("short"), std::ios::binary) << lead.substr(0, 3);
  std::ofstream(Path("other"), std::ios::binary) << lead.substr(0, 3) + "\xdc" + "rest";
  std::ofstream(Path("empty")).flush();
  fs::create_symlink(Path("pkg"), Path("link"));
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  fs::create_directory(Path("dir"));
  const struct {
    const char *name;
    bool rpm;
  } rows[] = {{"pkg", true},   {"lead", true},  {"short", false}, {"other", false},  {"empty", false},
              {"link", false}, {"fifo", false}, {"dir", false},   {"missing", false}};
  for (const auto &r : rows) EXPECT_EQ(inst::HasRpmLead(Path(r.name)), r.rpm) << r.name;
}

// A relative path is named from the working directory; where that directory
// has no name any more there is no path, not one that names another place.
TEST_F(RegularFileTest, AbsolutePathsFromTheWorkingDirectory) {
  const std::string here = fs::canonical(dir_).string();
  ASSERT_EQ(chdir(here.c_str()), 0);
  const struct {
    std::string path, absolute;
  } rows[] = {{"/x/y", "/x/y"}, {"a b", here + "/a b"}, {"../c/", here + "/../c/"}, {"", here + "/"}};
  std::string out;
  for (const auto &r : rows) {
    EXPECT_EQ(inst::Absolute(r.path, out), 0) << r.path;
    EXPECT_EQ(out, r.absolute) << r.path;
  }
  fs::create_directory(Path("gone"));
  ASSERT_EQ(chdir(Path("gone").c_str()), 0);
  ASSERT_EQ(rmdir(Path("gone").c_str()), 0);
  EXPECT_EQ(inst::Absolute("a", out), ENOENT);
  EXPECT_EQ(out, "");
  EXPECT_EQ(inst::Absolute("/x", out), 0);
  EXPECT_EQ(out, "/x");
  ASSERT_EQ(chdir("/"), 0);
}

TEST(UniqueFd, ClosesOnceAndReportsClose) {
  inst::UniqueFd r, w;
  ASSERT_TRUE(inst::MakePipe(r, w));
  const int wfd = w.get();
  inst::UniqueFd moved(std::move(w));
  EXPECT_FALSE(w.valid());
  EXPECT_EQ(moved.get(), wfd);
  EXPECT_EQ(moved.Close(), 0);
  EXPECT_EQ(fcntl(wfd, F_GETFD), -1);  // closed
  EXPECT_EQ(moved.Close(), 0);         // nothing left to close
  char c;
  EXPECT_EQ(read(r.get(), &c, 1), 0);  // the writer is gone
}

// The plugs of closed standard descriptors, as a caller sees them. The test
// program's own 0, 1 and 2 are put aside while a case runs (nothing may print
// then), so each case notes what it found and is judged afterwards.
using Found = std::vector<std::string>;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

// A plug: a write fails, a read sees end of file.
bool IsPlug(int fd) {
  char c = 'x';
  return IsOpen(fd) && write(fd, &c, 1) < 0 && errno == EBADF && read(fd, &c, 1) == 0;
}

Found WithClosed(const std::vector<int> &closed, const std::function<void(Found &)> &body) {
  std::vector<std::pair<int, int>> aside;
  for (int fd : closed) {
    aside.emplace_back(fd, fcntl(fd, F_DUPFD_CLOEXEC, 10));
    close(fd);
  }
  Found found;
  body(found);
  for (const auto &[fd, kept] : aside) {
    if (kept >= 0) {
      dup2(kept, fd);
      close(kept);
    } else {
      close(fd);
    }
  }
  return found;
}

void Note(Found &found, bool ok, const std::string &what) {
  if (!ok) found.push_back(what);
}

TEST(StdFdsHeld, PlugsWhatIsClosedForTheCallOnly) {
  const Found found = WithClosed({0, 1, 2}, [](Found &f) {
    errno = 4321;
    {
      const inst::StdFdsHeld outer;
      Note(f, errno == 4321, "errno changed by the hold");
      for (int fd = 0; fd < 3; ++fd) Note(f, IsPlug(fd), "no plug at " + std::to_string(fd));
      const inst::UniqueFd opened(open("/dev/null", O_RDONLY | O_CLOEXEC));
      Note(f, opened.get() > 2, "a descriptor of the call took " + std::to_string(opened.get()));
      { const inst::StdFdsHeld nested; }
      Note(f, IsPlug(1), "a nested hold took the plugs away");
      errno = 4321;
    }
    Note(f, errno == 4321, "errno changed by the release");
    for (int fd = 0; fd < 3; ++fd) Note(f, !IsOpen(fd), std::to_string(fd) + " still taken after the call");
    const inst::UniqueFd next(open("/dev/null", O_RDONLY | O_CLOEXEC));
    Note(f, next.get() == 0, "the caller's next open took " + std::to_string(next.get()));
  });
  EXPECT_EQ(found, Found{});
}

// What the caller puts at a plugged number during a call is its own and stays.
TEST(StdFdsHeld, LeavesWhatTheCallerPutThere) {
  const Found found = WithClosed({2}, [](Found &f) {
    {
      const inst::StdFdsHeld held;
      const inst::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
      Note(f, dup2(null.get(), 2) == 2, "dup2 onto 2 failed");
    }
    Note(f, write(2, "x", 1) == 1, "the caller's own 2 was taken away");
  });
  EXPECT_EQ(found, Found{});
}

// Threads in calls share the plugs: they go when the last leaves. A child
// forked meanwhile keeps them only when its forking thread is in a call.
TEST(StdFdsHeld, PlugsStayWhileAnyThreadHoldsThem) {
  const Found found = WithClosed({1}, [](Found &f) {
    std::promise<void> held, leave;
    std::thread other([&] {
      const inst::StdFdsHeld hold;
      held.set_value();
      leave.get_future().wait();
    });
    held.get_future().wait();
    const auto forked_finds_1_open = [] {
      const pid_t pid = fork();
      if (pid == 0) _exit(IsOpen(1) ? 1 : 0);
      int status = 0;
      return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1;
    };
    Note(f, IsPlug(1), "no plug while the other thread holds one");
    Note(f, !forked_finds_1_open(), "a child forked outside a call kept the plug");
    {
      const inst::StdFdsHeld mine;
      Note(f, forked_finds_1_open(), "a child forked in a call lost the plug");
    }
    Note(f, IsPlug(1), "the plug went while the other thread still holds it");
    leave.set_value();
    other.join();
    Note(f, !IsOpen(1), "the plug stayed after the last hold");
  });
  EXPECT_EQ(found, Found{});
}

// The one word splitter reads words as a stream's >> does, for any bytes.
TEST(SplitWords, ReadsAsTheStreamDoes) {
  for (const std::string &text :
       {std::string(""), std::string(" \t\n"), std::string("a"), std::string("\va  b\tc\r\nd\f"),
        std::string("x\0y z", 5), std::string("\xff \x01")}) {
    std::istringstream in(text);
    std::vector<std::string> want;
    for (std::string w; in >> w;) want.push_back(w);
    EXPECT_EQ(inst::SplitWords(text), want) << text;
  }
}

// Escaped text is one line (one word with blanks escaped) and reads back to
// every byte it came from but NUL; a broken escape, an escape the writer never
// makes and a raw control byte are refused, not read as text.
TEST(OctalEscape, RoundTripsEveryByteAndRefusesBrokenEscapes) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  for (const bool blank_too : {false, true}) {
    const std::string e = inst::OctalEscaped(all, blank_too);
    EXPECT_EQ(e.find('\n'), std::string::npos);
    EXPECT_EQ(e.find(' ') == std::string::npos, blank_too);
    std::string back;
    ASSERT_TRUE(inst::OctalUnescape(e, &back));
    EXPECT_EQ(back, all);
  }
  EXPECT_EQ(inst::OctalEscaped("a\\b\tc d"), "a\\134b\\011c d");
  std::string out;
  for (const std::string &bad : std::vector<std::string>{"\\", "x\\01", "\\018", "\\400", "\\abc", "a\\000b", "\\101",
                                                         "\\200", "\\377", "a\nb", std::string("a\0b", 3), "a\177b"}) {
    EXPECT_FALSE(inst::OctalUnescape(bad, &out)) << inst::OctalEscaped(bad);
  }
}

}  // namespace
