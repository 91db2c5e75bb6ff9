/* Context framework: contexts that wait for named events on an event loop.
 *
 * A context is allocated from a template (its kind and size) and waits on at
 * most one event at a time together with a callback. When the event is
 * notified, or the context's time-out expires on the event loop, the callback
 * runs and answers whether the context goes on waiting on that event. Every
 * call belongs on the thread that runs the loop given to instcm_init2; the
 * callbacks run synchronously inside instcm_evt_enqueue, instcm_evt_enqueue2,
 * instcm_evt_notify and the timer handler, and may free any context, their own
 * included. Stale or foreign context pointers are recognised (by looking them
 * up in the templates' lists) and reported instead of being used.
 *
 * Contexts waiting on an event are called back most recently queued first; a
 * context that answers true is put back at the head of the event's list. */
#ifndef INSTCM_H
#define INSTCM_H
#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#include "platform/krono.h"
#include "platform/mgd_timer.h"
#include "platform/queue.h"
#include "platform/wheel.h"
#ifdef __cplusplus
extern "C" {
#endif

#define INSTCM_CXT_MAGIC 0x0D1E9FC6u
#define INSTCM_DESC_SIZE 64
#define INSTCM_TIMER_LEAF_TYPE 371u

typedef struct instcm_global {
  bool initialised;
  krono_hdl_t krono_hdl; /* trace handle "instcomm_cm" */
  list_head tmpl_list;   /* templates in order of initialisation */
  list_head evt_list;    /* events in order of initialisation */
  wheel *loop;           /* from instcm_init2, else NULL */
  mgd_timer_tree *tree;  /* attached to loop, else NULL */
} instcm_global;

extern instcm_global instcm_gl;

/* A template: caller-owned memory that must stay put while the framework knows
 * it; filled by instcm_tmpl_init. */
typedef struct instcm_tmpl {
  uint32_t label;
  char desc[INSTCM_DESC_SIZE];
  uint32_t cxt_size; /* bytes of each context: the header below, then the caller's data */
  list_head cxt_list;
  list_node tmpl_node;
} instcm_tmpl;

struct instcm_evt;

/* true: the context goes on waiting on the event; false: it is done. */
typedef bool (*instcm_cb_t)(void *cxt);

/* The header at the start of every context. */
typedef struct instcm_cxt {
  uint32_t magic;
  char desc[INSTCM_DESC_SIZE];
  instcm_tmpl *tmpl;
  struct timespec create_time; /* CLOCK_REALTIME */
  list_node tmpl_node;
  struct instcm_evt *evt;  /* the event waited on, or NULL */
  struct timespec eq_time; /* last instcm_evt_enqueue(2) */
  list_node evt_node;
  instcm_cb_t cb;
  mgd_timer_leaf *timer;
  uint32_t timeout; /* seconds, 0 for none */
  bool timer_expired;
} instcm_cxt;

/* An event: caller-owned, filled by instcm_evt_init. desc is the first member. */
typedef struct instcm_evt {
  char desc[INSTCM_DESC_SIZE];
  list_head cxt_list;
  list_node evt_node;
} instcm_evt;

/* Opens the trace handle and creates the lists. 0; 0x811 when the trace cannot
 * be opened; -1 when a list cannot be created. Once initialised, a further call
 * returns 0 and changes nothing. */
uint64_t instcm_init(void *trace_arg);
/* instcm_init, and with a loop a timer tree on it, so contexts can have
 * time-outs. 0, or the failure (0x811, 0x812, -1, an errno value or the
 * attach result); a failure leaves the framework uninitialised. */
uint64_t instcm_init2(void *trace_arg, wheel *loop);

/* 0; 22 for a NULL argument, an uninitialised framework, a context size below
 * sizeof(instcm_cxt) or a template already initialised; -1 when its list
 * cannot be made. max_cxts 0 means no maximum. */
int instcm_tmpl_init(instcm_tmpl *tmpl, uint32_t label, const char *desc, uint32_t cxt_size, uint32_t max_cxts);
/* A zeroed context of the template's size with its header filled in, or NULL. */
void *instcm_cxt_calloc(instcm_tmpl *tmpl, const char *desc);
void instcm_cxt_free(void *cxt);
bool instcm_cxt_valid(const void *cxt);
bool is_instcm_timer_expired(const void *cxt);

/* 0; 22 (NULL argument, not initialised, event already initialised); -1. */
int instcm_evt_init(instcm_evt *evt, const char *desc);
/* Calls cb at once; the context waits on evt when it answers true. 0, 22 (bad
 * argument, invalid context, already waiting) or -1. */
int instcm_evt_enqueue(instcm_evt *evt, void *cxt, instcm_cb_t cb);
/* The same with a time-out in seconds (0 for none) that runs from the enqueue
 * that first armed it; needs instcm_init2 with a loop. */
int instcm_evt_enqueue2(instcm_evt *evt, void *cxt, instcm_cb_t cb, uint32_t timeout);
/* Stops waiting without calling the callback. */
void instcm_cxt_evt_dequeue(void *cxt);
/* Calls back every context waiting on evt when the call begins. */
void instcm_evt_notify(instcm_evt *evt);
/* Writes the whole state to the trace and the install log. */
void instcm_print_all(const char *title);

/* The expiry handler attached to the loop (runs on the loop thread). */
void instcm_timer_cb(mgd_timer_tree *tree, void *arg);

#ifdef __cplusplus
}
#endif
#endif
