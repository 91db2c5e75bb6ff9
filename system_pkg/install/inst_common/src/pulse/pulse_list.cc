// Pending lists of pulses: singly linked, newest at the head.
#include <cstdlib>

#include "inst_pulse.h"
#include "pulse_check.h"
#include "base/cancel_points.h"

// The node only borrows ctx. The head is updated without atomics, so no other thread may use the
// list meanwhile.
extern "C" void inst_pulse_ctx_list_add_to_top(void* ctx, inst_pulse_ctx_node** head) {
  const inst::CancelHold exported;
  auto* new_head = static_cast<inst_pulse_ctx_node*>(malloc(sizeof(inst_pulse_ctx_node)));
  INST_PULSE_CHECK_ALLOC(new_head);
  new_head->ctx = ctx;
  new_head->next = *head;
  *head = new_head;
}

// The list must not be empty, as the top node is read without a check. Its ctx is not freed.
extern "C" void inst_pulse_ctx_list_remove_top(inst_pulse_ctx_node** head) {
  const inst::CancelHold exported;
  inst_pulse_ctx_node* top = *head;
  *head = top->next;
  free(top);
}

extern "C" uint32_t inst_pulse_ctx_list_size(inst_pulse_ctx_node* head) {
  const inst::CancelHold exported;
  uint32_t n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

// Frees the nodes but not their contexts, and leaves *head null.
extern "C" void inst_pulse_ctx_list_clean(inst_pulse_ctx_node** head) {
  const inst::CancelHold exported;
  while (*head != nullptr) inst_pulse_ctx_list_remove_top(head);
}
