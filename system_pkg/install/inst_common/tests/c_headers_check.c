/* Every public header must compile as C. */
#include "code_sign.h"
#include "cs_rsalib.h"
#include "inst_errmsg.h"
#include "inst_strlist.h"
#include "inst_pkg_fmt.h"
#include "inst_pulse.h"
#include "instcm.h"
#include "instcomm_bundle.h"
#include "instcomm_compat.h"
#include "instcomm_disk.h"
#include "instcomm_fileutil.h"
#include "instcomm_hostver.h"
#include "instcomm_image.h"
#include "instcomm_ldpath.h"
#include "instcomm_log.h"
#include "instcomm_pkgclass.h"
#include "instcomm_pkgdist.h"
#include "instcomm_pkgdist_ctrl_recv.h"
#include "instcomm_pkgdist_ctrl_send.h"
#include "instcomm_pkgdist_data.h"
#include "instcomm_pkgdist_data_recv.h"
#include "instcomm_pkgdist_data_send.h"
#include "instcomm_prefs.h"
#include "instcomm_progress.h"
#include "instcomm_rpm.h"
#include "instcomm_sp.h"
#include "instcomm_verify.h"
#include "instcomm_runner.h"
#include "instcomm_snapshot.h"
#include "instcomm_stats.h"
#include "instcomm_status.h"
#include "instcomm_swprofile.h"
#include "instcomm_util.h"
#include "platform/gauge.h"
#include "platform/krono.h"
#include "platform/nodeid.h"
#include "platform/query.h"
#include "platform/strcopy.h"
#include "platform/tick.h"

#include <string.h>

/* The foundation's C entry points as a C program sees them. */
static int foundation_from_c(void) {
  char buf[16];
  char *list[] = {"a", NULL};
  if (instcomm_status_error(INSTCOMM_E_FAILED) != INSTCOMM_ERROR(INSTCOMM_E_FAILED)) return 1;
  /* 110 is 0x6E, which shows up in the lowest bits of the expected status. */
  if (instcomm_status_errno(110) != 0x40001278CA10006EULL) return 1;
  if (strcmp(inst_ldpath_domain_name(6), "ZEB") != 0) return 1;
  /* The count of 2 takes in the NULL entry, which is printed as "(nil)"; a comma follows each
     entry, the last one too. */
  inst_print_list(buf, sizeof buf, list, 2);
  if (strcmp(buf, "a,(nil),") != 0) return 1;
  return instcomm_trace_record_words("sdD") == 7 ? 0 : 1;
}

/* The RPM layer's records and a pure call as a C program sees them. */
static int rpm_from_c(void) {
  int32_t diff = 0;
  rpm_name_mdata md = {0};
  /* A size of 19 is odd, so the record can have no alignment above 1; a padded layout would fail
     here. */
  if (sizeof(inst_pkg_fmt_info) != 19 || sizeof(g_inst_pkg_fmt_info.group) != 16) return 1;
  /* The result is 0 for success and the order comes back in diff. Parts compare as numbers: 2 - 10
     is -8, while as text "10" would sort before "2". */
  if (instcomm_compare_versions("7.4.2", "7.4.10", &diff, NULL) != 0 || diff != -8) return 1;
  /* The record was zeroed and never filled, so freeing must cope with that. */
  free_rpm_mdata(&md);
  /* Each hyphen counts, so the double one adds two. */
  if (check_hypen_count("a-b--c") != 3) return 1;
  return supported_rpm_option_list_g[1].ol_option_bit == RPM_OPTION_NODEPS ? 0 : 1;
}

/* The image records and a pure call as a C program sees them. */
static int image_from_c(void) {
  char label[16];
  iso_info *info = NULL;
  iso_names *names = NULL;
  /* Both free calls get the address of a null pointer and must accept it. */
  free_iso_info(&info);
  free_iso_names(&names);
  if (instcomm_get_label_from_giso_name("img-golden-7.3.2-lab", label, sizeof label) != 0) return 1;
  /* sizeof does not evaluate its operand, so the null pointer is never followed. The result is 0
     only when both conditions hold. */
  return strcmp(label, "lab") == 0 && sizeof(((iso_info *)0)->type) == 4 ? 0 : 1;
}

/* Calling the functions, beyond including their headers, makes the linker check that they can be
   reached under their C names. */
int main(void) {
  instcomm_ldpath_set_debug_verbosity_level(0);
  if (instcomm_ldpath_get_debug_verbosity_level() != 0) return 1;
  /* Stops at the first group that fails; || turns its result into exit status 1, and 0 means that
     all three passed. */
  return foundation_from_c() || rpm_from_c() || image_from_c();
}
