// pkgdist_data_probe: a scripted fake receiver of the data channel, built on
// the codec, for tests of the lead. It joins the data group on its card,
// rebuilds every file the lead multicasts into an output folder, asks for
// segments it missed and reports files done, as its commands say. (Pair it
// with a control probe on the same card, which makes the lead know it.)
//
//   pkgdist_data_probe --addr A --lead L --out DIR [--data-group G] [--data-port P]
//                      [--req-port R] [--nowrite]
//
// --nowrite keeps files in memory only (DONE still prints their FNV-1a hash).
//
// Output: "READY"; "INFO id= name= size= status=0x.. low= symlink= nodes=IP,..";
// "SKIPINFO id=" for a FILE INFO listing others; "RESEND id= seg="; "REQ id=
// seg= count="; "DONE id= name= size= hash= at="; "MISS id= at= nodes= answer="
// (the low status of the answer, "none" when silent; or "SKIPMISS"; at= is
// when, in seconds of the day);
// "REJECT from=" for a datagram from anyone but the lead.
// Commands:
//   skip SEG,SEG      drop the first copy of these segments (any file)
//   silent on|off     no done reports and no MISS DONE answers (default off)
//   notdone on|off    answer MISS DONE with "still receiving" (default off)
//   autodone on|off   report a file done as soon as it is complete (default on)
//   repair on|off     ask for missing segments at the end of a file (default on)
//   req NAME LOC TYPE PRIO          a file request
//   single ID SEG COUNT             a repair request
//   done ID NAME LOC STATUS         a done report
//   forge IP req NAME LOC           a request whose header names IP
//   raw HEX                         bytes to the request port
//   pace WINDOW_US    "PACE max=N total=N span_us=N": most datagrams in any window
//   usage             "USAGE cpu_ms= maxrss_kb=" of this process
//   clear             forget files and arrival times
//   quit
// It refuses addresses outside the test bed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_data.h"
#include "pkgdist_data_wire.h"
#include "tool_util.h"

const char pkgdist_tool::kToolName[] = "pkgdist_data_probe";

