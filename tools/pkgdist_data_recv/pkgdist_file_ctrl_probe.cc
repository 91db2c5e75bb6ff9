// pkgdist_file_ctrl_probe: speaks as a lead to the receivers of a card class
// and hands them one file-control message, pinging them all the while, to show
// whether a receiver's control thread still answers while it handles it.
//
//   pkgdist_file_ctrl_probe --addr LEAD --group G --port P --lead-port L
//                           --size largest|over [--xact X] [--seq S]
//                           [--card-class C] [--after N]
//
// "largest" is the largest message a lead builds: as many names as its
// file-control buffer holds. "over" is one byte longer than that buffer.
// First pings until a receiver answers, which then takes this process for its
// lead (the pings carry sequence S - 1; S is 11 unless given). Then sends the
// message as sequence S to the group, segment by segment, each followed by a
// ping, and goes on pinging every 2 ms until the message is acknowledged and
// N more pings (5 unless given) are out, or for 10 s at the most. Prints
//   MSG bytes=B names=N segments=S
//   PING n us=RTT              one line a reply
//   DONE acked=0|1 pings=K answered=A max_us=M   (of the pings from the first
//                                                 segment on)
// Refuses addresses outside the test bed.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_data.h"
#include "pkgdist_data_wire.h"
#include "pkgdist_file_ctrl_kit.h"
#include "pkgdist_segment.h"
#include "pkgdist_wire.h"
#include "tool_util.h"

const char pkgdist_tool::kToolName[] = "pkgdist_file_ctrl_probe";

using namespace pkgdist;
using namespace pkgdist_tool;

namespace {

uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// As many names as fit the lead's buffer; with `over`, the last name is made
// longer until the message is one byte over it.
std::vector<uint8_t> Message(uint32_t xact_id, bool over, size_t *name_count) {
  std::vector<std::string> names = pkgdist::testing::MostNamesOneMessageHolds("p", xact_id);
  auto encode = [&] { return pkgdist::testing::EncodeFileCtrl(PKGDIST_FILE_SEND, xact_id, names); };
  std::vector<uint8_t> msg = encode();
  while (over && msg.size() < data::kFileCtrlBuf + 1) {
    names.back() += 'x';
    msg = encode();
  }
  if (msg.empty() || (over && msg.size() != data::kFileCtrlBuf + 1)) {
    Die(over ? "no message of exactly one byte over the buffer" : "encode of the file-control message");
  }
  *name_count = names.size();
  return msg;
}

class Lead {
 public:
  Lead(uint32_t addr, uint32_t group, uint16_t port, uint16_t lead_port, uint32_t card_class, uint32_t last_whole)
      : addr_(addr), card_class_(card_class), last_whole_(last_whole) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) Die("socket");
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(addr);
    own.sin_port = htons(lead_port);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) Die("bind");
    in_addr ifaddr{};
    ifaddr.s_addr = htonl(addr);
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0) Die("multicast interface");
    group_.sin_family = AF_INET;
    group_.sin_addr.s_addr = htonl(group);
    group_.sin_port = htons(port);
  }
  ~Lead() { close(fd_); }

  // A ping carrying the sequence of the last message sent whole; its
  // timestamp, echoed in the reply, is the ping's number.
  void Ping() {
    const uint32_t n = static_cast<uint32_t>(ping_sent_.size()) + 1;
    pkgdist_ctrl_msg_hdr h = Header(PKGDIST_CTRL_PING, last_whole_);
    pkgdist_ctrl_msg_hdr_set_timestamp(&h, n);
    ping_sent_[n] = NowUs();
    Send(h, nullptr);
  }

  void SendSegment(uint32_t seq, const std::vector<uint8_t> &msg, uint32_t segment) {
    pkgdist_ctrl_msg_hdr h = Header(PKGDIST_CTRL_MSG, seq);
    pkgdist_ctrl_msg_hdr_set_segment(&h, segment);
    pkgdist_ctrl_msg_hdr_set_card_class(&h, card_class_);
    const size_t at = static_cast<size_t>(segment) * kSegmentSize;
    std::vector<uint8_t> chunk(msg.begin() + static_cast<ptrdiff_t>(at),
                               msg.begin() + static_cast<ptrdiff_t>(std::min(msg.size(), at + kSegmentSize)));
    pkgdist_ctrl_msg body;
    memset(&body, 0, sizeof body);
    pkgdist_ctrl_msg_set_msg_class(&body, PKGDIST_MSG_CLASS_FILE);
    pkgdist_ctrl_msg_set_total_size(&body, static_cast<uint32_t>(msg.size()));
    pkgdist_ctrl_msg_set_segment_size(&body, kSegmentSize);
    pkgdist_ctrl_msg_set_data(&body, chunk.data(), chunk.size());
    Send(h, &body);
  }
  void MessageSent(uint32_t seq) { last_whole_ = seq; }

  // Takes what arrives within `ms`: ping replies and acknowledgements.
  void Receive(int ms) {
    const uint64_t end = NowUs() + static_cast<uint64_t>(ms) * 1000u;
    for (uint64_t now = NowUs(); now < end; now = NowUs()) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>((end - now + 999) / 1000)) <= 0) return;
      uint8_t buf[kMsgFrame];
      const ssize_t len = recv(fd_, buf, sizeof buf, 0);
      if (len <= 0) continue;
      const uint64_t at = NowUs();
      pkgdist_ctrl_msg_hdr h;
      size_t off = 0;
      int rc = 0;
      if (DecodeFrameHeader(buf, static_cast<size_t>(len), &h, &off, &rc) != FrameFault::kNone) continue;
      if (h.msg_id == PKGDIST_CTRL_PING_REPLY && pkgdist_ctrl_msg_hdr_has_timestamp(&h)) {
        const auto sent = ping_sent_.find(static_cast<uint32_t>(h.timestamp));
        if (sent != ping_sent_.end() && replied_.insert({sent->first, at - sent->second}).second) {
          Say("PING " + std::to_string(sent->first) + " us=" + std::to_string(at - sent->second));
        }
      } else if (h.msg_id == PKGDIST_CTRL_ACK) {
        acked_.push_back(h.sequence);
      }
      marsh_pkgdist_ctrl_msg_hdr_free_ext(&h, free, nullptr, nullptr, nullptr);
    }
  }

  bool Acked(uint32_t seq) const { return std::find(acked_.begin(), acked_.end(), seq) != acked_.end(); }
  // Pings sent, and those of them answered, with their number above `from`.
  size_t Pings() const { return ping_sent_.size(); }
  size_t Answered(size_t from = 0) const {
    return static_cast<size_t>(
        std::count_if(replied_.begin(), replied_.end(), [&](const auto &r) { return r.first > from; }));
  }
  uint64_t MaxUs(size_t from) const {
    uint64_t m = 0;
    for (const auto &[n, us] : replied_) {
      if (n > from) m = std::max(m, us);
    }
    return m;
  }

 private:
  pkgdist_ctrl_msg_hdr Header(uint32_t msg_id, uint32_t seq) const {
    pkgdist_ctrl_msg_hdr h;
    memset(&h, 0, sizeof h);
    pkgdist_ctrl_msg_hdr_set_msg_id(&h, msg_id);
    pkgdist_ctrl_msg_hdr_set_node_ip(&h, addr_);
    pkgdist_ctrl_msg_hdr_set_pid(&h, static_cast<uint32_t>(getpid()));
    pkgdist_ctrl_msg_hdr_set_sequence(&h, seq);
    pkgdist_ctrl_msg_hdr_set_msg_nodeid(&h, 0x10000 | (addr_ & 0xFF) << 8);
    return h;
  }
  void Send(const pkgdist_ctrl_msg_hdr &h, const pkgdist_ctrl_msg *body) {
    uint8_t frame[kMsgFrame];
    int64_t needed;
    const size_t len = EncodeFrame(h, body, frame, sizeof frame, &needed);
    if (len == 0) Die("encode of a control datagram");
    if (sendto(fd_, frame, len, 0, reinterpret_cast<const sockaddr *>(&group_), sizeof group_) !=
        static_cast<ssize_t>(len)) {
      Die("sendto");
    }
  }

  int fd_;
  uint32_t addr_;
  uint32_t card_class_;
  sockaddr_in group_{};
  uint32_t last_whole_;
  std::map<uint32_t, uint64_t> ping_sent_;
  std::map<uint32_t, uint64_t> replied_;
  std::vector<uint32_t> acked_;
};

}  // namespace

