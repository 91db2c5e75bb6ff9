// A domain's load path computed from every package installed under its root.
#include <stdlib.h>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"
#include "ldpath/ldpath_order.h"

using inst::Status;
using inst::ldpath::QueriesAhead;

// Lists the packages installed under root, sorts them, writes the resulting load path for the
// domain and, when update_symlinks is non-zero, applies it to the view. The caller's rpm_list is
// ignored, and num_rpms is only the starting value of count and a number in the trace. The load
// path is written before the links are touched, so a failed apply returns an error with the new
// load path already in place.
extern "C" uint64_t instcomm_ldpath_create_ldpath_from_rpm_list(char ** /*rpm_list*/, int32_t num_rpms,
                                                                const char *root, uint32_t domain,
                                                                uint8_t update_symlinks, uint32_t card_type,
                                                                char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  // Freed as the call ends, by a cancel taken in a later query too.
  struct Made {
    installed_rpm_entry *list = nullptr;
    int32_t count = 0;
    char *ldpath = nullptr;
    ~Made() {
      // The count is signed here and unsigned in DeletePackages: without the clamp, -1 would
      // become 4294967295 entries to free.
      inst::ldpath::DeletePackages(&list, count > 0 ? static_cast<uint32_t>(count) : 0);
      free(ldpath);
    }
  } made;
  // References to the fields of made, so whatever the guarded body stores through these names is
  // what the destructor frees.
  installed_rpm_entry *&list = made.list;
  int32_t &count = made.count;
  char *&ldpath = made.ldpath;
  count = num_rpms;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, ykv root %s, num rpms %d, update symlinks %d\n\n", fn,
               root != nullptr ? root : "null", num_rpms, update_symlinks);
    // The files of the packages, which the apply reads, come while the
    // installed packages are listed and ordered.
    QueriesAhead ahead;
    // Started before the listing so that it overlaps with the listing and sorting below. Without
    // the apply nothing here needs the files, so no query is started.
    if (update_symlinks != 0) inst::ldpath::AheadAsk(inst::ldpath::kAllFilesQuery, {}, root).Start();
    Status st =
        Status::Code(instcomm_get_all_installed_rpms(&list, root, &count, nullptr, nullptr, nullptr, nullptr, &text));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Can't query all installed pkgs in  %s, %lx\n\n", root != nullptr ? root : "null",
                 static_cast<unsigned long>(st.code()));
      // After a failed query the list is not used or freed; the destructor then sees NULL.
      list = nullptr;
      return st;
    }
    // Without a list, count may still hold the caller's num_rpms. With num_rpms 5, the loops below
    // would read five entries through a NULL pointer.
    if (list == nullptr) count = 0;
    for (int32_t i = 0; i < count; ++i) INST_DEBUG(4, "pkg %s - %s \n\n", list[i].pkg_name, list[i].pkg_ver);
    st = inst::ldpath::SortPackages(list, static_cast<uint32_t>(count), root, &text);
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Sorting packages failed %lx\n\n", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to get a list of sorted packages from loadpath");
      return st;
    }
    for (int32_t i = 0; i < count; ++i) {
      INST_DEBUG(4, "pkg %s - %s - %s \n\n", list[i].pkg_name, list[i].pkg_ver, list[i].install_path);
    }
    st = Status::Code(instcomm_ldpath_create_ldpath_str(list, static_cast<uint32_t>(count), &ldpath, &text));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Get ldpath string failed %lx\n\n", static_cast<unsigned long>(st.code()));
      inst_errmsg_add_error(&text, "Failed to generate loadpath string");
      return st;
    }
    // No general message is added on failure here, unlike the two stages before it; the callee
    // gets &text for its own.
    st = Status::Code(instcomm_ldpath_write_local_ldpath(ldpath, root, domain, &text));
    if (!st.ok()) {
      INST_DEBUG(1, "Error! Write local ldpath failed %lx\n\n", static_cast<unsigned long>(st.code()));
      return st;
    }
    INST_DEBUG(1, "Loadpath string - %s\n", ldpath);
    // The apply works from the text just written, not from list, so the links follow the same load
    // path that was stored. Its failure is traced and then returned by the common return below.
    if (update_symlinks != 0) {
      st = Status::Code(instcomm_ldpath_update_symlinks_from_ldpath_str(ldpath, root, domain, card_type, &text));
      if (!st.ok())
        INST_DEBUG(1, "Error! update_symlinks_from_ldpath_str failed, %lx\n\n", static_cast<unsigned long>(st.code()));
    }
    return st;
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(1, "Leaving  function %s, rc = %lx\n\n", fn, static_cast<unsigned long>(status));
  return status;
}
