// Node location and node id: the same three numbers in two codec records.
#include "instcomm_progress.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"
#include "base/cancel_points.h"

// A null on either side makes this a no-op. The fields go through the setters, which also mark
// each one as present, so a value of 0 still counts as set.
extern "C" void instcomm_nodeid_to_nodeloc(const inst_node_id* src, inst_node_location* dst) {
  const inst::CancelHold exported;
  if (src == nullptr || dst == nullptr) return;
  inst_node_location_set_rack(dst, src->rack);
  inst_node_location_set_slot(dst, src->slot);
  inst_node_location_set_instance(dst, src->instance);
}

// Presence in src is not looked at: all three fields end up marked present in dst.
extern "C" void instcomm_nodeloc_to_nodeid(const inst_node_location* src, inst_node_id* dst) {
  const inst::CancelHold exported;
  if (src == nullptr || dst == nullptr) return;
  inst_node_id_set_rack(dst, src->rack);
  inst_node_id_set_slot(dst, src->slot);
  inst_node_id_set_instance(dst, src->instance);
  INST_TRACE("ddd", "The Rack No %d Slot No %d Inst No %d", src->rack, src->slot, src->instance);
}
