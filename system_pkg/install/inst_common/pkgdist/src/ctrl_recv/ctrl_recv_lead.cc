// Lead tracking: the first sender heard on the control group becomes the lead;
// another sender is refused while the lead is heard within the lead window and
// takes over once it has been silent that long (a fail-over); a new process id
// at the lead's address, or a ping far below the lead's multicast stream, is a
// restart. Also the lead's pings: each is answered with the cumulative
// multicast acknowledgement after asking for what it shows missing.
#include <stdlib.h>
#include <string.h>

#include "ctrl_recv_internal.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"
#include "platform/nodeid.h"
#include "platform/strcopy.h"

namespace pkgdist::recv {
namespace {

uint32_t g_second_lead_count = 0;  // CTRL_RX only

// Names the lead after its msg_nodeid.
void NameLead(uint32_t n) {
  G_lead_msg_nodeid = n;
  nodeid *id = nullptr;
  int rc = nodeid_create((n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, &id);
  if (rc != 0) {
    PD_ERR("ERR:%s: ctrl nodeid create failed: %d\n", rc);
    tessarin_sstrncpy(G_lead_node_str, "unknown", sizeof G_lead_node_str);
    return;
  }
  nodeid *old = G_lead_nodeid;
  G_lead_nodeid = id;
  if (old != nullptr) nodeid_destroy(old);
  rc = nodeid_to_str_external(id, G_lead_node_str, sizeof G_lead_node_str);
  if (rc != 0) {
    PD_ERR("ERR:%s: ctrl nodeid to str failed: %d\n", rc);
    tessarin_sstrncpy(G_lead_node_str, "unknown", sizeof G_lead_node_str);
  }
}

// What a change of lead resets, and who is told.
void OnLeadChange(const pkgdist_ctrl_msg_hdr *hdr, bool is_ping, bool unicast, uint8_t failover) {
  {
    RxLock lock;
    // Nothing half-received from the former lead (or process) may be completed
    // by the new one's datagrams of the same sequence.
    ForgetReception();
    G_ctrl_uc_last_sequence = 0;
    if (unicast) {
      // A unicast sequence says nothing of the multicast stream: the next ping
      // or multicast segment sets it.
      G_ctrl_mc_last_sequence = 0;
      G_ctrl_mc_last_ack_sequence = 0;
    } else {
      const uint32_t s = is_ping ? hdr->sequence : hdr->sequence - 1;
      SetMcState(s, s);
    }
  }
  pkgdist_data_recv_new_lead();
  if (pkgdist::LoadShared(G_ctrl_lead_cb_registered)) {
    (void)pkgdist_ctrl_lead_chg_invoke_cb(LoadShared(G_lead_uc_addr), LoadShared(G_lead_pid), failover);
  }
  SendWaitingLeadMsgs();
}

}  // namespace

void ResetLeadForTest() { g_second_lead_count = 0; }

bool LeadCheck(const pkgdist_ctrl_msg_hdr *hdr, bool is_ping, bool unicast) {
  const uint32_t a = hdr->node_ip;
  const uint32_t p = hdr->pid;
  const bool has_n = pkgdist_ctrl_msg_hdr_has_msg_nodeid(hdr);
  const uint32_t n = hdr->msg_nodeid;
  const uint64_t now = Now();
  bool change = false;
  uint8_t failover = 0;

  const uint32_t lead = LoadShared(G_lead_uc_addr);
  if (a != 0 && a != lead) {
    if (lead != 0 && G_ctrl_last_lead_msg + G_ctrl_rto.lead_timeout > now) {
      ++g_second_lead_count;
      if (g_second_lead_count % 10 == 1) {
        PD_INFO(2, "Second Lead Node ip '" PD_IP_FMT "' pid '%d' cnt %d on ctrl mcast\n", PD_IP_ARGS(a), p,
                g_second_lead_count);
      }
      return true;
    }
    if (unicast) {
      // Only what the lead multicasts to the group can make it the lead.
      PD_INFO(2, "Not a lead - Node ip '" PD_IP_FMT "' pid '%d' on ctrl ucast\n", PD_IP_ARGS(a), p);
      return true;
    }
    if (lead != 0) {
      g_second_lead_count = 0;
      failover = 1;
    }
    pkgdist::StoreShared(G_lead_uc_addr, a);
    G_ctrl_last_lead_msg = now;
    if (p != 0) pkgdist::StoreShared(G_lead_pid, p);
    if (has_n) {
      NameLead(n);
    } else {
      tessarin_sstrncpy(G_lead_node_str, "unknown", sizeof G_lead_node_str);
    }
    PD_INFO(1, "New Lead Node ip '" PD_IP_FMT "' (%s) pid '%d' on ctrl mcast\n", PD_IP_ARGS(a), G_lead_node_str, p);
    CountCrs(kNewLead);
    change = true;
  } else if (a != 0) {
    G_ctrl_last_lead_msg = now;
  }
  if (has_n && n != G_lead_msg_nodeid) NameLead(n);
  if (p != 0 && p != LoadShared(G_lead_pid)) {
    PD_INFO(1, "New Lead pid '%d' on ctrl mcast for ip '" PD_IP_FMT "' (%s)\n", p,
            PD_IP_ARGS(LoadShared(G_lead_uc_addr)), G_lead_node_str);
    CountCrs(kNewPid);
    pkgdist::StoreShared(G_lead_pid, p);
    change = true;
  }
  if (!change && is_ping && McStateKnown() && hdr->sequence + kRestartDrop < G_ctrl_mc_last_sequence) {
    // The lead's multicast counter only grows: this one started again.
    PD_INFO(1, "New Lead sequence '%d' below '%d' on ctrl mcast for ip '" PD_IP_FMT "' (%s)\n", hdr->sequence,
            G_ctrl_mc_last_sequence, PD_IP_ARGS(LoadShared(G_lead_uc_addr)), G_lead_node_str);
    CountCrs(kNewPid);
    change = true;
  }
  if (change) OnLeadChange(hdr, is_ping, unicast, failover);
  return false;
}

}  // namespace pkgdist::recv

using namespace pkgdist;
using namespace pkgdist::recv;

extern "C" {

bool pkgdist_ctrl_recv_process_hdr(const struct pkgdist_ctrl_msg_hdr *hdr, bool is_ping) {
  return LeadCheck(hdr, is_ping, false);
}

void pkgdist_ctrl_recv_process_ping(const struct pkgdist_ctrl_msg_hdr *hdr) { ProcessPing(hdr, false); }

}  // extern "C"

void pkgdist::recv::ProcessPing(const pkgdist_ctrl_msg_hdr *hdr, bool unicast) {
  if (LeadCheck(hdr, true, unicast)) {
    CountCrt(kMcLeadFoDrop);
    return;
  }
  CountCrt(kMcPingRecv);
  const uint32_t s = hdr->sequence;
  const bool has_ts = pkgdist_ctrl_msg_hdr_has_timestamp(hdr);
  uint32_t ack;
  {
    RxLock lock;
    if (!McStateKnown()) {
      SetMcState(s, s);
    } else if (s > G_ctrl_mc_last_sequence) {
      // Messages up to s were lost whole; the newest one no later message shows.
      PD_INFO(1, "CTRL Ping Out Of Sequence Received - New Sequence %d Last %d\n", s, G_ctrl_mc_last_sequence);
      CountCrt(kMcOutOfSeqRcv);
      G_ctrl_mc_last_sequence = FillGap(false, G_ctrl_mc_last_sequence + 1, s, nullptr);
    }
    ack = G_ctrl_mc_last_ack_sequence;
  }
  (void)pkgdist_ctrl_recv_ping_reply_send(ack, has_ts ? 1 : 0, hdr->timestamp);
}
