// pkgdist_push_bench: pushes one file from the lead (card 0 of a test bed) to
// 1, 4 and 16 receivers at 0 % and 2 % loss with this system's data send, and
// the same file with uftp/uftpd on the same bed, and prints MB/s, CPU seconds
// and peak memory of each, and the ratio. Not a test: run it by hand, as root.
//
//   pkgdist_push_bench [--mib 256] [--receivers 1,4,16] [--loss 0,2] [--batch 30,150]
//                      [--uftp-rates 800000,1000000,-1] [--no-uftp] [--real] [--stats]
//                      [--lead-wrap "heaptrack -o /tmp/lead"] [--recv-wrap "..."] [--recv-rto field=value ...]
//
// The receivers of data send are the scripted fake receivers of the tests
// (pkgdist_probe for the control channel, pkgdist_data_probe keeping files in
// memory and checking their hash), or with --real the system's receivers
// (pkgdist_data_recv_host: control and data receive) writing to a tmpfs per
// card, every copy checked (--stats prints what each of them counted); uftpd writes to a tmpfs per card. uftp is
// installed by this program (apt-get) when it is missing. Without --batch the
// lead paces with the platform's answer for the bed (receive work spread: 250,
// otherwise the library's 30). --lead-wrap puts a
// command (words split at blanks) before the lead's, for a profiler, and
// --recv-wrap one before each receiver's (with --real; "{card}" in a word
// becomes the card's number);
// --recv-rto lowers a receiver time-out (with --real; nanoseconds).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed.h"

#ifndef RECV_HOST_PATH
// Fallback for a build that passes no path of its own: the name has no directory part, so it must
// be resolvable from wherever the receivers are started.
#define RECV_HOST_PATH "pkgdist_data_recv_host"
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Splits at commas and converts each piece with std::stoi, so "800000,1000000,-1" gives three
// numbers. Empty text gives an empty list, which makes the loop over it in main run zero times; a
// piece that is not a number makes std::stoi throw.
std::vector<int> Ints(const std::string &text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

// Returns the text between "key=" and the next blank, or an empty string when the key is absent.
// The key must stand at the start of the line or after a blank, so "ms" does not match inside
// "cpu_ms=12". It goes into the regular expression unescaped and must hold no special characters.
std::string Field(const std::string &line, const std::string &key) {
  const std::regex re("(^| )" + key + "=([^ ]*)");
  std::smatch m;
  return std::regex_search(line, m, re) ? m[2].str() : std::string();
}

// Xors in a byte, then multiplies; the 64-bit overflow wraps by definition and is part of the
// hash. Ours compares the result with the hash text the data probes print, so the start value, the
// multiplier and the order of the two operations must stay equal on both sides.
uint64_t Fnv(const std::vector<uint8_t> &d) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : d) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The whole file (empty when it cannot be read).
std::vector<uint8_t> ReadAll(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (!in || ec) return {};
  std::vector<uint8_t> out(size);
  in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
  // A short read, for example of a file that shrank after its size was taken, also counts as
  // unreadable. Since an empty file gives the same empty vector, callers compare the size with the
  // expected one before they hash.
  if (static_cast<uint64_t>(in.gcount()) != size) return {};
  return out;
}

// Outcome of one push. The defaults describe a failure, so a push that gives up early can return
// the object as it is. The receiver figures are the highest of any single receiver, not sums; Uftp
// leaves them at 0.
struct Result {
  bool ok = false;
  double seconds = 0, lead_cpu = 0, recv_cpu = 0;
  long lead_rss_kb = 0, recv_rss_kb = 0;
  double machine_busy = 0;  // share of all CPUs busy during the push (the bed shares one kernel)
};

// Busy and total jiffies of all CPUs so far.
std::pair<double, double> CpuTicks() {
  std::ifstream in("/proc/stat");
  // Takes the label at the start of the first line, which on Linux is the line summed over all
  // CPUs; the ten numbers after it are the columns read next.
  std::string cpu;
  double v[10] = {};
  in >> cpu;
  for (double &x : v) in >> x;
  double total = 0;
  for (double x : v) total += x;
  return {total - v[3] - v[4], total};  // idle and iowait are not busy
}
// Share of CPU time spent busy since an earlier CpuTicks reading. With {100, 400} before and {160,
// 600} now it is 60 / 200 = 0.3. Two readings within the same tick have a total of 0 and give 0
// instead of a division by zero.
double BusySince(const std::pair<double, double> &before) {
  const auto after = CpuTicks();
  const double total = after.second - before.second;
  return total > 0 ? (after.first - before.first) / total : 0;
}

