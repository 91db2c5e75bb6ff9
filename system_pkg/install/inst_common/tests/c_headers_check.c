/* Every public header must compile as C. */
#include "inst_errmsg.h"
#include "inst_strlist.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "instcomm_util.h"
#include "platform/gauge.h"
#include "platform/krono.h"
#include "platform/nodeid.h"
#include "platform/query.h"
#include "platform/strcopy.h"
#include "platform/tick.h"

int main(void) {
  instcomm_ldpath_set_debug_verbosity_level(0);
  return instcomm_ldpath_get_debug_verbosity_level() == 0 ? 0 : 1;
}
