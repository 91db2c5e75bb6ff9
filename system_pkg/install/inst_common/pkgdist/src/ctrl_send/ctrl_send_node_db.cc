// The lead's table of receiver processes: who is alive, who restarted, who fell
// silent, which card class each states, and the per-receiver unicast sequences.
#include <stdlib.h>
#include <string.h>

#include "ctrl_send_internal.h"
#include "pkgdist_card_class.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"
#include "platform/nodeid.h"
#include "platform/strcopy.h"

namespace pkgdist::lead {
namespace {

// Tracks the receivers by address and reports when one appears, restarts, falls silent or comes
// back. Incoming headers reach UpdateNodeDb, which creates or refreshes an entry, while
// pkgdist_ctrl_node_check_dead marks those silent for too long. Both release the table's lock
// around calls out of the table and take it again afterwards, which works because entries are
// never removed. The other functions are short lookups under the same lock. This flag mirrors the
// lock for the current thread.
thread_local bool t_node_lock_held = false;

// Hold of the node table's lock that the data-send hook can ask about.
class NodeLock {
 public:
  explicit NodeLock(const char *who) : who_(who) { Lock(); }
  ~NodeLock() {
    if (held_) Unlock();
  }
  NodeLock(const NodeLock &) = delete;
  NodeLock &operator=(const NodeLock &) = delete;
  void Lock() {
    pkgdist_db_lock(&G_ctrl_node_db, who_);
    // The flag is set only once the lock is held and cleared before it is released. It is a plain
    // bool, not a depth, so holds must not be nested on one thread.
    held_ = t_node_lock_held = true;
  }
  void Unlock() {
    held_ = t_node_lock_held = false;
    pkgdist_db_unlock(&G_ctrl_node_db, who_);
  }

 private:
  const char *who_;
  bool held_ = false;
};

// The caller must hold the table's lock. Entries are found by address, in host byte order.
pkgdist_ctrl_node *Find(uint32_t node_ip) {
  return static_cast<pkgdist_ctrl_node *>(pkgdist_db_find_id(&G_ctrl_node_db, node_ip));
}

// Makes the entry's node id and name from its message form.
void SetNodeId(pkgdist_ctrl_node *e, uint32_t msg_nodeid) {
  // Stored even if the id cannot be created, so the same value in the next datagram does not start
  // another attempt.
  e->msg_nodeid = msg_nodeid;
  nodeid *id = nullptr;
  // Splits the low three bytes: 0x010D02 gives 1, 13 and 2. The top byte is not used here but
  // still counts when message ids are compared.
  const int rc = nodeid_create((msg_nodeid >> 16) & 0xFF, (msg_nodeid >> 8) & 0xFF, msg_nodeid & 0xFF, &id);
  if (rc != 0) {
    PD_ERR("ERR:%s: ctrl nodeid create failed: %d\n", rc);
    e->nodeid = nullptr;
    tessarin_sstrncpy(e->node_str, "unknown", sizeof e->node_str);
    return;
  }
  e->nodeid = id;
  const int src = nodeid_to_str_external(id, e->node_str, sizeof e->node_str);
  if (src != 0) {
    PD_ERR("ERR:%s: ctrl nodeid to str failed: %d\n", src);
    // Only the name falls back; the node id itself was created and is kept.
    tessarin_sstrncpy(e->node_str, "unknown", sizeof e->node_str);
  }
}

void PostChange(NodeLock &lock, uint32_t node_ip, uint32_t pid, uint8_t alive) {
  // Without a registered callback the lock is not released at all.
  if (!pkgdist::LoadShared(G_ctrl_recv_cb_registered)) return;
  // The callback runs without the table's lock, so it may call the lookups here. Other threads may
  // change the entry meanwhile, so callers must not rely on field values read before the call.
  lock.Unlock();
  (void)pkgdist_ctrl_recv_chg_invoke_cb(node_ip, pid, alive);
  lock.Lock();
}

}  // namespace

bool NodeLockHeldByMe() { return t_node_lock_held; }

}  // namespace pkgdist::lead

using namespace pkgdist;
using namespace pkgdist::lead;

extern "C" {

int pkgdist_ctrl_update_node_db(const struct pkgdist_ctrl_msg_hdr *hdr) { return UpdateNodeDb(hdr, 0); }

}  // extern "C"

