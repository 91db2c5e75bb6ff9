/* Conversion between the codec records that name a node, and the update of an
 * operation's progress record. */
#ifndef INSTCOMM_PROGRESS_H
#define INSTCOMM_PROGRESS_H
#include <stdint.h>

#include "platform/marsh_inst.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Copies rack, slot and instance, setting their presence bits in dst. */
void instcomm_nodeid_to_nodeloc(const inst_node_id *src, inst_node_location *dst);
void instcomm_nodeloc_to_nodeid(const inst_node_location *src, inst_node_id *dst);

/* percent_complete = percent / sub_op_count (0 when the count is 0); op_state
 * and action are set in every case. action is stored, not copied. */
void instcomm_update_absolute_percent_complete(inst_op_progress *progress, uint32_t sub_op_count, uint32_t percent,
                                               uint32_t op_state, char *action);

/* Adds percent / sub_op_count to percent_complete and sets op_state and action;
 * with a count of 0 the record is left as it is. */
void instcomm_update_sub_op_percent_complete(inst_op_progress *progress, uint32_t sub_op_count, uint32_t percent,
                                             uint32_t op_state, char *action);

#ifdef __cplusplus
}
#endif
#endif
