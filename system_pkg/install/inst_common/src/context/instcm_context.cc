// Templates and the contexts allocated from them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "instcm_internal.h"
#include "platform/strcopy.h"
#include "base/c_boundary.h"

namespace {

// Compares addresses only and does not read tmpl, so it can be asked about a structure that was
// never initialised.
bool TemplateKnown(const instcm_tmpl* tmpl) {
  for (const list_node* n = instcm_gl.tmpl_list.first; n != nullptr; n = n->next) {
    if (n->record == tmpl) return true;
  }
  return false;
}

}  // namespace

namespace inst::instcm {

// Clearing the pointer lets this be called again without harm, and tells InvokeUserCb that a new
// leaf may be armed.
void DropTimer(instcm_cxt* cxt) {
  if (cxt->timer == nullptr) return;
  mgd_timer_leaf_free(cxt->timer);
  cxt->timer = nullptr;
}

}  // namespace inst::instcm

// A context is valid while it is on the list of a registered template and still has its magic
// number. The search walks the lists of the templates one by one, so its cost grows with the
// number of live contexts.
extern "C" bool instcm_cxt_valid(const void* cxt) {
  const inst::ExportedCall exported;
  if (!instcm_gl.initialised || cxt == nullptr) return false;
  // Only pointers found in a template's list are read, so a freed context is
  // recognised without touching its memory.
  for (const list_node* t = instcm_gl.tmpl_list.first; t != nullptr; t = t->next) {
    const auto* tmpl = static_cast<const instcm_tmpl*>(t->record);
    for (const list_node* c = tmpl->cxt_list.first; c != nullptr; c = c->next) {
      if (c->record == cxt) {
        const auto* header = static_cast<const instcm_cxt*>(cxt);
        return header->magic == INSTCM_CXT_MAGIC && header->tmpl != nullptr;
      }
    }
  }
  return false;
}

// The validity test must come first, as it decides whether the flag may be read. An invalid
// context reports false, the same as one whose timer has not expired.
extern "C" bool is_instcm_timer_expired(const void* cxt) {
  const inst::CancelHold exported;
  return instcm_cxt_valid(cxt) && static_cast<const instcm_cxt*>(cxt)->timer_expired;
}

// Registers caller-owned storage as a template, which must then stay in place because the global
// list links through its tmpl_node. Bad arguments and misuse return EINVAL; a list operation that
// fails returns -1.
extern "C" int instcm_tmpl_init(instcm_tmpl* tmpl, uint32_t label, const char* desc, uint32_t cxt_size,
                                uint32_t max_cxts) {
  const inst::ExportedCall exported;
  if (tmpl == nullptr || desc == nullptr) {
    INSTCM_NULL_ARG();
    return EINVAL;
  }
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(__func__);
    return EINVAL;
  }
  // Each context begins with an instcm_cxt header, and the caller's own fields follow in the same
  // block. A smaller size would make the header writes in instcm_cxt_calloc run past the
  // allocation.
  if (cxt_size < sizeof(instcm_cxt)) {
    INSTCM_MSG("sdD", "ERROR! %s context size is too small %d, should be at least %zu\n", __func__, cxt_size,
               sizeof(instcm_cxt));
    return EINVAL;
  }
  // Clearing a template that is still on the list would cut the list.
  if (TemplateKnown(tmpl)) {
    INSTCM_MSG("ss", "ERROR! %s template %s is already initialized\n", __func__, tmpl->desc);
    return EINVAL;
  }
  memset(tmpl, 0, sizeof *tmpl);
  tmpl->label = label;
  tmpl->cxt_size = cxt_size;
  tessarin_sstrncpy(tmpl->desc, desc, sizeof tmpl->desc);
  if (!list_create(&tmpl->cxt_list, "instcm_cxt_list", max_cxts, 0)) {
    INSTCM_MSG("s", "ERROR! %s failed to create context list\n", __func__);
    return -1;
  }
  if (!instcm_gl.tmpl_list.append(&instcm_gl.tmpl_list, &tmpl->tmpl_node, tmpl)) {
    INSTCM_MSG("sd", "ERROR! %s failed to enqueue template, label=%d\n", __func__, label);
    // The template did not get onto the global list, so the context list just created is taken
    // down again.
    list_destroy(&tmpl->cxt_list);
    return -1;
  }
  return 0;
}

