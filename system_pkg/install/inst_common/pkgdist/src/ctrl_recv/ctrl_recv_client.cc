// A receiver's client contexts and event-loop channels (the shared machinery of
// pkgdist_client.h with the receiver's tables, records and texts), and the
// posting of complete messages, final statuses and lead changes into them.
#include <stdlib.h>
#include <string.h>

#include "ctrl_recv_internal.h"
#include "pkgdist_client.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

namespace pkgdist::recv {
namespace {

// Callback slots of a receiver context.
enum Slot { kSlotMsg = 0, kSlotStatus = 1, kSlotLeadChg = 2 };

// A complete message of a client class from the lead.
struct CTRL_RMSG_TUBO_ENTRY {
  uint32_t msg_class;
  // Owned by the record and released with free(), so it must come from malloc or its relatives.
  void *data;
  size_t size;
  uint32_t sequence;
  // Time of posting from CrsStamp(); with 0, Deliver records no queue time. The other two records
  // use their stamp in the same way.
  uint64_t stamp;
};

// The final status of a message sent to the lead.
struct CTRL_RSTATUS_TUBO_ENTRY {
  // The context the status is meant for, not a message class.
  uint32_t id;
  uint64_t status;
  uint32_t sequence;
  uint64_t stamp;
};

// A lead change.
struct CTRL_LEAD_CHG_TUBO_ENTRY {
  uint32_t lead_ip;
  uint32_t lead_pid;
  uint8_t failover;
  uint64_t stamp;
};

// Gives the context a queued record belongs to. It must agree with the id the record was posted
// under: the class for a message, the id for a status, and the fixed 1 under which the lead-change
// notice is registered.
uint32_t RecordCtxId(Kind kind, const void *record) {
  switch (kind) {
    case Kind::kMessage:
      return static_cast<const CTRL_RMSG_TUBO_ENTRY *>(record)->msg_class;
    case Kind::kStatus:
      return static_cast<const CTRL_RSTATUS_TUBO_ENTRY *>(record)->id;
    case Kind::kChange:
      return 1;
  }
  return 0;
}

// A message record also owns its payload, which has to go first, while the pointer to it can still
// be read. The other kinds hold plain values.
void RecordFree(Kind kind, void *record) {
  if (kind == Kind::kMessage) free(static_cast<CTRL_RMSG_TUBO_ENTRY *>(record)->data);
  free(record);
}

// Calls the client's callback for one record, using the slot that belongs to its kind. It frees
// nothing; that is left to RecordFree. The queue time is taken before the callback is looked up,
// so a record whose slot is empty is still timed, but it is neither traced nor counted as a
// callback.
void Deliver(Kind kind, void *record, const CtxView &ctx) {
  switch (kind) {
    case Kind::kMessage: {
      auto *r = static_cast<CTRL_RMSG_TUBO_ENTRY *>(record);
      if (r->stamp != 0) TimeCrs(kMsgTuboTime, r->stamp);
      // The slot holds a generic function pointer, which must be cast back to the type it was
      // stored from before it may be called. pkgdist_ctrl_recv_alloc_ctx does the opposite cast.
      auto cb = reinterpret_cast<pkgdist_ctrl_msg_cb>(ctx.cb[kSlotMsg]);
      if (cb == nullptr) return;
      PD_INFO(2, "CTRL MSG Callback - Sequence %d Msg Class %d Size %zd\n", r->sequence, r->msg_class,
              static_cast<ssize_t>(r->size));
      CountCrs(kMsgRecvCb);
      cb(r->data, r->size, ctx.user_ctx);
      return;
    }
    case Kind::kStatus: {
      auto *r = static_cast<CTRL_RSTATUS_TUBO_ENTRY *>(record);
      if (r->stamp != 0) TimeCrs(kStatusTuboTime, r->stamp);
      auto cb = reinterpret_cast<pkgdist_ctrl_status_cb>(ctx.cb[kSlotStatus]);
      if (cb == nullptr) return;
      PD_INFO(2, "CTRL Status Callback - Sequence %d Status %lx\n", r->sequence, r->status);
      CountCrs(kUcStatusCb);
      cb(r->status, ctx.user_ctx);
      return;
    }
    case Kind::kChange: {
      auto *r = static_cast<CTRL_LEAD_CHG_TUBO_ENTRY *>(record);
      if (r->stamp != 0) TimeCrs(kLchgTuboTime, r->stamp);
      auto cb = reinterpret_cast<pkgdist_ctrl_lead_chg_cb>(ctx.cb[kSlotLeadChg]);
      if (cb == nullptr) return;
      PD_INFO(2, "CTRL Lead Change Callback - Lead Ip " PD_IP_FMT " Pid %d Failover %s\n", PD_IP_ARGS(r->lead_ip),
              r->lead_pid, r->failover ? "Yes" : "No");
      CountCrs(kLchgCb);
      cb(r->lead_ip, r->lead_pid, r->failover, ctx.user_ctx);
      return;
    }
  }
}

// Filled by position, so the order must follow the members of ClientTexts. The groups of three run
// message, status, lead change. The strings are formats, and changing a conversion here means
// changing the arguments of the shared code that uses it.
const ClientTexts kTexts = {
    "%s: Wheel attach passed for recv id %d, tubo id %d to cfd %d\n",
    "%s: Increment ref count for recv id %u, tubo id %u to cfd %d with count %u\n",
    "%s: Clean up request for recv id %u, tubo id %u to cfd %d with count %u\n",
    "ERR:%s: ctrl recv tubo detach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for CTRL_RECV_TUBO_CL failed\n",
    "ERR:%s: ctrl recv tubo create failed: %d(%s)\n",
    "ERR:%s: ctrl recv tubo attach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for CTRL_RECV_CTX_CL failed\n",
    {"ERR:%s: ctrl recv msg tubo_get() failed, rc=%d(%s)\n", "ERR:%s: ctrl recv status tubo_get() failed, rc=%d(%s)\n",
     "ERR:%s: ctrl lead chg tubo_get() failed, rc=%d(%s)\n"},
    {"ERR:%s: ctrl recv msg tubo_get() returned NULL\n", "ERR:%s: ctrl recv status tubo_get() returned NULL\n",
     "ERR:%s: ctrl lead chg tubo_get() returned NULL\n"},
    {"ERR:%s: ctrl recv ctx client msg class '%d' not found\n",
     "ERR:%s: ctrl recv status ctx client recv id '%d' not found\n", "ERR:%s: ctrl lead chg ctx client not found\n"},
    nullptr,
};

// Ties the shared client code to this side: its two tables, the channel handlers and the three
// record functions above. This too is filled by position, and the handlers and their names are
// listed in the same order of kinds as the texts.
const ClientSide kSide = {
    &G_ctrl_recv_tubo_db,
    &G_ctrl_recv_ctx_db,
    {pkgdist_ctrl_recv_msg_tubo_handler, pkgdist_ctrl_recv_status_tubo_handler, pkgdist_ctrl_lead_chg_tubo_handler},
    RecordCtxId,
    RecordFree,
    Deliver,
    "pkgdist_ctrl_recv_alloc_ctx",
    "pkgdist_ctrl_recv_free_ctx",
    {"pkgdist_ctrl_recv_msg_tubo_handler", "pkgdist_ctrl_recv_status_tubo_handler",
     "pkgdist_ctrl_lead_chg_tubo_handler"},
    &kTexts,
    576,
    nullptr,
};

// Returns a zeroed record, or null after tracing the failure under the name of the calling
// function. The callers clean up differently on null: a message frees its payload, a status ends
// its context, and a lead change has nothing to release.
template <typename T>
T *NewRecord(const char *label, const char *who) {
  auto *r = static_cast<T *>(calloc(1, sizeof(T)));
  if (r == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: malloc() %zu bytes for %s failed\n", sizeof(T), label);
  }
  return r;
}

}  // namespace

// Message ids are drawn from the context ids of this side, so an id can also name the context that
// waits for the message's final status.
uint32_t NextMessageId() { return NextCtxId(kSide); }

void ResetClientsForTest() { ReleaseAllForTest(kSide); }

}  // namespace pkgdist::recv

