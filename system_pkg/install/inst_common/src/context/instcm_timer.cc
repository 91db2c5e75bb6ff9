// Time-outs of waiting contexts, run by the event loop.
#include "instcm_internal.h"
#include "base/c_boundary.h"

extern "C" void instcm_timer_cb(mgd_timer_tree* tree, void*) {
  const inst::ExportedCall exported;
  while (mgd_timer_leaf* leaf = mgd_timer_tree_first_expired(tree)) {
    mgd_timer_leaf_stop(leaf);
    (void)mgd_timer_leaf_get_type(leaf);
    auto* cxt = static_cast<instcm_cxt*>(mgd_timer_leaf_get_context(leaf));
    if (!instcm_cxt_valid(cxt)) {
      INSTCM_MSG("s", "ERROR! %s invalid context\n", __func__);
      continue;
    }
    cxt->timer_expired = true;
    instcm_evt* evt = cxt->evt;
    if (evt == nullptr) {
      INSTCM_MSG("s", "ERROR! %s evt_p is NULL!\n", __func__);
      continue;
    }
    evt->cxt_list.remove(&evt->cxt_list, &cxt->evt_node, cxt);
    cxt->evt = nullptr;
    INSTCM_MSG("Ds", "instcm ctx %p timer expired, doing '%s' callback\n", static_cast<void*>(cxt), cxt->desc);
    // The stopped leaf stays with the context: answering true keeps it waiting
    // without a further time-out.
    (void)inst::instcm::InvokeUserCb(cxt, evt);
  }
}
