// Status delivery: a transaction's final status travels from the library's
// threads to the caller's event loop through a channel per loop (the shared
// client machinery), where the caller's callback runs once.
#include <stdlib.h>
#include <string.h>

#include "data_send_internal.h"
#include "pkgdist_client.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::data_send;

extern "C" {
// kSide hands both databases to the shared client machinery. The first pairs with
// pkgdist_data_send_tubo_match, which compares loops, and the second with
// pkgdist_data_send_ctx_match, which compares keys.
pkgdist_db G_data_send_tubo_db = PKGDIST_DB_INITIALIZER;
pkgdist_db G_data_send_ctx_db = PKGDIST_DB_INITIALIZER;
}

namespace {

// One status on its way to the caller's loop. The context id is resolved when the status is
// posted, so delivery needs no second search by key. The record owns its nodes array, and
// RecordFree releases the two together.
struct DATA_SSTATUS_TUBO_ENTRY {
  uint32_t ctx_id;
  uint32_t xact_id;
  uint8_t cancel;
  int file_type;
  uint64_t status;
  node_status *nodes;
  uint32_t node_cnt;
  // Zero means that no time was taken, and Deliver then records no duration.
  uint64_t stamp;
};

uint32_t RecordCtxId(Kind, const void *record) { return static_cast<const DATA_SSTATUS_TUBO_ENTRY *>(record)->ctx_id; }

// The key is read from the record itself, so it is still available when the context has already
// been freed.
void RecordKey(Kind, const void *record, uint32_t *xact_id, uint32_t *cancel) {
  const auto *r = static_cast<const DATA_SSTATUS_TUBO_ENTRY *>(record);
  *xact_id = r->xact_id;
  *cancel = r->cancel;
}

// A file transaction and its cancel may share an id, so the flag is part of the key: {7, 0} and
// {7, 1} name two different contexts.
struct CtxKey {
  uint32_t xact_id;
  uint8_t cancel;
};

// The array goes first because its only pointer lives in the record. A status without nodes holds
// null there, which free() accepts.
void RecordFree(Kind, void *record) {
  auto *r = static_cast<DATA_SSTATUS_TUBO_ENTRY *>(record);
  free(r->nodes);
  free(r);
}

void Deliver(Kind, void *record, const CtxView &ctx) {
  auto *r = static_cast<DATA_SSTATUS_TUBO_ENTRY *>(record);
  if (r->stamp != 0) TimeDss(kStatusTuboTime, r->stamp);
  // Slot 0 is where AllocStatusCtx put the callback. With a null callback the travel time is still
  // recorded, but nothing is logged or counted.
  auto cb = reinterpret_cast<pkgdist_data_send_status_cb>(ctx.cb[0]);
  if (cb == nullptr) return;
  const char *what = r->cancel ? "Cancel" : "File";
  PD_INFO(2, "DATA %s Status Callback - Xact id %d Status %lx Node cnt %d\n", what, r->xact_id, r->status, r->node_cnt);
  for (uint32_t i = 0; i < r->node_cnt; ++i) {
    // Nodes with status 0 are left out of the log only; the callback below still gets the full
    // array.
    if (r->nodes[i].status == 0) continue;
    const uint32_t ip = r->nodes[i].node_ip;
    PD_INFO(2, "DATA %s Status Callback - Node " PD_IP_FMT " (%s) Status %lx\n", what, PD_IP_ARGS(ip),
            pkgdist_get_node_str_for_ip(ip), r->nodes[i].status);
  }
  CountDss(r->cancel ? kCancelStatusCb : kFileStatusCb);
  // The array stays the record's, so a callback that needs the nodes after it returns has to copy
  // them.
  cb(r->status, r->file_type, r->xact_id, ctx.user_ctx, r->nodes, r->node_cnt);
}

// Texts that come in threes have one slot per channel. This side posts and drains Kind::kStatus
// only, so the three slots repeat the same text. The arguments are supplied elsewhere, so the
// order and type of the conversions must stay as they are.
const ClientTexts kTexts = {
    "%s: wheel attach passed for tubo id %d to cfd %d\n",
    "%s: Increment ref count for tubo id %u to cfd %d with count %u\n",
    "%s: Clean up request for xact id %u, tubo id %u to cfd %d with count %u\n",
    "ERR:%s: ctrl recv tubo detach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for DATA_SEND_TUBO_CL failed\n",
    "ERR:%s: data send tubo create failed: %d(%s)\n",
    "ERR:%s: data send tubo attach failed: %d(%s)\n",
    "ERR:%s: malloc() %zu bytes for DATA_SEND_CTX_CL failed\n",
    {"ERR:%s: data send status tubo get failed, rc=%d(%s)\n", "ERR:%s: data send status tubo get failed, rc=%d(%s)\n",
     "ERR:%s: data send status tubo get failed, rc=%d(%s)\n"},
    {"ERR:%s: data send status tubo get returned NULL\n", "ERR:%s: data send status tubo get returned NULL\n",
     "ERR:%s: data send status tubo get returned NULL\n"},
    {"ERR:%s: data send status ctx client unable to locate id '%d' cancel %d\n",
     "ERR:%s: data send status ctx client unable to locate id '%d' cancel %d\n",
     "ERR:%s: data send status ctx client unable to locate id '%d' cancel %d\n"},
    "%s: Clean up request for tubo id %u to cfd %d with count %u\n",
};

const ClientSide kSide = {
    &G_data_send_tubo_db,
    &G_data_send_ctx_db,
    {pkgdist_data_send_status_tubo_handler, pkgdist_data_send_status_tubo_handler,
     pkgdist_data_send_status_tubo_handler},
    RecordCtxId,
    RecordFree,
    Deliver,
    "pkgdist_data_send_alloc_ctx",
    "pkgdist_data_send_free_ctx",
    {"pkgdist_data_send_status_tubo_handler", "pkgdist_data_send_status_tubo_handler",
     "pkgdist_data_send_status_tubo_handler"},
    &kTexts,
    256,
    RecordKey,
};

// The context of a key: the oldest one when a key was given twice.
bool FindByKey(uint32_t xact_id, uint8_t cancel, uint32_t *ctx_id, int *file_type) {
  const CtxKey key = {xact_id, cancel};
  return FindCtx(kSide, pkgdist_data_send_ctx_match, &key, ctx_id, file_type);
}

}  // namespace

