// Files a client on this receiver pulls from the lead itself, and the cancel
// of such a request; the send-file request datagram.
#include <stdlib.h>
#include <string.h>

#include "data_recv_send.h"
#include "pkgdist_boundary.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::data_recv;

namespace {

// Lets a client on this receiver pull a file from the lead by name, and cancel that pull by its
// transaction id. A pull is checked, given a client id and recorded in the file-receive table
// under its lock; a request datagram goes to the lead only when the table had no entry for that
// name and location. A cancel finds an entry by transaction id, takes that transaction off it and
// finishes the entry when none is left. The extern "C" functions at the end reach the bodies in
// pkgdist::exported through Guarded.
const RequestKind kSendReq = {
    data::kSendReq,
    data::kSendReqBuf,
    "DATA_SEND_FILE_REQ",
    "ERR:%s: data file req encode size '%zd' exceeds alloc size '%zd'\n",
    "ERR:%s: data req uc sendto of %zd bytes failed, rc=%zd, errno=%d(%s)\n",
    kUcSndReqSent,
};

// Takes the body as void to fit the callback that SendRequest is given, and casts it back to the
// record type sent with kSendReq.
void TraceSendReq(const void *body) {
  const auto *b = static_cast<const pkgdist_data_send_req *>(body);
  const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
  PD_INFO(2, "DATA Send File Req - File %s Type %d Loc %d Prio %d Node " PD_IP_FMT " (%s)\n", b->name, b->file_type,
          b->storage_loc, b->prio, PD_IP_ARGS(lead), G_lead_node_str);
}

}  // namespace

