/*
 * Builds test beds, each a set of network namespaces, by running the netbed script, and starts
 * processes inside them. A Bed that owns its namespaces registers its name before running "up" and
 * drops it after "down". Exit and the caught signals walk the same table, so a bed is also removed
 * when no destructor runs. Bed::Start and StartLocal both go through Launcher, which forks,
 * prepares the child and reports a failed start as a BedError. The resulting CardProcess owns the
 * child: a reader thread moves its output into lines_ under mu_, while Wait and Kill reap it and
 * keep the exit code in status_.
 */
#include "testbed.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#ifndef NETBED_SCRIPT_PATH
#error "NETBED_SCRIPT_PATH must name testkit/bed/netbed"
#endif

extern char** environ;

namespace testbed {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kStateRoot = "/run/netbed/";
// These signals get the cleanup handler here, and are set back to their default action in the
// processes this code starts.
constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// Reads errno, so it must be called before anything else can change it; callers holding a saved
// code put it back into errno first.
std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Folds a wait status into one number as a shell does: exit code 3 gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137. A status that is neither gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Beds this process owns, kept where a signal handler can read them without
// allocating or locking.
constexpr size_t kMaxOwned = 32;
// A slot goes from kFree to kFilling to kUsed and back to kFree. kFilling marks a name still being
// written, which the signal handler must not read.
enum SlotState : int { kFree, kFilling, kUsed };
struct OwnedSlot {
  std::atomic<int> state{kFree};
  // Generated names are "t", the pid, "_" and a counter, at most 22 characters for 32-bit values,
  // so they fit without being cut.
  char name[48] = {};
};
std::array<OwnedSlot, kMaxOwned> g_owned;
// Zero until InstallCleanup runs; it matches no real process, so cleanup does nothing before then.
pid_t g_owner_pid = 0;
// Indexed by signal number; filled when the handlers are installed and read back by OnFatalSignal.
struct sigaction g_previous[NSIG];

// Runs `netbed down NAME` for every owned bed. Only async-signal-safe calls:
// a raw clone (no fork handlers, no sanitizer hooks), execve and waitpid.
void DownOwnedBeds() {
  // A fork copies the slot table, the handlers and the atexit entry. Without this test a child
  // that exits would remove the beds its parent is still using.
  if (getpid() != g_owner_pid) return;  // a forked child owns nothing
  for (auto& slot : g_owned) {
    if (slot.state.load() != kUsed) continue;
    char sub[] = "down";
    char script[] = NETBED_SCRIPT_PATH;
    char* args[] = {script, sub, slot.name, nullptr};
    long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      // Inside a handler the current signal is blocked, and a blocked mask survives execve, so the
      // script would otherwise start unable to receive it.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null_fd = open("/dev/null", O_WRONLY);
      // Only stdout is silenced; messages on stderr still reach the terminal or log.
      if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
      execve(script, args, environ);
      _exit(127);
    }
    if (pid > 0) {
      int status = 0;
      // Waiting here keeps the process alive until the bed is gone, and takes the beds down one
      // after another.
      while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
      }
    }
    // Freed whatever the script returned, so a later pass, such as the atexit call, does not try
    // the same bed again.
    slot.state.store(kFree);
  }
}

// Removes the beds, then lets the process meet the signal as it would have without this handler,
// so its parent still sees the real cause of death.
void OnFatalSignal(int sig) {
  int saved = errno;
  DownOwnedBeds();
  // The signal is redelivered with the previous disposition once this returns.
  sigaction(sig, &g_previous[sig], nullptr);
  // The signal is blocked while its own handler runs, so it stays pending and strikes after the
  // return, which is why errno can still be restored below.
  raise(sig);
  errno = saved;
}

void InstallCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before any handler is installed, because DownOwnedBeds compares against it.
    g_owner_pid = getpid();
    for (int sig : kCaughtSignals) {
      struct sigaction sa {};
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      // The disposition drops to the default on entry to the handler; the saved one is put back
      // only after the beds are down.
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, &g_previous[sig]);
    }
    std::atexit(DownOwnedBeds);
  });
}

