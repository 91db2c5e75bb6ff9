// The lead's client contexts and event-loop channels (the shared machinery of
// pkgdist_client.h with the lead's tables, records and texts), and the posting
// of news from CTRL_RX into them.
#include <stdlib.h>
#include <string.h>

#include "ctrl_send_internal.h"
#include "instcomm_log.h"
#include "pkgdist_client.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

namespace pkgdist::lead {
namespace {

// Callback slots of a lead context.
enum Slot { kSlotUcMsg = 0, kSlotMcStatus = 1, kSlotStatus = 2, kSlotRecvChg = 3 };

// A complete message of a client class from a receiver.
struct CTRL_SMSG_TUBO_ENTRY {
  // Doubles as the context id: RecordCtxId returns it for a message, so a client receives the
  // class whose number equals its own context id.
  uint32_t msg_class;
  // Heap memory held by the record and released with free() in RecordFree, so it must come from
  // malloc or a relative of it.
  void *buf;
  size_t size;
  uint32_t node_ip;
  uint32_t sequence;
  // CssStamp() at posting time. It is 0 while the statistics table is not registered, and Deliver
  // then skips the timing.
  uint64_t stamp;
};

// The final status of a message a client sent.
struct CTRL_SSTATUS_TUBO_ENTRY {
  uint32_t id;
  uint8_t is_mc;
  uint64_t status;
  // Set for multicast only and owned by the record. A unicast status carries nullptr and a
  // node_cnt of 0 here.
  node_status *nodes;
  uint32_t node_cnt;
  // The receiver of a unicast message; 0 for multicast, where the addresses are in the nodes
  // array.
  uint32_t node_ip;
  uint32_t sequence;
  uint64_t stamp;
};

// A receiver that came up or went away.
struct CTRL_RECV_CHG_TUBO_ENTRY {
  uint32_t node_ip;
  uint32_t pid;
  uint8_t alive;
  uint64_t stamp;
};

// Gives the context a record is meant for. The result has to agree with the id the posting
// function hands to PostRecord: the message class, the send id, or the fixed 1 for receiver
// changes.
uint32_t RecordCtxId(Kind kind, const void *record) {
  switch (kind) {
    case Kind::kMessage:
      return static_cast<const CTRL_SMSG_TUBO_ENTRY *>(record)->msg_class;
    case Kind::kStatus:
      return static_cast<const CTRL_SSTATUS_TUBO_ENTRY *>(record)->id;
    case Kind::kChange:
      // A change record has no id field, because receiver changes go to context 1 alone.
      // pkgdist_ctrl_recv_chg_invoke_cb posts with the same constant, so the two must be changed
      // together.
      return 1;
  }
  return 0;
}

// Releases the payload first, since its pointer is inside the record, then the record itself,
// which NewRecord took from calloc. A unicast status has a null nodes pointer, which free()
// accepts.
void RecordFree(Kind kind, void *record) {
  switch (kind) {
    case Kind::kMessage:
      free(static_cast<CTRL_SMSG_TUBO_ENTRY *>(record)->buf);
      break;
    case Kind::kStatus:
      free(static_cast<CTRL_SSTATUS_TUBO_ENTRY *>(record)->nodes);
      break;
    case Kind::kChange:
      break;
  }
  free(record);
}

// Turns a record back into the callback its client registered. It frees neither record nor
// payload, so the early returns for a missing callback lose nothing and RecordFree stays the one
// place that releases them. A callback gets a bare pointer to memory that the record still owns.
void Deliver(Kind kind, void *record, const CtxView &ctx) {
  switch (kind) {
    case Kind::kMessage: {
      auto *r = static_cast<CTRL_SMSG_TUBO_ENTRY *>(record);
      // Timed before the callback is looked up, so the histogram covers the wait in the channel
      // even for a client that registered no callback, while the callback counter below covers
      // real calls only.
      if (r->stamp != 0) TimeCss(kMsgTuboTime, r->stamp);
      auto cb = reinterpret_cast<pkgdist_ctrl_uc_msg_cb>(ctx.cb[kSlotUcMsg]);
      if (cb == nullptr) return;
      PD_INFO(2, "CTRL UC MSG Callback - Node " PD_IP_FMT " (%s) Sequence %d Msg Class %d Size %zd\n",
              PD_IP_ARGS(r->node_ip), pkgdist_get_node_str_for_ip(r->node_ip), r->sequence, r->msg_class,
              static_cast<ssize_t>(r->size));
      CountCss(kUcMsgCb);
      cb(r->buf, r->size, r->node_ip, ctx.user_ctx);
      return;
    }
    case Kind::kStatus: {
      auto *r = static_cast<CTRL_SSTATUS_TUBO_ENTRY *>(record);
      if (r->stamp != 0) TimeCss(kStatusTuboTime, r->stamp);
      if (r->is_mc) {
        PD_INFO(2, "CTRL MC Status Callback - Sequence %d Status %lx Node cnt %d\n", r->sequence, r->status,
                r->node_cnt);
        // Logs just the receivers with a non-zero status, but the callback gets the whole array.
        // With statuses 0, 5, 0 one line is logged and node_cnt passed on is still 3.
        for (uint32_t i = 0; i < r->node_cnt; ++i) {
          if (r->nodes[i].status == 0) continue;
          PD_INFO(2, "CTRL MC Status Callback - Node " PD_IP_FMT " (%s) Status %lx\n", PD_IP_ARGS(r->nodes[i].node_ip),
                  pkgdist_get_node_str_for_ip(r->nodes[i].node_ip), r->nodes[i].status);
        }
        auto cb = reinterpret_cast<pkgdist_ctrl_mc_status_cb>(ctx.cb[kSlotMcStatus]);
        if (cb == nullptr) return;
        CountCss(kMcStatusCb);
        cb(r->status, ctx.user_ctx, r->nodes, r->node_cnt);
      } else {
        PD_INFO(2, "CTRL UC Status Callback - Node " PD_IP_FMT " (%s) Sequence %d Status %lx\n", PD_IP_ARGS(r->node_ip),
                pkgdist_get_node_str_for_ip(r->node_ip), r->sequence, r->status);
        // Unicast and multicast results use different slots because their signatures differ: this
        // one takes no node array. The cast must name the type that was stored in the slot, as
        // calling through another function type is undefined.
        auto cb = reinterpret_cast<pkgdist_ctrl_status_cb>(ctx.cb[kSlotStatus]);
        if (cb == nullptr) return;
        CountCss(kUcStatusCb);
        cb(r->status, ctx.user_ctx);
      }
      return;
    }
    case Kind::kChange: {
      auto *r = static_cast<CTRL_RECV_CHG_TUBO_ENTRY *>(record);
      if (r->stamp != 0) TimeCss(kRchgTuboTime, r->stamp);
      auto cb = reinterpret_cast<pkgdist_ctrl_recv_chg_cb>(ctx.cb[kSlotRecvChg]);
      if (cb == nullptr) return;
      PD_INFO(2, "CTRL Recv Change Callback - Recv Ip " PD_IP_FMT " (%s) Pid %d %s\n", PD_IP_ARGS(r->node_ip),
              pkgdist_get_node_str_for_ip(r->node_ip), r->pid, r->alive ? "ALIVE" : "DEAD");
      CountCss(kRchgCb);
      cb(r->node_ip, r->pid, r->alive, ctx.user_ctx);
      return;
    }
  }
}

// The groups of three follow the order message, status, receiver change, the same order as the
// handlers and their names in kSide. Each text's conversions must fit the arguments that the
// shared code supplies.
const ClientTexts kTexts = {
    "%s: wheel attach passed for send id %d, tubo id %d to cfd %d\n",
    "%s: Increment ref count for send id %u, tubo id %u to cfd %d with count %u\n",
    "%s: Clean up request for send id %u, tubo id %u to cfd %d with count %u\n",
    "ERR:%s: ctrl send tubo detach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for CTRL_SEND_TUBO_CL failed\n",
    "ERR:%s: ctrl send tubo create failed: %d(%s)\n",
    "ERR:%s: ctrl send tubo attach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for CTRL_SEND_CTX_CL failed\n",
    {"ERR:%s: ctrl send uc msg tubo_get() failed, rc=%d(%s)\n",
     "ERR:%s: ctrl send status tubo_get() failed, rc=%d(%s)\n", "ERR:%s: ctrl recv chg tubo_get() failed, rc=%d(%s)\n"},
    {"ERR:%s: ctrl send msg tubo_get() returned NULL\n", "ERR:%s: ctrl send status tubo_get() returned NULL\n",
     "ERR:%s: ctrl recv chg tubo_get() returned NULL\n"},
    {"ERR:%s: ctrl send ctx client msg class '%d' not found\n",
     "ERR:%s: ctrl send status ctx client send id '%d' not found\n", "ERR:%s: ctrl recv chg ctx client not found\n"},
    nullptr,
};

// Binds the shared client machinery to the lead: its two tables, the channel handlers, and the
// record functions above. Every call into that machinery from this namespace and the C functions
// below passes this one object, so allocation, posting, draining and freeing work on the same
// tables.
const ClientSide kSide = {
    &G_ctrl_send_tubo_db,
    &G_ctrl_send_ctx_db,
    {pkgdist_ctrl_send_msg_tubo_handler, pkgdist_ctrl_send_status_tubo_handler, pkgdist_ctrl_recv_chg_tubo_handler},
    RecordCtxId,
    RecordFree,
    Deliver,
    "pkgdist_ctrl_send_alloc_ctx",
    "pkgdist_ctrl_send_free_ctx",
    {"pkgdist_ctrl_send_msg_tubo_handler", "pkgdist_ctrl_send_status_tubo_handler",
     "pkgdist_ctrl_recv_chg_tubo_handler"},
    &kTexts,
    576,
    nullptr,
};

// Returns a zeroed record, or nullptr after logging. The caller passes its own __func__ as `who`,
// because __func__ in here would name the template. On nullptr the caller still has to release
// whatever payload it was given.
template <typename T>
T *NewRecord(const char *label, const char *who) {
  auto *r = static_cast<T *>(calloc(1, sizeof(T)));
  if (r == nullptr) PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(T), label);
  return r;
}

}  // namespace

