// A receiver's public interface for its clients: message handlers per class,
// and the lead-change notice.
#include "ctrl_recv_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"

using namespace pkgdist;
using namespace pkgdist::recv;

namespace pkgdist::exported {

// A callback attaches the handler and a null callback detaches it. The loop must be given in both
// cases, and detaching returns 0 even when no handler was attached.
uint64_t instcomm_pkgdist_ctrl_mc_hdlr_attach(struct wheel *loop, uint32_t msg_class, pkgdist_ctrl_msg_cb cb,
                                              void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  // Client classes begin at 2 because context id 1 belongs to the lead-change notice, and classes
  // share the same ids.
  if (msg_class < 2 || msg_class > PKGDIST_MSG_CLASS_MAX) {
    PD_ERR("ERR:%s: msg class '%d' is invalid\n", msg_class);
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "CTRL MC MSG Hdlr Attach - wheel '%p' Msg Class '%d' MC_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
          msg_class, reinterpret_cast<void *>(cb), ctx);
  if (cb != nullptr) {
    // The class itself is the context id, which is how pkgdist_ctrl_recv_msg_invoke_cb later finds
    // the handler.
    uint32_t id = msg_class;
    return pkgdist_ctrl_recv_alloc_ctx(loop, cb, nullptr, nullptr, ctx, &id);
  }
  (void)pkgdist_ctrl_recv_free_ctx(msg_class);
  return 0;
}

uint64_t instcomm_pkgdist_ctrl_register_lead_change(struct wheel *loop, pkgdist_ctrl_lead_chg_cb cb, void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "CTRL Register Lead Change - wheel '%p' cb_func '%p' Ctx '%p'\n", static_cast<void *>(loop),
          reinterpret_cast<void *>(cb), ctx);
  if (cb == nullptr) {
    (void)pkgdist_ctrl_recv_free_ctx(1);
    pkgdist::StoreShared(G_ctrl_lead_cb_registered, 0);
    return 0;
  }
  uint32_t id = 1;
  const uint64_t st = pkgdist_ctrl_recv_alloc_ctx(loop, nullptr, nullptr, cb, ctx, &id);
  if (st != 0) return st;
  // The flag is raised after the context exists, so whoever sees it set during a first
  // registration can already post to id 1.
  pkgdist::StoreShared(G_ctrl_lead_cb_registered, 1);
  const uint32_t lead = pkgdist::LoadShared(G_lead_uc_addr);
  // If a lead is already known, its address is nonzero and it is posted at once with failover 0,
  // so a late client need not wait for the next change. The result is ignored: the registration
  // stands even if this notice cannot be posted.
  if (lead != 0) (void)pkgdist_ctrl_lead_chg_invoke_cb(lead, pkgdist::LoadShared(G_lead_pid), 0);
  return 0;
}

}  // namespace pkgdist::exported

extern "C" {

uint64_t instcomm_pkgdist_ctrl_mc_hdlr_attach(struct wheel *loop, uint32_t msg_class, pkgdist_ctrl_msg_cb cb,
                                              void *ctx) {
  // The full qualification is needed, since the bare name would call this wrapper again without
  // end.
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_ctrl_mc_hdlr_attach(loop, msg_class, cb, ctx); });
}

uint64_t instcomm_pkgdist_ctrl_register_lead_change(struct wheel *loop, pkgdist_ctrl_lead_chg_cb cb, void *ctx) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_ctrl_register_lead_change(loop, cb, ctx); });
}

}  // extern "C"
