// Initialisation of the RPM layer: its trace handle, its statistics tables and
// the card-type names.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "instcomm_rpm.h"
#include "instcomm_status.h"
#include "platform/gauge.h"
#include "rpm/rpm_log.h"
#include "base/c_boundary.h"

namespace {
// Brings the layer up through instcomm_rpm_lib_init, which opens the trace, registers the two
// tables and fills the names, in that order. No step stops the next: a trace that fails to open or
// a table that fails to register still leaves the names filled. The results stay in the exported
// globals, which start null, so a caller that records before initialisation has to allow for a
// null table.
constexpr const char kCatalogueId[] = "6d6f7276616e652d72706d2d6c617965";

// Row names, blank-padded as the registry shows them.
constexpr const char *kCounterRows[RPM_OP_ROWS] = {
    "INSTALL COUNTER            ", "ERASE COUNTER              ", "QUERY COUNTER              ",
    "VERIFY COUNTER             ", "INIT DB COUNTER            ", "REBUILD DB COUNTER         ",
    "VERIFY DB COUNTER          ", "QUERY PKG CNT COUNTER      ", "QUERY ALL COUNTER          "};
// Must keep the order of kCounterRows: both arrays are indexed by the same RPM_OP number.
constexpr const char *kTimeRows[RPM_OP_ROWS] = {
    "INSTALL TIME           ", "ERASE TIME             ", "QUERY TIME             ",
    "VERIFY TIME            ", "INIT DB TIME           ", "REBUILD DB TIME        ",
    "VERIFY DB TIME         ", "QUERY PKG CNT TIME     ", "QUERY ALL TIME         "};

struct CardName {
  int index;
  const char *name;
};
// The index is written out because the numbers are sparse: 0 to 15, then 254. Slots without an
// entry stay null, and an index has to stay below RPM_CARD_TYPE_COUNT.
constexpr CardName kCardNames[] = {{0, "lc"},         {1, "rp"},      {2, "sc"},        {3, "fc"},       {4, "cc"},
                                   {5, "craftiface"}, {6, "fantray"}, {7, "powertray"}, {8, "powermod"}, {9, "switch"},
                                   {10, "ec"},        {11, "pf"},     {12, "mtc"},      {13, "bpid"},    {14, "xc"},
                                   {15, "sw"},        {254, "max"}};

const char *ProgramName() { return program_invocation_short_name; }

}  // namespace

extern "C" {

krono_hdl_t instcomm_rpm_krono_hdl_g = nullptr;
uint32_t *rpm_op_counter_hdl = nullptr;
uint32_t *rpm_op_time_hdl = nullptr;
char *rpm_card_type_str[RPM_CARD_TYPE_COUNT] = {};

uint64_t instcomm_rpm_krono_init(void *trace_arg, struct wheel *loop) {
  const inst::ExportedCall exported;
  if (krono_open_internal(&instcomm_rpm_krono_hdl_g, "instcomm_rpm", 32768, 1722,
                          "./tessarin/system_pkg/install/inst_common/morvane", kCatalogueId, trace_arg) != 0) {
    fprintf(stderr, "RPM library krono initialization: unable to open krono!\n");
    return instcomm_status_error(INSTCOMM_E_TRACE_OPEN);
  }
  RPM_TRACE("", "RPM library krono initialization succeeded!\n");
  const int rc = krono_enable_configuration(instcomm_rpm_krono_hdl_g, loop);
  if (rc != 0) {
    // Goes to stderr and not only to the trace, whose configuration has just failed.
    fprintf(stderr, "Error krono_enable_configuration rc=%ld on rpm\n", static_cast<long>(rc));
    // Widened with its sign, so an rc of -1 becomes 0xFFFFFFFFFFFFFFFF. The handle is not closed
    // on this path.
    return static_cast<uint64_t>(static_cast<int64_t>(rc));
  }
  return 0;
}

void rpm_card_type_str_init(void) {
  const inst::ExportedCall exported;
  // The names are heap copies because the exported table holds writable pointers. If strdup fails
  // the slot stays null, and a later call tries it again.
  for (const CardName &c : kCardNames) {
    // A second initialisation keeps the names it already has.
    if (rpm_card_type_str[c.index] == nullptr) rpm_card_type_str[c.index] = strdup(c.name);
  }
}

int instcomm_rpm_lib_init(void *trace_arg, struct wheel *loop) {
  const inst::ExportedCall exported;
  (void)instcomm_rpm_krono_init(trace_arg, loop);
  const uint32_t options[1] = {2};
  gauge_row counters[RPM_OP_ROWS], times[RPM_OP_ROWS];
  for (int i = 0; i < RPM_OP_ROWS; ++i) {
    counters[i] = gauge_row{kCounterRows[i], 0};
    times[i] = gauge_row{kTimeRows[i], 0};
  }
  (void)gauge_register("RPM_LIB", "RPM_OP_Counters", ProgramName(), GAUGE_KIND_SERVER_COUNTERS, options, counters,
                       RPM_OP_ROWS, &rpm_op_counter_hdl);
  const int rc = gauge_register("RPM_LIB", "RPM_OP_Timers", ProgramName(), GAUGE_KIND_HISTOGRAM, options, times,
                                RPM_OP_ROWS, &rpm_op_time_hdl);
  rpm_card_type_str_init();
  // This is the timers' result alone; those of the trace and the counters are dropped above.
  return rc;
}

}  // extern "C"