namespace {

using namespace pkgdist::data;
using namespace pkgdist_tool;

std::mutex g_mu;  // everything below, and the output
uint32_t g_addr = 0, g_lead = 0;
uint16_t g_req_port = 0;
int g_rx = -1, g_tx = -1;
std::filesystem::path g_out;
std::set<uint32_t> g_skip;
bool g_silent = false, g_notdone = false, g_repair = true, g_autodone = true, g_nowrite = false;
std::vector<uint64_t> g_arrivals;

struct File {
  std::string name;
  uint32_t size = 0, loc = 0, count = 0;
  bool symlink = false, done = false, asked = false;
  uint64_t status = 0;
  std::vector<uint8_t> data;
  std::vector<bool> have;
  std::vector<uint64_t> asked_us;  // when each segment was last asked for, 0 never
  uint64_t repair_us = 0;          // arrival of the last repair of this file
  uint32_t got = 0;
  std::set<uint32_t> skipped;
};
std::map<uint32_t, File> g_files;

uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Wall-clock milliseconds (seconds of the day and ms), to set a line against
// the lead's trace.
std::string At() {
  const uint64_t ms = NowUs() / 1000u;
  char text[32];
  snprintf(text, sizeof text, "%llu.%03llu", static_cast<unsigned long long>(ms / 1000u % 86400u),
           static_cast<unsigned long long>(ms % 1000u));
  return text;
}

template <typename Body>
void SendReq(uint32_t msg_id, const Body &body, uint32_t node_ip) {
  std::vector<uint8_t> buf(kMaxDatagram);
  int64_t needed = 0;
  const size_t n = EncodeFrame(msg_id, node_ip, body, buf.data(), buf.size(), &needed);
  if (n == 0) Die("encode failed");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(g_req_port);
  to.sin_addr.s_addr = htonl(g_lead);
  sendto(g_tx, buf.data(), n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

void SendDone(uint32_t id, const std::string &name, uint32_t loc, uint64_t status) {
  pkgdist_data_send_req_done d;
  memset(&d, 0, sizeof d);
  pkgdist_data_send_req_done_set_file_id(&d, id);
  pkgdist_data_send_req_done_set_status(&d, status);
  pkgdist_data_send_req_done_set_name(&d, const_cast<char *>(name.c_str()));
  pkgdist_data_send_req_done_set_storage_loc(&d, loc);
  SendReq(kReqDone, d, g_addr);
}

void SendSingle(uint32_t id, uint32_t seg, uint32_t count, uint32_t node_ip) {
  pkgdist_data_send_req_single r;
  memset(&r, 0, sizeof r);
  pkgdist_data_send_req_single_set_file_id(&r, id);
  pkgdist_data_send_req_single_set_segment(&r, seg);
  pkgdist_data_send_req_single_set_count(&r, count);
  SendReq(kReqSingle, r, node_ip);
}

void SendFileReq(const std::string &name, uint32_t loc, uint32_t type, uint32_t prio, uint32_t node_ip) {
  pkgdist_data_send_req r;
  memset(&r, 0, sizeof r);
  pkgdist_data_send_req_set_file_type(&r, type);
  pkgdist_data_send_req_set_storage_loc(&r, loc);
  pkgdist_data_send_req_set_prio(&r, prio);
  pkgdist_data_send_req_set_name(&r, const_cast<char *>(name.c_str()));
  SendReq(kSendReq, r, node_ip);
}

// Places a complete file under the output folder (a flat name: '/' becomes '_').
void Place(uint32_t id, File &f) {
  std::string flat = f.name;
  std::replace(flat.begin(), flat.end(), '/', '_');
  const auto path = g_out / flat;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (g_nowrite) {
    // Only the content's hash (benchmarks of many receivers).
  } else if (f.symlink) {
    std::string target(f.data.begin(), f.data.end());
    if (symlink(target.c_str(), path.c_str()) != 0) Say("ERR symlink " + path.string());
  } else {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(f.data.data()), static_cast<std::streamsize>(f.data.size()));
  }
  f.done = true;
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : f.data) h = (h ^ b) * 1099511628211ull;
  Say("DONE id=" + std::to_string(id) + " name=" + f.name + " size=" + std::to_string(f.size) + " hash=" + Hex(h) +
      " at=" + At());
  if (g_nowrite) std::vector<uint8_t>().swap(f.data);
  if (!g_silent && g_autodone) SendDone(id, f.name, f.loc, 0);
}

// A segment asked for is asked for again only once this long has gone by
// with neither a new request for it nor any repair of its file: the lead
// answers requests in order, so while repairs come the answer is on its way.
constexpr uint64_t kAskAgainUs = 500000;

// Whether segment `k` is missing and not awaiting an answer at `now` (the
// arrival of the datagram that prompts the question: a call to report that
// waited in a busy probe's queue is judged by when it came, not when read).
bool Due(const File &f, uint32_t k, uint64_t now) {
  if (f.have[k]) return false;
  const uint64_t last = std::max(f.asked_us[k], f.repair_us);
  return f.asked_us[k] == 0 || (now > last && now - last >= kAskAgainUs);
}

// At most 200 requests at a time, so the lead's request socket never
// overflows; the rest are asked for at the next call to report.
void AskMissing(uint32_t id, File &f, uint64_t now) {
  uint32_t k = 0, asked = 0;
  while (k < f.count && asked < 200) {
    if (!Due(f, k, now)) {
      ++k;
      continue;
    }
    uint32_t start = k;
    while (k < f.count && Due(f, k, now)) ++k;
    Say("REQ id=" + std::to_string(id) + " seg=" + std::to_string(start) + " count=" + std::to_string(k - start));
    SendSingle(id, start, k - start, g_addr);
    const uint64_t sent = NowUs();
    std::fill(f.asked_us.begin() + start, f.asked_us.begin() + k, sent);
    ++asked;
  }
  f.asked = true;
}

bool ListsMe(const uint32_t *ips, uint32_t n) {
  if (n == 0) return true;
  for (uint32_t i = 0; i < n; ++i) {
    if (ips[i] == g_addr) return true;
  }
  return false;
}

void OnDatagram(const uint8_t *buf, size_t len, uint32_t from, uint64_t stamp_us) {
  std::lock_guard lock(g_mu);
  if (from != g_lead) {
    Say("REJECT from=" + Ip(from));
    return;
  }
  g_arrivals.push_back(stamp_us);
  pkgdist_data_msg_hdr hdr;
  size_t off = 0;
  int rc = 0;
  if (DecodeDataFrame(buf, len, &hdr, &off, &rc) != DataFrameFault::kNone) {
    Say("BADFRAME");
    return;
  }
  const uint8_t *b = buf + off;
  const size_t bl = len - off;
  if (hdr.msg_id == kFileInfo) {
    pkgdist_data_send_file_info fi;
    if (marsh_pkgdist_data_send_file_info_decode_ext(&fi, b, bl, malloc, nullptr, 0) != 0) return;
    std::string nodes;
    for (uint32_t i = 0; i < fi.node_ips_count; ++i) nodes += (i ? "," : "") + Ip(fi.node_ips[i]);
    if (!ListsMe(fi.node_ips, fi.node_ips_count)) {
      Say("SKIPINFO id=" + std::to_string(fi.file_id));
    } else {
      Say("INFO id=" + std::to_string(fi.file_id) + " name=" + (fi.name ? fi.name : "") + " size=" +
          std::to_string(fi.size) + " status=" + Hex(fi.status) + " low=" + std::to_string(fi.status & 0x7FF) +
          " symlink=" + std::to_string(fi.is_symlink) + " nodes=" + nodes);
      File &f = g_files[fi.file_id];
      if (f.count == 0 || f.size != fi.size || f.name != (fi.name ? fi.name : "")) {
        f = File();
        f.name = fi.name ? fi.name : "";
        f.size = fi.size;
        f.loc = fi.storage_loc;
        f.symlink = fi.is_symlink != 0;
        f.count = SegmentCount(fi.size);
        f.data.assign(fi.size, 0);
        f.have.assign(f.count, false);
        f.asked_us.assign(f.count, 0);
      }
      f.status = fi.status;
      if (fi.status != 0 && !f.done) {
        f.done = true;
        if (!g_silent) SendDone(fi.file_id, f.name, f.loc, fi.status);
      }
    }
    marsh_pkgdist_data_send_file_info_free_ext(&fi, free, nullptr, 0);
  } else if (hdr.msg_id == kSegment) {
    pkgdist_data_send_segment s;
    if (marsh_pkgdist_data_send_segment_decode_ext(&s, b, bl, malloc, nullptr, 0) != 0) return;
    auto it = g_files.find(s.file_id);
    const bool resend = pkgdist_data_send_segment_has_resend(&s) != 0;
    if (it != g_files.end() && s.segment < it->second.count) {
      File &f = it->second;
      if (resend) {
        Say("RESEND id=" + std::to_string(s.file_id) + " seg=" + std::to_string(s.segment));
        f.repair_us = stamp_us;
      }
      const bool drop = !resend && g_skip.count(s.segment) != 0 && f.skipped.insert(s.segment).second;
      if (!drop && s.data_len == SegmentLength(f.size, s.segment) && !f.have[s.segment]) {
        if (s.data_len > 0) memcpy(f.data.data() + static_cast<size_t>(s.segment) * kSegmentSize, s.data, s.data_len);
        f.have[s.segment] = true;
        f.got++;
      }
      if (!f.done && f.got == f.count) {
        Place(s.file_id, f);
      } else if (!f.done && g_repair && !f.asked && !resend && s.segment == f.count - 1) {
        AskMissing(s.file_id, f, stamp_us);
      }
    }
    marsh_pkgdist_data_send_segment_free_ext(&s, free, nullptr, 0);
  } else if (hdr.msg_id == kMissDone) {
    pkgdist_data_send_miss_done m;
    if (marsh_pkgdist_data_send_miss_done_decode_ext(&m, b, bl, malloc, nullptr, 0) != 0) return;
    std::string nodes;
    for (uint32_t i = 0; i < m.node_ips_count; ++i) nodes += (i ? "," : "") + Ip(m.node_ips[i]);
    if (!ListsMe(m.node_ips, m.node_ips_count)) {
      Say("SKIPMISS id=" + std::to_string(m.file_id));
    } else {
      auto it = g_files.find(m.file_id);
      uint64_t st = PKGDIST_WARN_FILE_UNKNOWN;
      if (g_notdone || (it != g_files.end() && !it->second.done)) {
        st = PKGDIST_WARN_NOT_DONE;
      } else if (it != g_files.end()) {
        st = it->second.status;
      }
      Say("MISS id=" + std::to_string(m.file_id) + " at=" + At() + " nodes=" + nodes +
          " answer=" + (g_silent ? std::string("none") : std::to_string(st & 0x7FF)));
      if (!g_silent) {
        SendDone(m.file_id, m.name ? m.name : "", m.storage_loc, st);
        // Repairs that were lost are asked for again; a burst of calls that
        // waited in the queue asks once.
        if (it != g_files.end() && !it->second.done && g_repair) AskMissing(it->first, it->second, stamp_us);
      }
    }
    marsh_pkgdist_data_send_miss_done_free_ext(&m, free, nullptr, 0);
  }
  marsh_pkgdist_data_msg_hdr_free_ext(&hdr, free, nullptr, 0);
}

void RxLoop() {
  std::vector<uint8_t> buf(2048);
  // Arrival times are the kernel's, so a busy probe does not bunch them up.
  for (;;) {
    sockaddr_in from{};
    iovec iov{buf.data(), buf.size()};
    char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(g_rx, &msg, 0);
    if (n <= 0) continue;
    uint64_t stamp = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        memcpy(&ts, CMSG_DATA(c), sizeof ts);
        stamp = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
      }
    }
    if (stamp == 0) stamp = NowUs();
    OnDatagram(buf.data(), static_cast<size_t>(n), ntohl(from.sin_addr.s_addr), stamp);
  }
}