struct Usage {
  double cpu = 0;
  long rss = 0;
};
// Asks a running process for its own figures and blocks until it answers, so it belongs outside
// the timed section and before "quit" is sent. No answer within 10 s gives zeros. Milliseconds
// become seconds here; the memory figure is a peak, so two readings of it cannot be subtracted.
Usage ReadUsage(testbed::CardProcess &p) {
  p.WriteStdin("usage\n");
  auto l = p.WaitFor("USAGE", 10s);
  if (!l) return {};
  return {std::stod(Field(*l, "cpu_ms")) / 1000.0, std::stol(Field(*l, "maxrss_kb"))};
}

// Holds one bed and one test file for all pushes. Ours, Real and Uftp each start their own
// processes, time one push, then check every receiver's copy against hash_ before reporting
// success. The public option fields must be set before the first push, because the pushes read
// them when they build their command lines.
class Bench {
 public:
  Bench(int cards, uint64_t bytes) : bed_(cards), bytes_(bytes) {
    // The CPU returned here is where the lead gets pinned and what the receivers are told to
    // avoid; a negative value means no pinning.
    lead_cpu_ = bed_.SpreadReceive(0);
    dir_ = bed_.StorageDir(0) / "bench";
    fs::create_directories(dir_);
    std::vector<uint8_t> data(bytes);
    // The fixed seed makes the file the same in every run, so results of different runs compare
    // the same content.
    std::mt19937_64 rng(42);
    // Fills eight bytes at a time; a tail shorter than eight would stay zero. Sizes from main are
    // whole MiB, so there is no such tail.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      const uint64_t r = rng();
      memcpy(&data[i], &r, 8);
    }
    hash_ = Fnv(data);
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before any push can read it.
    std::ofstream(dir_ / "file", std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  void Loss(int receivers, int percent) {
    // Clears first because an earlier round may have set loss on more cards than this one uses,
    // and because 0 percent sets nothing itself.
    bed_.ClearLoss();
    if (percent > 0) {
      for (int c = 1; c <= receivers; ++c) bed_.SetLoss(c, percent);
    }
  }

  bool real_ = false;
  bool stats_ = false;
  // Words put in front of the lead's and the receivers' command lines; recv_wrap_ is used by Real
  // alone.
  std::vector<std::string> wrap_, recv_wrap_;
  // Entries of the form field=value, each handed to the receiver host behind its own --rto.
  std::vector<std::string> recv_rto_;

  // The lead pinned to its CPU; batch 0 leaves the burst size to the platform.
  testbed::StartOptions LeadOptions(int batch) const {
    auto opts = testbed::StartOptions().StdinPipe();
    if (batch > 0) opts.Env("PLATFORM_PKGDIST_BATCH_SIZE", std::to_string(batch));
    if (lead_cpu_ >= 0) opts.Cpu(lead_cpu_);
    return opts;
  }
  int used_batch_ = 0;  // as the last lead reported it

  // Works on its own copy of the command line. With wrap_ holding "heaptrack", "-o" and
  // "/tmp/lead" the lead's program becomes the fourth word; with an empty wrap_ nothing changes.
  std::vector<std::string> Wrapped(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), wrap_.begin(), wrap_.end());
    return argv;
  }

  // Pushes to the scripted receivers, or hands over to Real. The order matters: the lead must be
  // ready and know its repository, then the receivers start, then the lead must count them, and
  // only then are the baselines taken and the file sent.
  Result Ours(int n, int batch) {
    if (real_) return Real(n, batch);
    Result r;
    const std::string base = "25000";
    std::vector<std::unique_ptr<testbed::CardProcess>> ctrl, data;
    auto opts = LeadOptions(batch);
    auto lead = bed_.Start(0,
                           Wrapped({PKGDIST_DATA_LEAD_PATH,
                                    "--addr",
                                    bed_.Address(0),
                                    "--private-log",
                                    "--group",
                                    "239.255.8.1",
                                    "--port",
                                    "25000",
                                    "--lead-port",
                                    "25001",
                                    "--recv-port",
                                    "25002",
                                    "--data-group",
                                    "239.255.8.2",
                                    "--data-port",
                                    "25003",
                                    "--req-port",
                                    "25004",
                                    "--sto",
                                    "ping_period=300000000",
                                    "--sto",
                                    "ack_timeout=200000000",
                                    "--dsto",
                                    "send_done_timeout=1000000000"}),
                           opts);
    const auto ready = lead->WaitFor("READY", 10s);
    // Returning here leaves ok false, so the push is printed as FAIL and does not enter the ratio.
    if (!ready) return r;
    used_batch_ = std::atoi(Field(*ready, "batch").c_str());
    lead->WriteStdin("repo 1 " + dir_.string() + "/\n");
    for (int c = 1; c <= n; ++c) {
      // The control probe is not waited for here: the count loop below shows when the lead has
      // seen it. Keeping both probes off the lead's CPU stops them from taking time from the
      // process being measured.
      ctrl.push_back(bed_.Start(c,
                                {PKGDIST_PROBE_PATH, "--addr", bed_.Address(c), "--group", "239.255.8.1", "--port",
                                 "25000", "--lead-port", "25001", "--recv-port", "25002"},
                                testbed::StartOptions().StdinPipe().AvoidCpu(lead_cpu_)));
      data.push_back(bed_.Start(c,
                                {PKGDIST_DATA_PROBE_PATH, "--addr", bed_.Address(c), "--lead", bed_.Address(0), "--out",
                                 (bed_.StorageDir(c) / "bench-out").string(), "--data-group", "239.255.8.2",
                                 "--data-port", "25003", "--req-port", "25004", "--nowrite"},
                                testbed::StartOptions().StdinPipe().AvoidCpu(lead_cpu_)));
      if (!data.back()->WaitFor("READY", 10s)) return r;
    }
    // Polls up to 200 times with 100 ms between tries, about 20 s if the lead answers at once. The
    // whole line must match, so "COUNT 1" does not pass for "COUNT 16". When the tries run out the
    // push still starts, and the checks after it decide the result.
    for (int i = 0; i < 200; ++i) {
      lead->WriteStdin("count 3\n");
      auto l = lead->WaitFor("COUNT", 5s);
      if (l && *l == "COUNT " + std::to_string(n)) break;
      std::this_thread::sleep_for(100ms);
    }
    // The baseline keeps the lead's start-up and the joining of receivers out of its CPU figure.
    // The clock is read last, so waiting for this answer is not timed.
    const Usage before = ReadUsage(*lead);
    const auto ticks = CpuTicks();
    const auto t0 = Clock::now();
    lead->WriteStdin("send b 1 3 1 1 1 file\n");
    // The blank at the end of the prefix makes the tag match as a whole word.
    auto st = lead->WaitFor("EV STATUS tag=b ", 1200s);
    // The clock is read before the other figures are collected, so their cost stays out of the
    // push time.
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.machine_busy = BusySince(ticks);
    const Usage after = ReadUsage(*lead);
    r.lead_cpu = after.cpu - before.cpu;
    r.lead_rss_kb = after.rss;
    // Success needs a status line within the time limit and its low field equal to 0; the copies
    // are checked on top of that below.
    r.ok = st && Field(*st, "low") == "0";
    char want[32];
    // The comparison is between texts, so this must be the form the probe prints: 0x and
    // lower-case hex digits without padding.
    snprintf(want, sizeof want, "0x%lx", static_cast<unsigned long>(hash_));
    for (auto &p : data) {
      bool same = false;
      for (const auto &l : p->Output()) {
        if (l.rfind("DONE ", 0) == 0 && Field(l, "hash") == want) same = true;
      }
      // One receiver without a matching hash fails the whole push, but the loop goes on so that
      // the usage of all receivers is still read.
      r.ok = r.ok && same;
      const Usage u = ReadUsage(*p);
      r.recv_cpu = std::max(r.recv_cpu, u.cpu);
      r.recv_rss_kb = std::max(r.recv_rss_kb, u.rss);
    }
    lead->WriteStdin("quit\n");
    lead->Wait(10s);
    return r;
  }

  // The same push to the system's receivers, each writing to a tmpfs of its own.
  Result Real(int n, int batch) {
    Result r;
    std::vector<std::unique_ptr<testbed::CardProcess>> hosts;
    auto opts = LeadOptions(batch);
    const std::vector<std::string> ports = {"--group",     "239.255.8.1", "--port",     "25000",        "--lead-port",
                                            "25001",       "--recv-port", "25002",      "--data-group", "239.255.8.2",
                                            "--data-port", "25003",       "--req-port", "25004"};
    std::vector<std::string> argv = {
        PKGDIST_DATA_LEAD_PATH,  "--addr", bed_.Address(0),         "--private-log", "--sto",
        "ping_period=300000000", "--sto",  "ack_timeout=200000000", "--dsto",        "send_done_timeout=1000000000"};
    argv.insert(argv.end(), ports.begin(), ports.end());
    auto lead = bed_.Start(0, Wrapped(argv), opts);
    const auto ready = lead->WaitFor("READY", 10s);
    if (!ready) return r;
    used_batch_ = std::atoi(Field(*ready, "batch").c_str());
    lead->WriteStdin("repo 1 " + dir_.string() + "/\n");
    for (int c = 1; c <= n; ++c) {
      // A card's tmpfs is mounted at its first push and reused afterwards. It has 64 MiB more than
      // the file needs: a 256 MiB file gives "320M".
      const fs::path out =
          real_out_.count(c)
              ? real_out_[c]
              : (real_out_[c] = bed_.MountTmpfs(c, std::to_string(bytes_ / (1 << 20) + 64) + "M", "real"));
      // Without this a copy left by an earlier push could pass the check below although nothing
      // new arrived.
      fs::remove(out / "file");
      std::vector<std::string> hv;
      for (std::string w : recv_wrap_) {
        // Replaces the first "{card}" in a word, six characters long: "out.{card}" becomes "out.3"
        // for card 3. A second one in the same word stays as it is.
        if (auto at = w.find("{card}"); at != std::string::npos) w.replace(at, 6, std::to_string(c));
        hv.push_back(w);
      }
      // The wrapper's words are already in hv, so the host program and its options must be
      // appended after them.
      hv.insert(hv.end(), {RECV_HOST_PATH, "--addr", bed_.Address(c), "--card-class", "3"});
      hv.insert(hv.end(), ports.begin(), ports.end());
      for (const auto &rto : recv_rto_) hv.insert(hv.end(), {"--rto", rto});
      hosts.push_back(bed_.Start(c, hv, testbed::StartOptions().StdinPipe().AvoidCpu(lead_cpu_)));
      if (!hosts.back()->WaitFor("READY", 10s)) return r;
      hosts.back()->WriteStdin("repo 1 " + out.string() + "/\n");
    }
    for (int i = 0; i < 200; ++i) {
      lead->WriteStdin("count 3\n");
      auto l = lead->WaitFor("COUNT", 5s);
      if (l && *l == "COUNT " + std::to_string(n)) break;
      std::this_thread::sleep_for(100ms);
    }
    const Usage before = ReadUsage(*lead);
    const auto ticks = CpuTicks();
    const auto t0 = Clock::now();
    lead->WriteStdin("send b 1 3 1 1 1 file\n");
    auto st = lead->WaitFor("EV STATUS tag=b ", 1200s);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.machine_busy = BusySince(ticks);
    const Usage after = ReadUsage(*lead);
    r.lead_cpu = after.cpu - before.cpu;
    r.lead_rss_kb = after.rss;
    r.ok = st && Field(*st, "low") == "0";
    if (stats_) {
      // The start time is printed as raw steady-clock nanoseconds, so it can be set beside the
      // at_ns values the receivers report.
      std::string line =
          "  lead: start_ns=" +
          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
      // Fetches one counter and appends it to the line as " [row]=value", taking the text after
      // the answer's last blank. It waits for the answer before returning, so answers cannot be
      // mixed up between rows; "?" marks one that did not come within 5 s.
      auto cell = [&](const std::string &table, const char *row) {
        lead->WriteStdin("stat " + table + " " + row + "\n");
        auto l = lead->WaitFor("STAT ", 5s);
        line += std::string(" [") + row + "]=" + (l ? l->substr(l->rfind(' ') + 1) : "?");
      };
      for (const char *row : {"MC TX SENT", "MC FILE INFO", "MC SINGLE SEG", "MC SEGMENT", "MC MISS DONE",
                              "UC SNDREQ RECV", "UC SNDSINGLERCV", "UC SNDDONE RECV", "FILE NOT DONE"}) {
        cell("PKGDIST_DST DST_Counters", row);
      }
      for (const char *row : {"FILE INFO DUP", "FILE SINGLE DUP"}) cell("PKGDIST_DSS DSS_Counters", row);
      printf("%s\n", line.c_str());
    }
    for (int c = 1; c <= n; ++c) {
      // The size is compared first, which also rejects the empty result of an unreadable file. The
      // copy is removed afterwards to give its memory back to the tmpfs.
      const std::vector<uint8_t> got = ReadAll(real_out_[c] / "file");
      r.ok = r.ok && got.size() == bytes_ && Fnv(got) == hash_;
      fs::remove(real_out_[c] / "file");
      if (stats_) {
        // Cards count from 1 and hosts were added in card order, so card c is at index c - 1.
        auto &h = *hosts[static_cast<size_t>(c - 1)];
        std::string line = "  card " + std::to_string(c) + ":";
        if (auto d = h.WaitFor("EV DONE", 1s)) {
          // The leading "0" turns a missing field into 0 instead of an exception and does not
          // change a decimal value. Subtracting t0 from another process's time works because both
          // run on one kernel and steady_clock is shared there.
          const auto at = std::chrono::nanoseconds(std::stoll("0" + Field(*d, "at_ns")));
          char when[32];
          snprintf(when, sizeof when, " done_s=%.2f",
                   std::chrono::duration<double>(Clock::time_point(at) - t0).count());
          line += when;
        }
        for (const char *row : {"MC RX RECV", "MC SEGMENT", "MC SINGLE SEG", "FILE SEG DUP", "MC OUTOFSEQ RCV",
                                "UC SNDSINGLSENT", "MC QUEUE DROP", "FILE INFO TMOUT", "FILE MISSSEG TO",
                                "FILE SEG TMOUT", "FILE NOT DNE TO", "FILE NOT FOUND"}) {
          h.WriteStdin(std::string("stat PKGDIST_DRT DRT_Counters ") + row + "\n");
          auto l = h.WaitFor("value=", 5s);
          line += std::string(" [") + row + "]=" + (l ? Field(*l, "value") : "?");
        }
        line += " udp:" + UdpErrors(c);
        printf("%s\n", line.c_str());
      }
      const Usage u = ReadUsage(*hosts[static_cast<size_t>(c - 1)]);
      r.recv_cpu = std::max(r.recv_cpu, u.cpu);
      r.recv_rss_kb = std::max(r.recv_rss_kb, u.rss);
    }
    lead->WriteStdin("quit\n");
    lead->Wait(10s);
    return r;
  }

  // The card's UDP receive errors so far ("InErrors=.. RcvbufErrors=.."): datagrams
  // the kernel dropped because a socket's buffer was full.
  std::string UdpErrors(int card) {
    // The file is read inside the card because the kernel keeps these counters per network
    // namespace.
    auto [code, lines] = bed_.Run(card, {"cat", "/proc/net/snmp"}, 10s);
    std::vector<std::string> names;
    for (const auto &l : lines) {
      // The kernel prints two lines with this prefix, names first and values second. The blank in
      // the prefix keeps the "UdpLite:" lines out.
      if (l.rfind("Udp: ", 0) != 0) continue;
      std::istringstream in(l.substr(5));
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (names.empty()) {
        names = words;
        continue;
      }
      std::string out;
      // Pairs names and values by position: names "NoPorts InErrors" with values "0 12" give "
      // InErrors=12".
      for (size_t i = 0; i < names.size() && i < words.size(); ++i) {
        if (names[i] == "InErrors" || names[i] == "RcvbufErrors") out += " " + names[i] + "=" + words[i];
      }
      return out;
    }
    // Reached when no line of values was found; the text tells a failed command from output
    // without such a line.
    return code == 0 ? " ?" : " (cat failed)";
  }

  // One uftp push at `rate` (Kbit/s); every uftpd writes to its own tmpfs.
  Result Uftp(int n, int rate) {
    Result r;
    std::vector<std::unique_ptr<testbed::CardProcess>> daemons;
    for (int c = 1; c <= n; ++c) {
      const fs::path out =
          tmpfs_.count(c) ? tmpfs_[c]
                          : (tmpfs_[c] = bed_.MountTmpfs(c, std::to_string(bytes_ / (1 << 20) + 64) + "M", "uftp"));
      // An old copy would satisfy the size and hash checks below without a transfer.
      fs::remove(out / "file");
      fs::create_directories(out / "tmp");
      daemons.push_back(bed_.Start(c,
                                   {"/usr/bin/uftpd", "-d", "-I", "eth0", "-M", "239.255.9.1", "-p", "26044", "-D",
                                    out.string(), "-T", (out / "tmp").string(), "-x", "0", "-B", "8388608"},
                                   testbed::StartOptions().MergeStderr().AvoidCpu(lead_cpu_)));
    }
    // No ready line is awaited from uftpd, so this pause gives the daemons time to start and join
    // the group.
    std::this_thread::sleep_for(500ms);
    // A closed group (no announcement or completion rounds waiting for late
    // joiners) and blocks that fill the same 1500-byte frames as ours.
    std::string hosts;
    for (int c = 1; c <= n; ++c) hosts += (c > 1 ? "," : "") + bed_.Address(c);
    // The time command reports elapsed, user and system seconds and peak memory in KB, in the
    // order the parsing below reads them. The measured time is therefore uftp's whole run, not
    // just its data phase.
    std::vector<std::string> argv = {"/usr/bin/time",
                                     "-f",
                                     "TIME %e %U %S %M",
                                     "/usr/bin/uftp",
                                     "-I",
                                     "eth0",
                                     "-M",
                                     "239.255.9.1",
                                     "-P",
                                     "239.255.9.2",
                                     "-p",
                                     "26044",
                                     "-R",
                                     std::to_string(rate),
                                     "-H",
                                     hosts,
                                     "-b",
                                     "1436",
                                     "-Y",
                                     "none",
                                     "-x",
                                     "0",
                                     "-B",
                                     "8388608",
                                     (dir_ / "file").string()};
    // taskset goes in front of the time command, so uftp inherits the pinning while the figures
    // remain those of uftp.
    if (lead_cpu_ >= 0) argv.insert(argv.begin(), {"taskset", "-c", std::to_string(lead_cpu_)});
    const auto ticks = CpuTicks();
    auto [code, lines] = bed_.Run(0, argv, 1200s);
    r.machine_busy = BusySince(ticks);
    for (const auto &l : lines) {
      if (l.rfind("TIME ", 0) != 0) continue;
      std::istringstream in(l.substr(5));
      double user = 0, sys = 0;
      in >> r.seconds >> user >> sys >> r.lead_rss_kb;
      r.lead_cpu = user + sys;
    }
    r.ok = code == 0;
    if (!r.ok) {
      for (const auto &l : lines) fprintf(stderr, "uftp: %s\n", l.c_str());
      for (auto &d : daemons) {
        for (const auto &l : d->Output()) fprintf(stderr, "uftpd: %s\n", l.c_str());
      }
    }
    // Stops at the first bad copy, since r.ok is part of the condition.
    for (int c = 1; c <= n && r.ok; ++c) {
      // uftpd moves a finished file into place on its own time after uftp has
      // its acknowledgement: wait for it, outside the measured time.
      for (int i = 0; i < 40; ++i) {
        // Up to 40 tries of 50 ms, so 2 s at most per card. A missing file sets ec and is tried
        // again; whatever is there at the end goes through the full check.
        std::error_code ec;
        if (fs::file_size(tmpfs_[c] / "file", ec) == bytes_ && !ec) break;
        std::this_thread::sleep_for(50ms);
      }
      const std::vector<uint8_t> got = ReadAll(tmpfs_[c] / "file");
      r.ok = got.size() == bytes_ && Fnv(got) == hash_;
    }
    daemons.clear();
    return r;
  }

 private:
  testbed::Bed bed_;
  uint64_t bytes_;
  int lead_cpu_ = -1;
  fs::path dir_;
  uint64_t hash_ = 0;
  // Mount points by card number, kept between pushes so that a card is not mounted twice;
  // real_out_ does the same for Real.
  std::map<int, fs::path> tmpfs_;
  std::map<int, fs::path> real_out_;
};

