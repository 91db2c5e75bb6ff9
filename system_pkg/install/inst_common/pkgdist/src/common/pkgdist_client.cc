#include "pkgdist_client.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

#include "pkgdist_status.h"
#include "pkgdist_trace.h"

namespace pkgdist {
namespace {

// Broadcast whenever a context call ends; releases wait on it.
pthread_cond_t g_call_done = PTHREAD_COND_INITIALIZER;

Kind KindForWantedId(uint32_t wanted) {
  if (wanted == 0) return Kind::kStatus;
  if (wanted == 1) return Kind::kChange;
  return Kind::kMessage;
}

// The client of (id, loop); the table's lock is held.
LoopClient *FindClient(const ClientSide &side, uint32_t id, wheel *loop) {
  for (auto *c = static_cast<LoopClient *>(side.clients->first); c != nullptr; c = c->next) {
    if (c->id == id && c->loop == loop) return c;
  }
  return nullptr;
}

std::atomic<uint64_t> g_next_serial{1};

// The client whose channel is `chan` (and, when serial is not 0, that very
// client); the table's lock is held.
LoopClient *FindClientByChan(const ClientSide &side, tubo_handle *chan, uint64_t serial) {
  for (auto *c = static_cast<LoopClient *>(side.clients->first); c != nullptr; c = c->next) {
    if (c->chan == chan && (serial == 0 || c->serial == serial)) return c;
  }
  return nullptr;
}

// Detaches, drains and destroys a client already unlinked from its table; no
// lock held (a detach from another thread waits for a running handler, which
// takes the client table's lock). Records for a context now served by another
// client go there; the rest are freed.
void DestroyClient(const ClientSide &side, LoopClient *c) {
  const int rc = wheel_attach_tubo_handle(c->loop, c->chan, nullptr, 0, nullptr, 0, 0);
  if (rc != 0) PD_TRACE_FOR(1, side.free_name, side.texts->detach_failed, rc, strerror(rc));
  void *record = nullptr;
  while (tubo_get(c->chan, &record) == 0) {
    if (record == nullptr) continue;
    int put_rc = 0;
    uint32_t client_id = 0;
    if (Post(side, c->kind, side.record_ctx_id(c->kind, record), record, &put_rc, &client_id) != PostResult::kPosted) {
      side.record_free(c->kind, record);
    }
  }
  tubo_handle_destroy(c->chan);
  free(c);
}

// Gives back one reference on client (id, loop); true when that destroyed it.
bool ReleaseClientRef(const ClientSide &side, uint32_t ctx_id, uint32_t client_id, wheel *loop, bool undo = false) {
  LoopClient *dead = nullptr;
  {
    DbLock lock(*side.clients, side.free_name);
    LoopClient *c = FindClient(side, client_id, loop);
    if (c == nullptr) return false;
    if (c->refs > 0) c->refs--;
    if (undo && side.texts->clean_up_undo != nullptr) {
      PD_TRACE_FOR(2, side.alloc_name, side.texts->clean_up_undo, c->id, tubo_handle_get_fd(c->chan), c->refs);
    } else {
      PD_TRACE_FOR(2, side.free_name, side.texts->clean_up, ctx_id, c->id, tubo_handle_get_fd(c->chan), c->refs);
    }
    if (c->refs == 0) {
      pkgdist_db_remove(side.clients, c);
      dead = c;
    }
  }
  if (dead == nullptr) return false;
  DestroyClient(side, dead);
  return true;
}

// Takes a reference on the client of (loop, wanted id), making it when there is
// none. 0 or the status number.
uint32_t TakeClientRef(const ClientSide &side, wheel *loop, uint32_t wanted, uint32_t *client_id) {
  DbLock lock(*side.clients, side.alloc_name);
  pkgdist_client_key key{loop, wanted};
  auto *c = static_cast<LoopClient *>(pkgdist_db_find(side.clients, pkgdist_client_match, &key));
  if (c != nullptr) {
    c->refs++;
    PD_TRACE_FOR(2, side.alloc_name, side.texts->ref_up, wanted, c->id, tubo_handle_get_fd(c->chan), c->refs);
    *client_id = c->id;
    return 0;
  }
  // Owned here until the table holds it, so a failure or a cancelled caller
  // leaves nothing behind.
  std::unique_ptr<LoopClient, decltype(&free)> made(static_cast<LoopClient *>(calloc(1, sizeof(LoopClient))), free);
  c = made.get();
  if (c == nullptr) {
    PD_TRACE_FOR(1, side.alloc_name, side.texts->client_nomem, sizeof(LoopClient));
    return PKGDIST_N_NOMEM;
  }
  c->id = wanted != 0 ? wanted : pkgdist_db_next_id(side.clients);
  c->loop = loop;
  c->kind = KindForWantedId(wanted);
  c->serial = g_next_serial++;
  int rc = tubo_handle_create(side.chan_size, 0, 0, 0, &c->chan);
  if (rc != 0) {
    PD_TRACE_FOR(1, side.alloc_name, side.texts->create_failed, rc, strerror(rc));
    return PKGDIST_N_SYS;
  }
  std::unique_ptr<tubo_handle, decltype(&tubo_handle_destroy)> chan(c->chan, tubo_handle_destroy);
  c->refs = 1;
  rc = wheel_attach_tubo_handle(loop, c->chan, side.handler[static_cast<int>(c->kind)], 2, nullptr, 0, 0);
  if (rc != 0) {
    PD_TRACE_FOR(1, side.alloc_name, side.texts->attach_failed, rc, strerror(rc));
    return PKGDIST_N_SYS;
  }
  PD_TRACE_FOR(2, side.alloc_name, side.texts->attach_ok, wanted, c->id, tubo_handle_get_fd(c->chan));
  chan.release();
  pkgdist_db_append(side.clients, made.release());
  *client_id = c->id;
  return 0;
}

}  // namespace

uint32_t AllocCtx(const ClientSide &side, wheel *loop, const AnyCallback (&cb)[kCallbackSlots], void *user_ctx,
                  uint32_t *id) {
  const uint32_t wanted = *id;
  uint32_t client_id = 0;
  if (loop != nullptr) {
    if (uint32_t n = TakeClientRef(side, loop, wanted, &client_id); n != 0) return n;
  }

  // Which reference to give back once the context table is let go: the extra
  // one when the context already used this client, or the old client's when it
  // moves to a new loop.
  bool give_back = false;
  uint32_t back_id = 0;
  wheel *back_loop = nullptr;
  uint32_t result_id = 0;
  {
    DbLock lock(*side.contexts, side.alloc_name);
    auto *ctx = wanted != 0 ? static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, wanted)) : nullptr;
    if (ctx != nullptr) {
      ctx->user_ctx = user_ctx;
      memcpy(ctx->cb, cb, sizeof ctx->cb);
      if (ctx->client_id == client_id && ctx->loop == loop) {
        give_back = client_id != 0;
        back_id = client_id;
        back_loop = loop;
      } else {
        give_back = ctx->client_id != 0;
        back_id = ctx->client_id;
        back_loop = ctx->loop;
        ctx->client_id = client_id;
        ctx->loop = client_id != 0 ? loop : nullptr;
      }
      result_id = ctx->id;
    } else {
      ctx = static_cast<ClientCtx *>(calloc(1, sizeof(ClientCtx)));
      if (ctx == nullptr) {
        PD_TRACE_FOR(1, side.alloc_name, side.texts->ctx_nomem, sizeof(ClientCtx));
        lock.Unlock();
        if (client_id != 0) ReleaseClientRef(side, wanted, client_id, loop, true);
        return PKGDIST_N_NOMEM;
      }
      ctx->id = wanted != 0 ? wanted : pkgdist_db_next_id(side.contexts);
      ctx->client_id = client_id;
      ctx->loop = client_id != 0 ? loop : nullptr;
      ctx->user_ctx = user_ctx;
      memcpy(ctx->cb, cb, sizeof ctx->cb);
      pkgdist_db_append(side.contexts, ctx);
      result_id = ctx->id;
    }
  }
  if (give_back) ReleaseClientRef(side, result_id, back_id, back_loop);
  *id = result_id;
  return 0;
}