// Returns one zeroed block that serves as both header and caller data, so evt and timer start out
// null. The template must have gone through instcm_tmpl_init first, as its list and size are used
// here. The block is released with instcm_cxt_free.
extern "C" void* instcm_cxt_calloc(instcm_tmpl* tmpl, const char* desc) {
  const inst::ExportedCall exported;
  if (tmpl == nullptr || desc == nullptr) {
    INSTCM_NULL_ARG();
    return nullptr;
  }
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(__func__);
    return nullptr;
  }
  // Checked before allocating, so that a full template costs no allocation.
  if (tl_queue_full_inline(&tmpl->cxt_list)) {
    INSTCM_MSG("ss", "ERROR! %s %s list full\n", __func__, tmpl->desc);
    return nullptr;
  }
  auto* cxt = static_cast<instcm_cxt*>(calloc(1, tmpl->cxt_size));
  if (cxt == nullptr) {
    INSTCM_MSG("sd", "Failed to allocate memory in function %s:%d\n", __func__, __LINE__);
    return nullptr;
  }
  cxt->magic = INSTCM_CXT_MAGIC;
  cxt->tmpl = tmpl;
  cxt->timer_expired = false;
  tessarin_sstrncpy(cxt->desc, desc, sizeof cxt->desc);
  // Besides being a record, this time tells a context apart from a later one at the same address;
  // the event code compares it after callbacks.
  clock_gettime(CLOCK_REALTIME, &cxt->create_time);
  // Being on this list is what makes instcm_cxt_valid accept the context, so one that could not be
  // added is freed and not returned.
  if (!tmpl->cxt_list.append(&tmpl->cxt_list, &cxt->tmpl_node, cxt)) {
    INSTCM_MSG("sss", "ERROR! %s failed to enqueue context, tmpl=%s desc=%s\n", __func__, tmpl->desc, desc);
    free(cxt);
    return nullptr;
  }
  INSTCM_MSG("Ds", "Allocated instcm context %p for '%s'\n", static_cast<void*>(cxt), cxt->desc);
  return cxt;
}

// Takes the context off both lists and stops its timer before releasing the memory. The list nodes
// lie inside the context, so freeing it first would leave the lists pointing into released memory.
extern "C" void instcm_cxt_free(void* p) {
  const inst::CancelHold releasing(inst::CancelHold::kNotAPoint);
  if (p == nullptr) {
    INSTCM_NULL_ARG();
    return;
  }
  if (!instcm_gl.initialised) {
    INSTCM_NOT_INIT(__func__);
    return;
  }
  // Only the address is printed before the pointer is known to be valid.
  if (!instcm_cxt_valid(p)) {
    INSTCM_MSG("Ds", "Freeing instcm ctx %p '%s'\n", p, "?");
    INSTCM_MSG("s", "ERROR! %s invalid context\n", __func__);
    return;
  }
  auto* cxt = static_cast<instcm_cxt*>(p);
  INSTCM_MSG("Ds", "Freeing instcm ctx %p '%s'\n", p, cxt->desc);
  cxt->magic = 0;
  cxt->tmpl->cxt_list.remove(&cxt->tmpl->cxt_list, &cxt->tmpl_node, cxt);
  // evt is set only while the context waits on an event; otherwise there is no second list to
  // leave.
  if (cxt->evt != nullptr) cxt->evt->cxt_list.remove(&cxt->evt->cxt_list, &cxt->evt_node, cxt);
  // The timer leaf was created with this context as its argument, so it must not outlive it.
  inst::instcm::DropTimer(cxt);
  free(cxt);
}
