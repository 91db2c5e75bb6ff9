// Events, and contexts waiting on them.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/c_boundary.h"
#include "instcm_internal.h"
#include "platform/strcopy.h"

namespace {

// Looks for the address on the global list without reading the event, whose memory may not be
// initialised yet.
bool EventKnown(const instcm_evt* evt) {
  for (const list_node* n = instcm_gl.evt_list.first; n != nullptr; n = n->next) {
    if (n->record == evt) return true;
  }
  return false;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Shared by both enqueue calls. It does not simply queue the context: the callback runs at once,
// and its answer decides whether the context waits. A result of 0 therefore does not mean that the
// context is queued, or even that it still exists.
int Enqueue(const char* func, instcm_evt* evt, void* p, instcm_cb_t cb, bool with_timeout, uint32_t timeout) {
  if (p == nullptr || evt == nullptr || cb == nullptr) {
    INSTCM_MSG("sd", "Unexpected NULL pointer found in function %s:%d\n", func, __LINE__);
    return EINVAL;
  }
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(func);
    return EINVAL;
  }
  if (!instcm_cxt_valid(p)) {
    INSTCM_MSG("s", "ERROR! %s not a valid context\n", func);
    return EINVAL;
  }
  // A time-out of 0 means no timer, so the timer tree is required only for a non-zero one.
  if (with_timeout && timeout != 0 && instcm_gl.tree == nullptr) {
    INSTCM_MSG("s", "ERROR! %s EVM is NULL, cannot use timeout\n", func);
    return EINVAL;
  }
  auto* cxt = static_cast<instcm_cxt*>(p);
  // A context has a single evt_node, so it can be linked into one event's list at a time.
  if (cxt->evt != nullptr) {
    INSTCM_MSG("sss", "ERROR! %s context %s is already enqueued in another event %s\n", func, cxt->desc,
               cxt->evt->desc);
    return EINVAL;
  }
  // The callback and time-out are stored before InvokeUserCb, which reads both.
  cxt->cb = cb;
  if (with_timeout) {
    cxt->timeout = timeout;
    cxt->timer_expired = false;
  } else {
    cxt->timeout = 0;
  }
  // Marks this particular enqueue. instcm_evt_notify compares it to see whether a context was
  // taken off and queued anew during its walk.
  clock_gettime(CLOCK_REALTIME, &cxt->eq_time);
  return inst::instcm::InvokeUserCb(cxt, evt);
}

// Takes the context off the event it waits on.
void Unlink(instcm_cxt* cxt) {
  // evt must not be null here, so callers check that the context is waiting first.
  cxt->evt->cxt_list.remove(&cxt->evt->cxt_list, &cxt->evt_node, cxt);
  cxt->evt = nullptr;
}

}  // namespace

namespace inst::instcm {

// Runs the callback and acts on its answer: true puts the context on the event's list, false ends
// the wait and stops its timer. The context must not be on an event's list when this is called.
// Returns -1 only if linking it fails.
int InvokeUserCb(instcm_cxt* cxt, instcm_evt* evt) {
  // Saved before the callback, because afterwards the memory may belong to another context.
  const timespec created = cxt->create_time;
  const bool again = cxt->cb != nullptr && cxt->cb(cxt);
  // The callback may have freed the context, and a new one may have taken its
  // memory since.
  if (!instcm_cxt_valid(cxt) || !SameTime(cxt->create_time, created)) return 0;
  if (!again) {
    if (cxt->timer != nullptr) {
      INSTCM_MSG("D", "instcm ctx %p not requeued: stop timer\n", static_cast<void*>(cxt));
      DropTimer(cxt);
    }
    return 0;
  }
  if (!evt->cxt_list.insert(&evt->cxt_list, &cxt->evt_node, cxt)) {
    INSTCM_MSG("ss", "ERROR! %s failed to enqueue context %s\n", __func__, cxt->desc);
    if (cxt->timer != nullptr) {
      INSTCM_MSG("", "instcm ctx requeued failure: stop timer\n");
      DropTimer(cxt);
    }
    return -1;
  }
  // Set only once the insert has succeeded, so a non-null evt means that the context is linked.
  cxt->evt = evt;
  // A leaf that exists keeps running: the time-out counts from the enqueue that
  // armed it, not from later requeues.
  if (cxt->timeout != 0 && cxt->timer == nullptr && instcm_gl.tree != nullptr) {
    mgd_timer_node* root = mgd_timer_tree_get_root(instcm_gl.tree);
    if (root == nullptr) {
      INSTCM_MSG("sds", "ERROR: %s Unable to get timer tree root: %d(%s)\n", __func__, errno, strerror(errno));
      // The context is already on the event's list, so without a timer root it waits with no
      // time-out and the enqueue still counts as successful. The same holds when no leaf can be
      // created.
      return 0;
    }
    mgd_timer_leaf* leaf = mgd_timer_leaf_new(instcm_gl.tree, root, INSTCM_TIMER_LEAF_TYPE, cxt);
    if (leaf == nullptr) {
      INSTCM_MSG("sds", "ERROR: %s creating new timer leaf: %d(%s)\n", __func__, errno, strerror(errno));
      return 0;
    }
    // The context owns the leaf from here on, and DropTimer releases it.
    cxt->timer = leaf;
    (void)mgd_timer_leaf_start(leaf, mgd_timer_reltime{cxt->timeout, 0});
    INSTCM_MSG("DdD", "instcm ctx %p: started %ds timer leaf %p\n", static_cast<void*>(cxt),
               static_cast<int>(cxt->timeout), static_cast<void*>(leaf));
  }
  return 0;
}

}  // namespace inst::instcm

