// Client contexts and event-loop channels of a control library.
//
// A library thread (CTRL_RX) learns of news for clients: a message of a client
// class, the final status of a message a client sent, a change of peer. Every
// such callback runs on the event loop the client named, never on the library
// thread: the news travels as a heap record through a channel attached to that
// loop, and the loop's handler calls the client. This file is that machinery,
// shared by the lead and the receiver libraries; each fills a ClientSide with
// its tables, handlers, record layout and trace texts.
//
// Tables: event-loop clients (one channel per loop and kind, reference-counted
// by the contexts that use it) and contexts (ids 1 to 5 fixed registrations,
// 10 and up one-shot status contexts). The two table locks are never held
// together, and neither is held while a client callback runs.
//
// Beyond the bare bookkeeping:
//  - a registration of a fixed id moves its context to the client of the new
//    loop (and gives back the old reference) instead of stacking references;
//  - a client is looked up and its channel written under one hold of the
//    client table's lock, so a release cannot destroy the channel in between;
//  - a channel that is destroyed is drained first: records for a context that
//    moved to another loop are forwarded there, the rest are freed;
//  - a release of a context waits while another thread is calling it, so once
//    a detach returns its callback is not running and will not run.
#ifndef PKGDIST_CLIENT_H
#define PKGDIST_CLIENT_H
#include <pthread.h>
#include <stdint.h>

#include "pkgdist_db.h"
#include "platform/tubo.h"
#include "platform/wheel.h"

#ifdef __cplusplus
extern "C" {
#endif

// Key of a client lookup for an allocation.
typedef struct pkgdist_client_key {
  wheel *loop;
  uint32_t id;
} pkgdist_client_key;

// True when the client's loop is the key's loop and either its id equals the
// key's id or the key's id is 0 and the client is a status client (id above 9).
uint8_t pkgdist_client_match(const void *client, const void *key);

#ifdef __cplusplus
}