uint32_t NextMessageId() { return NextCtxId(kSide); }

void ResetClientsForTest() { ReleaseAllForTest(kSide); }

}  // namespace pkgdist::lead

using namespace pkgdist;
using namespace pkgdist::lead;

extern "C" {

uint64_t pkgdist_ctrl_send_alloc_ctx(struct wheel *loop, pkgdist_ctrl_uc_msg_cb uc_msg_cb,
                                     pkgdist_ctrl_mc_status_cb mc_status_cb, pkgdist_ctrl_status_cb status_cb,
                                     pkgdist_ctrl_recv_chg_cb recv_chg_cb, void *ctx, uint32_t *id) {
  // The order must match enum Slot, since Deliver picks callbacks by that index. A null callback
  // is accepted: the delivery code tests its slot before calling.
  const AnyCallback cb[kCallbackSlots] = {
      reinterpret_cast<AnyCallback>(uc_msg_cb), reinterpret_cast<AnyCallback>(mc_status_cb),
      reinterpret_cast<AnyCallback>(status_cb), reinterpret_cast<AnyCallback>(recv_chg_cb)};
  return pkgdist_status(AllocCtx(kSide, loop, cb, ctx, id));
}

uint8_t pkgdist_ctrl_send_free_ctx(uint32_t id) { return FreeCtx(kSide, id) ? 1 : 0; }

// The three handlers differ only in the kind of record they drain. Their second argument is
// unused, as kSide and the channel are all that Drain is given.
void pkgdist_ctrl_send_msg_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kMessage, chan); }
void pkgdist_ctrl_send_status_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kStatus, chan); }
void pkgdist_ctrl_recv_chg_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kChange, chan); }