int pkgdist::lead::UpdateNodeDb(const struct pkgdist_ctrl_msg_hdr *hdr, uint32_t spare) {
  if (!pkgdist_ctrl_msg_hdr_has_node_ip(hdr)) return 0;
  const uint32_t ip = hdr->node_ip;
  const bool has_pid = pkgdist_ctrl_msg_hdr_has_pid(hdr);
  const bool has_nodeid = pkgdist_ctrl_msg_hdr_has_msg_nodeid(hdr);
  // Set by a new entry, a new pid or a return to life. A changed node id alone is not reported.
  bool changed = false;

  NodeLock lock(__func__);
  pkgdist_ctrl_node *e = Find(ip);
  if (e != nullptr) {
    if (has_nodeid && hdr->msg_nodeid != e->msg_nodeid) {
      PD_INFO(2, "changed Message nodeid - 0x%x for %d\n", hdr->msg_nodeid, ip);
      if (e->nodeid != nullptr && nodeid_destroy(e->nodeid) != 0) {
        PD_INFO(2, "failed to destroy nodeid -0x%d\n", e->msg_nodeid);
      }
      e->nodeid = nullptr;
      SetNodeId(e, hdr->msg_nodeid);
    }
    if (has_pid && hdr->pid != e->pid) {
      const uint32_t old_pid = e->pid;
      // A pid of 0 means none was known, so learning the first one is not logged or reported as
      // the end of an old process.
      if (old_pid != 0) {
        PD_INFO(1, "New pid on ctrl mcast for ip '%u.%u.%u.%u' (%s) pid '%d' nodeid -%u/%u/CPU%d\n", PD_IP_ARGS(ip),
                e->node_str, hdr->pid, e->nodeid ? e->nodeid->rack : 0, e->nodeid ? e->nodeid->slot : 0,
                e->nodeid ? e->nodeid->cpu : 0);
        CountCss(kNewPid);
        // The old process is reported dead before the new one is reported alive at the end. If it
        // had already fallen silent, its death was reported then and is not repeated.
        if (e->alive) PostChange(lock, ip, old_pid, 0);
      }
      e->pid = hdr->pid;
      // A new process numbers its messages from the start, so what was received before no longer
      // counts. next_uc_sequence is left alone, since the lead's own numbering goes on.
      e->recv_uc_sequence = 0;
      if (pkgdist_ctrl_msg_hdr_has_card_class(hdr)) e->card_class = hdr->card_class;
      // The message store takes this lock while holding its own, so calls into the sending side
      // are made without it to keep the lock order.
      lock.Unlock();
      // Whatever datagram revealed the restart, nothing the old process had
      // not acknowledged may later count as acknowledged by the new one.
      MarkRestarted(ip, spare);
      (void)pkgdist_data_send_recv_change(ip);
      lock.Lock();
      changed = true;
    }
    if (!e->alive) {
      e->alive = 1;
      PD_INFO(1, "Node ALIVE again on ctrl mcast for ip '%d.%d.%d.%d' (%s)\n", PD_IP_ARGS(ip), e->node_str);
      CountCss(kNodeAlive);
      changed = true;
    }
  } else {
    if (G_ctrl_node_db.count >= kMaxNodes) {
      PD_ERR("ERR:%s: node table full (%u entries), ip '%d.%d.%d.%d' not added\n", G_ctrl_node_db.count,
             PD_IP_ARGS(ip));
      return 0;
    }
    e = static_cast<pkgdist_ctrl_node *>(calloc(1, sizeof(pkgdist_ctrl_node)));
    if (e == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for NEW_NODE_ENT failed\n", sizeof(pkgdist_ctrl_node));
      return 0;
    }
    e->node_ip = ip;
    e->card_class = hdr->card_class;
    e->pid = hdr->pid;
    e->alive = 1;
    // The first number is 1, the same as pkgdist_ctrl_node_get_next_uc_sequence gives for an
    // unknown address.
    e->next_uc_sequence = 1;
    if (has_nodeid) {
      PD_INFO(2, "new Message nodeid - 0x%x\n", hdr->msg_nodeid);
      SetNodeId(e, hdr->msg_nodeid);
    } else {
      tessarin_sstrncpy(e->node_str, "unknown", sizeof e->node_str);
    }
    pkgdist_db_append(&G_ctrl_node_db, e);
    PD_INFO(1, "New Node on ctrl mcast - ip '%d.%d.%d.%d' (%s) pid '%d' card class '%d'\n", PD_IP_ARGS(ip), e->node_str,
            e->pid, e->card_class);
    CountCss(kNewNode);
    changed = true;
  }
  // Any datagram with an address counts as a sign of life, whatever its type.
  e->last_heard = Now();
  if (pkgdist_ctrl_msg_hdr_has_timestamp(hdr) && hdr->timestamp != 0) TimeCst(kPingRtTime, hdr->timestamp);
  // Comes last, when the entry is complete, because the lock is released during the report.
  if (changed) PostChange(lock, ip, hdr->pid, 1);
  return 0;
}

