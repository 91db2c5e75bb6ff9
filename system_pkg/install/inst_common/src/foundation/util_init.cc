// The utilities' trace handle and statistics tables.
#include <stdint.h>
#include <stdio.h>

#include "instcomm_status.h"
#include "instcomm_util.h"
#include "platform/gauge.h"
#include "platform/krono.h"
#include "foundation/util_trace.h"
#include "base/c_boundary.h"

extern "C" {
// Null means tracing is off: INST_TRACE_BATCHED tests this handle before it writes a record. Init
// sets it once the open has succeeded.
krono_hdl_t cu_krono_hdl = nullptr;
uint32_t* icu_rpm_op_counter_hdl = nullptr;
uint32_t* icu_rpm_op_time_hdl = nullptr;
}

namespace {

constexpr const char* kComponentPath = "./tessarin/system_pkg/install/inst_common/morvane";
constexpr const char* kCatalogueId = "6d6f7276616e65207574696c20303031";

// Row names are exactly 28 characters, blank-padded.
constexpr char kSelfTestCounter[] = "SELF TEST QUERY COUNTER     ";
constexpr char kQueryFilesCounter[] = "QUERY FILES IN RPM COUNTER  ";
constexpr char kSelfTestTime[] = "SELF TEST QUERY TIME        ";
constexpr char kQueryFilesTime[] = "QUERY FILES IN RPM TIME     ";
// 29 is 28 characters plus the terminator. "SELF TEST QUERY TIME" has 20 characters and so needs 8
// blanks; a new or renamed row must be padded the same way.
static_assert(sizeof kSelfTestCounter == 29 && sizeof kQueryFilesCounter == 29 && sizeof kSelfTestTime == 29 &&
              sizeof kQueryFilesTime == 29);

// Counters and timers list their rows in the same order, because instcomm_util_op_end takes one
// row number for both tables.
const gauge_row kCounterRows[] = {{kSelfTestCounter, 0}, {kQueryFilesCounter, 0}};
const gauge_row kTimerRows[] = {{kSelfTestTime, 0}, {kQueryFilesTime, 0}};
const uint32_t kOptions = 2;

}  // namespace

// Opens the trace, enables it if a loop is given, then registers the two tables. A failed trace
// step returns 1 before any registration.
extern "C" int instcomm_util_init(void* trace_arg, struct wheel* loop) {
  const inst::ExportedCall exported;
  uint64_t status = 0;
  krono_hdl_t hdl = nullptr;
  if (krono_open_internal(&hdl, "instcomm_util", INSTCOMM_UTIL_TRACE_ENTRIES, INSTCOMM_UTIL_TRACE_POINTS,
                          kComponentPath, kCatalogueId, trace_arg) != 0) {
    fputs("Failed to open krono for instcomm_util lib\n", stderr);
    status = instcomm_status_error(INSTCOMM_E_TRACE_OPEN);
  } else {
    // Must be set before the next message, or that message would reach the install log but not the
    // trace.
    cu_krono_hdl = hdl;
    INST_TRACE("", "krono init done for instcomm_util\n");
    if (loop != nullptr) {
      const int rc = krono_enable_configuration(cu_krono_hdl, loop);
      if (rc != 0) {
        INST_TRACE("d", "Error krono_enable_configuration rc=%d in instcomm_util\n", rc);
        status = instcomm_status_error(INSTCOMM_E_TRACE_ENABLE);
      }
    }
  }
  // Both trace failures end here. After a failed enable the handle is still set, so this message
  // goes to the trace as well.
  if (status != 0) {
    INST_TRACE("sD", "%s: Failed while initialization rc:%ld\n", "instcomm_util_init", static_cast<long>(status));
    return 1;
  }

  const char* prog = program_invocation_short_name;
  // A failure here is logged and init goes on, so the timers can work without the counters.
  if (gauge_register("INSTCOMM_UTIL", "ICU_RPM_OP_Counters", prog, GAUGE_KIND_TRANSPORT_COUNTERS, &kOptions,
                     kCounterRows, 2, &icu_rpm_op_counter_hdl) != 0) {
    INST_TRACE("s", "%s: Failed to register GAUGE Counter for RPM \n", "instcomm_util_init");
  }
  const int rc = gauge_register("INSTCOMM_UTIL", "ICU_RPM_OP_Timers", prog, GAUGE_KIND_HISTOGRAM, &kOptions, kTimerRows,
                                2, &icu_rpm_op_time_hdl);
  if (rc != 0) {
    INST_TRACE("s", "%s: Failed to register GAUGE Histogram for RPM \n", "instcomm_util_init");
  }
  // This is the result of the timer registration alone; a counter failure with working timers
  // still returns 0.
  return rc;
}
