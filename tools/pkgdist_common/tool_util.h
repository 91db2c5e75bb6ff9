// What the distribution test programs share: one line of output at a time,
// exit on a usage error, addresses (refusing any outside the test bed), the
// bytes their messages carry, "--flag value" arguments and the loop of
// commands on standard input.
//
// Each program defines the name its error messages begin with:
//   const char pkgdist_tool::kToolName[] = "pkgdist_lead";
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <charconv>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pkgdist_tool {

extern const char kToolName[];

// One line to standard output, whole even when several threads print.
inline void Say(const std::string &line) {
  static std::mutex out;
  std::lock_guard lock(out);
  std::cout << line << std::endl;
}

[[noreturn]] inline void Die(const std::string &why) {
  fprintf(stderr, "%s: %s\n", kToolName, why.c_str());
  exit(2);
}

// Dotted form of an address in host order.
inline std::string Ip(uint32_t ip) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return buf;
}

// An address in host order. Only the bed's addresses (198.18.0.0/15) and
// groups (239.255.0.0/16): a wrong test never sends elsewhere.
inline uint32_t ParseIp(const std::string &text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) Die("bad address " + text);
  const uint32_t h = ntohl(a.s_addr);
  if ((h & 0xFFFE0000u) != 0xC6120000u && (h & 0xFFFF0000u) != 0xEFFF0000u) Die("address off the bed: " + text);
  return h;
}

inline std::string Hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(v));
  return buf;
}

// "status=0x.. low=N": a status code and its low bits, the part tests compare.
inline std::string Status(uint64_t st) { return "status=" + Hex(st) + " low=" + std::to_string(st & 0x7FF); }

inline std::vector<std::string> Split(const std::string &text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// "IP,IP,...".
inline std::vector<uint32_t> IpList(const std::string &text) {
  std::vector<uint32_t> out;
  for (const std::string &s : Split(text, ',')) out.push_back(ParseIp(s));
  return out;
}

// The bytes a test message of this size carries (lead and receivers make the
// same ones), and their FNV-1a hash.
inline std::vector<uint8_t> Payload(size_t size) {
  std::vector<uint8_t> b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + size);
  return b;
}
inline uint32_t Hash(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// CPU time (user and system) this process has used, in milliseconds.
inline long CpuMs(const rusage &ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

// "USAGE cpu_ms=N maxrss_kb=N" of this process.
inline std::string UsageLine() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return "USAGE cpu_ms=" + std::to_string(CpuMs(ru)) + " maxrss_kb=" + std::to_string(ru.ru_maxrss);
}

// Gives the process its own mount namespace with a tmpfs over /var/log, so the
// install log it writes never touches the machine's.
inline void PrivateLog() {
  if (unshare(CLONE_NEWNS) != 0) Die(std::string("unshare: ") + strerror(errno));
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  if (mount("tmpfs", "/var/log", "tmpfs", 0, "size=16m") != 0) Die(std::string("tmpfs /var/log: ") + strerror(errno));
}

// "field=value" of a timing option; dies with `usage` when there is no '='.
inline std::pair<std::string, std::string> FieldValue(const std::string &arg, const std::string &usage) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos) Die(usage);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Walks the command line: Flag() is the current word, Value() and the typed
// forms take the word after it.
//   for (pkgdist_tool::Args args(argc, argv); args.Next();) {
//     if (args.Flag() == "--port") port = args.Port(); ...
class Args {
 public:
  Args(int argc, char **argv) : argc_(argc), argv_(argv) {}
  bool Next() {
    if (++i_ >= argc_) return false;
    flag_ = argv_[i_];
    return true;
  }
  const std::string &Flag() const { return flag_; }
  std::string Value() {
    if (i_ + 1 >= argc_) Die(flag_ + " wants a value");
    return argv_[++i_];
  }
  uint32_t U32() { return static_cast<uint32_t>(Number(UINT32_MAX)); }
  uint16_t Port() { return static_cast<uint16_t>(Number(UINT16_MAX)); }
  uint32_t Addr() { return ParseIp(Value()); }
  [[noreturn]] void Unknown() const { Die("unknown argument " + flag_); }

 private:
  // A plain decimal number up to `max`: no sign, no spaces, nothing after the
  // digits. A port too large is refused, never cut down to another port.
  uint64_t Number(uint64_t max) {
    const std::string text = Value();
    uint64_t v = 0;
    const char *end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || stop != end || v > max) {
      Die("bad value for " + flag_ + ": \"" + text + "\"");
    }
    return v;
  }

  int argc_;
  char **argv_;
  int i_ = 0;
  std::string flag_;
};

// The control channel's endpoints every distribution tool takes (--addr,
// --group, --port, --lead-port, --recv-port), with their defaults; the members
// in the order the start-up calls take them, for a structured binding.
struct CtrlEndpoints {
  uint32_t addr = 0;
  uint32_t group = ParseIp("239.255.0.7");
  uint16_t port = 5005, lead_port = 5006, recv_port = 5007;

  // Takes the current word when it is one of these.
  bool Take(Args &args) {
    const std::string &a = args.Flag();
    if (a == "--addr")
      addr = args.Addr();
    else if (a == "--group")
      group = args.Addr();
    else if (a == "--port")
      port = args.Port();
    else if (a == "--lead-port")
      lead_port = args.Port();
    else if (a == "--recv-port")
      recv_port = args.Port();
    else
      return false;
    return true;
  }
};

// The data channel's endpoints (--data-group, --data-port, --req-port), with
// their defaults, in the order data send and data receive take them.
struct DataEndpoints {
  uint32_t group = ParseIp("239.255.0.8");
  uint16_t port = 5008, req_port = 5009;

  // Takes the current word when it is one of these.
  bool Take(Args &args) {
    const std::string &a = args.Flag();
    if (a == "--data-group")
      group = args.Addr();
    else if (a == "--data-port")
      port = args.Port();
    else if (a == "--req-port")
      req_port = args.Port();
    else
      return false;
    return true;
  }
};

// Runs the commands of `input`, one a line: `command` gets the first word and
// the rest of the line, and returns false for a word it does not know, which
// answers "ERR unknown WORD". Blank lines are passed over; "quit", or the end
// of the input, ends the run with "BYE".
template <class Command>
void Serve(Command &&command, std::istream &input = std::cin) {
  for (std::string line; std::getline(input, line);) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (!cmd.empty() && !command(cmd, in)) Say("ERR unknown " + cmd);
  }
  Say("BYE");
}

}  // namespace pkgdist_tool
