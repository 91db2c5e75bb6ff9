// Client callbacks of a receiver: the fixed clients 1 (transaction start),
// 2 (finished files of pushed transactions) and 3 (transaction end), and the
// one-shot contexts of single-file requests, each called on its own event
// loop through the shared channel machinery of pkgdist_client.h.
#include <stdlib.h>
#include <string.h>

#include "data_recv_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_client.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"

extern "C" {
// The context table and the channel table below are not walked here; kSide hands both to the
// shared machinery, which looks clients up by id and posts to their channels.
pkgdist_db G_data_recv_ctx_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_data_recv_tubo_db = PKGDIST_DB_INITIALIZER;
}

namespace pkgdist::data_recv {
namespace {

// Callback slots of a context.
enum Slot { kSlotFile = 0, kSlotStart = 1, kSlotDone = 2 };

// The one-shot ids have to lie above these three: pkgdist_data_file_invoke_cb() tells them apart
// by comparing with kDoneId.
constexpr uint32_t kStartId = 1;
constexpr uint32_t kFileId = 2;
constexpr uint32_t kDoneId = 3;

// Each fixed id has a channel kind of its own; one-shot contexts share the
// status kind, whose records release their context once delivered.
Kind KindOf(uint32_t recv_id) {
  // Ids 2 and 3 share the message kind, so a file result and the end of its transaction pass
  // through the same handler, while the start has a handler to itself. An id that is not fixed,
  // say 7, falls through to the status kind.
  if (recv_id == kStartId) return Kind::kChange;
  if (recv_id == kFileId || recv_id == kDoneId) return Kind::kMessage;
  return Kind::kStatus;
}

// Works on a half-built record too: file_cnt covers just the names copied so far, and a null list
// is fine for free().
void FreeRecord(DATA_FILE_TUBO_ENTRY *r) {
  for (uint32_t i = 0; i < r->file_cnt; ++i) free(r->files[i]);
  free(r->files);
  free(r);
}

uint32_t RecordCtxId(Kind, const void *record) { return static_cast<const DATA_FILE_TUBO_ENTRY *>(record)->recv_id; }

// The kind can be ignored because records of all three kinds have the same type.
void RecordFree(Kind, void *record) { FreeRecord(static_cast<DATA_FILE_TUBO_ENTRY *>(record)); }

// Picks the callback by the record's id, not by the channel kind, since ids 2 and 3 arrive on the
// same kind. A context without the matching callback drops the record uncounted. The names passed
// on belong to the record, so a callback has to copy what it wants to keep.
void Deliver(Kind, void *record, const CtxView &ctx) {
  auto *r = static_cast<DATA_FILE_TUBO_ENTRY *>(record);
  // Taken before the callback runs, so the figure covers the wait since the record was stamped and
  // not the client's own work.
  Time(kFileTuboTime, r->stamp);
  if (r->recv_id == kStartId) {
    // The slots hold one generic function type; the pointer must be cast back to the type it was
    // stored from before it may be called.
    auto cb = reinterpret_cast<pkgdist_data_xact_start_cb>(ctx.cb[kSlotStart]);
    if (cb == nullptr) return;
    PD_INFO(2, "DATA Send File Start Callback - Xact Id %d Num Files %d Status %lx\n", r->xact_id, r->file_cnt,
            r->status);
    Count(kFileStartCb);
    cb(r->status, r->files, r->file_cnt, r->file_type, r->storage_loc, r->xact_id, ctx.user_ctx);
  } else if (r->recv_id == kDoneId) {
    auto cb = reinterpret_cast<pkgdist_data_xact_done_cb>(ctx.cb[kSlotDone]);
    if (cb == nullptr) return;
    PD_INFO(2, "DATA Send File Done Callback - Xact Id %d Status %lx\n", r->xact_id, r->status);
    Count(kFileDoneCb);
    cb(r->status, r->xact_id, ctx.user_ctx);
  } else {
    // Serves client 2 and the one-shot contexts alike. They get a single name, the first in the
    // list, or an empty one when the list is empty.
    auto cb = reinterpret_cast<pkgdist_data_file_cb>(ctx.cb[kSlotFile]);
    if (cb == nullptr) return;
    const char *name = r->file_cnt > 0 ? r->files[0] : "";
    PD_INFO(2, "DATA Send File Xfer Callback - Xact Id %d File %s Loc %d Status %lx\n", r->xact_id, name,
            r->storage_loc, r->status);
    Count(kFileXferCb);
    cb(r->status, name, r->file_type, r->storage_loc, r->xact_id, ctx.user_ctx);
  }
}

// Filled by position, so the order has to follow the fields of ClientTexts. The groups of three
// repeat one text because the kinds are not told apart in these messages.
const ClientTexts kTexts = {
    "%s: wheel attach passed for recv id %d, tubo id %d to cfd %d\n",
    "%s: Increment ref count for recv id %u, tubo id %u to cfd %d with count %u\n",
    "%s: Clean up request for recv id %u, tubo id %u to cfd %d with count %u\n",
    "ERR:%s: ctrl recv tubo detach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for DATA_RECV_TUBO_CL failed\n",
    "ERR:%s: data recv tubo create failed: %d(%s)\n",
    "ERR:%s: data recv tubo attach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for DATA_RECV_CTX_CL failed\n",
    {"ERR:%s: data recv file tubo_get() failed, rc=%d(%s)\n", "ERR:%s: data recv file tubo_get() failed, rc=%d(%s)\n",
     "ERR:%s: data recv file tubo_get() failed, rc=%d(%s)\n"},
    {"ERR:%s: data file recv tubo_get() returned NULL\n", "ERR:%s: data file recv tubo_get() returned NULL\n",
     "ERR:%s: data file recv tubo_get() returned NULL\n"},
    {"ERR:%s: data file recv client unable to locate id '%d'\n",
     "ERR:%s: data file recv client unable to locate id '%d'\n",
     "ERR:%s: data file recv client unable to locate id '%d'\n"},
    nullptr,
};

// Also filled by position. The handlers stand in the order message, status, change, which are the
// kinds they pass to Drain() at the end of the file; a handler out of place would drain its
// channel as the wrong kind.
const ClientSide kSide = {
    &G_data_recv_tubo_db,
    &G_data_recv_ctx_db,
    {pkgdist_data_file_tubo_handler, pkgdist_data_file_req_tubo_handler, pkgdist_data_xact_start_tubo_handler},
    RecordCtxId,
    RecordFree,
    Deliver,
    "pkgdist_data_recv_alloc_ctx",
    "pkgdist_data_recv_free_ctx",
    {"pkgdist_data_file_tubo_handler", "pkgdist_data_file_tubo_handler", "pkgdist_data_file_tubo_handler"},
    &kTexts,
    384,
    nullptr,
};

// Shared by the three fixed clients. A null callback means detach: the context is released and 0
// returned, whether or not one was attached.
uint64_t Attach(uint32_t fixed_id, wheel *loop, AnyCallback cb, Slot slot, void *ctx) {
  if (cb == nullptr) {
    (void)pkgdist_data_recv_free_ctx(fixed_id);
    return 0;
  }
  // The other slots stay null, so Deliver() ignores a record for which this client has no
  // callback.
  AnyCallback slots[kCallbackSlots] = {};
  slots[slot] = cb;
  // AllocCtx() takes the id by pointer; the local copy carries the fixed id in, and whatever is
  // left in it is not used.
  uint32_t id = fixed_id;
  return pkgdist_status(AllocCtx(kSide, loop, slots, ctx, &id));
}

}  // namespace

void ResetClientsForTest() { ReleaseAllForTest(kSide); }

uint32_t NextClientId() { return NextCtxId(kSide); }

}  // namespace pkgdist::data_recv

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace pkgdist::exported {

// The loop is checked before the callback, so a detach needs a loop as well: two null arguments
// give PKGDIST_ERR_INVAL and leave the client attached.
uint64_t instcomm_pkgdist_data_file_xact_start_hdlr_attach(struct wheel *loop, pkgdist_data_xact_start_cb cb,
                                                           void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "DATA File Xact Start Hdlr Attach - wheel '%p' Xact_start_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
          reinterpret_cast<void *>(cb), ctx);
  return Attach(kStartId, loop, reinterpret_cast<AnyCallback>(cb), kSlotStart, ctx);
}