bool FreeCtx(const ClientSide &side, uint32_t id) {
  uint32_t client_id = 0;
  wheel *loop = nullptr;
  {
    DbLock lock(*side.contexts, side.free_name);
    auto *ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, id));
    if (ctx == nullptr) return false;
    // A callback of this context running on another thread finishes first; one
    // running on this thread is the caller itself.
    while (ctx->calls > 0 && !pthread_equal(ctx->caller, pthread_self())) {
      lock.Wait(g_call_done);
      ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, id));
      if (ctx == nullptr) return false;  // released meanwhile by someone else
    }
    pkgdist_db_remove(side.contexts, ctx);
    client_id = ctx->client_id;
    loop = ctx->loop;
    free(ctx);
  }
  if (client_id == 0) return false;
  return ReleaseClientRef(side, id, client_id, loop);
}

void SetCtxKey(const ClientSide &side, uint32_t id, uint32_t key, uint8_t flag, int tag) {
  DbLock lock(*side.contexts, side.alloc_name);
  auto *ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, id));
  if (ctx == nullptr) return;
  ctx->key = key;
  ctx->key_flag = flag;
  ctx->tag = tag;
}

bool FindCtx(const ClientSide &side, pkgdist_db_pred pred, const void *key, uint32_t *id, int *tag) {
  DbLock lock(*side.contexts, "pkgdist_client_find");
  const auto *ctx = static_cast<const ClientCtx *>(pkgdist_db_find(side.contexts, pred, key));
  if (ctx == nullptr) return false;
  *id = ctx->id;
  *tag = ctx->tag;
  return true;
}