using namespace pkgdist;
using namespace pkgdist::recv;

extern "C" {

// Packs the callbacks into the slots and turns the number AllocCtx returns into a status code,
// where 0 stays 0.
uint64_t pkgdist_ctrl_recv_alloc_ctx(struct wheel *loop, pkgdist_ctrl_msg_cb msg_cb, pkgdist_ctrl_status_cb status_cb,
                                     pkgdist_ctrl_lead_chg_cb lead_chg_cb, void *ctx, uint32_t *id) {
  // The order must match the Slot values, because Deliver picks its callback by them: message 0,
  // status 1, lead change 2. The fourth slot is not used by a receiver.
  const AnyCallback cb[kCallbackSlots] = {reinterpret_cast<AnyCallback>(msg_cb),
                                          reinterpret_cast<AnyCallback>(status_cb),
                                          reinterpret_cast<AnyCallback>(lead_chg_cb), nullptr};
  return pkgdist_status(AllocCtx(kSide, loop, cb, ctx, id));
}

uint8_t pkgdist_ctrl_recv_free_ctx(uint32_t id) { return FreeCtx(kSide, id) ? 1 : 0; }

// Each kind has a handler of its own because a queued record does not say what it is; the handler
// supplies the kind that Deliver and RecordFree need for their casts.
void pkgdist_ctrl_recv_msg_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kMessage, chan); }
void pkgdist_ctrl_recv_status_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kStatus, chan); }
void pkgdist_ctrl_lead_chg_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kChange, chan); }

