// mcprobe: sends or receives numbered UDP datagrams inside the test bed.
//
//   mcprobe send --to ADDR --port P [--from IFADDR] [--count N] [--end K] [--seq-base B]
//                [--burst N --gap-us U]
//       sends N datagrams "mcprobe SEQ" (SEQ from B, default 0) then K end
//       markers "mcprobe end" to ADDR (a bed card or a group in 239.255.0.0/16);
//       with --from, multicast leaves by the interface that has IFADDR; with
//       --burst, pauses U microseconds after every N datagrams.
//   mcprobe recv --port P [--group ADDR --on IFADDR] [--count N | --until-end]
//                [--show] [--timeout-ms T]
//       binds P (joining ADDR on IFADDR), prints "ready", then counts datagrams
//       until N have arrived or an end marker arrives; prints "got SRC SEQ" for
//       each with --show, and "received N" at the end. Exits 3 on time-out.
//
// It refuses any address outside the bed (198.18.0.0/15, 239.255.0.0/16), so a
// mistake in a test cannot send traffic off the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kData = "mcprobe ";
constexpr std::string_view kEnd = "mcprobe end";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "mcprobe: %s\n", what.c_str());
  std::exit(2);
}

[[noreturn]] void FailErrno(const std::string& what) { Fail(what + ": " + std::strerror(errno)); }

bool InBed(in_addr a) {
  uint32_t h = ntohl(a.s_addr);
  return (h & 0xfffe0000u) == 0xc6120000u ||  // 198.18.0.0/15
         (h & 0xffff0000u) == 0xefff0000u;    // 239.255.0.0/16
}

in_addr ParseAddr(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) Fail("bad address " + text);
  if (!InBed(a)) Fail("address " + text + " is outside the test bed");
  return a;
}

long ParseNumber(const std::string& text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) Fail("bad number " + text);
  return v;
}