// Takes over buf, including when it fails for lack of memory, so the caller must not use or free
// it afterwards. The client's callback runs later, from the channel handler.
uint64_t pkgdist_ctrl_send_msg_invoke_uc_cb(uint32_t msg_class, void *buf, size_t size, uint32_t node_ip,
                                            uint32_t sequence) {
  auto *r = NewRecord<CTRL_SMSG_TUBO_ENTRY>("CTRL_SMSG_TUBO_ENTRY", __func__);
  if (r == nullptr) {
    // No record exists to carry the buffer, so it would leak if it were not released here.
    free(buf);
    return PKGDIST_ERR_NOMEM;
  }
  *r = {msg_class, buf, size, node_ip, sequence, CssStamp()};
  PD_INFO(2, "CTRL UC MSG Invoke CB - Node " PD_IP_FMT " (%s) Sequence %d Msg class %d Size %zd\n", PD_IP_ARGS(node_ip),
          pkgdist_get_node_str_for_ip(node_ip), sequence, msg_class, static_cast<ssize_t>(size));
  static constexpr PostTexts kTexts = {"ERR:%s: ctrl send msg ctx msg class '%d' not found\n",
                                       "ERR:%s: ctrl send msg tubo id '%d' not found\n",
                                       "ERR:%s: ctrl_send msg tubo_put() failed, rc=%d(%s)\n"};
  // The message class is the context key here, the same value RecordCtxId reads back from the
  // record.
  return PostRecord(kSide, Kind::kMessage, msg_class, r, kTexts, __func__, msg_class);
}