extern "C" {

int pkgdist_ctrl_node_check_dead(void) {
  const uint64_t now = Now();
  NodeLock lock(__func__);
  for (auto *e = static_cast<pkgdist_ctrl_node *>(G_ctrl_node_db.first); e != nullptr; e = e->next) {
    // The silence must exceed the timeout: with 500, a receiver last heard 500 ago stays alive and
    // one last heard 501 ago is dead.
    if (!e->alive || now - e->last_heard <= G_ctrl_sto.node_dead_timeout) continue;
    e->alive = 0;
    PD_INFO(1, "Node DEAD on ctrl mcast for ip '%d.%d.%d.%d' (%s)\n", PD_IP_ARGS(e->node_ip), e->node_str);
    CountCss(kNodeDead);
    PostChange(lock, e->node_ip, e->pid, 0);  // entries are never removed: e stays valid
  }
  return 0;
}

// Counts the live receivers that match a class and, if `ips` is given, returns their addresses in
// table order. The caller frees the list. Whenever the result is 0, `*ips` is null.
uint32_t pkgdist_node_class_count(uint32_t card_class, uint32_t **ips) {
  NodeLock lock(__func__);
  if (ips != nullptr) *ips = nullptr;
  uint32_t count = 0;
  for (auto *e = static_cast<pkgdist_ctrl_node *>(G_ctrl_node_db.first); e != nullptr; e = e->next) {
    if (e->alive && CardClassMatch(card_class, e->card_class, false)) count++;
  }
  if (count == 0 || ips == nullptr) return count;
  auto *list = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * count));
  if (list == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for CTRL_NODE_LIST failed\n", sizeof(uint32_t) * count);
    return 0;
  }
  uint32_t i = 0;
  for (auto *e = static_cast<pkgdist_ctrl_node *>(G_ctrl_node_db.first); e != nullptr; e = e->next) {
    // Same test under the same hold of the lock as in the counting loop, so exactly `count` slots
    // are filled.
    if (e->alive && CardClassMatch(card_class, e->card_class, false)) list[i++] = e->node_ip;
  }
  *ips = list;
  return count;
}

// The table keeps ownership. The id is destroyed when the receiver states a different one, so the
// pointer must not be kept.
struct nodeid *pkgdist_get_nodeid_for_ip(uint32_t node_ip) {
  NodeLock lock(__func__);
  pkgdist_ctrl_node *e = Find(node_ip);
  return e != nullptr ? e->nodeid : nullptr;
}

const char *pkgdist_get_node_str_for_ip(uint32_t node_ip) {
  NodeLock lock(__func__);
  pkgdist_ctrl_node *e = Find(node_ip);
  // Points into the entry, which is never freed, so no copy is needed.
  return e != nullptr ? e->node_str : "unknown";
}

uint32_t pkgdist_ctrl_node_get_next_uc_sequence(uint32_t node_ip) {
  NodeLock lock(__func__);
  pkgdist_ctrl_node *e = Find(node_ip);
  // Nothing is remembered for an unknown address, so repeated calls all return 1.
  if (e == nullptr) return 1;
  return e->next_uc_sequence++;
}

uint32_t pkgdist_ctrl_node_get_recv_uc_sequence(uint32_t node_ip) {
  NodeLock lock(__func__);
  pkgdist_ctrl_node *e = Find(node_ip);
  // 0 means nothing received yet; reassembly then accepts any sequence as the starting point.
  return e != nullptr ? e->recv_uc_sequence : 0;
}

int pkgdist_ctrl_node_set_recv_uc_sequence(uint32_t node_ip, uint32_t sequence) {
  NodeLock lock(__func__);
  pkgdist_ctrl_node *e = Find(node_ip);
  if (e != nullptr) e->recv_uc_sequence = sequence;
  return 0;
}

}  // extern "C"
