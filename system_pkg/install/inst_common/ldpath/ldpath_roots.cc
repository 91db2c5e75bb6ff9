// Settings of the load path's operations: the roots of each domain, card-type
// names and statistics.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/c_boundary.h"
#include "base/inst_debug.h"
#include "instcomm_ldpath.h"
#include "platform/gauge.h"

extern "C" {

// These start at string literals, so a root must not be freed or written through. The two setters
// below replace only the ykv pair; the tessarin and zeb roots keep these values here.
const char *g_install_tessarin_package_root = "/opt/vexil/tessarin/packages";
const char *g_install_view_tessarin_root = "/opt/vexil/tessarin";
const char *g_install_ykv_package_root = "/opt/vexil/YKV/packages";
const char *g_install_view_ykv_root = "/pkg";
const char *g_install_zeb_package_root = "/opt/vexil/ZEB/packages";
const char *g_install_view_zeb_root = "/pkg";

// Indexed by card type. A slot without a name in the init table stays null, because static storage
// starts zeroed.
char *ldpath_card_type_str[LDPATH_CARD_TYPE_COUNT];
// Both handles stay null until instcomm_ldpath_init registers the gauges, so they are unset before
// that call.
uint32_t *icldph_rpm_op_counter_hdl = nullptr;
uint32_t *icldph_rpm_op_time_hdl = nullptr;

}  // extern "C"

namespace {

bool g_card_types_filled = false;

// The row count is passed to gauge_register as a literal 2, so adding a row here or to the timers
// means changing that call too.
const gauge_row kCounterRows[] = {{"GET FILES FROM RPM QUERY COUNTER     ", 0},
                                  {"GET PKG LIST FROM RPM QUERY COUNTER  ", 0}};
const gauge_row kTimerRows[] = {{"GET FILES FROM RPM QUERY TIME       ", 0},
                                {"GET PKG LIST FROM RPM QUERY TIME    ", 0}};

// The caller's text is copied: a pointer to a caller's buffer would dangle once
// the buffer goes. Earlier copies stay alive, as a reader may still hold one.
const char *KeepCopy(const char *root) {
  // Allocated once and not deleted, so the copies also outlive static destruction at exit. When
  // the vector grows it moves the owning pointers, not the characters, so roots handed out earlier
  // keep their address.
  static auto *kept = new std::vector<std::unique_ptr<char[]>>;
  const size_t n = strlen(root) + 1;
  kept->push_back(std::make_unique<char[]>(n));
  memcpy(kept->back().get(), root, n);
  return kept->back().get();
}

}  // namespace

extern "C" {

void instcomm_set_install_view_root(const char *root) {
  if (root == nullptr) return;
  // The root is assigned only after the copy is complete: if the allocation throws, the former
  // root stays in force.
  inst::CallGuardedVoid([&] { g_install_view_ykv_root = KeepCopy(root); });
  INST_DEBUG(2, "Set install ykv view root %s\n", g_install_view_ykv_root);
}

void instcomm_set_install_package_root(const char *root) {
  if (root == nullptr) return;
  inst::CallGuardedVoid([&] { g_install_ykv_package_root = KeepCopy(root); });
  INST_DEBUG(2, "Set install ykv package root %s\n", g_install_ykv_package_root);
}

int inst_ldpath_card_type_str_init(void) {
  const inst::ExportedCall exported;
  // Without this check each lookup would duplicate the names again and lose the earlier copies.
  if (g_card_types_filled) return 0;
  static const struct {
    unsigned index;
    const char *name;
  } kNames[] = {{0, "lc"},      {1, "rp"},        {2, "sc"},       {3, "fc"},     {4, "cc"},   {5, "craftiface"},
                {6, "fantray"}, {7, "powertray"}, {8, "powermod"}, {9, "switch"}, {10, "ec"},  {11, "pf"},
                {12, "mtc"},    {13, "bpid"},     {14, "xc"},      {15, "sw"},    {254, "max"}};
  for (const auto &n : kNames) ldpath_card_type_str[n.index] = strdup(n.name);
  g_card_types_filled = true;
  return 0;
}

const char *instcomm_ldpath_get_card_type_str(uint32_t card_type) {
  const inst::ExportedCall exported;
  inst_ldpath_card_type_str_init();
  // Being in range does not mean having a name: type 3 gives "fc", type 20 gives null, and a type
  // at or past the count gives an empty string.
  if (card_type < LDPATH_CARD_TYPE_COUNT) return ldpath_card_type_str[card_type];
  INST_DEBUG(1, "%s: Invalid card type=%d is passed\n", __func__, static_cast<int>(card_type));
  return "";
}

int64_t instcomm_ldpath_init(void) {
  const inst::ExportedCall exported;
  const char *prog = program_invocation_short_name;
  uint32_t options = 2;
  int rc = gauge_register("INSTCOMM_LDPH", "ICLDPH_RPM_OP_Counters", prog, GAUGE_KIND_TRANSPORT_COUNTERS, &options,
                          kCounterRows, 2, &icldph_rpm_op_counter_hdl);
  if (rc != 0) {
    INST_DEBUG(1, "%s: Failed to register GAUGE Counter for RPM \n\n", __func__);
  } else {
    // The options go by address, so the value is set afresh whatever the first registration left
    // in it.
    options = 2;
    rc = gauge_register("INSTCOMM_LDPH", "ICLDPH_RPM_OP_Timers", prog, GAUGE_KIND_HISTOGRAM, &options, kTimerRows, 2,
                        &icldph_rpm_op_time_hdl);
    if (rc != 0) INST_DEBUG(1, "%s: Failed to register GAUGE Histogram  for RPM \n\n", __func__);
  }
  // Runs even when a registration failed, so card names work without statistics; the result still
  // reports the gauge error.
  inst_ldpath_card_type_str_init();
  return static_cast<int64_t>(rc);
}

}  // extern "C"