// Works like instcm_tmpl_init: the caller's storage is linked into a global list and has to stay
// in place. An event that is already listed is refused, since clearing it would cut that list and
// lose its waiting contexts.
extern "C" int instcm_evt_init(instcm_evt* evt, const char* desc) {
  const inst::ExportedCall exported;
  if (evt == nullptr || desc == nullptr) {
    INSTCM_NULL_ARG();
    return EINVAL;
  }
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(__func__);
    return EINVAL;
  }
  if (EventKnown(evt)) {
    INSTCM_MSG("ss", "ERROR! %s event %s is already initialized\n", __func__, evt->desc);
    return EINVAL;
  }
  memset(evt, 0, sizeof *evt);
  tessarin_sstrncpy(evt->desc, desc, sizeof evt->desc);
  if (!list_create(&evt->cxt_list, "instcm_evt_list", 0, 0)) {
    INSTCM_MSG("ss", "ERROR! %s failed to create context list, desc=%s\n", __func__, desc);
    return -1;
  }
  if (!instcm_gl.evt_list.append(&instcm_gl.evt_list, &evt->evt_node, evt)) {
    INSTCM_MSG("ss", "ERROR! %s failed to enqueue event, desc=%s\n", __func__, desc);
    list_destroy(&evt->cxt_list);
    return -1;
  }
  return 0;
}

// Waits without a time limit, so it also works when there is no timer tree.
extern "C" int instcm_evt_enqueue(instcm_evt* evt, void* cxt, instcm_cb_t cb) {
  const inst::ExportedCall exported;
  return Enqueue(__func__, evt, cxt, cb, false, 0);
}

// timeout is in seconds.
extern "C" int instcm_evt_enqueue2(instcm_evt* evt, void* cxt, instcm_cb_t cb, uint32_t timeout) {
  const inst::ExportedCall exported;
  return Enqueue(__func__, evt, cxt, cb, true, timeout);
}

// Ends the wait without running the callback and leaves the context allocated. A valid context
// that is not waiting is accepted.
extern "C" void instcm_cxt_evt_dequeue(void* p) {
  const inst::ExportedCall exported;
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(__func__);
    return;
  }
  if (!instcm_cxt_valid(p)) {
    INSTCM_MSG("s", "ERROR! %s invalid context\n", __func__);
    return;
  }
  auto* cxt = static_cast<instcm_cxt*>(p);
  if (cxt->evt != nullptr) {
    INSTCM_MSG("Ds", "Dequeueing instcm ctx %p '%s'\n", p, cxt->desc);
    Unlink(cxt);
  }
  // The time-out state is cleared along with the leaf, so a later enqueue starts from fresh
  // values.
  if (cxt->timer != nullptr) {
    inst::instcm::DropTimer(cxt);
    cxt->timeout = 0;
    cxt->timer_expired = false;
  }
  cxt->evt = nullptr;
}

// Calls back the contexts that were waiting when it began. One that asks to wait again goes back
// on the list but is not called a second time in this round, so the walk ends even if all of them
// do so. The event is used again after each callback and must remain in place throughout.
extern "C" void instcm_evt_notify(instcm_evt* evt) {
  if (evt == nullptr) {
    INSTCM_NULL_ARG();
    return;
  }
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(__func__);
    return;
  }
  if (evt->cxt_list.first == nullptr) {
    INSTCM_MSG("", "Event list is empty\n");
    return;
  }
  // Callbacks may free or requeue any context, so the walk runs over a copy of
  // who was waiting. Each entry is used only while it is still a valid context,
  // is the same one (a new context may reuse the memory of a freed one), has not
  // been queued anew and still waits on this event.
  struct Waiting {
    instcm_cxt* cxt;
    timespec created;
    timespec queued;
  };
  std::vector<Waiting> waiting;
  // A failed allocation is turned into false here. No callback has run by then, so all contexts
  // are still waiting. func is captured because __func__ inside a lambda names the lambda's own
  // operator.
  const bool listed = inst::CallGuarded(false, [&, func = __func__] {
    for (const list_node* n = evt->cxt_list.first; n != nullptr; n = n->next) {
      auto* cxt = static_cast<instcm_cxt*>(n->record);
      if (!instcm_cxt_valid(cxt)) {
        INSTCM_MSG("ss", "ERROR! %s not a valid context, evt=%s\n", func, evt->desc);
        continue;
      }
      waiting.push_back({cxt, cxt->create_time, cxt->eq_time});
    }
    return true;
  });
  if (!listed) {
    INSTCM_MSG("sd", "Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
    return;
  }
  for (const Waiting& w : waiting) {
    // The fields compared below may be read only after this check, since an earlier callback may
    // have freed the context.
    if (!instcm_cxt_valid(w.cxt)) continue;
    instcm_cxt* cxt = w.cxt;
    // If A's callback dequeues B, B's evt is null and B is skipped. If it then enqueues B on this
    // event again, evt matches but eq_time differs, so B is left for the next notification.
    if (cxt->evt != evt || !SameTime(cxt->create_time, w.created) || !SameTime(cxt->eq_time, w.queued)) continue;
    INSTCM_MSG("ss", "instcm event '%s' happened, calling back '%s' cb\n", evt->desc, cxt->desc);
    // Unlinking comes first, so the callback sees a context that waits on nothing and may enqueue
    // it elsewhere, and a requeue does not link the same node twice.
    Unlink(cxt);
    (void)inst::instcm::InvokeUserCb(cxt, evt);
  }
}
