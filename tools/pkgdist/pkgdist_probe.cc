// pkgdist_probe: a scripted fake receiver of the control channel, built on the
// codec, for tests of the lead. It joins the control group on its card, hears
// the lead's unicast port, prints every datagram it gets, and answers as its
// commands say: ping replies, ACKs, a NACK of a chosen segment, silence, a new
// process id, its own segmented messages in any order, raw or fuzzed bytes.
//
//   pkgdist_probe --addr A [--group G] [--port P] [--lead-port L] [--recv-port R]
//                 [--card-class C] [--pid N]
//
// Output: "READY", then for each datagram "RX <mc|uc> <PING|MSG|ACK|NACK> ...",
// "DELIVER <mc|uc> seq= class= size= hash=" for each complete message (also
// when acknowledging is off), "FILTER seq=" for a message not for this card
// class, "SENT ..." for what it sends.
// Commands:
//   auto ping on|off      answer pings with ping replies (default on)
//   auto ack on|off       acknowledge complete messages (default on)
//   silent                both off
//   nackseg S             drop the first copy of segment S of the next message
//                         that has one, and NACK that segment at once
//   pid N                 carry process id N from now on (a restart)
//   ping                  send a ping reply now
//   ack SEQ [uc]          an ACK (multicast ones carry the cumulative ack)
//   nack SEQ [SEG|-] [uc] a NACK of one segment or of the whole message
//   send SEQ CLASS SIZE ORDER [rxmt]   own message, segments in ORDER ("2,0,1,1")
//   raw HEX               one datagram of these bytes to the lead
//   fuzz N SEED           N random and mutated datagrams to the lead
//   quit
// It refuses addresses outside the test bed, so a test can never send traffic
// elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkgdist_card_class.h"
#include "pkgdist_segment.h"
#include "pkgdist_wire.h"
#include "tool_util.h"

const char pkgdist_tool::kToolName[] = "pkgdist_probe";