// Takes over data in all cases, so the caller must not free it after the call, even on an error.
// If no record can be made it is freed here; otherwise the record carries it into PostRecord.
uint64_t pkgdist_ctrl_recv_msg_invoke_cb(uint32_t msg_class, void *data, size_t size, uint32_t sequence) {
  auto *r = NewRecord<CTRL_RMSG_TUBO_ENTRY>("CTRL_RMSG_TUBO_ENTRY", __func__);
  if (r == nullptr) {
    free(data);
    return PKGDIST_ERR_NOMEM;
  }
  *r = {msg_class, data, size, sequence, CrsStamp()};
  PD_INFO(2, "CTRL MSG Invoke CB - Sequence %d Msg Class %d Size %zd\n", sequence, msg_class,
          static_cast<ssize_t>(size));
  // Hides the table of the same name above; these are the texts for a failed post.
  static constexpr PostTexts kTexts = {"ERR:%s: ctrl recv msg ctx msg class '%d' not found\n",
                                       "ERR:%s: ctrl recv msg tubo id '%d' not found\n",
                                       "ERR:%s: ctrl_recv msg tubo put failed, rc=%d(%s)\n"};
  return PostRecord(kSide, Kind::kMessage, msg_class, r, kTexts, __func__, msg_class);
}

// Queues the final status for context id. After a nonzero result the context has been given up on
// either failure path, so the id must not be used again; after 0 it is left in place for the
// delivery.
uint64_t pkgdist_ctrl_recv_status_invoke_cb(uint32_t id, uint64_t status, uint32_t sequence) {
  auto *r = NewRecord<CTRL_RSTATUS_TUBO_ENTRY>("CTRL_RSTATUS_TUBO_ENTRY", __func__);
  if (r == nullptr) {
    (void)pkgdist_ctrl_recv_free_ctx(id);  // nothing will ever deliver to it
    return PKGDIST_ERR_NOMEM;
  }
  *r = {id, status, sequence, CrsStamp()};
  PD_INFO(2, "CTRL Status Invoke CB - Sequence %d Status %lx\n", sequence, status);
  static constexpr PostTexts kTexts = {"ERR:%s: ctrl recv status ctx id '%d' not found\n",
                                       "ERR:%s: ctrl recv status tubo id '%d' not found\n",
                                       "ERR:%s: ctrl recv status tubo_put() failed, rc=%d(%s)\n"};
  const uint64_t st = PostRecord(kSide, Kind::kStatus, id, r, kTexts, __func__, id);
  if (st != 0) (void)pkgdist_ctrl_recv_free_ctx(id);  // a status that cannot be delivered ends its context
  return st;
}

// Posts to the fixed context 1. Unlike a status, a failed post leaves the context alone, because
// the registration also serves later lead changes.
uint64_t pkgdist_ctrl_lead_chg_invoke_cb(uint32_t lead_ip, uint32_t lead_pid, uint8_t failover) {
  auto *r = NewRecord<CTRL_LEAD_CHG_TUBO_ENTRY>("CTRL_LEAD_CHG_TUBO_ENTRY", __func__);
  if (r == nullptr) return PKGDIST_ERR_NOMEM;
  *r = {lead_ip, lead_pid, failover, CrsStamp()};
  PD_INFO(2, "CTRL Lead Change Invoke CB - Lead Ip " PD_IP_FMT " Pid %d Failover %s\n", PD_IP_ARGS(lead_ip), lead_pid,
          failover ? "Y" : "N");
  static constexpr PostTexts kTexts = {"ERR:%s: ctrl lead chg ctx not found\n",
                                       "ERR:%s: ctrl lead chg tubo id '%d' not found\n",
                                       "ERR:%s: ctrl lead chg tubo put failed, rc=%d(%s)\n"};
  // The other two posts repeat their id as the last argument. The text for a missing context has
  // no place for a number here, so 0 is passed.
  return PostRecord(kSide, Kind::kChange, 1, r, kTexts, __func__, 0);
}

}  // extern "C"