// MB/s counts millions of bytes: 256 MiB is 268435456 bytes, so 2.5 s gives 107.4. A failed push
// prints 0.0, which also avoids dividing by seconds that were never set.
void Print(const std::string &what, int n, int loss, const Result &r, uint64_t bytes) {
  printf(
      "%-22s receivers=%-2d loss=%d%% %s MB/s=%.1f seconds=%.2f lead_cpu_s=%.2f lead_peak_kb=%ld recv_cpu_s=%.2f "
      "recv_peak_kb=%ld machine_busy=%.0f%%\n",
      what.c_str(), n, loss, r.ok ? "ok  " : "FAIL", r.ok ? bytes / 1e6 / r.seconds : 0.0, r.seconds, r.lead_cpu,
      r.lead_rss_kb, r.recv_cpu, r.recv_rss_kb, r.machine_busy * 100);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = 256;
  // Batch 0 stands for the platform's own choice, and a negative rate for uftp without a limit.
  std::vector<int> receivers = {1, 4, 16}, losses = {0, 2}, batches = {0}, rates = {800000, 1000000, -1};
  bool uftp = true, real = false, stats = false;
  std::vector<std::string> wrap, recv_wrap, recv_rto;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Steps i past the value so that the loop does not take it for an option. At the end of the
    // command line it returns an empty string, which the list options turn into an empty list.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    auto words = [&](std::vector<std::string> *out) {
      std::stringstream in(next());
      for (std::string w; in >> w;) out->push_back(w);
    };
    if (a == "--mib")
      mib = std::stoull(next());
    else if (a == "--receivers")
      receivers = Ints(next());
    else if (a == "--loss")
      losses = Ints(next());
    else if (a == "--batch")
      batches = Ints(next());
    else if (a == "--uftp-rates")
      rates = Ints(next());
    else if (a == "--no-uftp")
      uftp = false;
    else if (a == "--real")
      real = true;
    else if (a == "--stats")
      stats = true;
    else if (a == "--recv-rto")
      recv_rto.push_back(next());
    else if (a == "--lead-wrap")
      words(&wrap);
    else if (a == "--recv-wrap")
      words(&recv_wrap);
    else {
      fprintf(stderr, "usage: see the head of pkgdist_push_bench.cc\n");
      return 2;
    }
  }
  if (std::string why = testbed::Unsupported(); !why.empty()) {
    fprintf(stderr, "pkgdist_push_bench: %s\n", why.c_str());
    // 77 is the exit status that common test harnesses read as skipped, which sets an unsupported
    // machine apart from a failure.
    return 77;
  }
  if (uftp && access("/usr/bin/uftp", X_OK) != 0) {
    if (system("apt-get install -y uftp time >/dev/null 2>&1") != 0) {
      fprintf(stderr, "pkgdist_push_bench: uftp could not be installed; use --no-uftp\n");
      return 1;
    }
  }
  const uint64_t bytes = mib << 20;
  // The bed is built once for the largest count plus the lead's card: 1, 4 and 16 receivers need
  // 17 cards, and smaller rounds use the first n receivers.
  int most = 0;
  for (int n : receivers) most = std::max(most, n);
  Bench bench(most + 1, bytes);
  bench.real_ = real;
  bench.stats_ = stats;
  bench.wrap_ = wrap;
  bench.recv_wrap_ = recv_wrap;
  bench.recv_rto_ = recv_rto;
  for (int loss : losses) {
    for (int n : receivers) {
      // The loss stays in force for all batches and rates of this round, so both systems meet the
      // same setting.
      bench.Loss(n, loss);
      double ours = 0, theirs = 0;
      for (int b : batches) {
        const Result r = bench.Ours(n, b);
        Print(std::string(real ? "receivers" : "data send") + " batch=" + std::to_string(bench.used_batch_), n, loss, r,
              bytes);
        // Keeps the best successful batch in bytes per second; a failed push never counts.
        if (r.ok) ours = std::max(ours, bytes / r.seconds);
      }
      if (uftp) {
        for (int rate : rates) {
          const Result r = bench.Uftp(n, rate);
          // Rates are in Kbit/s, so 800000 is labelled "800M".
          Print(rate < 0 ? std::string("uftp rate=unlimited") : "uftp rate=" + std::to_string(rate / 1000) + "M", n,
                loss, r, bytes);
          if (r.ok) theirs = std::max(theirs, bytes / r.seconds);
        }
        // Compares the best of each side, so 1.25 means data send was a quarter faster. Without a
        // success on both sides there is no ratio to print.
        if (ours > 0 && theirs > 0) printf("ratio receivers=%d loss=%d%%: %.2f\n", n, loss, ours / theirs);
      }
    }
  }
  return 0;
}
