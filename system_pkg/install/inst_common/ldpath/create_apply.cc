// A domain's load path applied to its view.
#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"

using inst::Status;
using inst::ldpath::LoadPathEntries;
using inst::ldpath::SplitGivenLoadPath;

// Splits the load path text into entries and passes them to the function that makes the links for
// a package list. entries belongs to the guarded body and must outlive that call, which reads its
// list. root, domain and card_type go through unchanged.
extern "C" uint64_t instcomm_ldpath_update_symlinks_from_ldpath_str(const char *ldpath, const char *root,
                                                                    uint32_t domain, uint32_t card_type, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(Status::NoMemory(), Status::Failed(), [&]() -> Status {
    INST_DEBUG(2, "Entering function %s, ldpath '%s' \n", fn, ldpath != nullptr ? ldpath : "null");
    LoadPathEntries entries;
    // The two texts are the messages for a NULL load path and for one that cannot be split. The
    // split gets &text as well, so a failure returns without adding anything.
    Status st = SplitGivenLoadPath(ldpath, &entries,
                                   "Hit an unexpected NULL pointer while updating symlinks from loadpath string",
                                   "Failed to get package list from loadpath", &text);
    if (!st.ok()) return st;
    st = Status::Code(
        instcomm_ldpath_update_symlinks_from_rpm_list(entries.list, entries.count, root, domain, card_type, &text));
    // Only traced: the callee had &text for its own messages, and its status is returned as it is.
    if (!st.ok()) {
      INST_DEBUG(1, "Error! inst_ldpath_update_symlinks_from_rpm_list failed, %lx\n",
                 static_cast<unsigned long>(st.code()));
    }
    return st;
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}