// Claims a slot with a compare-and-swap, so two threads creating beds cannot take the same one. A
// 33rd bed alive at the same time finds no free slot and throws.
void Own(const std::string& name) {
  for (auto& slot : g_owned) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
    std::snprintf(slot.name, sizeof slot.name, "%s", name.c_str());
    // Stored after the name is complete; a signal arriving earlier sees kFilling and skips the
    // slot.
    slot.state.store(kUsed);
    return;
  }
  throw BedError("too many beds in one process");
}

void Disown(const std::string& name) {
  for (auto& slot : g_owned) {
    if (slot.state.load() == kUsed && name == slot.name) slot.state.store(kFree);
  }
}

struct ScriptResult {
  int code;
  std::string output;
};

// Runs the script with `args`, capturing stdout and stderr together.
ScriptResult RunScript(const std::vector<std::string>& args) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile. The copies made by
  // dup2 on stdout and stderr do not carry the flag, so the script keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) throw BedError(ErrnoText("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  // Exec resets handlers by itself but keeps ignored signals ignored, so the defaults are asked
  // for explicitly.
  for (int sig : kCaughtSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> all = {ScriptPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Points into the strings of "all", which must not change or go away until posix_spawn has
  // returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go before the read loop; while it is open, read never reports
  // the end of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // posix_spawn returns its error code instead of setting errno, and ErrnoText reads errno.
    errno = rc;
    throw BedError(ErrnoText("cannot run " + ScriptPath()));
  }
  std::string out;
  char buf[4096];
  // Output is drained before waitpid, since a script that filled the pipe would block and never
  // exit.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {DecodeStatus(status), out};
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string s = "netbed";
  for (auto& a : args) s += " " + a;
  return s;
}

// Runs the script and throws with its output when it fails.
std::string Script(const std::vector<std::string>& args) {
  // RunScript hands back the exit code for callers that must carry on after a failure; here a
  // non-zero code becomes an exception carrying the full command and its output.
  ScriptResult r = RunScript(args);
  if (r.code != 0) {
    throw BedError(JoinArgs(args) + " failed (exit " + std::to_string(r.code) + "): " + r.output);
  }
  return r.output;
}

// Throws for a missing or empty file, so callers never take an absent value for an empty one.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) throw BedError("cannot read " + path);
  return line;
}

}  // namespace

// An empty string means beds can be built; otherwise the text is the reason, which the Bed
// constructor throws.
std::string Unsupported() {
  if (geteuid() != 0) {
    return "needs root to build network namespaces (running as uid " + std::to_string(geteuid()) + ")";
  }
  return {};
}

std::string ScriptPath() { return NETBED_SCRIPT_PATH; }

std::string ReapStale() { return Script({"reap"}); }

std::string ListBeds() { return Script({"list"}); }

// ---- CardProcess ----