uint64_t instcomm_pkgdist_data_file_hdlr_attach(struct wheel *loop, pkgdist_data_file_cb cb, void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "DATA File Hdlr Attach - wheel '%p' File_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
          reinterpret_cast<void *>(cb), ctx);
  return Attach(kFileId, loop, reinterpret_cast<AnyCallback>(cb), kSlotFile, ctx);
}

uint64_t instcomm_pkgdist_data_file_xact_done_hdlr_attach(struct wheel *loop, pkgdist_data_xact_done_cb cb, void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "DATA File Xact Done Hdlr Attach - wheel '%p' Xact_done_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
          reinterpret_cast<void *>(cb), ctx);
  return Attach(kDoneId, loop, reinterpret_cast<AnyCallback>(cb), kSlotDone, ctx);
}

}  // namespace pkgdist::exported

extern "C" {

// Unlike Attach(), this accepts all three callbacks at once and passes the caller's id pointer on.
// For an id above 3 Deliver() looks at file_cb alone.
uint64_t pkgdist_data_recv_alloc_ctx(struct wheel *loop, pkgdist_data_file_cb file_cb,
                                     pkgdist_data_xact_start_cb start_cb, pkgdist_data_xact_done_cb done_cb, void *ctx,
                                     uint32_t *id) {
  AnyCallback slots[kCallbackSlots] = {};
  slots[kSlotFile] = reinterpret_cast<AnyCallback>(file_cb);
  slots[kSlotStart] = reinterpret_cast<AnyCallback>(start_cb);
  slots[kSlotDone] = reinterpret_cast<AnyCallback>(done_cb);
  return pkgdist_status(AllocCtx(kSide, loop, slots, ctx, id));
}

uint8_t pkgdist_data_recv_free_ctx(uint32_t recv_id) { return FreeCtx(kSide, recv_id) ? 1 : 0; }

// Copies everything into a record of its own, so the caller may free or reuse its names as soon as
// this returns; callers do pass arrays from their stack. The callback itself runs later, when the
// client's channel is drained.
uint64_t pkgdist_data_file_invoke_cb(uint64_t status, uint32_t recv_id, uint32_t xact_id, char **files,
                                     uint32_t file_cnt, uint32_t file_type, uint32_t storage_loc) {
  // Zeroed memory gives file_cnt 0 and a null list, which lets FreeRecord() clean up after a
  // failure at either allocation below.
  auto *r = static_cast<DATA_FILE_TUBO_ENTRY *>(calloc(1, sizeof(DATA_FILE_TUBO_ENTRY)));
  if (r == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for DATA_FILE_TUBO_ENTRY failed\n", sizeof(DATA_FILE_TUBO_ENTRY));
    return PKGDIST_ERR_NOMEM;
  }
  r->status = status;
  r->recv_id = recv_id;
  r->xact_id = xact_id;
  if (file_cnt != 0) {
    r->files = static_cast<char **>(calloc(file_cnt, sizeof(char *)));
    if (r->files == nullptr) {
      PD_ERR("ERR:%s: malloc() %zu bytes for DATA_FILE_LIST_TUBO failed\n", file_cnt * sizeof(char *));
      FreeRecord(r);
      return PKGDIST_ERR_NOMEM;
    }
    for (uint32_t i = 0; i < file_cnt; ++i) {
      // A null name becomes an empty string, so callbacks do not meet null entries in the list.
      r->files[i] = strdup(files[i] != nullptr ? files[i] : "");
      if (r->files[i] == nullptr) {
        PD_ERR("ERR:%s: stddup() for DATA_FILE_PATH_TUBO failed\n");
        FreeRecord(r);
        return PKGDIST_ERR_NOMEM;
      }
      // Counted after the copy succeeded: if the third of five names fails, file_cnt is 2 and
      // FreeRecord() frees just those two.
      r->file_cnt++;
    }
  }
  r->file_type = file_type;
  r->storage_loc = storage_loc;
  // Stamped after the copying, so the time Deliver() records leaves out the work of building the
  // record.
  r->stamp = Stamp(kFileTuboTime);
  if (recv_id == kStartId) {
    PD_INFO(2, "DATA Send File Start Invoke CB - Xact Id %d Num Files %d Status %lx\n", xact_id, file_cnt, status);
  } else if (recv_id == kDoneId) {
    PD_INFO(2, "DATA Send File Done Invoke CB - Xact Id %d Status %lx\n", xact_id, status);
  } else {
    PD_INFO(2, "DATA Send File Xfer Invoke CB - Xact Id %d File %s Loc %d Status %lx\n", xact_id,
            file_cnt > 0 ? r->files[0] : "", storage_loc, status);
  }
  // A fixed client nobody attached is not an error.
  static constexpr PostTexts kTexts = {"ERR:%s: data file recv id '%d' not found\n",
                                       "ERR:%s: data file tubo id '%d' not found\n",
                                       "ERR:%s: data recv file tubo put failed, rc=%d(%s)\n"};
  // The null text keeps a missing fixed client out of the log; the other two messages are the same
  // as for one-shot ids.
  static constexpr PostTexts kFixedTexts = {nullptr, kTexts.no_client, kTexts.put_failed};
  // The record is handed over here and must not be touched afterwards, which is why the trace
  // above reads its name first. Id 3 still gets the quiet texts, id 4 the full ones.
  return PostRecord(kSide, KindOf(recv_id), recv_id, r, recv_id > kDoneId ? kTexts : kFixedTexts, __func__, recv_id);
}

// The kind named here has to agree with KindOf(), which chooses the kind a record is posted under.
void pkgdist_data_file_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kMessage, chan); }
void pkgdist_data_file_req_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kStatus, chan); }
void pkgdist_data_xact_start_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kChange, chan); }

// Guarded() turns an exception into a status so that none crosses into a C caller. The namespace
// has to be spelled out: the bare name would mean this very function and recurse.
uint64_t instcomm_pkgdist_data_file_xact_start_hdlr_attach(struct wheel *loop, pkgdist_data_xact_start_cb cb,
                                                           void *ctx) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_data_file_xact_start_hdlr_attach(loop, cb, ctx); });
}

uint64_t instcomm_pkgdist_data_file_hdlr_attach(struct wheel *loop, pkgdist_data_file_cb cb, void *ctx) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_data_file_hdlr_attach(loop, cb, ctx); });
}

uint64_t instcomm_pkgdist_data_file_xact_done_hdlr_attach(struct wheel *loop, pkgdist_data_xact_done_cb cb, void *ctx) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_data_file_xact_done_hdlr_attach(loop, cb, ctx); });
}

}  // extern "C"