bool OnOff(std::istringstream &in) {
  std::string v;
  in >> v;
  return v == "on";
}

bool Command(const std::string &cmd, std::istringstream &in) {
  std::lock_guard lock(g_mu);
  if (cmd == "skip") {
    std::string list;
    in >> list;
    g_skip.clear();
    for (const auto &s : Split(list, ',')) g_skip.insert(static_cast<uint32_t>(std::stoul(s)));
  } else if (cmd == "silent") {
    g_silent = OnOff(in);
  } else if (cmd == "notdone") {
    g_notdone = OnOff(in);
  } else if (cmd == "autodone") {
    g_autodone = OnOff(in);
  } else if (cmd == "repair") {
    g_repair = OnOff(in);
  } else if (cmd == "req") {
    std::string name;
    uint32_t loc = 1, type = 1, prio = 1;
    in >> name >> loc >> type >> prio;
    SendFileReq(name, loc, type, prio, g_addr);
  } else if (cmd == "single") {
    uint32_t id = 0, seg = 0, count = 0;
    in >> id >> seg >> count;
    SendSingle(id, seg, count, g_addr);
  } else if (cmd == "done") {
    uint32_t id = 0, loc = 0;
    std::string name;
    uint64_t st = 0;
    in >> id >> name >> loc >> st;
    SendDone(id, name, loc, st);
  } else if (cmd == "forge") {
    std::string ip, kind, name;
    uint32_t loc = 1;
    in >> ip >> kind >> name >> loc;
    SendFileReq(name, loc, 1, 1, ParseIp(ip));
  } else if (cmd == "raw") {
    std::string hex;
    in >> hex;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(g_req_port);
    to.sin_addr.s_addr = htonl(g_lead);
    sendto(g_tx, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  } else if (cmd == "pace") {
    uint64_t window = 3000;
    in >> window;
    size_t best = 0, j = 0;
    for (size_t i = 0; i < g_arrivals.size(); ++i) {
      while (g_arrivals[i] - g_arrivals[j] >= window) ++j;
      best = std::max(best, i - j + 1);
    }
    const uint64_t span = g_arrivals.empty() ? 0 : g_arrivals.back() - g_arrivals.front();
    Say("PACE max=" + std::to_string(best) + " total=" + std::to_string(g_arrivals.size()) +
        " span_us=" + std::to_string(span));
    return true;
  } else if (cmd == "usage") {
    Say(UsageLine());
    return true;
  } else if (cmd == "clear") {
    g_files.clear();
    g_arrivals.clear();
  } else {
    return false;
  }
  Say("OK " + cmd);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  DataEndpoints data;
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (data.Take(args)) continue;
    if (a == "--addr")
      g_addr = args.Addr();
    else if (a == "--lead")
      g_lead = args.Addr();
    else if (a == "--out")
      g_out = args.Value();
    else if (a == "--nowrite")
      g_nowrite = true;
    else
      args.Unknown();
  }
  if (g_addr == 0 || g_lead == 0 || g_out.empty()) Die("--addr, --lead and --out are required");
  g_req_port = data.req_port;
  std::filesystem::create_directories(g_out);

  g_rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(g_rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int rcvbuf = 8 << 20;
  setsockopt(g_rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  setsockopt(g_rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(data.port);
  a.sin_addr.s_addr = htonl(data.group);
  if (bind(g_rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("bind group");
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(data.group);
  m.imr_interface.s_addr = htonl(g_addr);
  if (setsockopt(g_rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) Die("join group");
  g_tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(g_addr);
  if (bind(g_tx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("bind own address");

  std::thread(RxLoop).detach();
  Say("READY " + Ip(g_addr));
  Serve(Command);
  // The receive thread keeps off the files while the exit destroys them.
  g_mu.lock();
  return 0;
}