uint32_t NextCtxId(const ClientSide &side) {
  DbLock lock(*side.contexts, side.alloc_name);
  return pkgdist_db_next_id(side.contexts);
}

PostResult Post(const ClientSide &side, Kind kind, uint32_t ctx_id, void *record, int *rc, uint32_t *client_id) {
  wheel *loop = nullptr;
  {
    DbLock lock(*side.contexts, "pkgdist_client_post");
    auto *ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, ctx_id));
    if (ctx == nullptr) return PostResult::kNoContext;
    *client_id = ctx->client_id;
    loop = ctx->loop;
  }
  DbLock lock(*side.clients, "pkgdist_client_post");
  LoopClient *c = *client_id != 0 ? FindClient(side, *client_id, loop) : nullptr;
  if (c == nullptr || c->kind != kind) return PostResult::kNoClient;
  *rc = tubo_put(c->chan, record);
  return *rc == 0 ? PostResult::kPosted : PostResult::kPutFailed;
}

void ReleaseAllForTest(const ClientSide &side) {
  // Contexts first: releasing the last one of a client destroys its channel.
  for (;;) {
    uint32_t id;
    {
      DbLock lock(*side.contexts, "pkgdist_client_release");
      const auto *c = static_cast<const ClientCtx *>(side.contexts->first);
      if (c == nullptr) {
        side.contexts->next_id = PKGDIST_DB_FIRST_ID;
        break;
      }
      id = c->id;
    }
    FreeCtx(side, id);
  }
  DbLock lock(*side.clients, "pkgdist_client_release");
  side.clients->next_id = PKGDIST_DB_FIRST_ID;
}

uint64_t PostRecord(const ClientSide &side, Kind kind, uint32_t ctx_id, void *record, const PostTexts &texts,
                    const char *who, uint32_t arg) {
  int rc = 0;
  uint32_t client_id = 0;
  uint64_t st = 0;
  switch (Post(side, kind, ctx_id, record, &rc, &client_id)) {
    case PostResult::kPosted:
      return 0;
    case PostResult::kNoContext:
      if (texts.no_context != nullptr) PD_ERR_FOR(who, texts.no_context, arg);
      st = PKGDIST_ERR_NOT_FOUND;
      break;
    case PostResult::kNoClient:
      PD_ERR_FOR(who, texts.no_client, client_id);
      st = PKGDIST_ERR_NOT_FOUND;
      break;
    case PostResult::kPutFailed:
      PD_ERR_FOR(who, texts.put_failed, rc, strerror(rc));
      st = PKGDIST_ERR_SYS;
      break;
  }
  side.record_free(kind, record);
  return st;
}

