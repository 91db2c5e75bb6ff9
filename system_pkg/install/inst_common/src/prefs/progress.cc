// Progress of an operation: percentage, state and current action.
#include "instcomm_progress.h"
#include "instcomm_util.h"

namespace {

void SetProgress(inst_op_progress* progress, uint32_t percent, uint32_t op_state, char* action) {
  inst_op_progress_set_percent_complete(progress, percent);
  inst_op_progress_set_op_state(progress, op_state);
  inst_op_progress_set_action(progress, action);
  instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 22, "dds", "Updated %%complete -> [%d]; op_state -> [%d]; action -> [%s]\n",
                      percent, op_state, action != nullptr ? action : "(null)");
}

}  // namespace

extern "C" void instcomm_update_absolute_percent_complete(inst_op_progress* progress, uint32_t sub_op_count,
                                                          uint32_t percent, uint32_t op_state, char* action) {
  if (progress == nullptr) return;
  uint32_t value = 0;
  if (sub_op_count != 0) {
    value = percent / sub_op_count;
  } else {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 21, "", "No Active sub operations\n");
  }
  SetProgress(progress, value, op_state, action);
}

extern "C" void instcomm_update_sub_op_percent_complete(inst_op_progress* progress, uint32_t sub_op_count,
                                                        uint32_t percent, uint32_t op_state, char* action) {
  if (progress == nullptr) return;
  if (sub_op_count == 0) {
    instcomm_util_trace(INSTCOMM_TP_BASE_PREFS + 21, "", "No Active sub operations\n");
    return;
  }
  SetProgress(progress, progress->percent_complete + percent / sub_op_count, op_state, action);
}
