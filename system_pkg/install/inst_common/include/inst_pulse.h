/* Pulses: waking an event loop from any thread and having work done on the
 * loop's thread. A recipient is a pipe whose read end the loop watches; a pulse
 * records a context on the recipient's pending list and writes one byte. When
 * the pipe is readable the loop hands every pending context, oldest first, to
 * the recipient's callback. A queue carries function-and-argument events over a
 * recipient. */
#ifndef INST_PULSE_H
#define INST_PULSE_H
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

struct wheel;

/* A pending pulse; the newest is the head. */
typedef struct inst_pulse_ctx_node {
  struct inst_pulse_ctx_node *next;
  void *ctx;
} inst_pulse_ctx_node;

typedef struct inst_pulse_recipient {
  struct wheel *loop;
  void (*callback)(void *ctx);
  int read_fd;
  int write_fd;
  /* Pushed to by senders on any thread and taken whole by the loop thread, both
   * with atomic operations. */
  inst_pulse_ctx_node *head;
} inst_pulse_recipient;

typedef struct inst_pulse_queue_event {
  struct inst_pulse_queue_event *next;
  void (*fn)(void *arg);
  void *arg;
} inst_pulse_queue_event;

typedef struct inst_pulse_queue {
  /* First member, so the queue is the holder of its recipient pointer. */
  inst_pulse_recipient *recipient;
  /* Events that have not run yet travel as the recipient's pending contexts; an
   * event is freed right after its function ran. This list is used only while
   * a queue is being destroyed. */
  inst_pulse_queue_event *events;
} inst_pulse_queue;

/* Plain helpers on a pending list (no locking of their own). */
void inst_pulse_ctx_list_add_to_top(void *ctx, inst_pulse_ctx_node **head);
void inst_pulse_ctx_list_remove_top(inst_pulse_ctx_node **head);
uint32_t inst_pulse_ctx_list_size(inst_pulse_ctx_node *head);
void inst_pulse_ctx_list_clean(inst_pulse_ctx_node **head);

/* Creates a recipient whose callback runs on loop's thread. 0, or 0x801 when the
 * pipe cannot be made or attached (nothing is handed over then). */
uint64_t inst_pulse_recipient_create(struct wheel *loop, void (*callback)(void *ctx), inst_pulse_recipient **out);
/* Records ctx and wakes the loop; callable from any thread, never blocks.
 * 0x801 for a NULL recipient or a failed wake-up (the context then stays pending
 * and goes out with the next wake-up). */
uint64_t inst_pulse_send(inst_pulse_recipient *recipient, void *ctx);
/* Releases the recipient (pending contexts are dropped, not freed) and clears
 * the holder. Call on the loop's thread, or while the loop is not running. */
inst_pulse_recipient **inst_pulse_recipient_destroy(inst_pulse_recipient **holder);

uint64_t inst_pulse_queue_create(struct wheel *loop, inst_pulse_queue **out);
/* Arranges for fn(arg) to run on the loop's thread; callable from any thread. */
void inst_pulse_queue_send(inst_pulse_queue *queue, void (*fn)(void *arg), void *arg);
/* Releases the queue, its recipient and the events that have not run. */
inst_pulse_queue **inst_pulse_queue_destroy(inst_pulse_queue **holder);
/* Frees every event of the list, head first; *head ends NULL. */
void inst_pulse_queue_event_list_destroy(inst_pulse_queue_event **head);

#ifdef __cplusplus
}
#endif
#endif
