// Start-up of the context framework.
#include <cerrno>
#include <cstdio>

#include "instcm_internal.h"
#include "instcomm_status.h"
#include "base/c_boundary.h"

instcm_global instcm_gl;

namespace {

constexpr const char* kComponentPath = "./tessarin/system_pkg/install/inst_common/morvane";
constexpr const char* kCatalogueId = "7c1e0a45d2b94f1e8a3c6b5d0e9f2a17";

void DestroyLists() {
  list_destroy(&instcm_gl.tmpl_list);
  list_destroy(&instcm_gl.evt_list);
}

}  // namespace

extern "C" uint64_t instcm_init(void* trace_arg) {
  const inst::ExportedCall exported;
  // A repeat call returns 0 here, so lists that may already hold templates and events are not
  // created over again.
  if (instcm_gl.initialised) return 0;
  if (krono_open_internal(&instcm_gl.krono_hdl, "instcomm_cm", 40000, 1722, kComponentPath, kCatalogueId, trace_arg) !=
      0) {
    fprintf(stderr, "ERROR! %s failed to open krono\n", "instcm_init");
    return instcomm_status_error(INSTCOMM_E_TRACE_OPEN);
  }
  if (!list_create(&instcm_gl.tmpl_list, "instcm_tmpl_list", 0, 0)) {
    fprintf(stderr, "ERROR! %s failed to create context tmpl list\n", __func__);
    DestroyLists();
    return static_cast<uint64_t>(-1);
  }
  if (!list_create(&instcm_gl.evt_list, "instcm_evt_list", 0, 0)) {
    fprintf(stderr, "ERROR! %s failed to create event list\n", __func__);
    DestroyLists();
    return static_cast<uint64_t>(-1);
  }
  // Set last: a return before this point leaves the flag false, and the next call starts from the
  // beginning.
  instcm_gl.initialised = true;
  INSTCM_MSG("", "INSTCM library initialization succeeded!\n");
  return 0;
}

extern "C" uint64_t instcm_init2(void* trace_arg, wheel* loop) {
  const inst::ExportedCall exported;
  // Read before instcm_init can set the flag, so the cleanup below can tell lists made by this
  // call from those of an earlier one.
  const bool was_initialised = instcm_gl.initialised;
  // After a plain instcm_init the tree is still null, so this call goes on and adds the loop and
  // the time-outs.
  if (was_initialised && instcm_gl.tree != nullptr) return 0;
  instcm_gl.loop = loop;
  uint64_t rc = instcm_init(trace_arg);
  // With a null loop, start-up ends with the result of instcm_init and no tree; a later call with
  // a loop can still add one.
  if (rc == 0 && loop != nullptr) {
    if (krono_enable_configuration(instcm_gl.krono_hdl, loop) != 0) {
      fprintf(stderr, "Failed to enable krono config instcomm_cm:0x%d\n", INSTCOMM_E_TRACE_ENABLE);
      rc = instcomm_status_error(INSTCOMM_E_TRACE_ENABLE);
    } else if ((instcm_gl.tree = mgd_timer_tree_new(0, 0)) == nullptr) {
      rc = static_cast<uint64_t>(errno);
      INSTCM_MSG("sd", "ERROR! %s failed to create timer tree, rc=%d\n", __func__, errno);
    } else if (const int arc = wheel_attach_tree_timer(loop, instcm_gl.tree, instcm_timer_cb, 0, nullptr, 0, 0);
               arc != 0) {
      rc = static_cast<uint64_t>(arc);
      INSTCM_MSG("sD", "ERROR: %s failed to attach timer to wheel, rc=%ld\n", __func__, static_cast<long>(arc));
    }
  }
  if (rc == 0) return 0;
  if (instcm_gl.tree != nullptr) {
    if (loop != nullptr) (void)wheel_attach_tree_timer(loop, instcm_gl.tree, nullptr, 0, nullptr, 0, 0);
    mgd_timer_tree_free(instcm_gl.tree);
    instcm_gl.tree = nullptr;
  }
  // Templates and events of an earlier successful instcm_init stay known.
  if (!was_initialised) {
    // The flag is true here only if instcm_init succeeded in this call and a later step failed.
    // Had instcm_init itself failed, it would have dealt with its lists already.
    if (instcm_gl.initialised) DestroyLists();
    instcm_gl.initialised = false;
  }
  instcm_gl.loop = nullptr;
  return rc;
}
