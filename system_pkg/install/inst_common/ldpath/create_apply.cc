// A domain's load path applied to its view.
#include <stdlib.h>

#include "c_boundary.h"
#include "inst_debug.h"
#include "inst_errmsg.h"
#include "instcomm_ldpath.h"
#include "instcomm_status.h"
#include "ldpath/ldpath_internal.h"

namespace {
const uint64_t kFailed = instcomm_status_error(INSTCOMM_E_FAILED);
const uint64_t kInvalid = instcomm_status_error(INSTCOMM_E_INVALID);
const uint64_t kNoMem = instcomm_status_error(INSTCOMM_E_NOMEM);
}  // namespace

extern "C" uint64_t instcomm_ldpath_update_symlinks_from_ldpath_str(const char *ldpath, const char *root,
                                                                    uint32_t domain, uint32_t card_type, char **err) {
  const char *const fn = __func__;
  char *text = nullptr;
  const uint64_t status = inst::CallGuarded(kNoMem, kFailed, [&]() -> uint64_t {
    INST_DEBUG(2, "Entering function %s, ldpath '%s' \n", fn, ldpath != nullptr ? ldpath : "null");
    if (ldpath == nullptr) {
      INST_DEBUG(1, "Error! Loadpath string is NULL\n");
      inst_errmsg_add_error(&text, "Hit an unexpected NULL pointer while updating symlinks from loadpath string");
      return kInvalid;
    }
    char **entries = nullptr;
    uint32_t count = 0;
    uint64_t st = instcomm_ldpath_get_packages_from_ldpath_str(ldpath, &entries, &count, &text);
    if (st != 0) {
      INST_DEBUG(1, "Error! inst_ldpath_get_packages_from_ldpath_str failed, %lx\n", static_cast<unsigned long>(st));
      inst_errmsg_add_error(&text, "Failed to get package list from loadpath");
      return st;
    }
    st = instcomm_ldpath_update_symlinks_from_rpm_list(entries, static_cast<int32_t>(count), root, domain, card_type,
                                                       &text);
    if (st != 0) {
      INST_DEBUG(1, "Error! inst_ldpath_update_symlinks_from_rpm_list failed, %lx\n", static_cast<unsigned long>(st));
    }
    for (uint32_t i = 0; i < count; ++i) free(entries[i]);
    free(entries);
    return st;
  });
  inst_errmsg_hand_over(err, text);
  INST_DEBUG(2, "Leaving  function %s, rc = %lx\n", fn, static_cast<unsigned long>(status));
  return status;
}
