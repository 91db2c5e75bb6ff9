// The lead's public control interface.
#include <stdlib.h>

#include "ctrl_send_internal.h"
#include "pkgdist_boundary.h"
#include "pkgdist_segment.h"
#include "pkgdist_status.h"
#include "pkgdist_trace.h"
#include "pkgdist_wire.h"

using namespace pkgdist;
using namespace pkgdist::lead;

namespace {

// The message a caller hands over: bytes, a size the store takes and a class;
// what is wrong is traced for `who`.
bool ValidMessage(const void *buf, size_t len, uint32_t msg_class, const char *who) {
  if (buf == nullptr) {
    PD_ERR_FOR(who, "ERR:%s: ctrl pkt passed is NULL\n");
    return false;
  }
  if (len == 0 || len > kMaxMessageSize) {
    PD_ERR_FOR(who, "ERR:%s: ctrl pkt length '%zu' is invalid\n", len);
    return false;
  }
  // Class 1 may be sent here although a handler can only be attached from class 2 upwards.
  if (msg_class < 1 || msg_class > PKGDIST_MSG_CLASS_MAX) {
    PD_ERR_FOR(who, "ERR:%s: msg class '%d' is invalid\n", msg_class);
    return false;
  }
  return true;
}

// Stores and sends the message under `id`; a context of a message that could
// not go ends with it.
uint64_t AddAndSend(uint32_t id, bool has_cb, const void *buf, size_t len, uint32_t msg_class, uint32_t card_class,
                    const uint32_t *dest_ids, uint32_t dest_cnt, bool is_mc) {
  const uint64_t st =
      pkgdist_ctrl_send_msg_add_send(id, buf, len, msg_class, card_class, dest_ids, dest_cnt, is_mc, has_cb);
  // The caller learns of the failure from the return value, so the context is dropped and its
  // callback does not also report it. Without a callback no context was allocated under this id.
  if (st != 0 && has_cb) (void)pkgdist_ctrl_send_free_ctx(id);
  return st;
}

}  // namespace

