// The multi-card test bed for tests: cards are network namespaces joined by a
// bridge in a namespace of their own (testkit/bed/netbed builds them), with
// addresses 198.18.0.(10+card)/24 on each card's eth0.
//
//   testbed::Bed bed(4);                              // up now, down in ~Bed
//   auto rx = bed.Start(1, {"/path/prog", "--arg"});  // runs inside card 1
//   auto line = rx->WaitFor("ready", 5s);
//   bed.SetLoss(1, 30);                               // card 1 loses 30 % of its UDP input
//
// A bed a process creates is removed by its destructor, by exit(), and by
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT. One left by a process that died
// otherwise (SIGKILL) is removed by the next Bed created on the machine, or by
// ReapStale(), because its owner (pid and start time) is recorded with it.
// Processes started in a card get SIGKILL when the thread that started them
// dies, so start them from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testbed {

// A bed that could not be built or changed; under root that fails a test.
class BedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empty when this process may build beds; otherwise the reason it may not,
// for a test to skip with.
std::string Unsupported();

// Path of the netbed script.
std::string ScriptPath();

// Removes every bed whose owning process has died; returns what it printed.
std::string ReapStale();

// Lists the beds on the machine, as `netbed list` prints them.
std::string ListBeds();

struct StartOptions;
class CardProcess;

// Starts argv in this process's own namespaces, for programs that run beside
// a bed rather than inside a card (card() is -1).
std::unique_ptr<CardProcess> StartLocal(const std::vector<std::string>& argv, const StartOptions& options);

enum class Direction { kIn, kOut, kBoth };

struct StartOptions {
  // Added to the inherited environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Capture stderr lines with the stdout lines; otherwise stderr is the test's.
  bool merge_stderr = false;
  // Give the process a pipe as stdin (WriteStdin, CloseStdin); otherwise /dev/null.
  bool stdin_pipe = false;
  // Pin the process to this CPU; -1 leaves it free.
  int cpu = -1;
  // Keep the process off this CPU (one a pinned process has to itself); -1: none.
  int avoid_cpu = -1;
  // Working directory; empty keeps the test's.
  std::string cwd;

  // For one-line options: StartOptions().MergeStderr().Cpu(0).
  StartOptions& Env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  StartOptions& MergeStderr() {
    merge_stderr = true;
    return *this;
  }
  StartOptions& StdinPipe() {
    stdin_pipe = true;
    return *this;
  }
  StartOptions& Cpu(int n) {
    cpu = n;
    return *this;
  }
  StartOptions& AvoidCpu(int n) {
    avoid_cpu = n;
    return *this;
  }
  StartOptions& Cwd(std::string dir) {
    cwd = std::move(dir);
    return *this;
  }
};

// A process running inside a card. Its stdout is read line by line on a thread
// of its own, so a chatty process never blocks on a full pipe. The destructor
// kills and reaps it.
class CardProcess {
 public:
  ~CardProcess();
  CardProcess(const CardProcess&) = delete;
  CardProcess& operator=(const CardProcess&) = delete;

  pid_t pid() const { return pid_; }
  int card() const { return card_; }

  // The next line not yet read (without its newline); nullopt when none came
  // within the timeout or the output has ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains `text` and returns it; nullopt on time-out or end.
  std::optional<std::string> WaitFor(std::string_view text, std::chrono::milliseconds timeout);
  // Every line captured so far, read or not.
  std::vector<std::string> Output() const;

  void WriteStdin(std::string_view text);
  void CloseStdin();

  void Signal(int sig);
  // Exit code, 128 + signal number when a signal ended it, -1 if still running
  // after the timeout.
  int Wait(std::chrono::milliseconds timeout);
  // SIGKILL, then reaps; returns what Wait returns.
  int Kill();

 private:
  friend class Launcher;
  CardProcess(int card, pid_t pid, int out_fd, int in_fd);
  void ReadLoop();

  int card_;
  pid_t pid_;
  int pidfd_ = -1;
  int out_fd_;
  int in_fd_;
  int stop_fd_ = -1;  // eventfd that ends the reader
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  size_t next_ = 0;                 // guarded by mu_: first line not yet read
  bool eof_ = false;                // guarded by mu_
};

class Bed {
 public:
  static constexpr const char* kInterface = "eth0";
  static constexpr const char* kSubnet = "198.18.0.0/24";

  // Brings up a new bed of `cards` cards named after this process; removes
  // stale beds first. Throws BedError.
  explicit Bed(int cards);
  // Removes the bed if this object created it.
  ~Bed();
  Bed(const Bed&) = delete;
  Bed& operator=(const Bed&) = delete;

  // An existing bed, left standing by the destructor. Throws BedError.
  static std::unique_ptr<Bed> Attach(const std::string& name);
  // The bed shared by the tests of one CTest run (named by NETBED_SHARED) when
  // it has at least `cards` cards, otherwise a new bed of its own.
  static std::unique_ptr<Bed> Shared(int cards);

  const std::string& name() const { return name_; }
  int cards() const { return cards_; }
  bool owned() const { return owned_; }

  // "198.18.0.(10+card)".
  std::string Address(int card) const;
  // Namespace of a card, and of the switch.
  std::string Namespace(int card) const;
  std::string SwitchNamespace() const;
  // A storage folder of the card's own, removed with the bed.
  std::filesystem::path StorageDir(int card) const;
  // Prefix for the card's POSIX shared-memory names ("/nb-NAME-cN-"); objects
  // under it are removed with the bed.
  std::string ShmPrefix(int card) const;

  // Drops `percent` % of the card's UDP datagrams in that direction of its eth0;
  // 0 removes the rule.
  void SetLoss(int card, int percent, Direction dir = Direction::kIn);
  // Removes every card's loss rule.
  void ClearLoss();

  // Spreads receive work over the CPUs when the machine has 4 or more; returns
  // the CPU the lead should be pinned to, or -1 when nothing was spread. While
  // it is spread, processes this object starts get NETBED_SPREAD=1 (the
  // platform stand-in answers the batch size of such a bed).
  int SpreadReceive(int lead_card);
  // Leaves receive work where it arrives again.
  void StopSpreading();

  // Mounts a tmpfs of `size` ("1M") on `dir` inside the card's storage folder.
  std::filesystem::path MountTmpfs(int card, const std::string& size, const std::string& dir = "tmpfs");

  // Starts argv[0] (looked up in PATH) inside the card. NETBED_BED,
  // NETBED_CARD, NETBED_ADDR, NETBED_IFACE, NETBED_STORAGE and
  // NETBED_SHM_PREFIX describe the card to it.
  std::unique_ptr<CardProcess> Start(int card, const std::vector<std::string>& argv, const StartOptions& options = {});

  // Runs argv inside the card to the end; returns Wait()'s code and the
  // output (stdout and stderr).
  std::pair<int, std::vector<std::string>> Run(int card, const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  Bed() = default;
  void CheckCard(int card) const;

  std::string name_;
  int cards_ = 0;
  bool owned_ = false;
  bool spread_ = false;
  std::filesystem::path storage_;
};

}  // namespace testbed