CardProcess::CardProcess(int card, pid_t pid, int out_fd, int in_fd)
    : card_(card), pid_(pid), out_fd_(out_fd), in_fd_(in_fd) {
  // May fail and leave -1, in which case Wait falls back to short sleeps.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // Lets the destructor wake the reader while it is blocked in poll.
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    int err = errno;
    Kill();
    close(out_fd_);
    if (in_fd_ >= 0) close(in_fd_);
    if (pidfd_ >= 0) close(pidfd_);
    errno = err;
    throw BedError(ErrnoText("eventfd"));
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

CardProcess::~CardProcess() {
  // status_ is set only once the child has been reaped, so a process still running, or exited but
  // never waited for, is killed and collected here.
  if (!status_) Kill();
  uint64_t one = 1;
  // Descendants of the process may still hold the output pipe open, so its end might never come;
  // this wakes the reader regardless.
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // The reader also ends at the pipe's end; nothing else to do.
  }
  // Joined before the descriptors are closed, so the reader never polls a number that has been
  // closed or reused.
  if (reader_.joinable()) reader_.join();
  close(stop_fd_);
  close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

// Runs on the reader thread. It cuts the byte stream into lines: after reading "ab\ncd", "ab" is
// published and "cd" waits in partial for the rest.
void CardProcess::ReadLoop() {
  std::string partial;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A stop request wins over pending output, so anything still unread in the pipe is dropped.
    if (r < 0 || (p[1].revents & POLLIN)) break;
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    std::vector<std::string> done;
    size_t start = 0;
    for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      done.push_back(partial.substr(start, nl - start));
    }
    partial.erase(0, start);
    // The lock is taken once per read, and only when a whole line is ready; partial belongs to
    // this thread alone.
    if (!done.empty()) {
      std::lock_guard lock(mu_);
      for (auto& l : done) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Text after the last newline still counts as a line, so a final message without one is not
  // lost.
  if (!partial.empty()) lines_.push_back(partial);
  // Set on every way out of the loop, so callers blocked in ReadLine wake at once and not at their
  // time-out.
  eof_ = true;
  cv_.notify_all();
}

// Hands out lines in order by moving next_. Lines already stored are delivered even after the end
// of output; nullopt means either time-out or end, without telling which.
std::optional<std::string> CardProcess::ReadLine(milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [this] { return next_ < lines_.size() || eof_; });
  if (next_ < lines_.size()) return lines_[next_++];
  return std::nullopt;
}

// Consumes lines up to and including the match, so a later call searches only what follows. The
// time-out covers the whole search, not each line.
std::optional<std::string> CardProcess::WaitFor(std::string_view text, milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // Zero still gets a try, so a zero time-out examines a line that has already arrived.
    if (left.count() < 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

// Returns a copy of every line so far, including those ReadLine has handed out, because reading
// moves an index and removes nothing.
std::vector<std::string> CardProcess::Output() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void CardProcess::WriteStdin(std::string_view text) {
  if (in_fd_ < 0) throw BedError("process has no stdin pipe");
  // A process that has gone must not take the test down with SIGPIPE.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool broken = false;
  while (!text.empty()) {
    ssize_t n = write(in_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken = true;
      break;
    }
    // A pipe may take only part of the text; the loop goes on with the remainder.
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (broken) {
    timespec zero{};
    // Takes the pending SIGPIPE away before the old mask returns, or it would be delivered then.
    // The zero time-out avoids hanging when the write failed for another reason.
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (broken) throw BedError("process " + std::to_string(pid_) + " closed its stdin");
}

// The process sees end of input once the last write end is closed. Calling it twice does no harm,
// and a later WriteStdin throws.
void CardProcess::CloseStdin() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void CardProcess::Signal(int sig) {
  // After the child is reaped its pid may belong to another process, so nothing is sent.
  if (!status_) kill(pid_, sig);
}

// Returns the decoded exit code, or -1 on time-out. A time-out leaves status_ unset, so the caller
// can wait again or call Kill.
int CardProcess::Wait(milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Checked before the deadline, so even a zero time-out collects a child that has already
    // exited.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      return *status_;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return -1;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) return -1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      // A pidfd becomes readable when the process exits; the loop then goes back to waitpid to
      // collect the status.
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      usleep(2000);
    }
  }
}

// Returns the earlier code if the child was already reaped; otherwise sends SIGKILL and blocks
// until it is collected, normally giving 137.
int CardProcess::Kill() {
  if (status_) return *status_;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status_ = -1;
      return -1;
    }
  }
  status_ = DecodeStatus(status);
  return *status_;
}

// ---- Bed ----