// Takes over nodes on each path: freed at once for unicast or when no record can be made,
// otherwise kept in the record. A failure also frees the context, so the caller must not expect a
// callback for this id after a non-zero return.
uint64_t pkgdist_ctrl_send_status_invoke_cb(uint32_t id, uint8_t is_mc, uint64_t status, node_status *nodes,
                                            uint32_t node_cnt, uint32_t node_ip, uint32_t sequence) {
  auto *r = NewRecord<CTRL_SSTATUS_TUBO_ENTRY>("CTRL_SSTATUS_TUBO_ENTRY", __func__);
  if (r == nullptr) {
    free(nodes);
    (void)pkgdist_ctrl_send_free_ctx(id);  // nothing will ever deliver to it
    return PKGDIST_ERR_NOMEM;
  }
  *r = {id, is_mc, status, is_mc ? nodes : nullptr, is_mc ? node_cnt : 0, is_mc ? 0 : node_ip, sequence, CssStamp()};
  // The record was given nullptr for unicast, so this is the last reference to the array.
  if (!is_mc) free(nodes);
  if (is_mc) {
    PD_INFO(2, "CTRL MC Status Invoke CB - Sequence %d Status %lx Node cnt %d\n", sequence, status, node_cnt);
  } else {
    PD_INFO(2, "CTRL UC Status Invoke CB - Node " PD_IP_FMT " (%s) Sequence %d Status %lx\n", PD_IP_ARGS(node_ip),
            pkgdist_get_node_str_for_ip(node_ip), sequence, status);
  }
  static constexpr PostTexts kTexts = {"ERR:%s: ctrl send status ctx id '%d' not found\n",
                                       "ERR:%s: ctrl send status tubo id '%d' not found\n",
                                       "ERR:%s: ctrl send status tubo_put() failed, rc=%d(%s)\n"};
  const uint64_t st = PostRecord(kSide, Kind::kStatus, id, r, kTexts, __func__, id);
  if (st != 0) (void)pkgdist_ctrl_send_free_ctx(id);  // a status that cannot be delivered ends its context
  return st;
}

// There is no payload to release when memory runs out. Unlike a status, a change that cannot be
// posted leaves its context alone, because context 1 serves later changes too.
uint64_t pkgdist_ctrl_recv_chg_invoke_cb(uint32_t node_ip, uint32_t pid, uint8_t alive) {
  auto *r = NewRecord<CTRL_RECV_CHG_TUBO_ENTRY>("CTRL_RECV_CHG_TUBO_ENTRY", __func__);
  if (r == nullptr) return PKGDIST_ERR_NOMEM;
  *r = {node_ip, pid, alive, CssStamp()};
  PD_INFO(2, "CTRL Recv Change Invoke CB - Recv Ip " PD_IP_FMT " (%s) Pid %d %s\n", PD_IP_ARGS(node_ip),
          pkgdist_get_node_str_for_ip(node_ip), pid, alive ? "ALIVE" : "DEAD");
  static constexpr PostTexts kTexts = {"ERR:%s: ctrl recv chg ctx not found\n",
                                       "ERR:%s: ctrl recv chg tubo id '%d' not found\n",
                                       "ERR:%s: ctrl recv chg tubo put failed, rc=%d(%s)\n"};
  return PostRecord(kSide, Kind::kChange, 1, r, kTexts, __func__, 0);
}

// Reports a multicast result by calling the client directly instead of posting a record, so the
// callback has finished when this returns. The nodes array stays the caller's and is not freed
// here. The id is used up: its context is freed after the call.
uint64_t pkgdist_ctrl_send_status_call_cb(uint32_t id, uint64_t status, node_status *nodes, uint32_t node_cnt) {
  const bool found = WithContext(kSide, id, [&](const CtxView &ctx) {
    PD_INFO(0, "CTRL MC Pkgdist Status Callback - Status %lx Node cnt %d\n", status, node_cnt);
    instcomm_log("CTRL MC Pkgdist Status Callback - Status %lx Node cnt %d\n", status, node_cnt);
    for (uint32_t i = 0; i < node_cnt; ++i) {
      if (nodes[i].status == 0) continue;
      const uint32_t ip = nodes[i].node_ip;
      const char *name = pkgdist_get_node_str_for_ip(ip);
      PD_INFO(0, "CTRL MC Pkgdist Status Callback - Node " PD_IP_FMT " (%s) Status %lx\n", PD_IP_ARGS(ip), name,
              nodes[i].status);
      instcomm_log("CTRL MC Pkgdist Status Callback - Node " PD_IP_FMT " (%s) Status %lx\n", PD_IP_ARGS(ip), name,
                   nodes[i].status);
    }
    auto cb = reinterpret_cast<pkgdist_ctrl_mc_status_cb>(ctx.cb[kSlotMcStatus]);
    // A context without a multicast callback still counts as found: nothing is called, yet the
    // context is freed and 0 is returned.
    if (cb != nullptr) {
      CountCss(kDstatusCb);
      cb(status, ctx.user_ctx, nodes, node_cnt);
    }
  });
  // With no such context there is nothing to call or free, so the caller learns of it by the error
  // status alone.
  if (!found) {
    PD_ERR("ERR:%s: ctrl send status ctx id '%d' not found\n", id);
    return PKGDIST_ERR_NOT_FOUND;
  }
  (void)pkgdist_ctrl_send_free_ctx(id);
  return 0;
}

}  // extern "C"
