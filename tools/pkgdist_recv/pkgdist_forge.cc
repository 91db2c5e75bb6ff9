// pkgdist_forge: sends control datagrams that claim to come from someone else,
// for the tests that show a receiver ignores them. Every datagram leaves from
// the forger's own address; its header names whatever node the test chooses.
//
//   pkgdist_forge --addr SRC --to DEST --port P --kind ping|msg|ack|nack
//                 --node-ip IP [--pid N] [--seq S] [--count K] [--card-class C]
//                 [--size BYTES] [--uc]
//
// DEST may be the control group. Sequences run from S upwards, one per datagram.
// Prints "SENT n". Refuses addresses outside the test bed.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pkgdist_segment.h"
#include "pkgdist_wire.h"
#include "tool_util.h"

const char pkgdist_tool::kToolName[] = "pkgdist_forge";

using namespace pkgdist;
using namespace pkgdist_tool;

int main(int argc, char **argv) {
  uint32_t addr = 0, to = 0, node_ip = 0, pid = 4242, seq = 1, count = 1, card_class = 3, size = 100;
  uint16_t port = 0;
  std::string kind = "ping";
  bool uc = false;
  for (Args args(argc, argv); args.Next();) {
    const std::string &a = args.Flag();
    if (a == "--addr")
      addr = args.Addr();
    else if (a == "--to")
      to = args.Addr();
    else if (a == "--port")
      port = args.Port();
    else if (a == "--kind")
      kind = args.Value();
    else if (a == "--node-ip")
      node_ip = args.Addr();
    else if (a == "--pid")
      pid = args.U32();
    else if (a == "--seq")
      seq = args.U32();
    else if (a == "--count")
      count = args.U32();
    else if (a == "--card-class")
      card_class = args.U32();
    else if (a == "--size")
      size = args.U32();
    else if (a == "--uc")
      uc = true;
    else
      args.Unknown();
  }
  if (addr == 0 || to == 0 || port == 0 || node_ip == 0) Die("--addr, --to, --port and --node-ip are required");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("socket");
  struct sockaddr_in own = {};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&own), sizeof own) != 0) Die("bind");
  struct in_addr ifaddr = {};
  ifaddr.s_addr = htonl(addr);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  struct sockaddr_in dest = {};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(to);
  dest.sin_port = htons(port);

  std::vector<uint8_t> data(size > kSegmentSize ? kSegmentSize : size, 0x5A);
  uint32_t sent = 0;
  for (uint32_t k = 0; k < count; ++k) {
    pkgdist_ctrl_msg_hdr h;
    memset(&h, 0, sizeof h);
    const uint32_t id = kind == "ping"  ? PKGDIST_CTRL_PING
                        : kind == "msg" ? PKGDIST_CTRL_MSG
                        : kind == "ack" ? PKGDIST_CTRL_ACK
                                        : PKGDIST_CTRL_NACK;
    pkgdist_ctrl_msg_hdr_set_msg_id(&h, id);
    pkgdist_ctrl_msg_hdr_set_node_ip(&h, node_ip);
    pkgdist_ctrl_msg_hdr_set_pid(&h, pid);
    pkgdist_ctrl_msg_hdr_set_sequence(&h, seq + k);
    pkgdist_ctrl_msg_hdr_set_msg_nodeid(&h, 0x10000 | (node_ip & 0xFF) << 8);
    if (id == PKGDIST_CTRL_PING) pkgdist_ctrl_msg_hdr_set_timestamp(&h, 1);
    if (id == PKGDIST_CTRL_MSG) {
      pkgdist_ctrl_msg_hdr_set_segment(&h, 0);
      if (uc) {
        pkgdist_ctrl_msg_hdr_set_is_uc(&h, 1);
      } else {
        pkgdist_ctrl_msg_hdr_set_card_class(&h, card_class);
      }
    }
    pkgdist_ctrl_msg body;
    memset(&body, 0, sizeof body);
    pkgdist_ctrl_msg_set_msg_class(&body, 2);
    pkgdist_ctrl_msg_set_total_size(&body, static_cast<uint32_t>(data.size()));
    pkgdist_ctrl_msg_set_segment_size(&body, kSegmentSize);
    pkgdist_ctrl_msg_set_data(&body, data.data(), data.size());
    uint8_t frame[kMsgFrame];
    int64_t needed;
    const size_t len = EncodeFrame(h, id == PKGDIST_CTRL_MSG ? &body : nullptr, frame, sizeof frame, &needed);
    if (len == 0) Die("encode");
    if (sendto(fd, frame, len, 0, reinterpret_cast<sockaddr *>(&dest), sizeof dest) == static_cast<ssize_t>(len)) {
      ++sent;
    }
  }
  printf("SENT %u\n", sent);
  close(fd);
  return 0;
}