// Options as "--name value" pairs; flags map to "1".
std::map<std::string, std::string> ParseOptions(int argc, char** argv) {
  static const std::map<std::string, bool> known = {
      {"--to", true},       {"--port", true},  {"--from", true},       {"--count", true}, {"--end", true},
      {"--group", true},    {"--on", true},    {"--until-end", false}, {"--show", false}, {"--timeout-ms", true},
      {"--seq-base", true}, {"--burst", true}, {"--gap-us", true},
  };
  std::map<std::string, std::string> out;
  for (int i = 2; i < argc; ++i) {
    auto it = known.find(argv[i]);
    if (it == known.end()) Fail(std::string("unknown option ") + argv[i]);
    if (it->second) {
      if (i + 1 >= argc) Fail(std::string("missing value for ") + argv[i]);
      out[argv[i]] = argv[i + 1];
      ++i;
    } else {
      out[argv[i]] = "1";
    }
  }
  return out;
}

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) FailErrno("socket");
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int Send(const std::map<std::string, std::string>& opt) {
  if (!opt.count("--to") || !opt.count("--port")) Fail("send needs --to and --port");
  in_addr to = ParseAddr(opt.at("--to"));
  auto port = static_cast<uint16_t>(ParseNumber(opt.at("--port"), 1, 65535));
  long count = opt.count("--count") ? ParseNumber(opt.at("--count"), 0, 100000000) : 1;
  long ends = opt.count("--end") ? ParseNumber(opt.at("--end"), 0, 1000) : 0;
  long base = opt.count("--seq-base") ? ParseNumber(opt.at("--seq-base"), 0, 1000000000) : 0;
  long burst = opt.count("--burst") ? ParseNumber(opt.at("--burst"), 1, 1000000) : 0;
  long gap_us = opt.count("--gap-us") ? ParseNumber(opt.at("--gap-us"), 0, 1000000) : 0;

  Socket s;
  unsigned char ttl = 1;
  unsigned char loop = 0;
  if (setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) FailErrno("IP_MULTICAST_TTL");
  if (setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) FailErrno("IP_MULTICAST_LOOP");
  if (opt.count("--from")) {
    in_addr from = ParseAddr(opt.at("--from"));
    if (setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from) != 0) FailErrno("IP_MULTICAST_IF");
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr = to;

  auto send_one = [&](const std::string& text) {
    for (;;) {
      ssize_t n = sendto(s.fd(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
      if (n >= 0) return;
      // A full queue on the way out is back-pressure, not a failure of the bed.
      if (errno == EINTR || errno == ENOBUFS || errno == EAGAIN) {
        usleep(100);
        continue;
      }
      FailErrno("sendto");
    }
  };
  long sent = 0;
  // Paced bursts leave the receiving CPUs time to drain their queues on a busy
  // machine, so the only loss is the loss a test asked for.
  auto pace = [&] {
    if (burst > 0 && ++sent % burst == 0 && gap_us > 0) usleep(static_cast<useconds_t>(gap_us));
  };
  for (long i = 0; i < count; ++i) {
    send_one(std::string(kData) + std::to_string(base + i));
    pace();
  }
  for (long i = 0; i < ends; ++i) {
    send_one(std::string(kEnd));
    pace();
  }
  std::printf("sent %ld\n", count);
  return 0;
}

int Receive(const std::map<std::string, std::string>& opt) {
  if (!opt.count("--port")) Fail("recv needs --port");
  auto port = static_cast<uint16_t>(ParseNumber(opt.at("--port"), 1, 65535));
  long want = opt.count("--count") ? ParseNumber(opt.at("--count"), 1, 100000000) : 0;
  bool until_end = opt.count("--until-end") != 0;
  bool show = opt.count("--show") != 0;
  long timeout_ms = opt.count("--timeout-ms") ? ParseNumber(opt.at("--timeout-ms"), 1, 3600000) : 10000;
  if (want == 0 && !until_end) Fail("recv needs --count or --until-end");

  Socket s;
  int one = 1;
  if (setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) FailErrno("SO_REUSEADDR");
  // Room for a whole burst, so the only loss is the loss a test asked for.
  int rcvbuf = 8 << 20;
  if (setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0 &&
      setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    FailErrno("SO_RCVBUF");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (opt.count("--group")) {
    if (!opt.count("--on")) Fail("--group needs --on");
    in_addr group = ParseAddr(opt.at("--group"));
    if (!IN_MULTICAST(ntohl(group.s_addr))) Fail("--group must be a multicast address");
    ip_mreq mreq{};
    mreq.imr_multiaddr = group;
    mreq.imr_interface = ParseAddr(opt.at("--on"));
    if (setsockopt(s.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) FailErrno("IP_ADD_MEMBERSHIP");
    // Bound to the group, so datagrams of other groups on the same port stay out.
    local.sin_addr = group;
  }
  if (bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) FailErrno("bind");
  std::printf("ready\n");
  std::fflush(stdout);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  long got = 0;
  char buf[2048];
  for (;;) {
    if (want > 0 && got >= want) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      std::printf("received %ld\ntimeout\n", got);
      return 3;
    }
    pollfd p{s.fd(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) FailErrno("poll");
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      FailErrno("recvfrom");
    }
    std::string_view text(buf, static_cast<size_t>(n));
    if (text == kEnd) {
      if (until_end) break;
      continue;
    }
    if (text.substr(0, kData.size()) != kData) continue;
    ++got;
    if (show) {
      char src[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
      std::printf("got %s %.*s\n", src, static_cast<int>(text.size() - kData.size()), text.data() + kData.size());
    }
  }
  std::printf("received %ld\n", got);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: mcprobe send|recv [options]");
  std::string_view mode = argv[1];
  auto opt = ParseOptions(argc, argv);
  if (mode == "send") return Send(opt);
  if (mode == "recv") return Receive(opt);
  Fail("usage: mcprobe send|recv [options]");
}