bool BeginCall(const ClientSide &side, uint32_t id, CtxView *view, uint32_t *client_id, wheel **loop) {
  DbLock lock(*side.contexts, "pkgdist_client_call");
  auto *ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, id));
  if (ctx == nullptr) return false;
  view->id = ctx->id;
  view->user_ctx = ctx->user_ctx;
  memcpy(view->cb, ctx->cb, sizeof view->cb);
  *client_id = ctx->client_id;
  *loop = ctx->loop;
  ctx->calls++;
  ctx->caller = pthread_self();
  return true;
}

void EndCall(const ClientSide &side, uint32_t id) {
  DbLock lock(*side.contexts, "pkgdist_client_call");
  auto *ctx = static_cast<ClientCtx *>(pkgdist_db_find_id(side.contexts, id));
  if (ctx != nullptr && ctx->calls > 0) ctx->calls--;
  pthread_cond_broadcast(&g_call_done);
}

void Drain(const ClientSide &side, Kind kind, tubo_handle *chan) {
  const int k = static_cast<int>(kind);
  const char *who = side.handler_name[k];
  uint64_t my_serial = 0;
  for (;;) {
    void *record = nullptr;
    uint32_t my_id = 0;
    wheel *my_loop = nullptr;
    int rc;
    {
      DbLock lock(*side.clients, who);
      // The client may be gone: released on another thread (which then waits
      // in the detach for this handler to return), or by the callback just run,
      // which destroyed the channel.
      LoopClient *me = FindClientByChan(side, chan, my_serial);
      if (me == nullptr || me->kind != kind) return;
      my_serial = me->serial;
      my_id = me->id;
      my_loop = me->loop;
      rc = tubo_get(chan, &record);
    }
    if (rc == -1) return;
    if (rc != 0) {
      PD_TRACE_FOR(1, who, side.texts->get_failed[k], rc, strerror(rc));
      return;
    }
    if (record == nullptr) {
      PD_TRACE_FOR(1, who, side.texts->get_null[k]);
      continue;
    }

    const uint32_t ctx_id = side.record_ctx_id(kind, record);
    CtxView view;
    uint32_t ctx_client = 0;
    wheel *ctx_loop = nullptr;
    if (!BeginCall(side, ctx_id, &view, &ctx_client, &ctx_loop)) {
      uint32_t first = ctx_id;
      uint32_t second = 0;
      if (side.record_key != nullptr) side.record_key(kind, record, &first, &second);
      PD_TRACE_FOR(1, who, side.texts->ctx_not_found[k], first, second);
      side.record_free(kind, record);
      continue;
    }
    if (ctx_client != my_id || ctx_loop != my_loop) {
      // The context moved to another loop after this record was posted.
      EndCall(side, ctx_id);
      int put_rc = 0;
      uint32_t client_id = 0;
      if (Post(side, kind, ctx_id, record, &put_rc, &client_id) != PostResult::kPosted) {
        side.record_free(kind, record);
      }
      continue;
    }
    side.deliver(kind, record, view);
    EndCall(side, ctx_id);
    side.record_free(kind, record);
    if (kind == Kind::kStatus && FreeCtx(side, ctx_id)) return;  // our own channel is gone
  }
}

}  // namespace pkgdist

extern "C" uint8_t pkgdist_client_match(const void *client, const void *key) {
  const auto *c = static_cast<const pkgdist::LoopClient *>(client);
  const auto *k = static_cast<const pkgdist_client_key *>(key);
  if (c->loop != k->loop) return 0;
  return c->id == k->id || (k->id == 0 && c->id > 9);
}