int main(int argc, char **argv) {
  CtrlEndpoints ep;
  std::string size = "largest";
  uint32_t xact = 1, seq = 11, card_class = 3, after = 5;
  for (Args args(argc, argv); args.Next();) {
    if (ep.Take(args)) continue;
    const std::string &a = args.Flag();
    if (a == "--size")
      size = args.Value();
    else if (a == "--xact")
      xact = args.U32();
    else if (a == "--seq")
      seq = args.U32();
    else if (a == "--card-class")
      card_class = args.U32();
    else if (a == "--after")
      after = args.U32();
    else
      args.Unknown();
  }
  if (ep.addr == 0) Die("--addr is required");
  if (size != "largest" && size != "over") Die("--size is largest or over");
  if (seq < 2) Die("--seq is 2 or more");

  Lead lead(ep.addr, ep.group, ep.port, ep.lead_port, card_class, seq - 1);
  // Until a receiver has taken this process for its lead.
  for (int i = 0; i < 100 && lead.Answered() == 0; ++i) {
    lead.Ping();
    lead.Receive(100);
  }
  if (lead.Answered() == 0) Die("no receiver answered a ping");

  size_t names = 0;
  const std::vector<uint8_t> msg = Message(xact, size == "over", &names);
  const uint32_t segments = static_cast<uint32_t>((msg.size() + kSegmentSize - 1) / kSegmentSize);
  Say("MSG bytes=" + std::to_string(msg.size()) + " names=" + std::to_string(names) +
      " segments=" + std::to_string(segments));
  const size_t before = lead.Pings();
  for (uint32_t s = 0; s < segments; ++s) {
    lead.SendSegment(seq, msg, s);
    lead.Ping();
    lead.Receive(0);
  }
  lead.MessageSent(seq);
  const uint64_t end = NowUs() + 10000000u;
  size_t pinged_after_ack = 0;
  while (NowUs() < end && pinged_after_ack < after) {
    const bool acked = lead.Acked(seq);
    lead.Ping();
    lead.Receive(2);
    if (acked) ++pinged_after_ack;
  }
  lead.Receive(1000);  // the replies still on their way
  Say("DONE acked=" + std::string(lead.Acked(seq) ? "1" : "0") + " pings=" + std::to_string(lead.Pings() - before) +
      " answered=" + std::to_string(lead.Answered(before)) + " max_us=" + std::to_string(lead.MaxUs(before)));
  return 0;
}
