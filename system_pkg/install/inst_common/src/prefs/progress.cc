// Progress of an operation: percentage, state and current action.
#include "instcomm_progress.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"
#include "base/cancel_points.h"

namespace {

// The record keeps the action pointer itself, so the string has to outlive its use there. A null
// action is stored too and only replaced by "(null)" for the trace.
void SetProgress(inst_op_progress* progress, uint32_t percent, uint32_t op_state, char* action) {
  inst_op_progress_set_percent_complete(progress, percent);
  inst_op_progress_set_op_state(progress, op_state);
  inst_op_progress_set_action(progress, action);
  INST_TRACE("dds", "Updated %%complete -> [%d]; op_state -> [%d]; action -> [%s]\n", percent, op_state,
             action != nullptr ? action : "(null)");
}

}  // namespace

// percent is the sum over the sub-operations, so 250 over 4 gives 62, rounded down. With a count
// of 0 the percentage becomes 0, but state and action are still set.
extern "C" void instcomm_update_absolute_percent_complete(inst_op_progress* progress, uint32_t sub_op_count,
                                                          uint32_t percent, uint32_t op_state, char* action) {
  const inst::CancelHold exported;
  if (progress == nullptr) return;
  uint32_t value = 0;
  if (sub_op_count != 0) {
    value = percent / sub_op_count;
  } else {
    INST_TRACE("", "No Active sub operations\n");
  }
  SetProgress(progress, value, op_state, action);
}

// Adds one sub-operation's share to what is there: 62 and 100 / 4 give 87. Shares are rounded
// down, so three of 100 / 3 reach 99, and nothing caps the sum.
extern "C" void instcomm_update_sub_op_percent_complete(inst_op_progress* progress, uint32_t sub_op_count,
                                                        uint32_t percent, uint32_t op_state, char* action) {
  const inst::CancelHold exported;
  if (progress == nullptr) return;
  if (sub_op_count == 0) {
    INST_TRACE("", "No Active sub operations\n");
    return;
  }
  SetProgress(progress, progress->percent_complete + percent / sub_op_count, op_state, action);
}