Bed::Bed(int cards) : cards_(cards), owned_(true) {
  if (cards < 1) throw BedError("a bed needs at least one card");
  if (std::string why = Unsupported(); !why.empty()) throw BedError(why);
  InstallCleanup();
  // Shared by the whole process: with pid 1234 the names run t1234_0, t1234_1 and so on.
  static std::atomic<int> counter{0};
  name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  ReapStale();
  // Registered before "up", so a signal in the middle of building still finds a name to take down.
  Own(name_);
  try {
    Script({"up", name_, std::to_string(cards), "--owner", std::to_string(getpid())});
    storage_ = ReadFirstLine(kStateRoot + name_ + "/storage");
  } catch (...) {
    // A half-built bed is taken down too. RunScript is used because a failing exit code here
    // should not replace the error being rethrown.
    RunScript({"down", name_});
    Disown(name_);
    throw;
  }
}

Bed::~Bed() {
  if (!owned_) return;
  // A failing "down" is printed and not thrown, since an exception leaving a destructor ends the
  // program. The slot is released only afterwards, so a signal during removal still finds the bed.
  ScriptResult r = RunScript({"down", name_});
  if (r.code != 0) std::fprintf(stderr, "testbed: removing bed %s failed: %s\n", name_.c_str(), r.output.c_str());
  Disown(name_);
}

// Opens a bed built elsewhere from its state files. It is never registered in g_owned, and with
// owned_ false the destructor leaves it standing.
std::unique_ptr<Bed> Bed::Attach(const std::string& name) {
  std::unique_ptr<Bed> bed(new Bed());
  bed->name_ = name;
  bed->owned_ = false;
  std::string cards = ReadFirstLine(kStateRoot + name + "/cards");
  // atoi gives 0 for text that is not a number, which the next test rejects.
  bed->cards_ = std::atoi(cards.c_str());
  if (bed->cards_ < 1) throw BedError("bed " + name + " has a bad card count");
  bed->storage_ = ReadFirstLine(kStateRoot + name + "/storage");
  return bed;
}

// Uses the bed named by NETBED_SHARED if it has enough cards, otherwise builds a private one. A
// named bed that cannot be read throws and does not fall back.
std::unique_ptr<Bed> Bed::Shared(int cards) {
  const char* name = std::getenv("NETBED_SHARED");
  if (name != nullptr && *name != '\0') {
    auto bed = Attach(name);
    if (bed->cards() >= cards) return bed;
  }
  return std::make_unique<Bed>(cards);
}

// Cards are numbered from 0, so a bed of 3 accepts 0, 1 and 2.
void Bed::CheckCard(int card) const {
  if (card < 0 || card >= cards_) {
    throw BedError("bed " + name_ + " has no card " + std::to_string(card));
  }
}

std::string Bed::Address(int card) const {
  CheckCard(card);
  return "198.18.0." + std::to_string(10 + card);
}

std::string Bed::Namespace(int card) const {
  CheckCard(card);
  return "nb-" + name_ + "-c" + std::to_string(card);
}

std::string Bed::SwitchNamespace() const { return "nb-" + name_ + "-sw"; }

std::filesystem::path Bed::StorageDir(int card) const {
  CheckCard(card);
  return storage_ / ("c" + std::to_string(card));
}

std::string Bed::ShmPrefix(int card) const {
  CheckCard(card);
  // Starts with a slash, as POSIX shared memory names do, and includes bed and card so that names
  // of different cards stay apart.
  return "/nb-" + name_ + "-c" + std::to_string(card) + "-";
}

void Bed::SetLoss(int card, int percent, Direction dir) {
  CheckCard(card);
  const char* d = dir == Direction::kIn ? "in" : dir == Direction::kOut ? "out" : "both";
  Script({"loss", name_, std::to_string(card), std::to_string(percent), d});
}

void Bed::ClearLoss() { Script({"loss", name_, "all", "0"}); }