namespace pkgdist::exported {

uint64_t instcomm_pkgdist_ctrl_uc_hdlr_attach(struct wheel *loop, uint32_t msg_class, pkgdist_ctrl_uc_msg_cb cb,
                                              void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  // The class doubles as the context id, and id 1 belongs to the receiver-change callback, so a
  // handler for class 1 would collide with it.
  if (msg_class < 2 || msg_class > PKGDIST_MSG_CLASS_MAX) {
    PD_ERR("ERR:%s: msg class '%d' is invalid\n", msg_class);
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(1, "CTRL UC MSG Hdlr Attach - wheel '%p' Msg Class '%d' UC_hdlr '%p' Ctx '%p'\n", static_cast<void *>(loop),
          msg_class, reinterpret_cast<void *>(cb), ctx);
  // A null callback detaches the class. The result of the free is ignored, so detaching a class
  // that had no handler also returns 0.
  if (cb == nullptr) {
    (void)pkgdist_ctrl_send_free_ctx(msg_class);
    return 0;
  }
  uint32_t id = msg_class;
  return pkgdist_ctrl_send_alloc_ctx(loop, cb, nullptr, nullptr, nullptr, ctx, &id);
}

uint64_t instcomm_pkgdist_ctrl_send_mc_msg(const void *buf, size_t len, uint32_t msg_class, uint32_t card_class,
                                           uint32_t *dest_ids, uint32_t dest_cnt, struct wheel *loop,
                                           pkgdist_ctrl_mc_status_cb cb, void *ctx) {
  if (!ValidMessage(buf, len, msg_class, __func__)) return PKGDIST_ERR_INVAL;
  if (card_class == 0 || card_class > PKGDIST_CARD_CLASS_MAX) {
    PD_ERR("ERR:%s: card class '%d' is invalid\n", card_class);
    return PKGDIST_ERR_INVAL;
  }
  // A node-list send needs at least one destination. For other card classes the list is optional,
  // so null with a count of 0 passes, but a count of 3 with a null list is refused.
  if ((card_class == PKGDIST_CARD_CLASS_NODE_LIST && (dest_ids == nullptr || dest_cnt == 0)) ||
      (dest_cnt > 0 && dest_ids == nullptr)) {
    PD_ERR("ERR:%s: dest id '%p' or dest cnt '%d' is invalid\n", static_cast<void *>(dest_ids), dest_cnt);
    return PKGDIST_ERR_INVAL;
  }
  // The loop is where the status callback is delivered, so it may be null only when no callback is
  // given.
  if (cb != nullptr && loop == nullptr) {
    PD_ERR("ERR:%s: wheel cannot be NULL to specify cb_func\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "CTRL MC Send - Msg Class '%d' Card Class '%d' Size '%zd' cb_func '%p'\n", msg_class, card_class,
          static_cast<ssize_t>(len), reinterpret_cast<void *>(cb));

  // The allocation fills in the id under which the context is kept. It happens before the send,
  // because a quick ACK handled on another thread could complete the message before this function
  // returns, and its callback must be found by then.
  uint32_t id = 0;
  if (cb != nullptr) {
    const uint64_t st = pkgdist_ctrl_send_alloc_ctx(loop, nullptr, cb, nullptr, nullptr, ctx, &id);
    if (st != 0) return st;
  } else {
    // A message without a callback still needs an id, since the store and the resend scan address
    // it by that.
    id = NextMessageId();
  }
  return AddAndSend(id, cb != nullptr, buf, len, msg_class, card_class, dest_ids, dest_cnt, true);
}

uint64_t instcomm_pkgdist_ctrl_send_uc_msg(uint32_t node_ip, const void *buf, size_t len, uint32_t msg_class,
                                           struct wheel *loop, pkgdist_ctrl_status_cb cb, void *ctx) {
  if (!ValidMessage(buf, len, msg_class, __func__)) return PKGDIST_ERR_INVAL;
  if (cb != nullptr && loop == nullptr) {
    PD_ERR("ERR:%s: wheel cannot be NULL to specify cb_func\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(2, "CTRL UC Send - Node " PD_IP_FMT " (%s) Msg Class '%d' Size '%zd' cb_func '%p'\n", PD_IP_ARGS(node_ip),
          pkgdist_get_node_str_for_ip(node_ip), msg_class, static_cast<ssize_t>(len), reinterpret_cast<void *>(cb));

  uint32_t id = 0;
  if (cb != nullptr) {
    const uint64_t st = pkgdist_ctrl_send_alloc_ctx(loop, nullptr, nullptr, cb, nullptr, ctx, &id);
    if (st != 0) return st;
  } else {
    id = NextMessageId();
  }
  // Unicast uses the same path as multicast, as a node list of one. The list points at this
  // function's own parameter, so it is valid only for the duration of the call.
  return AddAndSend(id, cb != nullptr, buf, len, msg_class, PKGDIST_CARD_CLASS_NODE_LIST, &node_ip, 1, false);
}

uint32_t instcomm_pkgdist_node_class_count(uint32_t card_class, uint32_t **ips) {
  // Only the listed classes are passed on; 4 or 7, for instance, is refused. A refusal returns 0
  // without writing *ips, so a caller must check the count before using the pointer.
  switch (card_class) {
    case 1:
    case 2:
    case 3:
    case 5:
    case 6:
    case 10:
    case 11:
    case 12:
    case 13:
      return pkgdist_node_class_count(card_class, ips);
    default:
      PD_ERR("ERR:%s: card class '%d' is invalid\n", card_class);
      return 0;
  }
}

uint64_t instcomm_pkgdist_ctrl_register_recv_change(struct wheel *loop, pkgdist_ctrl_recv_chg_cb cb, void *ctx) {
  if (loop == nullptr) {
    PD_ERR("ERR:%s: wheel passed is NULL\n");
    return PKGDIST_ERR_INVAL;
  }
  PD_INFO(1, "CTRL Register Recv Change - wheel '%p' cb_func '%p' Ctx '%p'\n", static_cast<void *>(loop),
          reinterpret_cast<void *>(cb), ctx);
  if (cb == nullptr) {
    (void)pkgdist_ctrl_send_free_ctx(1);
    pkgdist::StoreShared(G_ctrl_recv_cb_registered, 0);
    return 0;
  }
  // The fixed id makes this a single registration for the process, separate from the message
  // handlers, which start at 2.
  uint32_t id = 1;
  const uint64_t st = pkgdist_ctrl_send_alloc_ctx(loop, nullptr, nullptr, nullptr, cb, ctx, &id);
  // The flag is raised only once the context exists, so whoever sees it set has a callback to
  // find. If the allocation fails, the flag keeps its earlier value.
  if (st == 0) pkgdist::StoreShared(G_ctrl_recv_cb_registered, 1);
  return st;
}

}  // namespace pkgdist::exported

extern "C" {

// The C entry points hold no logic of their own: each runs its work inside a guard. The inner call
// must stay fully qualified, because the bare name would find this very function and recurse
// without end.
uint64_t instcomm_pkgdist_ctrl_uc_hdlr_attach(struct wheel *loop, uint32_t msg_class, pkgdist_ctrl_uc_msg_cb cb,
                                              void *ctx) {
  return pkgdist::Guarded(
      [&] { return pkgdist::exported::instcomm_pkgdist_ctrl_uc_hdlr_attach(loop, msg_class, cb, ctx); });
}

uint64_t instcomm_pkgdist_ctrl_send_mc_msg(const void *buf, size_t len, uint32_t msg_class, uint32_t card_class,
                                           uint32_t *dest_ids, uint32_t dest_cnt, struct wheel *loop,
                                           pkgdist_ctrl_mc_status_cb cb, void *ctx) {
  return pkgdist::Guarded([&] {
    return pkgdist::exported::instcomm_pkgdist_ctrl_send_mc_msg(buf, len, msg_class, card_class, dest_ids, dest_cnt,
                                                                loop, cb, ctx);
  });
}

uint64_t instcomm_pkgdist_ctrl_send_uc_msg(uint32_t node_ip, const void *buf, size_t len, uint32_t msg_class,
                                           struct wheel *loop, pkgdist_ctrl_status_cb cb, void *ctx) {
  return pkgdist::Guarded([&] {
    return pkgdist::exported::instcomm_pkgdist_ctrl_send_uc_msg(node_ip, buf, len, msg_class, loop, cb, ctx);
  });
}

uint32_t instcomm_pkgdist_node_class_count(uint32_t card_class, uint32_t **ips) {
  // The fallback is 0, the same answer an invalid class gets, so callers have one failure value to
  // handle.
  return pkgdist::GuardedValue(uint32_t{0},
                               [&] { return pkgdist::exported::instcomm_pkgdist_node_class_count(card_class, ips); });
}

struct nodeid *instcomm_pkgdist_get_nodeid_for_ip(uint32_t node_ip) {
  // The cast gives the fallback the pointer type the lambda returns; a bare nullptr has a type of
  // its own.
  return pkgdist::GuardedValue(static_cast<struct nodeid *>(nullptr),
                               [&] { return pkgdist_get_nodeid_for_ip(node_ip); });
}

const char *instcomm_pkgdist_get_node_str_for_ip(uint32_t node_ip) {
  // The fallback is a string literal, so it lasts as long as the process and must not be freed by
  // the caller.
  return pkgdist::GuardedValue<const char *>("unknown", [&] { return pkgdist_get_node_str_for_ip(node_ip); });
}

uint64_t instcomm_pkgdist_ctrl_register_recv_change(struct wheel *loop, pkgdist_ctrl_recv_chg_cb cb, void *ctx) {
  return pkgdist::Guarded([&] { return pkgdist::exported::instcomm_pkgdist_ctrl_register_recv_change(loop, cb, ctx); });
}

}  // extern "C"