namespace {

using namespace pkgdist;
using namespace pkgdist_tool;

std::mutex g_mu;  // everything below, and the output
uint32_t g_addr = 0, g_group = 0, g_lead = 0;
uint16_t g_port = 0, g_lead_port = 0, g_recv_port = 0;  // from the command line
uint32_t g_card_class = 3, g_pid = 0;
bool g_auto_ping = true, g_auto_ack = true;
std::optional<uint32_t> g_nack_seg;
int g_mc_fd = -1, g_uc_fd = -1, g_tx_fd = -1;

// Multicast acknowledgement state, as a receiver keeps it.
bool g_have_lead = false;
uint32_t g_mc_ack = 0;
std::set<uint32_t> g_mc_done;

struct Entry {
  uint32_t msg_class = 0, total = 0, seg_size = 0, card_class = 0;
  std::vector<uint32_t> dests;
  std::vector<uint8_t> data;
  std::vector<bool> have;
  uint32_t count = 0;
};
std::map<std::pair<bool, uint32_t>, Entry> g_rx;  // (unicast, sequence)

void SendBytes(const uint8_t *p, size_t n) {
  if (g_lead == 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(g_lead);
  to.sin_port = htons(g_lead_port);
  (void)sendto(g_tx_fd, p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

pkgdist_ctrl_msg_hdr Header(uint32_t msg_id, uint32_t seq) {
  pkgdist_ctrl_msg_hdr h;
  memset(&h, 0, sizeof h);
  pkgdist_ctrl_msg_hdr_set_msg_id(&h, msg_id);
  pkgdist_ctrl_msg_hdr_set_node_ip(&h, g_addr);
  pkgdist_ctrl_msg_hdr_set_pid(&h, g_pid);
  pkgdist_ctrl_msg_hdr_set_sequence(&h, seq);
  pkgdist_ctrl_msg_hdr_set_card_class(&h, g_card_class);
  pkgdist_ctrl_msg_hdr_set_msg_nodeid(&h, 0x10000 | (g_addr & 0xFF) << 8);
  return h;
}

void SendFrame(const pkgdist_ctrl_msg_hdr &h, const pkgdist_ctrl_msg *body) {
  uint8_t frame[kMsgFrame];
  int64_t needed;
  const size_t n = EncodeFrame(h, body, frame, body != nullptr ? sizeof frame : kRecvShortFrame, &needed);
  if (n == 0) Die("encode failed");
  SendBytes(frame, n);
}

void SendPingReply(std::optional<uint64_t> ts) {
  pkgdist_ctrl_msg_hdr h = Header(PKGDIST_CTRL_PING_REPLY, g_mc_ack);
  if (ts) pkgdist_ctrl_msg_hdr_set_timestamp(&h, *ts);
  SendFrame(h, nullptr);
  Say("SENT PING_REPLY seq=" + std::to_string(g_mc_ack) + " pid=" + std::to_string(g_pid));
}

void SendAck(bool ack, uint32_t seq, std::optional<uint32_t> seg, bool uc, uint32_t mc_ack) {
  pkgdist_ctrl_msg_hdr h = Header(ack ? PKGDIST_CTRL_ACK : PKGDIST_CTRL_NACK, seq);
  if (uc) {
    pkgdist_ctrl_msg_hdr_set_is_uc(&h, 1);
  } else {
    pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(&h, mc_ack);
  }
  if (seg) pkgdist_ctrl_msg_hdr_set_segment(&h, *seg);
  SendFrame(h, nullptr);
  Say(std::string("SENT ") + (ack ? "ACK" : "NACK") + " seq=" + std::to_string(seq) +
      " seg=" + (seg ? std::to_string(*seg) : "-") + (uc ? " uc" : " mc") + " pid=" + std::to_string(g_pid));
}

void AdvanceAck() {
  while (g_mc_done.count(g_mc_ack + 1) != 0) g_mc_ack++;
}

// The first datagram of a lead starts the multicast state where it stands.
void SeeLead(const pkgdist_ctrl_msg_hdr &h, bool is_ping) {
  if (g_lead == 0) g_lead = h.node_ip;
  if (!g_have_lead && !h.is_uc) {
    g_have_lead = true;
    g_mc_ack = is_ping ? h.sequence : h.sequence - 1;
  }
}

void OnSegment(const pkgdist_ctrl_msg_hdr &h, const pkgdist_ctrl_msg &b, bool uc) {
  const uint32_t seq = h.sequence, seg = h.segment;
  Say(std::string("RX ") + (uc ? "uc" : "mc") + " MSG seq=" + std::to_string(seq) + " seg=" + std::to_string(seg) +
      " total=" + std::to_string(b.total_size) + " segsize=" + std::to_string(b.segment_size) + " len=" +
      std::to_string(b.data_len) + " class=" + std::to_string(b.msg_class) + " cc=" + std::to_string(h.card_class) +
      " rxmt=" + std::to_string(b.is_rxmt) + " dests=" + std::to_string(b.dest_ids_count));
  if (CheckSegment(b.total_size, b.segment_size, b.dest_ids_count, seg, b.data_len) != SegmentFault::kNone) {
    Say("BAD seq=" + std::to_string(seq));
    return;
  }
  if (!uc && (g_mc_done.count(seq) != 0 || seq <= g_mc_ack)) return;  // finished here already
  Entry &e = g_rx[{uc, seq}];
  if (e.total == 0) {
    e.msg_class = b.msg_class;
    e.total = b.total_size;
    e.seg_size = b.segment_size;
    e.card_class = h.card_class;
    e.dests.assign(b.dest_ids, b.dest_ids + b.dest_ids_count);
    e.data.assign(e.total, 0);
    e.have.assign(SegmentCount(e.total, e.seg_size), false);
  }
  if (seg >= e.have.size() || e.have[seg]) return;
  if (g_nack_seg && *g_nack_seg == seg && e.have.size() > seg && !b.is_rxmt) {
    g_nack_seg.reset();
    Say("DROP seq=" + std::to_string(seq) + " seg=" + std::to_string(seg));
    SendAck(false, seq, seg, uc, g_mc_ack);
    return;
  }
  memcpy(e.data.data() + uint64_t{seg} * e.seg_size, b.data, b.data_len);
  e.have[seg] = true;
  if (++e.count < e.have.size()) return;

  Entry done = std::move(e);
  g_rx.erase({uc, seq});
  if (!uc) {
    bool listed = false;
    for (uint32_t d : done.dests) listed = listed || d == g_addr;
    if (!CardClassMatch(done.card_class, g_card_class, listed)) {
      Say("FILTER seq=" + std::to_string(seq));
      g_mc_done.insert(seq);
      AdvanceAck();
      return;
    }
  }
  Say(std::string("DELIVER ") + (uc ? "uc" : "mc") + " seq=" + std::to_string(seq) +
      " class=" + std::to_string(done.msg_class) + " size=" + std::to_string(done.total) +
      " hash=" + std::to_string(Hash(done.data.data(), done.data.size())));
  const uint32_t ack_before = g_mc_ack;
  if (!uc) {
    g_mc_done.insert(seq);
    AdvanceAck();
  }
  if (g_auto_ack) SendAck(true, seq, std::nullopt, uc, ack_before);
}

void OnDatagram(const uint8_t *buf, size_t n, bool uc) {
  pkgdist_ctrl_msg_hdr h;
  size_t off = 0;
  int rc = 0;
  if (DecodeFrameHeader(buf, n, &h, &off, &rc) != FrameFault::kNone) {
    Say("RX BAD " + std::to_string(n));
    return;
  }
  std::lock_guard lock(g_mu);
  const char *kind = uc ? "uc" : "mc";
  switch (h.msg_id) {
    case PKGDIST_CTRL_PING:
      SeeLead(h, true);
      {
        char nodeid[16];
        snprintf(nodeid, sizeof nodeid, "0x%x", h.msg_nodeid);
        Say(std::string("RX ") + kind + " PING seq=" + std::to_string(h.sequence) + " ts=" +
            (pkgdist_ctrl_msg_hdr_has_timestamp(&h) ? std::to_string(h.timestamp) : "-") + " nodeid=" + nodeid);
      }
      if (g_auto_ping) {
        SendPingReply(pkgdist_ctrl_msg_hdr_has_timestamp(&h) ? std::optional<uint64_t>(h.timestamp) : std::nullopt);
      }
      break;
    case PKGDIST_CTRL_MSG: {
      SeeLead(h, false);
      pkgdist_ctrl_msg b;
      memset(&b, 0, sizeof b);
      if (marsh_pkgdist_ctrl_msg_decode_ext(&b, buf + off, n - off, malloc, nullptr, nullptr, nullptr) < 0) {
        Say("RX BAD body");
        break;
      }
      OnSegment(h, b, uc);
      marsh_pkgdist_ctrl_msg_free_ext(&b, free, nullptr, nullptr, nullptr);
      break;
    }
    case PKGDIST_CTRL_ACK:
    case PKGDIST_CTRL_NACK:
      Say(std::string("RX ") + kind + (h.msg_id == PKGDIST_CTRL_ACK ? " ACK" : " NACK") +
          " seq=" + std::to_string(h.sequence) +
          " seg=" + (pkgdist_ctrl_msg_hdr_has_segment(&h) ? std::to_string(h.segment) : "-"));
      break;
    default:
      Say("RX " + std::string(kind) + " KIND " + std::to_string(h.msg_id));
  }
  marsh_pkgdist_ctrl_msg_hdr_free_ext(&h, free, nullptr, nullptr, nullptr);
}

void RxLoop() {
  uint8_t buf[2048];
  for (;;) {
    pollfd fds[2] = {{g_mc_fd, POLLIN, 0}, {g_uc_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n >= 0) OnDatagram(buf, static_cast<size_t>(n), i == 1);
    }
  }
}

// Own message segments, in the order asked (a segment may repeat).
void SendOwn(uint32_t seq, uint32_t msg_class, uint32_t size, const std::string &order, bool rxmt) {
  const std::vector<uint8_t> data = Payload(size);
  std::stringstream ss(order);
  std::string item;
  while (std::getline(ss, item, ',')) {
    const uint32_t seg = static_cast<uint32_t>(std::stoul(item));
    const Slice s = SegmentSlice(size, kSegmentSize, seg);
    pkgdist_ctrl_msg_hdr h = Header(PKGDIST_CTRL_MSG, seq);
    pkgdist_ctrl_msg_hdr_set_segment(&h, seg);
    pkgdist_ctrl_msg b;
    memset(&b, 0, sizeof b);
    std::vector<uint8_t> part(data.begin() + static_cast<long>(s.offset),
                              data.begin() + static_cast<long>(s.offset + s.length));
    pkgdist_ctrl_msg_set_msg_class(&b, msg_class);
    pkgdist_ctrl_msg_set_total_size(&b, size);
    pkgdist_ctrl_msg_set_segment_size(&b, kSegmentSize);
    if (rxmt) pkgdist_ctrl_msg_set_is_rxmt(&b, 1);
    pkgdist_ctrl_msg_set_data(&b, part.data(), part.size());
    SendFrame(h, &b);
  }
  Say("SENT MSG seq=" + std::to_string(seq) + " size=" + std::to_string(size) +
      " hash=" + std::to_string(Hash(data.data(), data.size())));
}

// Random bytes, and valid datagrams damaged at random.
void Fuzz(uint32_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  for (uint32_t i = 0; i < count; ++i) {
    std::vector<uint8_t> d;
    if (pick(4) == 0) {
      d.resize(pick(1473));
      for (auto &c : d) c = static_cast<uint8_t>(rng());
    } else {
      const uint32_t kind = 2 + pick(4);
      pkgdist_ctrl_msg_hdr h = Header(kind, pick(8) == 0 ? static_cast<uint32_t>(rng()) : 1 + pick(64));
      if (pick(2)) pkgdist_ctrl_msg_hdr_set_segment(&h, pick(16));
      if (pick(2)) pkgdist_ctrl_msg_hdr_set_mc_ack_sequence(&h, pick(64));
      if (pick(3) == 0) pkgdist_ctrl_msg_hdr_set_is_uc(&h, 1);
      if (pick(16) == 0) pkgdist_ctrl_msg_hdr_set_pid(&h, g_pid + 1 + pick(3));
      pkgdist_ctrl_msg b;
      memset(&b, 0, sizeof b);
      std::vector<uint8_t> part(pick(1391));
      for (auto &c : part) c = static_cast<uint8_t>(rng());
      const uint32_t totals[] = {1, 1390, 2781, 100000, 16u << 20, static_cast<uint32_t>(rng())};
      pkgdist_ctrl_msg_set_msg_class(&b, pick(8));
      pkgdist_ctrl_msg_set_total_size(&b, totals[pick(6)]);
      pkgdist_ctrl_msg_set_segment_size(&b, pick(4) ? kSegmentSize : pick(2000));
      if (pick(2)) pkgdist_ctrl_msg_set_is_rxmt(&b, 1);
      pkgdist_ctrl_msg_set_data(&b, part.data(), part.size());
      d.resize(kMsgFrame);
      int64_t needed;
      d.resize(EncodeFrame(h, kind == PKGDIST_CTRL_MSG ? &b : nullptr, d.data(), d.size(), &needed));
      // Damage: flip bytes, cut, extend, or break the length word.
      switch (pick(5)) {
        case 0:
          break;
        case 1:
          for (uint32_t k = pick(8) + 1; k > 0 && !d.empty(); --k)
            d[pick(static_cast<uint32_t>(d.size()))] ^= static_cast<uint8_t>(1 + pick(255));
          break;
        case 2:
          d.resize(pick(static_cast<uint32_t>(d.size()) + 1));
          break;
        case 3:
          for (uint32_t k = pick(64); k > 0 && d.size() < kMsgFrame; --k) d.push_back(static_cast<uint8_t>(rng()));
          break;
        case 4:
          if (d.size() >= 4) d[pick(4)] = static_cast<uint8_t>(rng());
          break;
      }
    }
    SendBytes(d.data(), d.size());
    if (i % 32 == 31) usleep(1000);  // the lead's socket keeps up
  }
  std::lock_guard lock(g_mu);
  Say("FUZZ done " + std::to_string(count));
}

void OpenSockets() {
  g_mc_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  g_uc_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  g_tx_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g_mc_fd < 0 || g_uc_fd < 0 || g_tx_fd < 0) Die("socket");
  const int one = 1;
  setsockopt(g_mc_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(g_group);
  a.sin_port = htons(g_port);
  if (bind(g_mc_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("bind group");
  ip_mreq m{};
  m.imr_multiaddr.s_addr = htonl(g_group);
  m.imr_interface.s_addr = htonl(g_addr);
  if (setsockopt(g_mc_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) Die("join group");
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(g_recv_port);
  if (bind(g_uc_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("bind receiver port");
  a.sin_addr.s_addr = htonl(g_addr);
  a.sin_port = 0;
  if (bind(g_tx_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) Die("bind own address");
}

std::vector<uint8_t> Hex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

void Command(const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "fuzz") {  // long: runs without the lock, the receive side keeps printing
    uint32_t n = 0, seed = 0;
    in >> n >> seed;
    Fuzz(n, seed);
    return;
  }
  std::lock_guard lock(g_mu);
  std::string a, b, c;
  if (cmd == "auto") {
    in >> a >> b;
    (a == "ping" ? g_auto_ping : g_auto_ack) = b == "on";
  } else if (cmd == "silent") {
    g_auto_ping = g_auto_ack = false;
  } else if (cmd == "nackseg") {
    uint32_t s = 0;
    in >> s;
    g_nack_seg = s;
  } else if (cmd == "pid") {
    in >> g_pid;
  } else if (cmd == "cc") {
    in >> g_card_class;
  } else if (cmd == "ping") {
    SendPingReply(std::nullopt);
  } else if (cmd == "ack" || cmd == "nack") {
    uint32_t seq = 0;
    in >> seq >> a >> b;
    std::optional<uint32_t> seg;
    bool uc = a == "uc" || b == "uc";
    if (cmd == "nack" && !a.empty() && a != "-" && a != "uc") seg = static_cast<uint32_t>(std::stoul(a));
    SendAck(cmd == "ack", seq, seg, uc, g_mc_ack);
  } else if (cmd == "send") {
    uint32_t seq = 0, cls = 0, size = 0;
    in >> seq >> cls >> size >> a >> b;
    SendOwn(seq, cls, size, a, b == "rxmt");
  } else if (cmd == "raw") {
    in >> a;
    const auto bytes = Hex(a);
    SendBytes(bytes.data(), bytes.size());
  } else if (cmd == "quit") {
    Say("BYE");
    fflush(stdout);
    _exit(0);
  } else if (!cmd.empty()) {
    Say("ERR unknown " + cmd);
    return;
  }
  Say("OK " + cmd);
}

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ctrl;
  g_pid = static_cast<uint32_t>(getpid());
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (ctrl.Take(args)) continue;
    if (a == "--card-class")
      g_card_class = args.U32();
    else if (a == "--pid")
      g_pid = args.U32();
    else
      args.Unknown();
  }
  g_addr = ctrl.addr;
  g_group = ctrl.group;
  g_port = ctrl.port;
  g_lead_port = ctrl.lead_port;
  g_recv_port = ctrl.recv_port;
  if (g_addr == 0) Die("--addr is required");
  OpenSockets();
  std::thread(RxLoop).detach();
  Say("READY");
  std::string line;
  while (std::getline(std::cin, line)) Command(line);
  return 0;
}