int Bed::SpreadReceive(int lead_card) {
  CheckCard(lead_card);
  std::string out = Script({"rps", name_, std::to_string(lead_card)});
  auto at = out.find("lead-cpu ");
  if (at == std::string::npos) throw BedError("netbed rps printed no lead CPU: " + out);
  // Skips the nine characters of "lead-cpu ", so "lead-cpu 3" gives 3. A negative number means
  // spreading is not on, and Start then leaves NETBED_SPREAD out.
  const int cpu = std::atoi(out.c_str() + at + 9);
  spread_ = cpu >= 0;
  return cpu;
}

void Bed::StopSpreading() {
  Script({"rps", name_, "off"});
  spread_ = false;
}

std::filesystem::path Bed::MountTmpfs(int card, const std::string& size, const std::string& dir) {
  CheckCard(card);
  // The script prints the path; its trailing newlines must go or they would become part of the
  // file name.
  std::string out = Script({"tmpfs", name_, std::to_string(card), size, dir});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Starts a process, inside the network namespace at ns_path when it is not empty.
class Launcher {
 public:
  static std::unique_ptr<CardProcess> Launch(const std::string& ns_path, int card, const std::vector<std::string>& argv,
                                             std::vector<std::pair<std::string, std::string>> extra,
                                             const StartOptions& options);
};

std::unique_ptr<CardProcess> Launcher::Launch(const std::string& ns_path, int card,
                                              const std::vector<std::string>& argv,
                                              std::vector<std::pair<std::string, std::string>> extra,
                                              const StartOptions& options) {
  if (argv.empty()) throw BedError("nothing to start");
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  // The caller's variables come last, so they can override the NETBED_ values that Bed::Start
  // supplies.
  extra.insert(extra.end(), options.env.begin(), options.env.end());
  for (const auto& entry : extra) {
    // A later entry of the same name wins.
    const std::string prefix = entry.first + "=";
    // The "=" in the prefix limits the match to the whole name: setting PATH leaves PATH_X alone.
    std::erase_if(env_strings, [&prefix](const std::string& s) { return s.compare(0, prefix.size(), prefix) == 0; });
    env_strings.push_back(prefix + entry.second);
  }
  std::vector<char*> envp;
  // Pointers are taken only after env_strings is final, since growing the vector can move its
  // strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // Closes its descriptor on every way out, including the throws below; -1 means nothing to close.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) close(fd);
    }
  };
  Fd ns_fd, out_r, out_w, in_r, in_w, err_r, err_w;
  if (!ns_path.empty()) {
    ns_fd.fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd.fd < 0) throw BedError(ErrnoText("open " + ns_path));
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw BedError(ErrnoText("pipe"));
  out_r.fd = p[0];
  out_w.fd = p[1];
  if (pipe2(p, O_CLOEXEC) != 0) throw BedError(ErrnoText("pipe"));
  err_r.fd = p[0];
  err_w.fd = p[1];
  if (options.stdin_pipe) {
    if (pipe2(p, O_CLOEXEC) != 0) throw BedError(ErrnoText("pipe"));
    in_r.fd = p[0];
    in_w.fd = p[1];
  } else {
    in_r.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_r.fd < 0) throw BedError(ErrnoText("open /dev/null"));
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  int cpu = options.cpu;
  int avoid_cpu = options.avoid_cpu;
  pid_t parent = getpid();

  sigset_t all, old;
  sigfillset(&all);
  // With everything blocked, no inherited handler can run in the child before its dispositions are
  // reset.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    // Sends errno to the parent through the error pipe, which Launch reads to tell a failed start
    // from a running program.
    auto fail = [&](int err) {
      ssize_t ignored = write(err_w.fd, &err, sizeof err);
      (void)ignored;
      _exit(127);
    };
    for (int sig : kCaughtSignals) signal(sig, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The kernel ties this to the thread that forked, so a process started from a short-lived
    // thread is killed when that thread ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // Covers a parent that died before the prctl took effect, when no death signal would come.
    // Nobody is left to read a report, so none is written.
    if (getppid() != parent) _exit(127);
    if (ns_fd.fd >= 0 && setns(ns_fd.fd, CLONE_NEWNET) != 0) fail(errno);
    if (dup2(in_r.fd, STDIN_FILENO) < 0 || dup2(out_w.fd, STDOUT_FILENO) < 0) fail(errno);
    if (options.merge_stderr && dup2(out_w.fd, STDERR_FILENO) < 0) fail(errno);
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) fail(errno);
    } else if (avoid_cpu >= 0) {
      cpu_set_t set;
      if (sched_getaffinity(0, sizeof set, &set) != 0) fail(errno);
      CPU_CLR(avoid_cpu, &set);
      // With CPUs 0 and 1 allowed and 1 avoided, the child runs on 0. If the avoided CPU is the
      // only one allowed, the set is empty and the affinity stays as it was.
      if (CPU_COUNT(&set) > 0 && sched_setaffinity(0, sizeof set, &set) != 0) fail(errno);
    }
    if (cwd != nullptr && chdir(cwd) != 0) fail(errno);
    // The mask survives exec, so without this the program would start with its signals blocked.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execvpe(argp[0], argp.data(), envp.data());
    fail(errno);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    errno = fork_errno;
    throw BedError(ErrnoText("fork"));
  }
  // The parent's own copy would keep the pipe open and the read below would never end.
  close(err_w.fd);
  err_w.fd = -1;
  int child_errno = 0;
  ssize_t n;
  // Blocks until the child has exec'd or failed. A successful exec closes the close-on-exec write
  // end and read returns 0; a failure delivers the errno value.
  while ((n = read(err_r.fd, &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    // The child exits right after reporting, so it is reaped here, as no CardProcess will exist to
    // do it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = child_errno;
    throw BedError(ErrnoText("cannot start " + argv[0] + (card >= 0 ? " in card " + std::to_string(card) : "")));
  }
  std::unique_ptr<CardProcess> proc(new CardProcess(card, pid, out_r.fd, in_w.fd));
  // The CardProcess owns these two now; -1 keeps the Fd destructors from closing them.
  out_r.fd = -1;
  in_w.fd = -1;
  return proc;
}

std::unique_ptr<CardProcess> Bed::Start(int card, const std::vector<std::string>& argv, const StartOptions& options) {
  CheckCard(card);
  std::vector<std::pair<std::string, std::string>> env = {
      {"NETBED_BED", name_},
      {"NETBED_CARD", std::to_string(card)},
      {"NETBED_ADDR", Address(card)},
      {"NETBED_IFACE", kInterface},
      {"NETBED_STORAGE", StorageDir(card).string()},
      {"NETBED_SHM_PREFIX", ShmPrefix(card)},
  };
  // Tells programs started while spreading is on; processes already running are not informed.
  if (spread_) env.emplace_back("NETBED_SPREAD", "1");
  return Launcher::Launch("/run/netns/" + Namespace(card), card, argv, std::move(env), options);
}

std::unique_ptr<CardProcess> StartLocal(const std::vector<std::string>& argv, const StartOptions& options) {
  // The empty path skips setns, so the process stays in the caller's network namespace; card -1
  // leaves the card out of error texts.
  return Launcher::Launch("", -1, argv, {}, options);
}

std::pair<int, std::vector<std::string>> Bed::Run(int card, const std::vector<std::string>& argv,
                                                  milliseconds timeout) {
  StartOptions options;
  options.merge_stderr = true;
  auto proc = Start(card, argv, options);
  // The reader thread empties the pipe meanwhile, so a process with much output does not stall
  // while this waits.
  int code = proc->Wait(timeout);
  // The code returned stays -1 after the kill, so the caller can tell a time-out from an exit
  // code.
  if (code < 0) proc->Kill();
  // Output ends when the process and everything it started have closed it.
  while (proc->ReadLine(milliseconds(timeout))) {
  }
  return {code, proc->Output()};
}

}  // namespace testbed