extern "C" {

// Compares loop pointers, not contents: a client matches only the very loop it was made for.
uint8_t pkgdist_data_send_tubo_match(const void *client, const void *key) {
  return static_cast<const LoopClient *>(client)->loop == static_cast<const wheel *>(key) ? 1 : 0;
}

// Both halves must agree. A context stored with id 7 and flag 0 does not match the key {7, 1}.
uint8_t pkgdist_data_send_ctx_match(const void *ctx, const void *key) {
  const auto *c = static_cast<const ClientCtx *>(ctx);
  const auto *k = static_cast<const CtxKey *>(key);
  return c->key == k->xact_id && c->key_flag == k->cancel ? 1 : 0;
}

// The context id is dropped here, so the context can later be reached only by xact_id and cancel.
// A caller that must release exactly this context, even when the key was given twice, needs
// AllocStatusCtx and FreeStatusCtx.
uint64_t pkgdist_data_send_alloc_ctx(struct wheel *loop, uint8_t cancel, int file_type, pkgdist_data_send_status_cb cb,
                                     void *ctx, uint32_t xact_id) {
  uint32_t id = 0;
  return AllocStatusCtx(loop, cancel, file_type, cb, ctx, xact_id, &id);
}

bool pkgdist_data_send_free_ctx(uint32_t xact_id, uint8_t cancel) {
  uint32_t id = 0;
  int file_type = 0;
  // False means that no context has this key, for instance because it was already freed.
  if (!FindByKey(xact_id, cancel, &id, &file_type)) return false;
  return FreeCtx(kSide, id);
}

void pkgdist_data_send_status_tubo_handler(tubo_handle *chan, void *) { Drain(kSide, Kind::kStatus, chan); }

// Takes over nodes, which must come from malloc's family or be null: the two early failures free
// the array here, and otherwise it belongs to the record. The caller must not free it as well.
uint64_t pkgdist_data_send_status_invoke_cb(uint32_t xact_id, uint8_t cancel, uint64_t status, node_status *nodes,
                                            uint32_t node_cnt) {
  uint32_t ctx_id = 0;
  int file_type = 0;
  if (!FindByKey(xact_id, cancel, &ctx_id, &file_type)) {
    PD_ERR("ERR:%s: data send status ctx id '%d' not found\n", xact_id);
    free(nodes);
    return PKGDIST_ERR_NOT_FOUND;
  }
  auto *r = static_cast<DATA_SSTATUS_TUBO_ENTRY *>(calloc(1, sizeof(DATA_SSTATUS_TUBO_ENTRY)));
  // Without a record no status can reach the context, so the context is given up along with the
  // nodes.
  if (r == nullptr) {
    PD_ERR("ERR:%s: malloc() %zu bytes for DATA_SSTATUS_TUBO_ENTRY failed\n", sizeof(DATA_SSTATUS_TUBO_ENTRY));
    free(nodes);
    (void)FreeCtx(kSide, ctx_id);
    return PKGDIST_ERR_NOMEM;
  }
  *r = {ctx_id, xact_id, cancel, file_type, status, nodes, node_cnt, DssStamp()};
  PD_INFO(2, "DATA %s Status Invoke CB - Xact id %d Status %lx Node cnt %d\n", cancel ? "Cancel" : "File", xact_id,
          status, node_cnt);
  static constexpr PostTexts kTexts = {"ERR:%s: data send status ctx id '%d' not found\n",
                                       "ERR:%s: data send status tubo id '%d' not found\n",
                                       "ERR:%s: data send status tubo_put() failed, rc=%d(%s)\n"};
  // The loop's thread may consume the record as soon as it is posted, so r must not be read after
  // this call.
  const uint64_t st = PostRecord(kSide, Kind::kStatus, ctx_id, r, kTexts, __func__, xact_id);
  if (st != 0) (void)FreeCtx(kSide, ctx_id);  // nothing will ever deliver to it
  return st;
}

}  // extern "C"

namespace pkgdist::data_send {

// Writes *ctx_id only on success. The context gets its key in a second step, so a search by key
// cannot find it before SetCtxKey has run; a status must not be posted for it earlier.
uint64_t AllocStatusCtx(struct wheel *loop, uint8_t cancel, int file_type, pkgdist_data_send_status_cb cb, void *ctx,
                        uint32_t xact_id, uint32_t *ctx_id) {
  const AnyCallback cbs[kCallbackSlots] = {reinterpret_cast<AnyCallback>(cb), nullptr, nullptr, nullptr};
  uint32_t id = 0;
  const uint32_t n = AllocCtx(kSide, loop, cbs, ctx, &id);
  if (n != 0) return pkgdist_status(n);
  SetCtxKey(kSide, id, xact_id, cancel, file_type);
  *ctx_id = id;
  return 0;
}

// Frees by id, which stays exact where pkgdist_data_send_free_ctx would take the oldest context of
// a repeated key.
bool FreeStatusCtx(uint32_t ctx_id) { return FreeCtx(kSide, ctx_id); }

void ResetStatusForTest() { ReleaseAllForTest(kSide); }

}  // namespace pkgdist::data_send