namespace pkgdist {

// Kind of news, and of the channel that carries it.
enum class Kind : uint8_t { kMessage = 0, kStatus = 1, kChange = 2 };
inline constexpr int kKinds = 3;
// Callback slots of a context; each library gives them its own types.
inline constexpr int kCallbackSlots = 4;
using AnyCallback = void (*)();

// One event-loop client (element of the client table).
struct LoopClient {
  LoopClient *next;
  uint32_t id;  // 1 change client, 2 to 5 class client, 10 and up a loop's status client
  wheel *loop;
  tubo_handle *chan;
  uint32_t refs;
  Kind kind;
  uint64_t serial;  // tells a new client from a freed one at the same address
};

// One client context (element of the context table).
struct ClientCtx {
  ClientCtx *next;
  uint32_t id;
  uint32_t client_id;  // 0 without an event loop
  wheel *loop;         // with client_id, the key of the client
  void *user_ctx;
  AnyCallback cb[kCallbackSlots];
  uint32_t calls;    // callbacks of this context running now
  pthread_t caller;  // the thread running them
  // A status context's lookup key (a transaction id and a flag) and the number
  // handed back to its callback; 0 for the other contexts.
  uint32_t key;
  uint8_t key_flag;
  int tag;
};

// What a delivery sees of its context: copied under the table lock.
struct CtxView {
  uint32_t id;
  void *user_ctx;
  AnyCallback cb[kCallbackSlots];
};

struct ClientTexts {
  const char *attach_ok;              // (who, wanted id, client id, cfd)
  const char *ref_up;                 // (who, wanted id, client id, cfd, count)
  const char *clean_up;               // (who, ctx id, client id, cfd, count)
  const char *detach_failed;          // (who, rc, text)
  const char *client_nomem;           // (who, size)
  const char *create_failed;          // (who, rc, text)
  const char *attach_failed;          // (who, rc, text)
  const char *ctx_nomem;              // (who, size)
  const char *get_failed[kKinds];     // (who, rc, text)
  const char *get_null[kKinds];       // (who)
  const char *ctx_not_found[kKinds];  // (who, id)
  // A reference given back because the context could not be made (who, client
  // id, cfd, count); nullptr: clean_up.
  const char *clean_up_undo;
};

struct ClientSide {
  pkgdist_db *clients;
  pkgdist_db *contexts;
  wheel_tubo_cb handler[kKinds];
  // The context a record is for, and how to free a record with what it owns.
  uint32_t (*record_ctx_id)(Kind kind, const void *record);
  void (*record_free)(Kind kind, void *record);
  // Statistics, trace and the client call for one record; runs on the loop
  // thread with no lock held. Does not free the record.
  void (*deliver)(Kind kind, void *record, const CtxView &ctx);
  const char *alloc_name;  // function names in the traces
  const char *free_name;
  const char *handler_name[kKinds];
  const ClientTexts *texts;
  uint32_t chan_size;  // the size each library gives its channels
  // The two numbers a record that finds no context is traced with; nullptr:
  // its context id alone.
  void (*record_key)(Kind kind, const void *record, uint32_t *first, uint32_t *second);
};

enum class PostResult { kPosted, kNoContext, kNoClient, kPutFailed };

// Allocation: `id` holds the wanted id (1 to 5) or 0 for a new one; on success
// it holds the context id. Returns 0, 1000 (channel) or 1001 (memory) as the
// status number n (the caller builds the status).
uint32_t AllocCtx(const ClientSide &side, wheel *loop, const AnyCallback (&cb)[kCallbackSlots], void *user_ctx,
                  uint32_t *id);
// Release: true when it destroyed the client's channel.
bool FreeCtx(const ClientSide &side, uint32_t id);
// Releases every context (and so every channel) and starts both tables' ids
// again at 10; for tests.
void ReleaseAllForTest(const ClientSide &side);
// Gives context `id` its lookup key and tag (a library keyed by its own
// numbers); done once, right after AllocCtx.
void SetCtxKey(const ClientSide &side, uint32_t id, uint32_t key, uint8_t flag, int tag);
// The oldest context for which pred(context, key) holds: its id and tag. False
// when there is none.
bool FindCtx(const ClientSide &side, pkgdist_db_pred pred, const void *key, uint32_t *id, int *tag);
// A fresh id from the context table's counter, for a message without context.
uint32_t NextCtxId(const ClientSide &side);

// Puts `record` into the channel of the client of context `ctx_id` (lookup of
// the client and put under one hold). On failure the record stays the
// caller's; `rc` gets the put's error number and `client_id` the client looked
// for.
PostResult Post(const ClientSide &side, Kind kind, uint32_t ctx_id, void *record, int *rc, uint32_t *client_id);

// What a site traces when its record could not be posted.
struct PostTexts {
  const char *no_context;  // (who, the site's argument); nullptr: not traced
  const char *no_client;   // (who, client id)
  const char *put_failed;  // (who, rc, text)
};

// Post() with its outcome made a status: 0 once posted; otherwise the site's
// text is traced for `who`, the record freed (side.record_free) and
// PKGDIST_ERR_NOT_FOUND (no context, no client) or PKGDIST_ERR_SYS (the put
// failed) returned.
uint64_t PostRecord(const ClientSide &side, Kind kind, uint32_t ctx_id, void *record, const PostTexts &texts,
                    const char *who, uint32_t arg);

// The drain loop of a channel handler.
void Drain(const ClientSide &side, Kind kind, tubo_handle *chan);

// Runs fn(view) for context `id` with no lock held, marked as a running call so
// a concurrent release waits. False when there is no such context.
template <typename Fn>
bool WithContext(const ClientSide &side, uint32_t id, Fn &&fn);

// Implementation details of WithContext.
bool BeginCall(const ClientSide &side, uint32_t id, CtxView *view, uint32_t *client_id, wheel **loop);
void EndCall(const ClientSide &side, uint32_t id);

template <typename Fn>
bool WithContext(const ClientSide &side, uint32_t id, Fn &&fn) {
  CtxView view;
  uint32_t client_id;
  wheel *loop;
  if (!BeginCall(side, id, &view, &client_id, &loop)) return false;
  fn(view);
  EndCall(side, id);
  return true;
}

}  // namespace pkgdist
#endif
#endif
