// Names and kinds of install operations.
#include "instcomm_hostver.h"
#include "instcomm_util.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

// Only the four listed values yield 0. A card type unknown to this list, for example 7, yields 1
// and so counts as a route processor.
extern "C" int inst_is_rp_install(uint32_t card_type) {
  const inst::ExportedCall exported;
  // Line, switch-fabric, fan and switch cards ("lc", "sc", "fc", "sw").
  const int rp_install = (card_type == 0 || card_type == 2 || card_type == 3 || card_type == 15) ? 0 : 1;
  INST_TRACE("sdd", "INFO: %s(), rp_install = %d for card_type = [%d]\n", __func__, rp_install,
             static_cast<int>(card_type));
  return rp_install;
}

// The result is a string literal, so it is never null and the caller must not free it. The
// numbering has a gap: 9 has no name and gives "unknown", as do 0 and anything above 10.
extern "C" const char* instmgr_fsm_get_action_string(uint32_t action) {
  const inst::ExportedCall exported;
  switch (action) {
    case 1:
      return "add";
    case 2:
      return "prepare";
    case 3:
      return "activate";
    case 4:
      return "commit";
    case 5:
      return "remove";
    case 6:
      return "prepare clean";
    case 7:
      return "deactivate";
    case 8:
      return "verify";
    case 10:
      return "extract";
    default:
      return "unknown";
  }
}
