// Pulse queues: function-and-argument events run on an event loop's thread.
#include <cstdlib>

#include "base/std_fds.h"
#include "inst_pulse.h"
#include "instcomm_log.h"
#include "instcomm_status.h"
#include "pulse_check.h"
#include "base/c_boundary.h"

namespace {

// The recipient callback of a queue. The event is done once its function ran.
void inst_pulse_queue_dispatch(void* ctx) {
  auto* event = static_cast<inst_pulse_queue_event*>(ctx);
  event->fn(event->arg);
  free(event);
}

}  // namespace

extern "C" uint64_t inst_pulse_queue_create(wheel* loop, inst_pulse_queue** out) {
  const inst::ExportedCall exported;
  if (out == nullptr) return instcomm_status_error(INSTCOMM_E_FAILED);
  auto* queue_l = static_cast<inst_pulse_queue*>(calloc(1, sizeof(inst_pulse_queue)));
  INST_PULSE_CHECK_ALLOC(queue_l);
  const uint64_t rc = inst_pulse_recipient_create(loop, inst_pulse_queue_dispatch, &queue_l->recipient);
  if (rc != 0) {
    inst_pulse_queue_destroy(&queue_l);
    return rc;
  }
  *out = queue_l;
  return 0;
}

extern "C" void inst_pulse_queue_send(inst_pulse_queue* queue, void (*fn)(void* arg), void* arg) {
  const inst::ExportedCall exported;
  auto* event = static_cast<inst_pulse_queue_event*>(calloc(1, sizeof(inst_pulse_queue_event)));
  INST_PULSE_CHECK_ALLOC(event);
  event->fn = fn;
  event->arg = arg;
  const uint64_t rc = inst_pulse_send(queue->recipient, event);
  // A failed wake-up leaves the event pending; it can only mean the pipe is gone.
  if (rc != 0) {
    fprintf(stderr, "%s:%d: %s: Assertion `rc == 0' failed.\n", __FILE__, __LINE__, __func__);
    abort();
  }
}

extern "C" inst_pulse_queue** inst_pulse_queue_destroy(inst_pulse_queue** holder) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (holder == nullptr) return holder;
  inst_pulse_queue* q = *holder;
  if (q != nullptr) {
    if (q->recipient != nullptr) {
      // Events not yet run are still the recipient's pending contexts.
      for (inst_pulse_ctx_node* n = q->recipient->head; n != nullptr; n = n->next) {
        auto* event = static_cast<inst_pulse_queue_event*>(n->ctx);
        event->next = q->events;
        q->events = event;
      }
      inst_pulse_recipient_destroy(&q->recipient);
    }
    if (q->events != nullptr) inst_pulse_queue_event_list_destroy(&q->events);
    free(q);
  }
  *holder = nullptr;
  return holder;
}

extern "C" void inst_pulse_queue_event_list_destroy(inst_pulse_queue_event** head) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (head == nullptr) return;
  while (*head != nullptr) {
    inst_pulse_queue_event* next = (*head)->next;
    free(*head);
    *head = next;
  }
}
