// A readable dump of every template, context and event.
#include <cstdio>
#include <ctime>

#include "instcm_internal.h"
#include "base/c_boundary.h"

namespace {

// Local time as "%b %d %H:%M:%S" and ".%03ld" milliseconds.
void instcm_format_time(const timespec& ts, char (&out)[64]) {
  struct tm tm {};
  const time_t secs = ts.tv_sec;
  localtime_r(&secs, &tm);
  char base[48];
  // When the text does not fit, strftime returns 0 and leaves the buffer's contents undefined, so
  // it is emptied before snprintf reads it.
  if (strftime(base, sizeof base, "%b %d %H:%M:%S", &tm) == 0) base[0] = '\0';
  // The division cuts off rather than rounds: 1999999 ns is shown as .001.
  snprintf(out, sizeof out, "%s.%03ld", base, static_cast<long>(ts.tv_nsec / 1000000));
}

}  // namespace

extern "C" void instcm_print_all(const char* title) {
  const inst::ExportedCall exported;
  if (!instcm_gl.initialised) {
    fprintf(stderr, "ERROR! %s instcm lib not initialized\n", __func__);
    return;
  }
  if (title != nullptr) INSTCM_MSG("s", "**INSTCM_PRINT_ALL: %s\n", title);
  unsigned t_no = 0;
  for (const list_node* t = instcm_gl.tmpl_list.first; t != nullptr; t = t->next) {
    const auto* tmpl = static_cast<const instcm_tmpl*>(t->record);
    // The letters follow the arguments in order, here d for unsigned, s for a string and D for
    // size_t, so they must change together with the format.
    INSTCM_MSG("dsddD", "Template %u: desc=%s, label=%u, cxt_size=%u, cxt_count=%zu\n", ++t_no, tmpl->desc, tmpl->label,
               tmpl->cxt_size, static_cast<size_t>(tl_queue_size_inline(&tmpl->cxt_list)));
    unsigned c_no = 0;
    for (const list_node* c = tmpl->cxt_list.first; c != nullptr; c = c->next) {
      const auto* cxt = static_cast<const instcm_cxt*>(c->record);
      // Counted before the checks, so a bad entry also takes a number and the numbers match list
      // positions.
      ++c_no;
      if (cxt->magic != INSTCM_CXT_MAGIC) {
        INSTCM_MSG("d", "Cxt %u: invalid cxt\n", c_no);
        continue;
      }
      // A context on this list must point back to the same template; otherwise its details are not
      // printed.
      if (cxt->tmpl != tmpl) {
        INSTCM_MSG("d", "Cxt %u: wrong tmpl pointer\n", c_no);
        continue;
      }
      char created[64];
      char queued[64];
      instcm_format_time(cxt->create_time, created);
      instcm_format_time(cxt->eq_time, queued);
      // A context that is not waiting has no event and shows n/a. The timer is "on" while a leaf
      // exists, even a stopped one, so "on" and "expired" can appear together after a time-out.
      INSTCM_MSG("Dssssdss", "  Cxt %p (%s) create_time=%s, evt=%s, eq_time=%s, timeout=%d timer %s, %s\n",
                 static_cast<const void*>(cxt), cxt->desc, created, cxt->evt != nullptr ? cxt->evt->desc : "n/a",
                 queued, static_cast<int>(cxt->timeout), cxt->timer != nullptr ? "on" : "off",
                 cxt->timer_expired ? "expired" : "not_expired");
    }
  }
  unsigned e_no = 0;
  for (const list_node* e = instcm_gl.evt_list.first; e != nullptr; e = e->next) {
    const auto* evt = static_cast<const instcm_evt*>(e->record);
    INSTCM_MSG("dsD", "Event: %u: desc=%s, cxt_count=%zu\n", ++e_no, evt->desc,
               static_cast<size_t>(tl_queue_size_inline(&evt->cxt_list)));
  }
}