namespace pkgdist::exported {

uint64_t instcomm_pkgdist_get_file(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio,
                                   uint32_t xact_id, struct wheel *loop, pkgdist_data_file_cb cb, void *ctx) {
  if (name == nullptr) {
    PD_ERR("ERR:%s: file path passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  if (!data::ValidFileType(file_type)) {
    PD_ERR("ERR:%s: file type '%d' passed is invalid\n", file_type);
    return PKGDIST_ERR_INVAL;
  }
  if (!data::ValidStorageLoc(storage_loc)) {
    PD_ERR("ERR:%s: file storage location '%d' passed is invalid\n", storage_loc);
    return PKGDIST_ERR_INVAL;
  }
  if (!data::ValidPrio(prio)) {
    PD_ERR("ERR:%s: file prio '%d' passed is invalid\n", prio);
    return PKGDIST_ERR_INVAL;
  }
  if (xact_id == 0) {
    PD_ERR("ERR:%s: xact id '%d' is invalid\n", xact_id);
    return PKGDIST_ERR_INVAL;
  }
  // The callback is delivered on the client's event loop, so it cannot do without one. A loop
  // without a callback is accepted and not used.
  if (cb != nullptr && loop == nullptr) {
    PD_ERR("ERR:%s: wheel cannot be NULL to specify cb_func\n");
    return PKGDIST_ERR_INVAL;
  }
  if (const uint64_t st = CheckFileName(name, storage_loc); st != 0) return st;
  PD_INFO(2, "DATA File Get - Path '%s' Type %d Loc %d Prio %d Xact Id %d\n", name, file_type, storage_loc, prio,
          xact_id);

  uint32_t recv_id = 0;
  // With a callback, recv_id goes in as 0, which asks for a new one-shot context, and comes back
  // as that context's id. Without one only an id is drawn, so there is no context to release; that
  // is why the failure paths below free it only when cb is set.
  if (cb != nullptr) {
    if (const uint64_t st = pkgdist_data_recv_alloc_ctx(loop, cb, nullptr, nullptr, ctx, &recv_id); st != 0) return st;
  } else {
    recv_id = NextClientId();
  }

  // Lookup and insertion share one hold of the lock, so two clients asking for the same file
  // cannot both miss it and add it twice.
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  auto *e = FindEntry(name, storage_loc);
  if (e != nullptr) {
    // Already on its way, for the lead or another client.
    const uint64_t st = pkgdist_file_recv_add_xact(e, file_type, prio, recv_id, xact_id);
    lock.Unlock();
    if (st != 0 && cb != nullptr) (void)pkgdist_data_recv_free_ctx(recv_id);
    return st;
  }
  const uint64_t st = pkgdist_file_recv_add_file(name, file_type, storage_loc, prio, recv_id, xact_id);
  lock.Unlock();
  if (st != 0) {
    if (cb != nullptr) (void)pkgdist_data_recv_free_ctx(recv_id);
    return st;
  }
  // Sent with the table lock released, and only after the entry was added, so that the lead's
  // answer, handled on another thread, finds an entry to fill.
  return pkgdist_data_send_file_req(name, file_type, storage_loc, prio);
}

uint64_t instcomm_pkgdist_get_file_cancel(uint32_t xact_id) {
  if (xact_id == 0) {
    PD_ERR("ERR:%s: xact id '%d' is invalid\n", xact_id);
    return PKGDIST_ERR_INVAL;
  }
  DbLock lock(G_file_recv_db, "pkgdist_file_recv_db_lock");
  auto *e = static_cast<FILE_RECV_DB *>(pkgdist_db_find(&G_file_recv_db, pkgdist_file_recv_xact_match, &xact_id));
  if (e == nullptr) {
    PD_ERR("ERR:%s: file cancel not found for xact id %d\n", xact_id);
    return PKGDIST_ERR_NOT_FOUND;
  }
  PD_INFO(2, "DATA File Get Cancel - Xact Id %d Name %s\n", xact_id, e->name);
  // The match above was made under the same lock, so the id is in xact_list and the search needs
  // no bound. With ids 5 and 9 in the list, cancelling 9 stops at index 1.
  int32_t at = 0;
  while (e->xact_list[at].xact_id != xact_id) ++at;
  uint64_t st = CancelPair(e, at, xact_id);
  // While other transactions still want the file, the entry stays and its transfer goes on. Once
  // the last is gone, the entry is unlinked under the lock and finished after its release, because
  // pkgdist_file_recv_file_done must run with no table lock held. From TakeOut on, this thread
  // alone owns the entry, so its status can be written without the lock.
  if (e->xact_cnt == 0) {
    TakeOut(e);
    lock.Unlock();
    e->status = PKGDIST_WARN_CANCELLED;
    return pkgdist_file_recv_file_done(PKGDIST_WARN_CANCELLED, e);
  }
  return st;
}

}  // namespace pkgdist::exported

extern "C" {

uint64_t pkgdist_data_send_file_req(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio) {
  // Frees the name however the send ends.
  struct Body {
    pkgdist_data_send_req rec{};
    ~Body() { marsh_pkgdist_data_send_req_free_ext(&rec, free, nullptr, 0); }
  } body;
  // The record's destructor releases the name with free, so the record needs a heap copy of its
  // own and not the caller's string.
  char *copy = strdup(name);
  if (copy == nullptr) {
    PD_ERR("ERR:%s: stddup() for DATA_SEND_FILE_REQ_NAME failed\n");
    return PKGDIST_ERR_NOMEM;
  }
  pkgdist_data_send_req_set_file_type(&body.rec, file_type);
  pkgdist_data_send_req_set_storage_loc(&body.rec, storage_loc);
  pkgdist_data_send_req_set_prio(&body.rec, prio);
  pkgdist_data_send_req_set_name(&body.rec, copy);
  return SendRequest(__func__, kSendReq, body.rec, TraceSendReq);
}

uint64_t instcomm_pkgdist_get_file(const char *name, uint32_t file_type, uint32_t storage_loc, uint32_t prio,
                                   uint32_t xact_id, struct wheel *loop, pkgdist_data_file_cb cb, void *ctx) {
  return pkgdist::Guarded([&] {
    return pkgdist::exported::instcomm_pkgdist_get_file(name, file_type, storage_loc, prio, xact_id, loop, cb, ctx);
  });
}

uint64_t instcomm_pkgdist_get_file_cancel(uint32_t xact_id) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_get_file_cancel(xact_id); });
}

}  // extern "C"
